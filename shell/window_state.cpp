/*
 * Keeps window positions across runs in a JSON file, driven by the app's window events. Setup
 * loads the saved map, a created window is moved to its entry, move events update the map in
 * memory, and a destroyed window or the exit writes it out. A dirty flag links the move events to
 * the saving, so a run that changed nothing leaves the file untouched.
 */
#include "shell/window_state.hpp"

#include <limits>

#include "common/fs.hpp"
#include "shell/plugins.hpp"

namespace krvn::shell {
namespace {

// A few positions; anything near this is no file of ours.
constexpr std::uint64_t kMaxPositionsBytes = 1024 * 1024;

// Reads the number as 64 bits and checks the range before narrowing, so 3000000000 gives nothing
// instead of wrapping to a negative int. A fraction such as 10.5 is not an integer to the JSON
// library and gives nothing either.
std::optional<int> coordinate(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  const auto value = it->get<std::int64_t>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

}  // namespace

std::expected<WindowPositions, std::string> load_window_positions(
    const std::filesystem::path& file) {
  auto bytes = common::read_file(file, {.max_bytes = kMaxPositionsBytes, .follow_links = false});
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return WindowPositions{};
    return std::unexpected(file.string() + ": " + common::os_error_text(bytes.error()));
  }
  // The last argument turns parse exceptions off: broken text yields a discarded value, which is
  // no object and so ends in the error below.
  const Json data = Json::parse(*bytes, nullptr, false);
  if (!data.is_object()) return std::unexpected(file.string() + ": not a JSON object");
  WindowPositions positions;
  for (const auto& [label, entry] : data.items()) {
    if (!entry.is_object()) continue;
    auto x = coordinate(entry, "x");
    auto y = coordinate(entry, "y");
    // Both coordinates are needed; an entry with only "x" is dropped while the others still load.
    if (x && y) positions[label] = Position{*x, *y};
  }
  return positions;
}

std::expected<void, std::string> save_window_positions(const std::filesystem::path& file,
                                                       const WindowPositions& positions) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(file.parent_path().string() + ": " + common::os_error_text(ec));
  Json data = Json::object();
  for (const auto& [label, position] : positions) {
    data[label] = Json{{"x", position.x}, {"y", position.y}};
  }
  // The replace handler swaps invalid UTF-8 in a label for U+FFFD; the default handler would throw
  // out of this function, which reports errors by value.
  return common::atomic_write(file, data.dump(2, ' ', false, Json::error_handler_t::replace));
}

namespace {

// Positions come from the window's move events, which only a shown window reports, so a hidden
// window at exit keeps the place where the user last saw it.
class WindowStatePlugin : public Plugin {
 public:
  explicit WindowStatePlugin(WindowStateOptions options) : options_(std::move(options)) {}

  std::string_view name() const override { return "window-state"; }

  std::expected<void, std::string> setup(AppHandle& app) override {
    auto dir = app.app_data_dir();
    // file_ stays empty in this case, and save() takes that as the sign not to write.
    if (!dir) return {};  // nowhere to keep it: windows open where the configuration says
    file_ = *dir / options_.file_name;
    // A load error does not fail the setup: the plugin goes on with no saved positions.
    if (auto loaded = load_window_positions(file_)) positions_ = std::move(*loaded);
    return {};
  }

  void on_window_created(const Window& window) override {
    if (auto it = positions_.find(window.label()); it != positions_.end()) {
      window.set_position(it->second);
    }
  }

  void on_window_event(const Window& window, const WindowEvent& event) override {
    if (event.kind == WindowEvent::Kind::kMoved) {
      auto& kept = positions_[window.label()];
      // Compared before the new position overwrites the old one. The flag is sticky: a later event
      // that repeats the same position must not clear a change still waiting to be saved.
      dirty_ = dirty_ || !(kept == event.position);
      kept = event.position;
    } else if (event.kind == WindowEvent::Kind::kDestroyed) {
      save();
    }
  }

  void on_exit(const AppHandle&) override { save(); }

 private:
  void save() {
    if (!dirty_ || file_.empty()) return;
    // The flag is cleared only after a successful write, so a failed one is tried again at the
    // next destroyed window or at exit.
    if (save_window_positions(file_, positions_)) dirty_ = false;
  }

  WindowStateOptions options_;
  std::filesystem::path file_;
  WindowPositions positions_;
  bool dirty_ = false;
};

}  // namespace

std::unique_ptr<Plugin> window_state_plugin(WindowStateOptions options) {
  return std::make_unique<WindowStatePlugin>(std::move(options));
}

}  // namespace krvn::shell
