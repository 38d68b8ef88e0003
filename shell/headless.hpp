// Drives an application on the headless backend, for tests: runs it on a thread of its own (the
// application's main thread), calls commands as a page would, records events, plays the user's
// window and tray actions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/app.hpp"

namespace krvn::shell {

struct EmittedEvent {
  std::string name;
  OrderedJson payload;  // members in the order the page got them
  bool operator==(const EmittedEvent&) const = default;
};

struct WindowSnapshot {
  bool exists = false;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  Position position;
  std::string url;  // the page shown
};

struct PageCall {
  std::string window = "main";
  bool local = true;  // false: the call comes from a page of a foreign origin
  // Generous: a loaded test machine can take seconds for what takes milliseconds alone, and a
  // passing call never waits for it.
  std::chrono::milliseconds timeout{30000};
};

class HeadlessBackend;

struct HeadlessOptions {
  // false: a window's page counts as loaded as soon as it is set; true: only once
  // page_loaded() says so, as a browser serving the page does when its load has finished.
  bool page_load_told = false;
};

class HeadlessApp {
 public:
  // Builds `builder` on the headless backend (any backend set on it is replaced) and runs it.
  // Returns once the set-up hook has run and the windows exist, or with the start-up error.
  // When a plugin ended start-up (a second instance), the result is running()==false and
  // wait_exit() gives the code.
  static std::expected<std::unique_ptr<HeadlessApp>, std::string> start(
      Builder builder, AppContext context, HeadlessOptions options = {});
  // Ends the application with exit code 0 if it still runs, and joins its thread.
  ~HeadlessApp();
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  AppHandle handle() const { return handle_; }
  bool running() const;

  // Calls `command` as the page of `call.window` would and waits for the answer. The error is
  // the failure value; a call unanswered within the time-out fails with the JSON string
  // "no reply within the time-out".
  std::expected<Json, Json> invoke(const std::string& command, Json args = Json::object(),
                                   const PageCall& call = {});
  // As invoke, with the answer as the JSON text the page receives (members in their order).
  std::expected<std::string, std::string> invoke_text(const std::string& command,
                                                      Json args = Json::object(),
                                                      const PageCall& call = {});
  // Posts `text` as the window's message handler receives it from the bridge script, read the
  // same way; the message's own id is replaced by one of the harness. A text that is no call
  // fails with the JSON string "not a call".
  std::expected<Json, Json> invoke_message(std::string_view text, const PageCall& call = {});
  // Number of answers delivered to the page so far, over all calls (each call gets one).
  std::size_t replies_delivered() const;

  // Events as the page received them, in order.
  std::vector<EmittedEvent> events() const;
  // Waits until at least `count` events arrived.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout);

  // Runs `fn` on the main thread and waits for it (test thread only).
  bool run_on_main(std::function<void()> fn,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The user's actions on a window; each waits until the main thread has handled it.
  void user_close(const std::string& label);
  void user_focus(const std::string& label, bool focused);
  void user_move(const std::string& label, Position position);
  WindowSnapshot window(const std::string& label) const;
  // The page of window `label` finished loading (ok) or failed to (with page_load_told).
  void page_loaded(const std::string& label, bool ok, const std::string& detail = {});

  // The tray icons the application made, by id (null when none).
  std::shared_ptr<FakeTray> tray(const std::string& id) const;
  // Plays a tray click on the main thread and waits for it.
  void tray_menu_click(const std::string& tray_id, const std::string& item_id);
  void tray_icon_event(const std::string& tray_id, const TrayIconEvent& event);

  // What the next folder dialogs answer (default: cancelled).
  void set_folder_answer(std::optional<std::filesystem::path> folder);
  // URLs and paths handed to the opener, in order (paths as "file://" URLs).
  std::vector<std::string> opened() const;
  bool restart_requested() const;

  // Exit code once the application has ended.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  HeadlessApp() = default;
  std::expected<OrderedJson, OrderedJson> call_page(const std::string& command, Json args,
                                                    const PageCall& call, std::string refusal = {});

  AppHandle handle_;
  HeadlessBackend* backend_ = nullptr;  // owned by the application core
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::expected<int, std::string>> result_;
};

}  // namespace krvn::shell
