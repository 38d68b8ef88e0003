// The backend without a window system: a plain queue loop, windows as state records, trays as
// FakeTray, and recordings of what would have reached the page and the desktop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/backend.hpp"
#include "shell/headless.hpp"

namespace krvn::shell {

class HeadlessBackend;

// A window that exists only as state flags and a URL. Every do_ method that changes something acts
// at once on the record, so the state can be read back as soon as it returns.
class HeadlessWindow : public WindowImpl {
 public:
  HeadlessWindow(std::weak_ptr<AppCore> core, WindowConfig config, HeadlessBackend& backend);

  void do_show() override;
  void do_hide() override;
  void do_minimize() override;
  void do_unminimize() override;
  void do_maximize() override;
  void do_unmaximize() override;
  void do_set_focus() override;
  // Does nothing, as there is no pointer to follow; a test moves the window through
  // do_set_position.
  void do_start_dragging() override {}
  void do_set_position(Position position) override;
  void do_destroy() override;
  void load(const std::string& url) override;
  void deliver_reply(std::uint64_t call_id, bool ok, const OrderedJson& value) override;
  void deliver_event(const std::string& name, const OrderedJson& payload) override;

  // The user's focus change (main thread).
  void user_focus(bool focused);
  // Returns a copy taken under url_mutex_, so it can be called while another thread loads a page.
  std::string url() const;

 protected:
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override;

 private:
  void set_focused(bool focused);

  // A plain reference: the backend must outlive its windows, which use it for timers and
  // recordings.
  HeadlessBackend& backend_;
  mutable std::mutex url_mutex_;
  std::string url_;
};

// Serves two sides: the core drives the overrides, while test threads use the recording methods.
// The two mutexes split the same way, and no method here locks both at once.
class HeadlessBackend : public Backend {
 public:
  explicit HeadlessBackend(HeadlessOptions options = {}) : options_(options) {}
  // Needs no lock, since the options are not changed after construction.
  const HeadlessOptions& options() const { return options_; }
  std::expected<void, std::string> init(const std::shared_ptr<AppCore>& core) override;
  void wake() override;
  void run_loop() override;
  void quit() override;
  std::expected<std::shared_ptr<WindowImpl>, std::string> create_window(
      const WindowConfig& config) override;
  std::expected<std::shared_ptr<Tray>, std::string> create_tray(TrayConfig config) override;
  void pick_folder(FolderDialog dialog, FolderCallback done) override;
  std::expected<void, std::string> open_uri(const std::string& uri) override;
  void teardown() override;
  std::optional<std::string> restart_process() override;

  // Recordings, any thread.
  std::uint64_t new_call();
  // Empty on time-out or for an unknown id; otherwise the flag tells success from failure and the
  // value is the answer or the error.
  std::optional<std::pair<bool, OrderedJson>> wait_reply(std::uint64_t call_id,
                                                         std::chrono::milliseconds timeout);
  void record_reply(std::uint64_t call_id, bool ok, const OrderedJson& value);
  void record_event(const std::string& label, const std::string& name, const OrderedJson& payload);
  std::vector<EmittedEvent> events(const std::string& label) const;
  bool wait_for_events(const std::string& label, std::size_t count,
                       std::chrono::milliseconds timeout);
  std::size_t replies_delivered() const;
  bool loop_started() const;
  std::shared_ptr<FakeTray> tray(const std::string& id) const;
  void set_folder_answer(std::optional<std::filesystem::path> folder);
  std::vector<std::string> opened() const;
  bool restart_requested() const;
  // Runs `fn` on the main thread once `delay` has passed (the loop's own timers).
  void add_timer(std::chrono::milliseconds delay, std::function<void()> fn);

 private:
  HeadlessOptions options_;
  std::weak_ptr<AppCore> core_;

  std::mutex loop_mutex_;  // guards the loop flags
  std::condition_variable loop_cv_;
  // Set by wake and cleared by the loop just before it drains.
  bool pending_ = false;
  bool quit_ = false;
  // Keyed by due time, so the first entry is the next to fire; a multimap because two timers may
  // fall due at the same instant.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;

  mutable std::mutex mutex_;  // guards the recordings; never held while calling out
  std::condition_variable cv_;
  bool started_ = false;
  std::uint64_t next_call_ = 0;
  // A missing key means not awaited, an empty value means awaited, and a filled value is an answer
  // not yet collected.
  std::map<std::uint64_t, std::optional<std::pair<bool, OrderedJson>>> replies_;
  std::size_t replies_delivered_ = 0;
  // Window label and event, for all windows in one list in order of arrival; entries are never
  // removed.
  std::vector<std::pair<std::string, EmittedEvent>> events_;
  std::vector<std::shared_ptr<FakeTray>> trays_;
  // Empty stands for a cancelled dialog. The value stays in force until it is replaced.
  std::optional<std::filesystem::path> folder_answer_;
  std::vector<std::string> opened_;
  bool restart_requested_ = false;
};

}  // namespace krvn::shell
