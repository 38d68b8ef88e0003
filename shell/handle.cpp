// AppHandle, Window and Reply: the thread-safe faces of the application core.
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "shell/core.hpp"
#include "shell/paths.hpp"

namespace krvn::shell {
namespace {

// Returned by reference when a handle has nothing behind it, so it needs static storage.
const std::string kNoLabel;
constexpr std::string_view kEnded = "the application has ended";

// Accepts a null window, in which case the name in the text is empty.
std::string closed_text(const std::shared_ptr<WindowImpl>& impl) {
  return fmt::format("window {} is closed", impl ? impl->label() : std::string());
}

// Runs `action` on the window on the main thread: at once when called there, else posted.
template <class F>
std::expected<void, std::string> act(const std::shared_ptr<WindowImpl>& impl, F action) {
  // These checks run on the caller's thread and give an immediate error, before anything is
  // queued.
  if (!impl || !impl->alive()) return std::unexpected(closed_text(impl));
  auto core = impl->core();
  if (!core || core->ended()) return std::unexpected(std::string(kEnded));
  if (core->is_main_thread()) {
    action(*impl);
    return {};
  }
  // A weak pointer keeps a queued action from prolonging the window's life. The window can close
  // between posting and running, so alive is tested again and the action is skipped if it did.
  std::weak_ptr<WindowImpl> weak = impl;
  if (!core->post([weak, action] {
        if (auto window = weak.lock(); window && window->alive()) action(*window);
      })) {
    return std::unexpected(std::string(kEnded));
  }
  // Off the main thread, success means only that the action was queued, not that it has run.
  return {};
}

// Reads the cached flags on the calling thread without going through the main loop. The return
// type follows from what the reader yields for a set of flags, so is_visible gives a bool and
// outer_position a Position.
template <class F>
auto query(const std::shared_ptr<WindowImpl>& impl, F read)
    -> std::expected<decltype(read(WindowStateFlags{})), std::string> {
  if (!impl || !impl->alive()) return std::unexpected(closed_text(impl));
  return read(impl->state());
}

// Percent-encodes a path into a file URL; '/' and unreserved characters stay.
std::string file_url(const std::filesystem::path& path) {
  // Expects an absolute path, whose own leading slash completes the prefix. The path /tmp/a b is
  // appended as /tmp/a%20b.
  std::string out = "file://";
  // Iterating as unsigned char keeps bytes above 127 positive, so each one prints as two hex
  // digits: a UTF-8 é becomes %C3%A9.
  for (unsigned char c : path.string()) {
    // Spelled-out ranges do not depend on the locale, unlike the character class functions.
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// --- Window -------------------------------------------------------------------------------

Window::Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}

const std::string& Window::label() const { return impl_ ? impl_->label() : kNoLabel; }
// The answer can be out of date as soon as it is returned, which is why act and query check for
// themselves.
bool Window::exists() const { return impl_ && impl_->alive(); }

std::expected<void, std::string> Window::show() const {
  return act(impl_, [](WindowImpl& w) { w.do_show(); });
}
std::expected<void, std::string> Window::hide() const {
  return act(impl_, [](WindowImpl& w) { w.do_hide(); });
}
std::expected<void, std::string> Window::minimize() const {
  return act(impl_, [](WindowImpl& w) { w.do_minimize(); });
}
std::expected<void, std::string> Window::unminimize() const {
  return act(impl_, [](WindowImpl& w) { w.do_unminimize(); });
}
std::expected<void, std::string> Window::maximize() const {
  return act(impl_, [](WindowImpl& w) { w.do_maximize(); });
}
std::expected<void, std::string> Window::unmaximize() const {
  return act(impl_, [](WindowImpl& w) { w.do_unmaximize(); });
}
// The flag is read inside the action, on the main thread when it runs, and not at the moment of
// the call.
std::expected<void, std::string> Window::toggle_maximize() const {
  return act(impl_, [](WindowImpl& w) {
    if (w.state().maximized) {
      w.do_unmaximize();
    } else {
      w.do_maximize();
    }
  });
}
std::expected<void, std::string> Window::set_focus() const {
  return act(impl_, [](WindowImpl& w) { w.do_set_focus(); });
}
std::expected<void, std::string> Window::start_dragging() const {
  return act(impl_, [](WindowImpl& w) { w.do_start_dragging(); });
}
// Goes through request_close, where a handler may keep the window open; destroy below skips that
// step.
std::expected<void, std::string> Window::close() const {
  return act(impl_, [](WindowImpl& w) { w.request_close(); });
}
std::expected<void, std::string> Window::destroy() const {
  return act(impl_, [](WindowImpl& w) { w.do_destroy(); });
}
std::expected<void, std::string> Window::set_position(Position position) const {
  return act(impl_, [position](WindowImpl& w) { w.do_set_position(position); });
}

std::expected<Position, std::string> Window::outer_position() const {
  return query(impl_, [](const WindowStateFlags& s) { return s.position; });
}
std::expected<bool, std::string> Window::is_visible() const {
  return query(impl_, [](const WindowStateFlags& s) { return s.visible; });
}
std::expected<bool, std::string> Window::is_minimized() const {
  return query(impl_, [](const WindowStateFlags& s) { return s.minimized; });
}
std::expected<bool, std::string> Window::is_maximized() const {
  return query(impl_, [](const WindowStateFlags& s) { return s.maximized; });
}
std::expected<bool, std::string> Window::is_focused() const {
  return query(impl_, [](const WindowStateFlags& s) { return s.focused; });
}

// Without a window or a core this gives an empty handle, whose methods return errors, defaults or
// do nothing.
AppHandle Window::app() const { return AppHandle(impl_ ? impl_->core() : nullptr); }

// --- Reply --------------------------------------------------------------------------------

struct Reply::State {
  std::string command;
  Sink sink;
  // Atomic because copies of a Reply share this state and may try to answer from different
  // threads.
  std::atomic<bool> answered{false};

  // Runs when the last copy of the Reply is dropped. If nobody answered, the caller receives a
  // failure and is not left waiting.
  ~State() {
    if (!answered.exchange(true) && sink) {
      sink(false, OrderedJson(fmt::format("Command {} ended without an answer", command)));
    }
  }
};

Reply::Reply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

// The first answer wins and returns true; a later one returns false and never reaches the sink.
bool Reply::answer(std::expected<OrderedJson, OrderedJson> result) const {
  // The exchange tests and sets in one step, so two threads cannot both pass. The mark is set
  // before the sink runs, so an answer attempted from within the sink is turned away too.
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->sink) {
    const bool ok = result.has_value();
    state_->sink(ok, ok ? std::move(*result) : std::move(result.error()));
  }
  return true;
}

// Converts either side to OrderedJson and goes through ok or err, so the single-answer rule holds
// here as well.
bool Reply::answer(std::expected<Json, Json> result) const {
  if (result) return ok(OrderedJson(*result));
  return err(OrderedJson(result.error()));
}

bool Reply::ok(OrderedJson value) const {
  return answer(std::expected<OrderedJson, OrderedJson>(std::move(value)));
}
bool Reply::err(OrderedJson value) const {
  // Value and error have the same type, so the unexpect tag is what selects the error side.
  return answer(std::expected<OrderedJson, OrderedJson>(std::unexpect, std::move(value)));
}
bool Reply::answered() const { return state_ && state_->answered.load(); }
const std::string& Reply::command() const { return state_ ? state_->command : kNoLabel; }

// Gives the part after the first bar: plugin:fs|read yields read, plugin:a|b|c yields b|c, and a
// name without the prefix or the bar yields an empty view. The view points into command, so it
// must not outlive or survive a change to that string.
std::string_view Invocation::plugin_command() const {
  if (!command.starts_with("plugin:")) return {};
  const size_t bar = command.find('|');
  return bar == std::string::npos ? std::string_view() : std::string_view(command).substr(bar + 1);
}

// --- AppHandle ----------------------------------------------------------------------------

AppHandle::AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!core_) return std::nullopt;
  auto impl = core_->window(label);
  // A window can still be known to the core after it has closed, so being found is not enough.
  if (!impl || !impl->alive()) return std::nullopt;
  return Window(std::move(impl));
}

std::expected<void, std::string> AppHandle::emit(std::string event, OrderedJson payload) const {
  if (!core_) return std::unexpected(std::string(kEnded));
  return core_->emit(std::move(event), std::move(payload));
}

// Returns false without running the function when there is no core.
bool AppHandle::post(std::function<void()> fn) const { return core_ && core_->post(std::move(fn)); }

bool AppHandle::is_main_thread() const { return core_ && core_->is_main_thread(); }

void AppHandle::exit(int code) const {
  if (core_) core_->request_exit(code, false);
}

void AppHandle::restart() const {
  // The second argument asks for a restart; exit passes false there along with its own code.
  if (core_) core_->request_exit(0, true);
}

const AppContext& AppHandle::context() const {
  // Static, so the returned reference stays valid for a handle without a core; its fields are then
  // default values.
  static const AppContext kEmpty;
  return core_ ? core_->context() : kEmpty;
}

const std::string& AppHandle::package_version() const { return context().package.version; }

StateRegistry& AppHandle::state() const {
  static StateRegistry detached;
  // The static initializer calls clear exactly once, even with several threads, before the
  // registry can be handed out. Handles without a core all share this one registry.
  static const bool closed = (detached.clear(), true);
  (void)closed;
  return core_ ? core_->state() : detached;
}

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  return roaming_data_dir(context().identifier);
}
std::expected<std::filesystem::path, std::string> AppHandle::app_local_data_dir() const {
  return local_data_dir(context().identifier);
}
std::expected<std::filesystem::path, std::string> AppHandle::app_log_dir() const {
  return log_dir(context().identifier);
}

std::expected<std::shared_ptr<Tray>, std::string> AppHandle::create_tray(TrayConfig config) const {
  if (!core_ || core_->ended()) return std::unexpected(std::string(kEnded));
  // The tray is returned directly, so the work cannot be posted for later and a call from another
  // thread is refused.
  if (!core_->is_main_thread()) return std::unexpected("a tray is made on the main thread");
  return core_->backend().create_tray(std::move(config));
}

namespace {

// A folder request answered exactly once: by the dialog, or with "nothing chosen" by whoever
// drops the last copy of its callback unanswered (a dialog torn down at exit, a post the ended
// loop never ran). Its waiter is never left waiting.
class FolderAnswer {
 public:
  explicit FolderAnswer(FolderCallback done) : done_(std::move(done)) {}
  // A copy would have a destructor of its own and could report a second answer.
  FolderAnswer(const FolderAnswer&) = delete;
  FolderAnswer& operator=(const FolderAnswer&) = delete;
  // After a real answer done_ is already empty, so this call does nothing.
  ~FolderAnswer() { give(std::nullopt); }

  void give(std::optional<std::filesystem::path> folder) {
    FolderCallback done;
    {
      std::lock_guard lock(mutex_);
      // The callback is taken out under the lock and called after it is released. One caller alone
      // gets it, and it may take its time or call back in without holding the mutex.
      done = std::exchange(done_, nullptr);
    }
    if (done) done(std::move(folder));
  }

 private:
  std::mutex mutex_;
  FolderCallback done_;
};

}  // namespace

void AppHandle::pick_folder(FolderDialog dialog, FolderCallback done) const {
  auto answer = std::make_shared<FolderAnswer>(std::move(done));
  // The callback type must be copyable, so its copies share one FolderAnswer, and the last to go
  // triggers the fallback.
  FolderCallback once = [answer](std::optional<std::filesystem::path> folder) {
    answer->give(std::move(folder));
  };
  // Both local references end with this return, so done is called before the caller gets control
  // back.
  if (!core_ || core_->ended()) return;  // `answer` goes unanswered: nothing chosen
  if (core_->is_main_thread()) {
    core_->backend().pick_folder(std::move(dialog), std::move(once));
    return;
  }
  // The result of post needs no check: a job that is refused or never run drops its copy of the
  // callback, which answers with no folder. The weak pointer keeps a waiting job from holding the
  // core alive.
  core_->post([core = std::weak_ptr<AppCore>(core_), dialog = std::move(dialog),
               once = std::move(once)]() mutable {
    if (auto app = core.lock(); app && !app->ended()) {
      app->backend().pick_folder(std::move(dialog), std::move(once));
    }
  });
}

std::expected<void, std::string> AppHandle::open_url(std::string_view url) const {
  if (!core_ || core_->ended()) return std::unexpected(std::string(kEnded));
  return core_->backend().open_uri(std::string(url));
}

std::expected<void, std::string> AppHandle::open_path(const std::filesystem::path& path) const {
  if (!core_ || core_->ended()) return std::unexpected(std::string(kEnded));
  std::error_code ec;
  // A relative path is resolved against the current directory, since file_url needs an absolute
  // one. The error_code overload reports a failure as a returned error; the file itself need not
  // exist.
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ec.message());
  return core_->backend().open_uri(file_url(absolute));
}

}  // namespace krvn::shell
