/*
 * Stands in for a desktop: windows are state records that raise events when focus or position
 * changes, and whatever would reach the page or the desktop is recorded. The application's thread
 * sits in run_loop, which fires due timers and drains the core's queue after a wake. Answers and
 * events of a window end in record_reply and record_event, which wake the test threads blocked in
 * wait_reply or wait_for_events. Loop state is guarded by loop_mutex_ and recordings by mutex_,
 * each with its own condition variable.
 */
#include "shell/headless_backend.hpp"

#include <algorithm>

#include "shell/core.hpp"

namespace krvn::shell {
namespace {

// The screen the headless windows are centred on.
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

}  // namespace

// --- HeadlessWindow -----------------------------------------------------------------------

HeadlessWindow::HeadlessWindow(std::weak_ptr<AppCore> core, WindowConfig config,
                               HeadlessBackend& backend)
    : WindowImpl(std::move(core), std::move(config)), backend_(backend) {
  // Reads this->config(), as the parameter of that name has been moved from. An 800 by 600 window
  // lands at (1920 - 800) / 2 = 560 and (1080 - 600) / 2 = 240. The state is set directly, so no
  // moved event is raised.
  if (this->config().center) {
    update_state([&](WindowStateFlags& s) {
      s.position = {(kScreenWidth - this->config().width) / 2,
                    (kScreenHeight - this->config().height) / 2};
    });
  }
}

void HeadlessWindow::do_show() {
  update_state([](WindowStateFlags& s) { s.visible = true; });
}

void HeadlessWindow::do_hide() {
  update_state([](WindowStateFlags& s) { s.visible = false; });
  // A hidden window cannot keep the focus; the event is raised only if it had it. Showing it again
  // does not give the focus back, which takes do_set_focus.
  set_focused(false);
}

void HeadlessWindow::do_minimize() {
  update_state([](WindowStateFlags& s) { s.minimized = true; });
  set_focused(false);
}

void HeadlessWindow::do_unminimize() {
  update_state([](WindowStateFlags& s) { s.minimized = false; });
}

void HeadlessWindow::do_maximize() {
  update_state([](WindowStateFlags& s) { s.maximized = true; });
}

void HeadlessWindow::do_unmaximize() {
  update_state([](WindowStateFlags& s) { s.maximized = false; });
}

void HeadlessWindow::do_set_focus() {
  // As on a desktop: only a shown, unminimized window takes the focus.
  const auto s = state();
  if (s.visible && !s.minimized) set_focused(true);
}

// Compares and stores in one update and raises the event afterwards. Setting the same position
// twice therefore raises one moved event, not two.
void HeadlessWindow::do_set_position(Position position) {
  bool moved = false;
  update_state([&](WindowStateFlags& s) {
    moved = !(s.position == position);
    s.position = position;
  });
  if (moved) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::kMoved;
    event.position = position;
    raise(event);
  }
}

void HeadlessWindow::do_destroy() {
  // Clears every flag but keeps the position. The focus is dropped without a focus event, because
  // set_focused is bypassed.
  update_state([](WindowStateFlags& s) { s = WindowStateFlags{.position = s.position}; });
  destroyed();
}

void HeadlessWindow::load(const std::string& url) {
  {
    std::lock_guard lock(url_mutex_);
    url_ = url;
  }
  // With page_load_told the load stays open until the harness calls page_loaded for this window.
  if (backend_.options().page_load_told) return;
  // No page to wait for: it has loaded once the loop runs, as a real page's load ends there
  // (the shell starts the load before the set-up hook, and the wait to show starts after it).
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  // The timer holds the window weakly, so one destroyed before the loop gets there is skipped.
  backend_.add_timer(std::chrono::milliseconds(0), [weak] {
    if (auto self = weak.lock()) self->page_loaded(true);
  });
}

void HeadlessWindow::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  backend_.add_timer(delay, std::move(fn));
}

void HeadlessBackend::add_timer(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(loop_mutex_);
    // Entries with the same due time keep the order in which they were added, so they also fire in
    // that order.
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  }
  loop_cv_.notify_all();
}

std::string HeadlessWindow::url() const {
  std::lock_guard lock(url_mutex_);
  return url_;
}

void HeadlessWindow::deliver_reply(std::uint64_t call_id, bool ok, const OrderedJson& value) {
  backend_.record_reply(call_id, ok, value);
}

void HeadlessWindow::deliver_event(const std::string& name, const OrderedJson& payload) {
  backend_.record_event(label(), name, payload);
}

void HeadlessWindow::user_focus(bool focused) { set_focused(focused); }

// The one place where focus changes after construction by request, by hiding or by minimizing; an
// event is raised only when the flag really flips, so hiding an unfocused window is silent.
void HeadlessWindow::set_focused(bool focused) {
  bool changed = false;
  update_state([&](WindowStateFlags& s) {
    changed = s.focused != focused;
    s.focused = focused;
  });
  if (changed) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::kFocused;
    event.focused = focused;
    raise(event);
  }
}

// --- HeadlessBackend ----------------------------------------------------------------------

std::expected<void, std::string> HeadlessBackend::init(const std::shared_ptr<AppCore>& core) {
  // Kept as a weak pointer because the core owns this backend; a strong one would keep both alive
  // for good.
  core_ = core;
  return {};
}

// The flag remembers a wake that comes before the loop waits. Several wakes before the next turn
// merge into one drain.
void HeadlessBackend::wake() {
  {
    std::lock_guard lock(loop_mutex_);
    pending_ = true;
  }
  loop_cv_.notify_all();
}

// Each turn waits under loop_mutex_, collects the due timers, then runs them and the drain
// unlocked. Once quit_ is seen after a wait, work still pending is left undone.
void HeadlessBackend::run_loop() {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  cv_.notify_all();
  std::unique_lock lock(loop_mutex_);
  while (!quit_) {
    auto due = [&] {
      return !timers_.empty() && timers_.begin()->first <= std::chrono::steady_clock::now();
    };
    if (timers_.empty()) {
      loop_cv_.wait(lock, [&] { return pending_ || quit_ || !timers_.empty(); });
    } else {
      loop_cv_.wait_until(lock, timers_.begin()->first, [&] { return pending_ || quit_ || due(); });
    }
    if (quit_) break;
    // Timers are moved out first because callbacks may call add_timer or wake, which take
    // loop_mutex_ themselves. A zero-delay timer added by a callback waits for the next turn, so
    // it cannot hold up the drain.
    std::vector<std::function<void()>> fired;
    while (due()) {
      fired.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    const bool drain = pending_;
    // Cleared before draining, so that a wake arriving during the drain leads to another turn.
    pending_ = false;
    lock.unlock();
    for (auto& fn : fired) fn();
    if (drain) {
      if (auto core = core_.lock()) core->drain();
    }
    lock.lock();
  }
  timers_.clear();
}

void HeadlessBackend::quit() {
  std::lock_guard lock(loop_mutex_);
  quit_ = true;
}

std::expected<std::shared_ptr<WindowImpl>, std::string> HeadlessBackend::create_window(
    const WindowConfig& config) {
  return std::make_shared<HeadlessWindow>(core_, config, *this);
}

std::expected<std::shared_ptr<Tray>, std::string> HeadlessBackend::create_tray(TrayConfig config) {
  auto tray = std::make_shared<FakeTray>(std::move(config));
  // Changes to the tray are posted to the application's queue. The core is held weakly, since it
  // owns the backend that keeps the tray.
  tray->set_poster([core = core_](std::function<void()> change) {
    if (auto app = core.lock()) app->post(std::move(change));
  });
  std::lock_guard lock(mutex_);
  // A new tray replaces an older one with the same id, so a lookup by id has a single match.
  std::erase_if(trays_, [&](const auto& t) { return t->id() == tray->id(); });
  trays_.push_back(tray);
  return tray;
}

void HeadlessBackend::pick_folder(FolderDialog, FolderCallback done) {
  std::optional<std::filesystem::path> answer;
  {
    std::lock_guard lock(mutex_);
    // The answer is fixed when the dialog opens; a later set_folder_answer affects only later
    // dialogs.
    answer = folder_answer_;
  }
  // A real dialog answers later, from the loop; so does this one.
  if (auto core = core_.lock()) {
    core->post([done = std::move(done), answer] {
      if (done) done(answer);
    });
  }
}

std::expected<void, std::string> HeadlessBackend::open_uri(const std::string& uri) {
  std::lock_guard lock(mutex_);
  opened_.push_back(uri);
  return {};
}

void HeadlessBackend::teardown() {
  // Declared outside the locked block, so references to the trays are released after mutex_ is
  // free.
  std::vector<std::shared_ptr<FakeTray>> trays;
  {
    std::lock_guard lock(mutex_);
    trays.swap(trays_);
  }
}

// Only notes the request; no process is started.
std::optional<std::string> HeadlessBackend::restart_process() {
  std::lock_guard lock(mutex_);
  restart_requested_ = true;
  return std::nullopt;
}

std::uint64_t HeadlessBackend::new_call() {
  std::lock_guard lock(mutex_);
  const auto id = ++next_call_;
  // An empty slot marks a call that is still awaited. Ids start at 1.
  replies_.emplace(id, std::nullopt);
  return id;
}

// An unknown id returns at once instead of waiting. The slot is removed on time-out too, so each
// id can be waited for once.
std::optional<std::pair<bool, OrderedJson>> HeadlessBackend::wait_reply(
    std::uint64_t call_id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] {
    auto it = replies_.find(call_id);
    return it == replies_.end() || it->second.has_value();
  });
  auto it = replies_.find(call_id);
  if (it == replies_.end()) return std::nullopt;
  auto reply = std::move(it->second);
  replies_.erase(it);
  return reply;
}

// Each delivery is counted, even a late or repeated one, but only the first fills the slot. Two
// answers to one call raise the counter by 2, and the waiter gets the first.
void HeadlessBackend::record_reply(std::uint64_t call_id, bool ok, const OrderedJson& value) {
  {
    std::lock_guard lock(mutex_);
    ++replies_delivered_;
    auto it = replies_.find(call_id);
    if (it != replies_.end() && !it->second) it->second = std::make_pair(ok, value);
  }
  // Calls and events share cv_, so all waiters are woken and each checks its own condition.
  cv_.notify_all();
}

void HeadlessBackend::record_event(const std::string& label, const std::string& name,
                                   const OrderedJson& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(label, EmittedEvent{name, payload});
  }
  cv_.notify_all();
}

std::vector<EmittedEvent> HeadlessBackend::events(const std::string& label) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& [window, event] : events_) {
    if (window == label) out.push_back(event);
  }
  return out;
}

// Counts from the start of the run, not from this call: after two events, waiting for one more
// takes a count of 3.
bool HeadlessBackend::wait_for_events(const std::string& label, std::size_t count,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(
               events_.begin(), events_.end(), [&](auto& e) { return e.first == label; })) >= count;
  });
}

std::size_t HeadlessBackend::replies_delivered() const {
  std::lock_guard lock(mutex_);
  return replies_delivered_;
}

bool HeadlessBackend::loop_started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::shared_ptr<FakeTray> HeadlessBackend::tray(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& tray : trays_) {
    if (tray->id() == id) return tray;
  }
  return nullptr;
}

void HeadlessBackend::set_folder_answer(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  folder_answer_ = std::move(folder);
}

std::vector<std::string> HeadlessBackend::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

bool HeadlessBackend::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_requested_;
}

std::unique_ptr<Backend> make_headless_backend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace krvn::shell
