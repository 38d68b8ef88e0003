// The application's shared core: context, plugins, handlers, windows, the main-thread queue and
// the command router. AppHandle, Window and Reply reach the application through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace krvn::shell {

// A command call as it arrives from a page.
struct PageMessage {
  std::uint64_t call_id = 0;
  std::string command;
  Json args;
  bool local = true;     // the page was served from kAppOrigin
  std::string page_url;  // the page's address, for remote grants
  std::string refusal;   // not empty: the message could not be read; answered with this error
};

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  struct Handlers {
    SetupHook setup;
    WindowEventHandler window_event;
    RunEventHandler run_event;
    InvokeHandler invoke;
  };

  AppCore(AppContext context, std::vector<std::unique_ptr<Plugin>> plugins, Handlers handlers,
          std::unique_ptr<Backend> backend);
  ~AppCore();

  const AppContext& context() const { return context_; }
  StateRegistry& state() { return state_; }
  Backend& backend() { return *backend_; }
  AppHandle handle() { return AppHandle(shared_from_this()); }

  bool post(std::function<void()> fn);
  // Main thread: runs what was posted.
  void drain();
  bool is_main_thread() const;
  bool ended() const { return ended_.load(); }

  std::expected<void, std::string> emit(std::string event, OrderedJson payload);
  void request_exit(int code, bool restart);

  std::shared_ptr<WindowImpl> window(std::string_view label) const;
  Plugin* plugin(std::string_view name) const;

  // Main thread: routes a page call from `window` and answers it through the window.
  void dispatch(const std::shared_ptr<WindowImpl>& window, PageMessage message);
  void raise_window_event(WindowImpl& window, WindowEvent& event);
  void window_destroyed(WindowImpl& window);

  std::expected<int, std::string> run();

 private:
  void route_plugin_command(Invocation& call, bool local, const std::string& page_url);
  void exit_on_main(int code, bool restart);
  void finish(bool raise_exit);
  std::vector<std::shared_ptr<WindowImpl>> windows() const;

  const AppContext context_;
  std::vector<std::unique_ptr<Plugin>> plugins_;  // fixed after construction
  Handlers handlers_;
  std::unique_ptr<Backend> backend_;
  StateRegistry state_;

  std::atomic<std::thread::id> main_thread_{};
  std::atomic<bool> ended_{false};

  std::mutex queue_mutex_;  // held only to move work in or out
  std::deque<std::function<void()>> queue_;
  bool queue_closed_ = false;

  mutable std::mutex windows_mutex_;  // held only to touch the map
  std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows_;

  // Main thread only.
  bool running_loop_ = false;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  bool restart_ = false;
};

// A value as the page receives it: compact JSON text, members in their order, invalid UTF-8
// replaced.
std::string page_text(const OrderedJson& value);

// The default page call of a window: the sink that answers call `id` in `window`.
Reply::Sink page_reply_sink(const std::shared_ptr<WindowImpl>& window, std::uint64_t call_id);

}  // namespace krvn::shell
