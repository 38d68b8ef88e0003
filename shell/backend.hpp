// What a window system gives the shell: a main loop, windows that host a page, trays, the folder
// dialog and the opener. The shell's core drives it; applications only choose one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace krvn::shell {

struct WindowStateFlags {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  Position position;
};

// One window with its page. Actions (do_*) and deliveries run on the main thread only.
class WindowImpl : public std::enable_shared_from_this<WindowImpl> {
 public:
  WindowImpl(std::weak_ptr<AppCore> core, WindowConfig config);
  virtual ~WindowImpl();
  WindowImpl(const WindowImpl&) = delete;
  WindowImpl& operator=(const WindowImpl&) = delete;

  const std::string& label() const { return config_.label; }
  const WindowConfig& config() const { return config_; }
  std::shared_ptr<AppCore> core() const { return core_.lock(); }

  // Any thread.
  bool alive() const;
  WindowStateFlags state() const;

  virtual void do_show() = 0;
  virtual void do_hide() = 0;
  virtual void do_minimize() = 0;
  virtual void do_unminimize() = 0;
  virtual void do_maximize() = 0;
  virtual void do_unmaximize() = 0;
  virtual void do_set_focus() = 0;
  virtual void do_start_dragging() = 0;
  virtual void do_set_position(Position position) = 0;
  // Destroys the native window; the implementation then calls destroyed().
  virtual void do_destroy() = 0;
  // Shows the page at `url` (a kAppOrigin URL).
  virtual void load(const std::string& url) = 0;
  // Hands an answer or an event to the page.
  virtual void deliver_reply(std::uint64_t call_id, bool ok, const OrderedJson& value) = 0;
  virtual void deliver_event(const std::string& name, const OrderedJson& payload) = 0;

  // Main thread: the close button, or Window::close(). Raises kCloseRequested and destroys the
  // window unless a handler prevented it.
  void request_close();

  // Main thread, from the implementation: the page finished loading (`ok`) or failed (`detail`).
  // Arms the window's show fallback.
  void page_loaded(bool ok, const std::string& detail = {});

 protected:
  template <class F>
  void update_state(F&& change) {
    std::lock_guard lock(mutex_);
    change(state_);
  }
  // Main thread, from the implementation's signals.
  void raise(WindowEvent event);
  void destroyed();
  // Runs `fn` on the main thread after `delay`, unless the window is gone by then.
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

 private:
  std::weak_ptr<AppCore> core_;
  const WindowConfig config_;
  mutable std::mutex mutex_;  // guards the two fields below; never held while calling out
  WindowStateFlags state_;
  bool alive_ = true;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // On the main thread, after the plugins' set-up.
  virtual std::expected<void, std::string> init(const std::shared_ptr<AppCore>& core) = 0;
  // Any thread: the core's queue has work; the loop must call AppCore::drain() soon.
  virtual void wake() = 0;
  // Runs the loop until quit().
  virtual void run_loop() = 0;
  // Main thread.
  virtual void quit() = 0;
  virtual std::expected<std::shared_ptr<WindowImpl>, std::string> create_window(
      const WindowConfig& config) = 0;
  virtual std::expected<std::shared_ptr<Tray>, std::string> create_tray(TrayConfig config) = 0;
  virtual void pick_folder(FolderDialog dialog, FolderCallback done) = 0;         // main thread
  virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;  // any thread
  // Main thread, after the exit event: drops trays and everything native.
  virtual void teardown() = 0;
  // Replaces the process image with a fresh start. Returns only when that failed (the error)
  // or when the backend only records the request (nullopt).
  virtual std::optional<std::string> restart_process() = 0;
};

}  // namespace krvn::shell
