// The shell's JSON key-value store: one JSON object of keys per file, shared by everyone who
// opens the same file in this process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace krvn::shell {

class Store {
 public:
  using Json = nlohmann::json;
  // Receives the text of a recoverable problem met while opening (a corrupt file set aside).
  using WarningSink = std::function<void(std::string_view)>;
  static constexpr std::uint64_t kMaxStoreBytes = 16 * 1024 * 1024;

  // Opens `file_name` in `folder`. The same resolved path gives the same instance for the life
  // of the process, so every opener sees the values set since, saved or not. A missing file
  // (or folder) is an empty store; nothing is created until save(). A file that does not hold
  // a JSON object, or what is no regular file of at most kMaxStoreBytes (a FIFO, a link to a
  // device), is renamed to "<name>.corrupt", reported to `warn`, and the store starts empty.
  // Only a file that cannot be read (a folder in its place included) is an error.
  static std::expected<std::shared_ptr<Store>, std::string> open(
      const std::filesystem::path& folder, std::string_view file_name,
      const WarningSink& warn = {});

  // Drops the process's instance of `file_name` in `folder`: the next open reads the file again
  // and values set but not saved are gone. For a program that opens stores in ever new folders
  // (a fuzzer), whose instances would otherwise pile up for its whole life.
  static void forget(const std::filesystem::path& folder, std::string_view file_name);

  std::optional<Json> get(std::string_view key) const;
  void set(const std::string& key, Json value);
  // True when the key was there.
  bool remove(std::string_view key);

  // Writes the whole store to its file, atomically; creates the folder when missing.
  std::expected<void, std::string> save();

  const std::filesystem::path& path() const { return path_; }

  Store(std::filesystem::path path, Json data) : path_(std::move(path)), data_(std::move(data)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  const std::filesystem::path path_;
  mutable std::mutex mutex_;  // guards data_
  Json data_;
  std::mutex save_mutex_;  // one writer of the file (and its temporary) at a time
};

}  // namespace krvn::shell
