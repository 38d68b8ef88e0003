// The builder, the application object, and the shared parts of windows and plugins.
#include <set>
#include <utility>

#include <fmt/format.h>

#include "shell/builtin_plugins.hpp"
#include "shell/core.hpp"

namespace krvn::shell {

// --- Plugin defaults ----------------------------------------------------------------------

std::expected<void, std::string> Plugin::setup(AppHandle&) { return {}; }
void Plugin::on_window_created(const Window&) {}
void Plugin::on_window_event(const Window&, const WindowEvent&) {}
void Plugin::on_exit(const AppHandle&) {}
bool Plugin::handle(Invocation&) { return false; }

// --- WindowImpl ---------------------------------------------------------------------------

WindowImpl::WindowImpl(std::weak_ptr<AppCore> core, WindowConfig config)
    : core_(std::move(core)), config_(std::move(config)) {}

WindowImpl::~WindowImpl() = default;

// The lock covers only the read, so the answer may be out of date once returned. Code that raises
// events asks again afterwards.
bool WindowImpl::alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

WindowStateFlags WindowImpl::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Handlers run inside raise_window_event and leave their veto in `event`, which is read once they
// return. A handler may also have destroyed the window itself, hence the second alive() check.
// With the core gone nobody can object and the window is destroyed.
void WindowImpl::request_close() {
  if (!alive()) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::kCloseRequested;
  if (auto core = core_.lock()) core->raise_window_event(*this, event);
  if (!event.close_prevented() && alive()) do_destroy();
}

void WindowImpl::page_loaded(bool ok, const std::string& detail) {
  if (!config_.show_fallback || !alive()) return;
  // Holds a bare `this`, so whoever calls it must keep the window alive. Visibility is checked at
  // call time: a page that showed its window in the meantime gets neither a second show nor an
  // event.
  auto show = [this](std::string why) {
    if (!alive() || state().visible) return;
    do_show();
    WindowEvent event;
    event.kind = WindowEvent::Kind::kShownByShell;
    event.detail = std::move(why);
    raise(std::move(event));
  };
  if (!ok) {
    show("the page failed to load: " + detail);
    return;
  }
  const auto delay = *config_.show_fallback;
  // A weak reference keeps a pending timer from prolonging the window's life; locking it holds the
  // window for the length of the call.
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  run_after(delay, [weak, show, delay] {
    if (auto self = weak.lock()) {
      show(fmt::format("the page did not ask to be shown within {} ms of loading", delay.count()));
    }
  });
}

// Takes the event by value, so a handler's prevent_close() never reaches the caller.
// request_close() therefore goes to the core directly.
void WindowImpl::raise(WindowEvent event) {
  if (auto core = core_.lock()) core->raise_window_event(*this, event);
}

void WindowImpl::destroyed() {
  {
    // The first call flips the flag and later ones return, so kDestroyed is raised at most once.
    // The lock ends with this block because handlers may call alive() or state(), which take the
    // same mutex.
    std::lock_guard lock(mutex_);
    if (!alive_) return;
    alive_ = false;
  }
  auto core = core_.lock();
  if (!core) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::kDestroyed;
  // Handlers hear of the end before the core does its own part, and alive() is already false for
  // both.
  core->raise_window_event(*this, event);
  core->window_destroyed(*this);
}

// --- App ----------------------------------------------------------------------------------

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const { return AppHandle(core_); }

std::expected<int, std::string> App::run() {
  // Moving an App empties its core_.
  if (!core_) return std::unexpected("the application was moved away");
  return core_->run();
}

// --- Builder ------------------------------------------------------------------------------

struct Builder::Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  AppCore::Handlers handlers;
  std::unique_ptr<Backend> backend;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
// Defaulted here because unique_ptr can only delete Parts where the type is complete.
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  // Null is skipped, so build() can call name() on every entry.
  if (plugin) parts_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  // There is one slot per handler: a second call replaces the first.
  parts_->handlers.setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->handlers.window_event = std::move(handler);
  return *this;
}

Builder& Builder::on_run_event(RunEventHandler handler) {
  parts_->handlers.run_event = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->handlers.invoke = std::move(handler);
  return *this;
}

Builder& Builder::backend(std::unique_ptr<Backend> backend) {
  parts_->backend = std::move(backend);
  return *this;
}

std::expected<App, std::string> Builder::build(AppContext context) {
  // The shell's own plugins come first and keep their names.
  std::vector<std::unique_ptr<Plugin>> plugins = builtin_plugins();
  for (auto& plugin : parts_->plugins) plugins.push_back(std::move(plugin));
  // The added plugins now belong to this call. If a check below fails they are destroyed with it,
  // while the handlers and backend stay in the builder.
  parts_->plugins.clear();

  std::set<std::string, std::less<>> names;
  for (const auto& plugin : plugins) {
    // Built-in names are already in the set, so an added plugin that reuses one fails here too.
    if (!names.emplace(plugin->name()).second) {
      return std::unexpected(fmt::format("plugin {} registered twice", plugin->name()));
    }
  }
  std::set<std::string, std::less<>> labels;
  for (const auto& window : context.windows) {
    if (window.label.empty()) return std::unexpected("a window has no label");
    if (!labels.insert(window.label).second) {
      return std::unexpected(fmt::format("two windows are labelled {}", window.label));
    }
  }
  auto backend = parts_->backend ? std::move(parts_->backend) : make_headless_backend();
  auto core = std::make_shared<AppCore>(std::move(context), std::move(plugins),
                                        std::move(parts_->handlers), std::move(backend));
  // The old parts were moved from; fresh ones let the builder start again from empty.
  parts_ = std::make_unique<Parts>();
  return App(std::move(core));
}

}  // namespace krvn::shell
