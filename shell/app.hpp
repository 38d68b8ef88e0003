// The application shell: a builder with plugins registered in order, the running application
// and its handle, windows, window and run events, and the page-to-backend command bridge.
//
// Threads: App::run() makes its calling thread the main thread. Set-up, plugins, window and run
// events, tray callbacks and page commands run there. AppHandle, Window and Reply may be used
// from any thread; work that needs the main thread is posted to it and never awaited, so a
// thread holding a lock can never deadlock with a main thread that waits for that lock.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"
#include "shell/state.hpp"
#include "shell/tray.hpp"

namespace krvn::shell {

using Json = nlohmann::json;
// What goes to the page: members stay in the order they were written. A Json converts to it
// implicitly (its members then arrive in name order).
using OrderedJson = nlohmann::ordered_json;

class AppCore;
class WindowImpl;
class Backend;
class AppHandle;

struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};

// A window by label. Actions run at once on the main thread and are posted from other threads
// (then they answer success once posted). Queries read the window's last known state.
// Every call on a window that no longer exists fails with "window <label> is closed".
class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<WindowImpl> impl);

  const std::string& label() const;
  bool exists() const;

  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> minimize() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> maximize() const;
  std::expected<void, std::string> unmaximize() const;
  std::expected<void, std::string> toggle_maximize() const;
  std::expected<void, std::string> set_focus() const;
  // Moves the window with the pointer from the last button press in it.
  std::expected<void, std::string> start_dragging() const;
  // Asks to close, as the user's close button does: raises kCloseRequested, which a handler
  // may prevent; otherwise the window is destroyed.
  std::expected<void, std::string> close() const;
  // Destroys the window without asking.
  std::expected<void, std::string> destroy() const;
  std::expected<void, std::string> set_position(Position position) const;

  std::expected<Position, std::string> outer_position() const;
  std::expected<bool, std::string> is_visible() const;
  std::expected<bool, std::string> is_minimized() const;
  std::expected<bool, std::string> is_maximized() const;
  std::expected<bool, std::string> is_focused() const;

  AppHandle app() const;

 private:
  std::shared_ptr<WindowImpl> impl_;
};

struct WindowEvent {
  // kShownByShell: the page did not show its hidden window in time, or failed to load; the shell
  // showed it. `detail` says which.
  enum class Kind { kFocused, kCloseRequested, kMoved, kDestroyed, kShownByShell };
  Kind kind = Kind::kFocused;
  bool focused = false;  // kFocused: gained (true) or lost (false)
  Position position;     // kMoved: the new outer position
  std::string detail;    // kShownByShell

  // kCloseRequested: keep the window; it stays as it is (hide it if wanted).
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

struct RunEvent {
  // kReady: once, after the set-up hook succeeded and the windows were created.
  // kExitRequested: the last window was destroyed; prevent_exit() keeps the application
  //   running (without windows). Not raised for AppHandle::exit().
  // kExit: once, on the main thread, when the event loop has ended, before the shell's own
  //   clean-up (windows still exist, hidden; state still registered).
  enum class Kind { kReady, kExitRequested, kExit };
  Kind kind = Kind::kReady;
  int code = 0;

  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  bool exit_prevented_ = false;
};

// The answer to one page call: the first ok() or err() is delivered to the page (its promise
// resolves with the value, or rejects with it); later ones are ignored. Copies share the call.
// Callable from any thread. When every copy is dropped unanswered, the page gets the failure
// "Command <name> ended without an answer", so no page promise waits forever.
// Values reach the page as written: an OrderedJson keeps its member order, a Json is in name
// order.
class Reply {
 public:
  using Sink = std::function<void(bool ok, OrderedJson value)>;
  Reply() = default;
  Reply(std::string command, Sink sink);

  // True for the call that was delivered.
  bool ok(OrderedJson value) const;
  bool err(OrderedJson value) const;
  bool answer(std::expected<OrderedJson, OrderedJson> result) const;
  bool answer(std::expected<Json, Json> result) const;
  bool answered() const;
  const std::string& command() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct FolderDialog {
  std::string title;
  std::optional<std::filesystem::path> start;
};
// Chosen folder, or nullopt when the user cancelled. Runs on the main thread; when the
// application ends with the dialog open it runs once with nullopt, on the thread that ends it.
using FolderCallback = std::function<void(std::optional<std::filesystem::path>)>;

// A cheap, copyable reference to the running application. A default-constructed handle (or one
// that outlives the application) is inert: posts and emits fail, lookups find nothing.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core);

  std::optional<Window> get_window(std::string_view label) const;

  // Sends an event to every page. From the main thread it goes out at once, from other threads
  // it is posted (never awaited). Events of one thread reach the page in the order emitted.
  // Fails only when the application has ended. The payload's members keep their order.
  std::expected<void, std::string> emit(std::string event, OrderedJson payload) const;
  // Runs `fn` on the main thread later, without waiting. False when the application has ended
  // (fn is dropped).
  bool post(std::function<void()> fn) const;
  bool is_main_thread() const;

  // Ends the event loop with `code` (kExit is raised, then App::run() returns the code).
  void exit(int code) const;
  // Like exit(0), then the program image starts again with the same arguments.
  void restart() const;

  const AppContext& context() const;
  const std::string& package_version() const;
  StateRegistry& state() const;

  // Roaming data: $XDG_CONFIG_HOME/<identifier> (~/.config/<identifier>).
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  // Local data: $XDG_DATA_HOME/<identifier> (~/.local/share/<identifier>).
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const;
  // $XDG_DATA_HOME/<identifier>/logs.
  std::expected<std::filesystem::path, std::string> app_log_dir() const;

  // Builds a tray icon with the backend's implementation; call on the main thread. The error
  // says why no icon could be made; a later "no tray host" arrives through
  // TrayConfig::on_connection_changed.
  std::expected<std::shared_ptr<Tray>, std::string> create_tray(TrayConfig config) const;
  // Native folder chooser; `done` runs on the main thread. Callable from any thread.
  void pick_folder(FolderDialog dialog, FolderCallback done) const;
  // Opens with the desktop's default handler, any scheme (the page's opener command applies the
  // permission scope first). Callable from any thread.
  std::expected<void, std::string> open_url(std::string_view url) const;
  std::expected<void, std::string> open_path(const std::filesystem::path& path) const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

// One command call from a page.
struct Invocation {
  AppHandle app;
  Window window;        // the calling window
  std::string command;  // as called
  Json args;            // always an object: absent or null arguments become {}
  Reply reply;

  // "show" for "plugin:window|show"; empty for a bare name.
  std::string_view plugin_command() const;
};

// Handles bare command names (no "plugin:" prefix). Returns true when it knows the name; the
// call is then answered through its reply (at once or later, from any thread). False: the
// shell answers "Command <name> not found".
using InvokeHandler = std::function<bool(Invocation call)>;
// Runs once on the main thread before any window event or command is served. An error ends
// start-up: App::run() returns it.
using SetupHook = std::function<std::expected<void, std::string>(AppHandle& app)>;
using WindowEventHandler = std::function<void(const Window& window, WindowEvent& event)>;
using RunEventHandler = std::function<void(const AppHandle& app, RunEvent& event)>;

// A plugin: a name, hooks into the life of the application, and page commands named
// "plugin:<name>|<command>". Every hook runs on the main thread.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // In registration order, before the windows exist and before the set-up hook. Calling
  // app.exit(code) here ends start-up quietly: App::run() returns that code at once.
  virtual std::expected<void, std::string> setup(AppHandle& app);
  virtual void on_window_created(const Window& window);
  virtual void on_window_event(const Window& window, const WindowEvent& event);
  // At kExit, before the application's own run-event handler.
  virtual void on_exit(const AppHandle& app);
  // A page command of this plugin that passed the permission check. False when the plugin has
  // no such command (the shell then answers "Command <name> not found").
  virtual bool handle(Invocation& call);
};

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  AppHandle handle() const;
  // Runs on the calling thread until the application ends. The value is the exit code; the
  // error is a start-up failure (backend, plugin set-up, or the set-up hook's error text).
  std::expected<int, std::string> run();

 private:
  friend class Builder;
  explicit App(std::shared_ptr<AppCore> core);
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  // Plugins set up in the order added; names must be unique.
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_run_event(RunEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  // The window system. Default: the headless backend (make_headless_backend()); the program
  // passes make_gtk_backend() from shell/gtk.hpp.
  Builder& backend(std::unique_ptr<Backend> backend);

  // Fails on a duplicate plugin name, a window without a label or two windows of one label.
  std::expected<App, std::string> build(AppContext context);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The backend without a window system. Windows are state records, trays are FakeTray, the
// folder dialog and the opener are recorded; see shell/headless.hpp for driving it in tests.
// (Include shell/backend.hpp where the returned pointer is destroyed.)
std::unique_ptr<Backend> make_headless_backend();

}  // namespace krvn::shell
