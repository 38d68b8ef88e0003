// One fuzz target: a decoder of outside bytes fed one input. The target aborts (or lets a
// sanitizer abort) when the decoder misbehaves; a refused input is a normal end.
#pragma once

#include <filesystem>
#include <string_view>

namespace krvn::fuzz {

// Defined once per target.
void one_input(std::string_view bytes);

// A fresh folder for the input's files, removed with everything in it at scope end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, aborting when it cannot: a harness fault, not a finding.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Ends the run as a crash the fuzzer records, with the reason on stderr.
[[noreturn]] void fail(std::string_view why);

}  // namespace krvn::fuzz
