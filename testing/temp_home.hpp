// A temporary folder per test that HOME, TMPDIR and the XDG folders point into, so that no test
// writes outside it. Restores the previous environment on destruction.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace krvn::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return root_; }
  // Sets (or with nullopt unsets) an environment variable until destruction.
  void set_env(const std::string& name, std::optional<std::string> value);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every entry under `root`, links not followed, by relative path: "folder", "file <bytes>",
// "link <where it points>" or "other". Two snapshots compare what changed in a tree.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root);

}  // namespace krvn::testing
