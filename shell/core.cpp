/*
 * Runs an application from plugin set-up to teardown and carries page calls to plugins or to the
 * application's handlers. run() brings up plugins, back end, windows and the set-up hook in that
 * order, then stays in the back end's loop until exit_on_main() quits it; finish() takes
 * everything down, after the loop as well as after a failed start. Other threads hand work to the
 * main thread through post(), and drain() runs it there. A page message enters at dispatch(),
 * passes a permission or origin check, and is answered through a Reply whose sink leads back to
 * the window.
 */
#include "shell/core.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

namespace krvn::shell {
namespace {

// Handlers run on page input from inside the window system's callbacks, where an escaping
// exception ends the process. A throw is answered as the call's error instead.
template <typename Handle>
bool guarded(const Reply& reply, Handle&& handle) {
  std::string failure;
  try {
    return handle();
  } catch (const std::exception& e) {
    failure = fmt::format("Command {} failed: {}", reply.command(), e.what());
  } catch (...) {
    failure = fmt::format("Command {} failed", reply.command());
  }
  // An answer given before the throw stands. Returning true keeps the caller from adding a "not
  // found" error.
  if (!reply.answered()) reply.err(failure);
  return true;
}

}  // namespace

AppCore::AppCore(AppContext context, std::vector<std::unique_ptr<Plugin>> plugins,
                 Handlers handlers, std::unique_ptr<Backend> backend)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      handlers_(std::move(handlers)),
      backend_(std::move(backend)) {}

AppCore::~AppCore() = default;

// Only the post that finds the queue empty wakes the loop: three posts before one drain() cause
// one wake(). That is enough because drain() takes the whole queue. False means the queue is
// closed and fn will not run.
bool AppCore::post(std::function<void()> fn) {
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_closed_) return false;  // fn is destroyed after the lock is released
    wake = queue_.empty();
    queue_.push_back(std::move(fn));
  }
  if (wake) backend_->wake();
  return true;
}

// The queue is swapped out so that the functions run without the lock and may call post()
// themselves. What they post waits for the next drain(), so work that posts itself again cannot
// hold up the loop.
void AppCore::drain() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(queue_mutex_);
    work.swap(queue_);
  }
  for (auto& fn : work) fn();
}

// Until run() stores an id, the default one is compared, which no running thread has, so callers
// count as being off the main thread.
bool AppCore::is_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

// On the main thread the event is delivered before this returns; elsewhere success only means it
// was queued. The queued function holds a weak reference, so it does not keep the core alive.
std::expected<void, std::string> AppCore::emit(std::string event, OrderedJson payload) {
  if (ended_) return std::unexpected("the application has ended");
  auto deliver = [self = weak_from_this(), event = std::move(event), payload = std::move(payload)] {
    auto core = self.lock();
    if (!core) return;
    for (const auto& window : core->windows()) {
      if (window->alive()) window->deliver_event(event, payload);
    }
  };
  if (is_main_thread()) {
    deliver();
    return {};
  }
  if (!post(std::move(deliver))) return std::unexpected("the application has ended");
  return {};
}

void AppCore::request_exit(int code, bool restart) {
  if (is_main_thread()) {
    exit_on_main(code, restart);
    return;
  }
  post([self = weak_from_this(), code, restart] {
    if (auto core = self.lock()) core->exit_on_main(code, restart);
  });
}

// The first request sets the exit code and the restart flag; later ones change nothing. Before the
// loop runs there is nothing to quit, and run() checks exit_requested_ itself.
void AppCore::exit_on_main(int code, bool restart) {
  if (exit_requested_) return;
  exit_requested_ = true;
  exit_code_ = code;
  restart_ = restart;
  if (running_loop_) backend_->quit();
}

std::shared_ptr<WindowImpl> AppCore::window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Callers walk a copy, so a window that is destroyed meanwhile can be erased from the map without
// disturbing them.
std::vector<std::shared_ptr<WindowImpl>> AppCore::windows() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<WindowImpl>> out;
  for (const auto& [label, window] : windows_) out.push_back(window);
  return out;
}

// The plugin stays owned by plugins_, so the pointer is good until finish() clears the list.
Plugin* AppCore::plugin(std::string_view name) const {
  for (const auto& plugin : plugins_) {
    if (plugin->name() == name) return plugin.get();
  }
  return nullptr;
}

void AppCore::dispatch(const std::shared_ptr<WindowImpl>& window, PageMessage message) {
  Reply reply(message.command, page_reply_sink(window, message.call_id));
  if (ended_) return;
  if (!message.refusal.empty()) {
    reply.err(std::move(message.refusal));
    return;
  }
  // Null arguments become an empty object, so handlers can look up keys without a check. Arrays
  // and plain values are refused below.
  Invocation call{handle(), Window(window), message.command,
                  message.args.is_null() ? Json::object() : std::move(message.args), reply};
  if (!call.args.is_object()) {
    reply.err(fmt::format("invalid args for command {}: the arguments must be an object",
                          message.command));
    return;
  }
  if (call.command.starts_with("plugin:")) {
    route_plugin_command(call, message.local, message.page_url);
    return;
  }
  // Application commands have no grants of their own; they are still only for our own pages.
  if (!message.local) {
    reply.err(fmt::format("Command {} not allowed by ACL", message.command));
    return;
  }
  // The call is moved into the handler, so the error text below takes the name from
  // message.command.
  const bool handled =
      guarded(reply, [&] { return handlers_.invoke && handlers_.invoke(std::move(call)); });
  if (!handled && !reply.answered()) {
    reply.err(fmt::format("Command {} not found", message.command));
  }
}

void AppCore::route_plugin_command(Invocation& call, bool local, const std::string& page_url) {
  // The reply and the command are copied because the plugin gets the call by reference and may
  // move parts out of it.
  Reply reply = call.reply;
  const std::string command = call.command;
  // Permission is checked before the plugin is looked up, so a page without a grant gets the same
  // error whether or not the plugin exists.
  if (!context_.permissions.allows(command, call.window.label(), local, page_url)) {
    reply.err(fmt::format("Command {} not allowed by ACL", command));
    return;
  }
  // 7 is the length of "plugin:". "plugin:window|show" leaves "window|show", the bar is at 6 and
  // the name is "window". Without a bar there is no target and the command is not found.
  std::string_view rest = std::string_view(command).substr(7);
  const size_t bar = rest.find('|');
  Plugin* target = bar == std::string_view::npos ? nullptr : plugin(rest.substr(0, bar));
  const bool handled = guarded(reply, [&] { return target != nullptr && target->handle(call); });
  if (!handled && !reply.answered()) reply.err(fmt::format("Command {} not found", command));
}

// Plugins come first, in list order, then the application; all of them are handed the same event
// object.
void AppCore::raise_window_event(WindowImpl& window, WindowEvent& event) {
  if (ended_) return;
  Window handle(window.shared_from_this());
  for (const auto& plugin : plugins_) plugin->on_window_event(handle, event);
  if (handlers_.window_event) handlers_.window_event(handle, event);
}

void AppCore::window_destroyed(WindowImpl& window) {
  bool none_left = false;
  {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(window.label());
    none_left = windows_.empty();
  }
  // Only the loss of the last window asks for an exit, and not while one is under way. If a
  // handler prevents it, the application runs on without windows.
  if (!none_left || ended_ || exit_requested_) return;
  RunEvent event;
  event.kind = RunEvent::Kind::kExitRequested;
  if (handlers_.run_event) handlers_.run_event(handle(), event);
  if (!event.exit_prevented()) exit_on_main(0, false);
}

std::expected<int, std::string> AppCore::run() {
  if (main_thread_.load() != std::thread::id())
    return std::unexpected("the application ran before");
  main_thread_ = std::this_thread::get_id();
  AppHandle app = handle();

  for (const auto& plugin : plugins_) {
    auto ready = plugin->setup(app);
    if (!ready) {
      // The text is built first because finish() destroys the plugin whose name it uses.
      std::string failure = fmt::format("plugin {}: {}", plugin->name(), ready.error());
      finish(false);
      return std::unexpected(std::move(failure));
    }
    if (exit_requested_) {  // e.g. a second instance that handed over
      finish(false);
      return exit_code_;
    }
  }
  if (auto ready = backend_->init(shared_from_this()); !ready) {
    finish(false);
    return std::unexpected(ready.error());
  }
  for (const auto& config : context_.windows) {
    auto window = backend_->create_window(config);
    if (!window) {
      finish(false);
      return std::unexpected(fmt::format("window {}: {}", config.label, window.error()));
    }
    {
      std::lock_guard lock(windows_mutex_);
      // Labels must be unique in the configuration: a repeated one would replace the earlier
      // window here. The window is registered before the plugins hear of it.
      windows_[config.label] = *window;
    }
    for (const auto& plugin : plugins_) plugin->on_window_created(Window(*window));
  }
  // The page starts loading before the set-up hook runs: WebKit starts its web process and
  // that process its engine meanwhile. Nothing of the page is served and no call of it is
  // answered before the loop runs, after the hook.
  for (const auto& window : windows()) {
    std::string path = window->config().url;
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    window->load(std::string(kAppOrigin) + path);
  }
  if (handlers_.setup) {
    if (auto ready = handlers_.setup(app); !ready) {
      finish(false);
      return std::unexpected(ready.error());
    }
  }
  for (const auto& window : windows()) {
    if (window->config().visible) window->do_show();
  }
  RunEvent ready;
  ready.kind = RunEvent::Kind::kReady;
  if (handlers_.run_event) handlers_.run_event(app, ready);

  // An exit requested by the set-up hook or the ready handler came too early for quit(), so the
  // loop is skipped.
  if (!exit_requested_) {
    running_loop_ = true;
    backend_->run_loop();
    running_loop_ = false;
  }
  finish(true);
  // The restart comes after finish(), when windows, plugins and native parts are already down.
  // Without an error the exit code is returned as usual.
  if (restart_) {
    if (auto failure = backend_->restart_process()) {
      return std::unexpected("restart failed: " + *failure);
    }
  }
  return exit_code_;
}

// A failed start passes false: neither the plugins' on_exit() nor the exit event runs then.
void AppCore::finish(bool raise_exit) {
  AppHandle app = handle();
  if (raise_exit) {
    for (const auto& plugin : plugins_) plugin->on_exit(app);
    for (const auto& window : windows()) {
      if (window->alive()) window->do_hide();
    }
    RunEvent event;
    event.kind = RunEvent::Kind::kExit;
    event.code = exit_code_;
    if (handlers_.run_event) handlers_.run_event(app, event);
  }
  // Set before the windows are destroyed, so their last events reach no handler and losing the
  // last one asks for no further exit.
  ended_ = true;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    queue_closed_ = true;
    dropped.swap(queue_);
  }
  dropped.clear();  // outside the lock: a dropped reply answers through post(), which now fails
  // Destroying a window can erase it from windows_, so the loop walks a copy and does not hold the
  // lock.
  for (const auto& window : windows()) {
    if (window->alive()) window->do_destroy();
  }
  {
    std::lock_guard lock(windows_mutex_);
    windows_.clear();
  }
  state_.clear();
  // This also runs when a plugin's set-up failed and init() was never called, so a back end must
  // accept that.
  backend_->teardown();
  // Handlers and plugins may hold handles to this core; dropping them here breaks the cycle.
  handlers_ = Handlers{};
  plugins_.clear();
}

// Text that is not valid UTF-8 gets replacement characters; by default dump() would throw on it.
// The result is compact, on one line.
std::string page_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The sink may be called on another thread and after the window is gone, so it holds only a weak
// reference. The window is looked up again at delivery because it can be destroyed while the
// answer waits in the queue.
Reply::Sink page_reply_sink(const std::shared_ptr<WindowImpl>& window, std::uint64_t call_id) {
  std::weak_ptr<WindowImpl> weak = window;
  return [weak, call_id](bool ok, OrderedJson value) {
    auto deliver = [weak, call_id, ok, value = std::move(value)] {
      if (auto target = weak.lock(); target && target->alive()) {
        target->deliver_reply(call_id, ok, value);
      }
    };
    auto target = weak.lock();
    auto core = target ? target->core() : nullptr;
    target.reset();
    if (!core) return;
    if (core->is_main_thread()) {
      deliver();
    } else {
      core->post(std::move(deliver));
    }
  };
}

}  // namespace krvn::shell
