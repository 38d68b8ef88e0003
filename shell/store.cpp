#include "shell/store.hpp"

#include <cerrno>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.hpp"

namespace krvn::shell {

namespace fs = std::filesystem;

namespace {

struct Registry {
  std::mutex mutex;
  // Stores live for the process, like the values that were set in them but not saved.
  std::map<fs::path, std::shared_ptr<Store>> stores;
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: used until exit
  return *instance;
}

fs::path resolve(const fs::path& folder, std::string_view file_name) {
  const fs::path joined = folder / fs::path(file_name);
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(joined, ec);
  if (!ec) return resolved;
  fs::path absolute = fs::absolute(joined, ec);
  return (ec ? joined : absolute).lexically_normal();
}

// Parses the file's bytes as the store's object; the error says why it is not one.
std::expected<Store::Json, std::string> parse_store(const std::string& bytes) {
  Store::Json data;
  try {
    data = Store::Json::parse(bytes);
  } catch (const Store::Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!data.is_object()) return std::unexpected(std::string("not a JSON object"));
  return data;
}

// A torn or garbled file must not block every later start: keep it for inspection under
// "<name>.corrupt" and go on empty.
void set_aside(const fs::path& path, const std::string& why, const Store::WarningSink& warn) {
  fs::path aside = path;
  aside += ".corrupt";
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (!warn) return;
  if (ec) {
    warn(fmt::format("store file {} is corrupt ({}); cannot move it aside: {}; starting empty",
                     path.string(), why, common::os_error_text(ec)));
  } else {
    warn(fmt::format("store file {} is corrupt ({}); moved to {}, starting empty", path.string(),
                     why, aside.string()));
  }
}

// `entry` is the name in the folder, `path` what it resolves to (the same unless a link).
std::expected<std::shared_ptr<Store>, std::string> load(const fs::path& entry, const fs::path& path,
                                                        const Store::WarningSink& warn) {
  auto bytes = common::read_file(path, {.max_bytes = Store::kMaxStoreBytes});
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::make_shared<Store>(path, Store::Json::object());
    }
    if (common::is_unreadable_entry(bytes.error())) {
      // The name in our folder goes aside, never what a link points at (/dev/zero, say), and
      // the store is saved there again as a file of its own.
      set_aside(entry, common::os_error_text(bytes.error()), warn);
      return std::make_shared<Store>(entry, Store::Json::object());
    }
    return std::unexpected(
        fmt::format("cannot read {}: {}", path.string(), common::os_error_text(bytes.error())));
  }
  auto data = parse_store(*bytes);
  if (!data) {
    set_aside(path, data.error(), warn);
    return std::make_shared<Store>(path, Store::Json::object());
  }
  return std::make_shared<Store>(path, std::move(*data));
}

}  // namespace

std::expected<std::shared_ptr<Store>, std::string> Store::open(const fs::path& folder,
                                                               std::string_view file_name,
                                                               const WarningSink& warn) {
  const fs::path path = resolve(folder, file_name);
  const fs::path entry = resolve(folder, "") / fs::path(file_name);
  Registry& reg = registry();
  // Held across the read so that two first opens of one file read (and set aside) it once.
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.stores.find(path); it != reg.stores.end()) return it->second;
  auto store = load(entry.lexically_normal(), path, warn);
  if (!store) return store;
  reg.stores.emplace(path, *store);
  // Set aside, the store lives at its own name: later opens resolve to that.
  if ((*store)->path() != path) reg.stores.emplace((*store)->path(), *store);
  return store;
}

void Store::forget(const fs::path& folder, std::string_view file_name) {
  const fs::path path = resolve(folder, file_name);
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto it = reg.stores.find(path);
  if (it == reg.stores.end()) return;
  // A store set aside is also registered under its own name.
  const std::shared_ptr<Store> store = it->second;
  std::erase_if(reg.stores, [&](const auto& entry) { return entry.second == store; });
}

std::optional<Store::Json> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  data_[key] = std::move(value);
}

bool Store::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return false;
  data_.erase(it);
  return true;
}

std::expected<void, std::string> Store::save() {
  // The snapshot is taken under the save lock so that files are written in the order of the
  // snapshots: a slower earlier save never overwrites a newer one.
  std::lock_guard save_lock(save_mutex_);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = data_.dump(2, ' ', false, Json::error_handler_t::replace);
  }
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) {
    return std::unexpected(fmt::format("cannot create folder {}: {}", path_.parent_path().string(),
                                       common::os_error_text(ec)));
  }
  auto written = common::atomic_write(path_, text);
  if (!written) {
    return std::unexpected(fmt::format("cannot write {}: {}", path_.string(), written.error()));
  }
  return {};
}

}  // namespace krvn::shell
