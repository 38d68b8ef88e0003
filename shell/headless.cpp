/*
 * Runs an application on the headless backend in a thread of its own and lets a test thread act as
 * its page and its user. A page call takes a reply slot in the backend, is posted to the main
 * thread and waits until that slot is filled. Window and tray actions go through run_on_main,
 * which blocks until the posted function has run, while recordings are read straight from the
 * backend. The outcome of the run, result_, is shared by both threads under mutex_ and announced
 * through cv_.
 */
#include "shell/headless.hpp"

#include "shell/core.hpp"
#include "shell/headless_backend.hpp"
#include "shell/page_message.hpp"

namespace krvn::shell {

std::expected<std::unique_ptr<HeadlessApp>, std::string> HeadlessApp::start(
    Builder builder, AppContext context, HeadlessOptions options) {
  auto backend = std::make_unique<HeadlessBackend>(options);
  // Taken before the backend moves into the builder, because the harness later needs the recording
  // methods that only this concrete type has.
  HeadlessBackend* raw = backend.get();
  builder.backend(std::move(backend));
  auto app = builder.build(std::move(context));
  if (!app) return std::unexpected(app.error());

  std::unique_ptr<HeadlessApp> self(new HeadlessApp());
  self->handle_ = app->handle();
  self->backend_ = raw;
  HeadlessApp* harness = self.get();
  // Lives in this stack frame and is guarded by harness->mutex_; the wait below holds the frame
  // until the posted task has run or the run has ended.
  bool started = false;
  // Runs with the first turn of the loop, i.e. after set-up; dropped if start-up ends early.
  self->handle_.post([harness, &started] {
    {
      std::lock_guard lock(harness->mutex_);
      started = true;
    }
    harness->cv_.notify_all();
  });
  self->thread_ = std::thread([harness, app = std::move(*app)]() mutable {
    auto result = app.run();
    {
      std::lock_guard lock(harness->mutex_);
      harness->result_ = std::move(result);
    }
    harness->cv_.notify_all();
  });
  {
    std::unique_lock lock(self->mutex_);
    // Either the loop takes its first turn or run() returns before that and sets result_. A result
    // holding an exit code is no failure: the harness is still returned, with running() false.
    self->cv_.wait(lock, [&] { return started || self->result_.has_value(); });
    if (self->result_ && !self->result_->has_value()) {
      std::string error = self->result_->error();
      lock.unlock();
      self->thread_.join();
      return std::unexpected(std::move(error));
    }
  }
  return self;
}

// The thread stays joinable after the application has ended by itself, so this path is taken then
// too; only a failed start has joined already. The join must precede the end of the members, since
// the thread writes result_ and signals cv_ through a plain pointer to this object.
HeadlessApp::~HeadlessApp() {
  if (thread_.joinable()) {
    handle_.exit(0);
    thread_.join();
  }
}

bool HeadlessApp::running() const {
  std::lock_guard lock(mutex_);
  return !result_.has_value();
}

std::expected<Json, Json> HeadlessApp::invoke(const std::string& command, Json args,
                                              const PageCall& call) {
  auto answer = call_page(command, std::move(args), call);
  if (!answer) return std::unexpected(Json(answer.error()));
  return Json(*answer);
}

// Formats the ordered answer directly, without the conversion to Json that invoke makes, so the
// order of members survives.
std::expected<std::string, std::string> HeadlessApp::invoke_text(const std::string& command,
                                                                 Json args, const PageCall& call) {
  auto answer = call_page(command, std::move(args), call);
  if (!answer) return std::unexpected(page_text(answer.error()));
  return page_text(*answer);
}

std::expected<Json, Json> HeadlessApp::invoke_message(std::string_view text, const PageCall& call) {
  auto read = read_page_message(text);
  if (!read) return std::unexpected(Json("not a call"));
  // A message refused by the reader is still dispatched, with its refusal text, so the caller gets
  // the error by the same route as a page would.
  auto answer = call_page(read->command, std::move(read->args), call, std::move(read->refusal));
  if (!answer) return std::unexpected(Json(answer.error()));
  return Json(*answer);
}

std::expected<OrderedJson, OrderedJson> HeadlessApp::call_page(const std::string& command,
                                                               Json args, const PageCall& call,
                                                               std::string refusal) {
  // The slot must exist before the task is posted: record_reply stores an answer only for an id it
  // finds, so a quick answer would otherwise be lost.
  const auto id = backend_->new_call();
  auto core = handle_.core();
  // The task holds the core weakly, so waiting in a queue does not keep the core alive. Locking it
  // first also keeps the plain backend pointer valid, as the core owns the backend.
  const bool posted =
      core->post([weak = std::weak_ptr<AppCore>(core), backend = backend_, id, command,
                  args = std::move(args), call, refusal = std::move(refusal)]() mutable {
        auto app = weak.lock();
        if (!app) return;
        auto window = app->window(call.window);
        if (!window || !window->alive()) {
          // There is no live window to deliver through, so the failure goes straight into the slot
          // and the caller does not sit out the time-out.
          backend->record_reply(id, false, OrderedJson("window " + call.window + " is closed"));
          return;
        }
        PageMessage message{id,
                            command,
                            std::move(args),
                            call.local,
                            call.local ? std::string(kAppOrigin) + "/index.html"
                                       : std::string("https://remote.invalid/"),
                            std::move(refusal)};
        app->dispatch(window, std::move(message));
      });
  if (!posted) return std::unexpected(OrderedJson("the application has ended"));
  auto reply = backend_->wait_reply(id, call.timeout);
  if (!reply) return std::unexpected(OrderedJson("no reply within the time-out"));
  if (reply->first) return std::move(reply->second);
  return std::unexpected(std::move(reply->second));
}

std::size_t HeadlessApp::replies_delivered() const { return backend_->replies_delivered(); }

// Only the window labelled "main" is covered, here and in wait_for_events; events of other windows
// are recorded but not returned.
std::vector<EmittedEvent> HeadlessApp::events() const { return backend_->events("main"); }

bool HeadlessApp::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) {
  return backend_->wait_for_events("main", count, timeout);
}

// False means either that the task was not posted or that it did not finish in time. In the second
// case it may still run later, so fn must not refer to locals of the caller. Called on the main
// thread, it would block the very loop that has to run the task.
bool HeadlessApp::run_on_main(std::function<void()> fn, std::chrono::milliseconds timeout) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the task, so that a task finishing after the time-out still has a mutex and flag
  // to write to.
  auto done = std::make_shared<Done>();
  if (!handle_.post([fn = std::move(fn), done] {
        fn();
        {
          std::lock_guard lock(done->mutex);
          done->done = true;
        }
        done->cv.notify_all();
      })) {
    return false;
  }
  std::unique_lock lock(done->mutex);
  return done->cv.wait_for(lock, timeout, [&] { return done->done; });
}

void HeadlessApp::user_close(const std::string& label) {
  run_on_main([core = handle_.core(), label] {
    if (auto window = core->window(label)) window->request_close();
  });
}

void HeadlessApp::user_focus(const std::string& label, bool focused) {
  run_on_main([core = handle_.core(), label, focused] {
    // The cast is needed because user_focus exists only on HeadlessWindow; an unknown label gives
    // null and the action is skipped.
    if (auto window = std::dynamic_pointer_cast<HeadlessWindow>(core->window(label))) {
      window->user_focus(focused);
    }
  });
}

void HeadlessApp::user_move(const std::string& label, Position position) {
  run_on_main([core = handle_.core(), label, position] {
    if (auto window = core->window(label); window && window->alive()) {
      window->do_set_position(position);
    }
  });
}

// Reads on the calling thread without a trip through the loop. A missing or dead window gives the
// default snapshot, with exists false; state and url are read one after the other, so they can
// stem from different moments.
WindowSnapshot HeadlessApp::window(const std::string& label) const {
  WindowSnapshot snapshot;
  auto impl = std::dynamic_pointer_cast<HeadlessWindow>(handle_.core()->window(label));
  if (!impl || !impl->alive()) return snapshot;
  const auto state = impl->state();
  snapshot.exists = true;
  snapshot.visible = state.visible;
  snapshot.minimized = state.minimized;
  snapshot.maximized = state.maximized;
  snapshot.focused = state.focused;
  snapshot.position = state.position;
  snapshot.url = impl->url();
  return snapshot;
}

void HeadlessApp::page_loaded(const std::string& label, bool ok, const std::string& detail) {
  run_on_main([core = handle_.core(), label, ok, detail] {
    if (auto window = core->window(label); window && window->alive()) window->page_loaded(ok, detail);
  });
}

std::shared_ptr<FakeTray> HeadlessApp::tray(const std::string& id) const {
  return backend_->tray(id);
}

void HeadlessApp::tray_menu_click(const std::string& tray_id, const std::string& item_id) {
  // The lookup happens on the calling thread and the click on the main thread; the captured
  // pointer keeps the tray alive in between. An unknown id does nothing.
  if (auto t = tray(tray_id)) run_on_main([t, item_id] { t->click_menu(item_id); });
}

void HeadlessApp::tray_icon_event(const std::string& tray_id, const TrayIconEvent& event) {
  if (auto t = tray(tray_id)) run_on_main([t, event] { t->icon_event(event); });
}

void HeadlessApp::set_folder_answer(std::optional<std::filesystem::path> folder) {
  backend_->set_folder_answer(std::move(folder));
}

std::vector<std::string> HeadlessApp::opened() const { return backend_->opened(); }

bool HeadlessApp::restart_requested() const { return backend_->restart_requested(); }

// Empty both when the time runs out and when the run ended with an error; running() tells the two
// apart.
std::optional<int> HeadlessApp::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return result_.has_value(); })) return std::nullopt;
  if (!result_->has_value()) return std::nullopt;
  return **result_;
}

}  // namespace krvn::shell
