/*
 * Runs whole applications inside the test process and checks how they route commands, deliver
 * replies and events, drive windows, tray and dialogs, and end. A typical test fills a Builder,
 * passes it with test_context to start, then plays the page through invoke or the user through
 * user_close, user_focus and tray_menu_click. Work posted from other threads is carried out later
 * on the application's main thread, so a test runs an empty function with run_on_main as a barrier
 * before it reads the effects. Exit codes are collected with wait_exit, and the application object
 * can still be asked about its windows afterwards.
 */
#include "shell/headless.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/plugins.hpp"
#include "testing/temp_home.hpp"

namespace krvn::shell {
namespace {

using namespace std::chrono_literals;

// Long enough that only a hang reaches it.
constexpr auto kHang = 10s;

// The first window keeps its default label, which the tests address as "main", and starts hidden
// so that showing it is a visible change. The second gives the tests a caller the permissions do
// not cover, and a window that can close while the application goes on.
AppContext test_context() {
  AppContext context;
  context.identifier = "krvn.shell.test";
  context.product_name = "Shell Test";
  context.package.version = "1.2.3";
  WindowConfig main;
  main.width = 1280;
  main.height = 800;
  main.visible = false;
  main.decorations = false;
  main.transparent = true;
  context.windows.push_back(main);
  WindowConfig other;
  other.label = "other";
  context.windows.push_back(other);
  // Being listed only gets a command past the permission check. "plugin:window|frobnicate" and
  // "plugin:nosuch|thing" are listed although nothing handles them, so they reach the "not found"
  // answer; "plugin:window|set_size" and "plugin:shell|open" are left out, so they end at "not
  // allowed by ACL".
  for (const char* command :
       {"plugin:window|show", "plugin:window|minimize", "plugin:window|unminimize",
        "plugin:window|close", "plugin:window|start_dragging", "plugin:window|set_focus",
        "plugin:window|is_visible", "plugin:window|frobnicate", "plugin:nosuch|thing",
        "plugin:event|listen", "plugin:event|unlisten", "plugin:opener|open_url",
        "plugin:opener|reveal_item_in_dir", "plugin:throwing|go", "plugin:dialog|open",
        "plugin:process|exit", "plugin:app|version"}) {
    context.permissions.allow(command);
  }
  context.permissions.global_scopes["opener"].allow = {
      Json{{"url", "mailto:*"}}, Json{{"url", "http://*"}}, Json{{"url", "https://*"}}};
  return context;
}

// The window, event and app commands are answered without being registered here; a plugin that
// takes the name "window" is refused by the Builder.
Builder registered_plugins() {
  Builder builder;
  builder.plugin(store_plugin())
      .plugin(shell_plugin())
      .plugin(dialog_plugin())
      .plugin(opener_plugin())
      .plugin(process_plugin())
      .plugin(updater_plugin());
  return builder;
}

// A failed start is recorded as a test failure and gives null, so callers assert the pointer
// before using it. The default context is built anew for each call, so a test may change its own
// without touching another's.
std::unique_ptr<HeadlessApp> start(Builder builder, AppContext context = test_context()) {
  auto app = HeadlessApp::start(std::move(builder), std::move(context));
  EXPECT_TRUE(app) << (app ? "" : app.error());
  return app ? std::move(*app) : nullptr;
}

class HeadlessAppTest : public ::testing::Test {
 protected:
  // Constructed before the test body and destroyed after it, so an application held as a local of
  // the body is gone before this is.
  krvn::testing::TempHome home_;
};

// The table separates the stages a call can fail at. An application command needs no listing when
// a local page calls it but is refused to a remote one; a plugin command is checked against the
// permissions first, and only then looked up.
TEST_F(HeadlessAppTest, CommandsAreRoutedAndRefusedWithTheShellTexts) {
  Builder builder = registered_plugins();
  builder.invoke_handler([](Invocation call) {
    // Returning false says the command is not this handler's, which is how "Login" ends as
    // "Command Login not found".
    if (call.command != "get_settings") return false;
    call.reply.ok(Json{{"echo", call.args}});
    return true;
  });
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);

  const PageCall from_other{.window = "other"};
  const PageCall from_remote{.local = false};
  // An `args` of {} is a null Json, and a `call` of {} is a local page in the main window. Null
  // arguments reach the handler as an empty object, while an array is refused before the handler
  // sees it.
  const struct {
    std::string command;
    Json args;
    PageCall call;
    std::expected<Json, Json> expected;
  } cases[] = {
      {"get_settings", Json::object(), {}, Json{{"echo", Json::object()}}},
      {"get_settings", nullptr, {}, Json{{"echo", Json::object()}}},
      {"get_settings",
       Json::array(),
       {},
       std::unexpected(
           Json("invalid args for command get_settings: the arguments must be an object"))},
      {"Login", Json::object(), {}, std::unexpected(Json("Command Login not found"))},
      {"get_settings",
       {},
       from_remote,
       std::unexpected(Json("Command get_settings not allowed by ACL"))},
      {"plugin:window|show", {}, {}, Json(nullptr)},
      {"plugin:window|is_visible", {}, {}, Json(true)},
      {"plugin:window|set_size",
       {},
       {},
       std::unexpected(Json("Command plugin:window|set_size not allowed by ACL"))},
      {"plugin:shell|open",
       {},
       {},
       std::unexpected(Json("Command plugin:shell|open not allowed by ACL"))},
      {"plugin:window|show",
       {},
       from_other,
       std::unexpected(Json("Command plugin:window|show not allowed by ACL"))},
      {"plugin:window|show",
       {},
       from_remote,
       std::unexpected(Json("Command plugin:window|show not allowed by ACL"))},
      {"plugin:window|frobnicate",
       {},
       {},
       std::unexpected(Json("Command plugin:window|frobnicate not found"))},
      {"plugin:nosuch|thing",
       {},
       {},
       std::unexpected(Json("Command plugin:nosuch|thing not found"))},
      {"plugin:app|version", {}, {}, Json("1.2.3")},
      {"plugin:opener|open_url", {{"url", "https://example.com/a"}}, {}, Json(nullptr)},
      {"plugin:opener|open_url", {{"url", "mailto:a@b.c"}}, {}, Json(nullptr)},
      {"plugin:opener|open_url",
       {{"url", "file:///etc/passwd"}},
       {},
       std::unexpected(Json("Not allowed to open url file:///etc/passwd"))},
      {"plugin:opener|open_url",
       {{"url", "javascript:alert(1)"}},
       {},
       std::unexpected(Json("Not allowed to open url javascript:alert(1)"))},
  };
  // The rows share one application and run in order: is_visible expects true only because the row
  // before it showed the hidden main window.
  for (const auto& c : cases) {
    EXPECT_EQ(app->invoke(c.command, c.args, c.call), c.expected)
        << c.command << " " << c.args.dump();
  }
  // Just the two permitted URLs are recorded, in call order; a refused URL must not be opened
  // before its error is returned.
  EXPECT_EQ(app->opened(), (std::vector<std::string>{"https://example.com/a", "mailto:a@b.c"}));
  EXPECT_TRUE(app->invoke("plugin:event|listen", {{"event", "x"}})->is_number());
}

// The commands carry no window label, so the target comes from the caller. The last check guards
// against focus being set on a window that did not ask.
TEST_F(HeadlessAppTest, WindowCommandsActOnTheCallingWindow) {
  auto app = start(registered_plugins());
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->window("main").visible);  // created hidden
  EXPECT_EQ(app->window("main").url, "krvn://app/index.html");
  ASSERT_TRUE(app->invoke("plugin:window|show"));
  ASSERT_TRUE(app->invoke("plugin:window|minimize"));
  EXPECT_TRUE(app->window("main").visible);
  EXPECT_TRUE(app->window("main").minimized);
  ASSERT_TRUE(app->invoke("plugin:window|unminimize"));
  ASSERT_TRUE(app->invoke("plugin:window|set_focus"));
  EXPECT_FALSE(app->window("main").minimized);
  EXPECT_TRUE(app->window("main").focused);
  EXPECT_FALSE(app->window("other").focused);
}

// Covers the ways an answer can be doubled or lost: answering repeatedly, racing from several
// threads, never answering, and answering a call that is then disowned.
TEST_F(HeadlessAppTest, EveryCallIsAnsweredExactlyOnce) {
  Builder builder;
  std::vector<std::thread> workers;
  std::mutex workers_mutex;
  builder.invoke_handler([&](Invocation call) {
    if (call.command == "twice") {
      // The first answer wins: the page receives 1, and the later 2 and 3 are dropped.
      call.reply.ok(1);
      call.reply.err(2);
      call.reply.ok(3);
      return true;
    }
    if (call.command == "later") {
      // Answered from another thread after the handler returned; racing answers lose.
      std::lock_guard lock(workers_mutex);
      for (int i = 0; i < 4; ++i) {
        // Each thread holds its own copy of the reply, all standing for the same call, so exactly
        // one of 0 to 3 arrives. Which one is left open, hence the check for an integer only.
        workers.emplace_back([reply = call.reply, i] { reply.ok(i); });
      }
      return true;
    }
    // Once no copy of the reply is left, the call is answered with the "ended without an answer"
    // error, so the page's wait still ends.
    if (call.command == "dropped") return true;  // claims it, never answers
    if (call.command == "answered_then_unknown") {
      // The answer already given stands, and the false that follows must not add a "not found" to
      // it.
      call.reply.ok("mine");
      return false;
    }
    return false;
  });
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);

  // Taken as a starting point so that the final check counts only the replies of this test's own
  // calls.
  const auto before = app->replies_delivered();
  EXPECT_EQ(app->invoke("twice"), Json(1));
  auto later = app->invoke("later");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->is_number_integer());
  const std::expected<Json, Json> dropped =
      std::unexpected(Json("Command dropped ended without an answer"));
  EXPECT_EQ(app->invoke("dropped"), dropped);
  EXPECT_EQ(app->invoke("answered_then_unknown"), Json("mine"));
  {
    // Joining comes before the barrier below: a losing answer made after it would escape the
    // count.
    std::lock_guard lock(workers_mutex);
    for (auto& t : workers) t.join();
  }
  ASSERT_TRUE(app->run_on_main([] {}));  // let posted answers land
  // One reply for each of the four calls, although their handlers tried to answer eight times and
  // one of them not at all.
  EXPECT_EQ(app->replies_delivered() - before, 4u);
}

// The page gets members in the order they were written, whether the answer or event comes from
// the main thread or is posted from another; a sorted Json arrives in name order.
TEST_F(HeadlessAppTest, RepliesAndEventsKeepTheirMemberOrder) {
  // OrderedJson keeps members as inserted, whereas Json sorts them by name. The names here are
  // deliberately not in alphabetical order, so a conversion to Json on the way would change the
  // text.
  const OrderedJson written = {{"version", "1"}, {"mock", true}, {"api_base", "x"}};
  const std::string text = R"({"version":"1","mock":true,"api_base":"x"})";
  std::vector<std::thread> workers;
  Builder builder;
  builder.invoke_handler([&](Invocation call) {
    if (call.command == "ordered") {
      call.reply.ok(written);
    } else if (call.command == "ordered_later") {
      // `written` is captured by reference, which holds because the threads are joined before the
      // test ends.
      workers.emplace_back([reply = call.reply, &written] { reply.ok(written); });
    } else if (call.command == "ordered_failure") {
      // Sends the ordered value down the error road, where it must keep its order as well.
      call.reply.answer(std::expected<OrderedJson, OrderedJson>(std::unexpect, written));
    } else if (call.command == "sorted") {
      // The counter-example: a Json has lost the written order before it is sent, so api_base
      // comes first.
      call.reply.ok(Json{{"version", "1"}, {"mock", true}, {"api_base", "x"}});
    } else {
      return false;
    }
    return true;
  });
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);

  EXPECT_EQ(app->invoke_text("ordered"), text);
  EXPECT_EQ(app->invoke_text("ordered_later"), text);
  EXPECT_EQ(app->invoke_text("ordered_failure"), std::unexpected(text));
  EXPECT_EQ(app->invoke_text("sorted"), R"({"api_base":"x","mock":true,"version":"1"})");
  for (auto& t : workers) t.join();

  // The two emits take different roads, directly on the main thread and posted from another. The
  // temporary thread is joined at once, so both have been made before the wait for two events
  // begins.
  ASSERT_TRUE(app->run_on_main([&] { EXPECT_TRUE(app->handle().emit("on_main", written)); }));
  std::thread([&] { EXPECT_TRUE(app->handle().emit("posted", written)); }).join();
  ASSERT_TRUE(app->wait_for_events(2, kHang));
  const auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) EXPECT_EQ(event.payload.dump(), text) << event.name;
}

// Order is promised per emitting thread, not across threads, so the check follows each thread's
// own sequence and lets them interleave freely.
TEST_F(HeadlessAppTest, EventsArriveInTheOrderEachThreadEmitted) {
  auto app = start(Builder());
  ASSERT_TRUE(app);
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(app->handle().emit("tick", Json{{"thread", t}, {"seq", i}}));
      }
    });
  }
  // From the main thread itself, interleaved with its own posted work.
  app->run_on_main([&] {
    auto handle = app->handle();
    handle.emit("main", 0);
    // Posted work runs after the current function returns, so 2 arrives after 1 although it was
    // posted first. The handle is captured by value because the local one is gone by then.
    handle.post([handle] { handle.emit("main", 2); });
    handle.emit("main", 1);
  });
  for (auto& t : threads) t.join();
  // 4 threads with 200 events each and 3 from the main thread make 803.
  ASSERT_TRUE(app->wait_for_events(kThreads * kEach + 3, kHang));

  // next[t] is the sequence number due from thread t. A lost, repeated or swapped event shows up
  // as a mismatch.
  std::vector<int> next(kThreads, 0);
  std::vector<int> main_order;
  for (const auto& event : app->events()) {
    if (event.name == "main") {
      main_order.push_back(event.payload.get<int>());
      continue;
    }
    const int t = event.payload["thread"];
    EXPECT_EQ(event.payload["seq"].get<int>(), next[t]) << "thread " << t;
    // Continues from the number received instead of counting up, so one gap is reported once:
    // after 4 and 6, one failure is logged and 7 is due.
    next[t] = event.payload["seq"].get<int>() + 1;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
  EXPECT_EQ(main_order, (std::vector<int>{0, 1, 2}));
}

// A worker that holds a lock while it emits, changes the tray and shows the window must not
// wait for a main thread that is itself waiting for that lock.
TEST_F(HeadlessAppTest, WorkHandedToTheMainThreadIsNeverAwaited) {
  Builder builder;
  std::shared_ptr<Tray> tray;
  builder.setup([&](AppHandle& app) -> std::expected<void, std::string> {
    TrayConfig config;
    config.id = "main";
    config.tooltip = "Plain";
    auto made = app.create_tray(std::move(config));
    if (!made) return std::unexpected(made.error());
    // Kept so that the worker can change the tray later from its own thread.
    tray = *made;
    return {};
  });
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);

  std::mutex status_lock;
  // The two promises force the dangerous interleaving. The worker takes status_lock and signals;
  // the main thread then signals and blocks on that lock; only after that does the worker emit,
  // set the tooltip and show the window. If one of those calls waited for the main thread, neither
  // side could go on.
  std::promise<void> worker_holds;
  std::promise<void> main_waiting;
  auto main_waits = main_waiting.get_future();
  auto worker = std::async(std::launch::async, [&] {
    std::lock_guard held(status_lock);
    worker_holds.set_value();
    main_waits.wait();
    EXPECT_TRUE(app->handle().emit("update://state", Json{{"state", "UpdateAvailable"}}));
    tray->set_tooltip("Update available");
    EXPECT_TRUE(app->handle().get_window("main")->show());
  });
  worker_holds.get_future().wait();
  app->handle().post([&] {
    main_waiting.set_value();
    std::lock_guard wait_for_it(status_lock);  // the main thread now waits for the worker
  });
  ASSERT_EQ(worker.wait_for(kHang), std::future_status::ready) << "deadlock";

  // The worker may finish before its requests have been carried out. They were queued ahead of
  // this function, so their effects are in place once it has run.
  ASSERT_TRUE(app->run_on_main([] {}));
  EXPECT_EQ(app->tray("main")->tooltip(), "Update available");
  EXPECT_TRUE(app->window("main").visible);
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].name, "update://state");
}

// Shared by plugins, hooks and the test, which may be on different threads. get returns a copy
// made under the lock, so the caller can walk it without holding the lock.
struct RunLog {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

// Writes its setup and exit to the log under its name, which lets a test compare the order of
// plugins with that of the Builder's own hooks.
class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin(std::string name, std::shared_ptr<RunLog> log)
      : name_(std::move(name)), log_(std::move(log)) {}
  std::string_view name() const override { return name_; }
  std::expected<void, std::string> setup(AppHandle&) override {
    log_->add("setup " + name_);
    return {};
  }
  void on_exit(const AppHandle&) override { log_->add("exit " + name_); }

 private:
  std::string name_;
  std::shared_ptr<RunLog> log_;
};

Builder recording_builder(const std::shared_ptr<RunLog>& log) {
  Builder builder;
  builder.plugin(std::make_unique<RecordingPlugin>("first", log))
      .plugin(std::make_unique<RecordingPlugin>("second", log));
  builder.setup([log](AppHandle& app) -> std::expected<void, std::string> {
    // Records whether the windows already exist when the setup hook runs; the tests rely on them
    // being there.
    log->add(app.get_window("main") ? "hook with window" : "hook without window");
    return {};
  });
  builder.on_run_event([log](const AppHandle& app, RunEvent& event) {
    // Indexed by the numeric value of event.kind, so the texts must stay in the order of the
    // enumerators, and a new kind needs an entry here.
    const char* kinds[] = {"ready", "exit requested", "exit"};
    // An event on the main thread with code 7 reads "exit 7". The suffix appears only on another
    // thread, so a comparison with the plain text checks the thread too.
    log->add(std::string(kinds[static_cast<int>(event.kind)]) + " " + std::to_string(event.code) +
             (app.is_main_thread() ? "" : " off main"));
  });
  return builder;
}

// Both exit calls are made before the result is read, and the second changes nothing: the code
// stays 7 and the exit steps run once. The log also fixes the order, plugins before the exit
// event, and shows that an explicit exit raises no "exit requested".
TEST_F(HeadlessAppTest, ExitRunsTheExitEventOnceWithTheFirstCode) {
  auto log = std::make_shared<RunLog>();
  auto app = start(recording_builder(log));
  ASSERT_TRUE(app);
  std::thread([handle = app->handle()] {
    handle.exit(7);
    handle.exit(9);
  }).join();
  EXPECT_EQ(app->wait_exit(kHang), 7);
  EXPECT_EQ(log->get(),
            (std::vector<std::string>{"setup first", "setup second", "hook with window", "ready 0",
                                      "exit first", "exit second", "exit 7"}));
  // After the end the handle is inert.
  EXPECT_FALSE(app->handle().emit("late", 1));
  EXPECT_FALSE(app->handle().post([] {}));
  EXPECT_FALSE(app->handle().get_window("main"));
}

TEST_F(HeadlessAppTest, ClosingThePreventedWindowHidesItClosingTheLastEndsTheApp) {
  auto log = std::make_shared<RunLog>();
  Builder builder = recording_builder(log);
  // Written by the test's thread while the window handler may read it, hence atomic.
  std::atomic<bool> keep_open{true};
  builder.on_window_event([&](const Window& window, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::kCloseRequested && keep_open) {
      // Without this the close would go ahead; hiding the window alone does not stop it.
      event.prevent_close();
      window.hide();
    }
  });
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->invoke("plugin:window|show"));

  // The command succeeds even when the handler prevents the close, so the page cannot tell from
  // the answer whether its window is going away.
  EXPECT_EQ(app->invoke("plugin:window|close"), Json(nullptr));  // the page's close button
  EXPECT_TRUE(app->window("main").exists);
  EXPECT_FALSE(app->window("main").visible);
  EXPECT_TRUE(app->running());

  keep_open = false;
  // One window is still left, hidden as it is, so the application goes on. Closing that one as
  // well brings the exit request and then the end with code 0.
  app->user_close("other");
  EXPECT_TRUE(app->running());
  app->user_close("main");
  EXPECT_EQ(app->wait_exit(kHang), 0);
  EXPECT_FALSE(app->window("main").exists);
  const auto entries = log->get();
  // Exactly one, from the last window: neither the prevented close nor the closing of "other"
  // asked for an exit.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "exit requested 0"), 1);
  EXPECT_EQ(entries.back(), "exit 0");
}

TEST_F(HeadlessAppTest, FocusReachesTheWindowHandler) {
  Builder builder;
  std::vector<bool> focus;
  builder.on_window_event([&](const Window& window, WindowEvent& event) {
    // The handler gets the events of all windows, so the label test is what keeps the focus of
    // "other" out of the list.
    if (event.kind == WindowEvent::Kind::kFocused && window.label() == "main") {
      focus.push_back(event.focused);
    }
  });
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);
  app->user_focus("main", true);
  app->user_focus("main", false);
  app->user_focus("other", true);
  // `focus` has no lock of its own; the barrier makes sure the handler has finished with it before
  // it is read.
  ASSERT_TRUE(app->run_on_main([] {}));
  EXPECT_EQ(focus, (std::vector<bool>{true, false}));
}

TEST_F(HeadlessAppTest, AFailingHookEndsStartUpWithItsTextAndDropsTheState) {
  // Declaring the destructor suppresses the implicit move constructor, so storing a Probe copies
  // the shared pointer. A move would leave the temporary with a null pointer for its destructor to
  // write through.
  struct Probe {
    std::shared_ptr<std::atomic<bool>> dropped;
    ~Probe() { *dropped = true; }
  };
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  Builder builder;
  builder.setup([dropped](AppHandle& app) -> std::expected<void, std::string> {
    app.state().emplace<Probe>(Probe{dropped});
    *dropped = false;  // the temporary above
    return std::unexpected("settings store cannot be opened");
  });
  // Calls HeadlessApp::start directly because the helper would count the expected failure as a
  // test failure.
  auto app = HeadlessApp::start(std::move(builder), test_context());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "settings store cannot be opened");
  // The state has been destroyed although no application was ever handed out, so a failed start
  // leaves nothing of it behind.
  EXPECT_TRUE(*dropped);
}

// Each of these would leave a plugin name or window label with two possible owners, so build
// refuses them before anything runs.
TEST_F(HeadlessAppTest, BuilderRefusesAmbiguousApplications) {
  Builder twice;
  twice.plugin(opener_plugin()).plugin(opener_plugin());
  auto built = twice.build(test_context());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "plugin opener registered twice");

  Builder reserved;
  reserved.plugin(std::make_unique<RecordingPlugin>("window", std::make_shared<RunLog>()));
  EXPECT_FALSE(reserved.build(test_context()));

  AppContext same_label = test_context();
  // Entry 1 is "other"; renamed, it clashes with the first window's default label.
  same_label.windows[1].label = "main";
  EXPECT_FALSE(Builder().build(same_label));
}

TEST_F(HeadlessAppTest, TrayClicksRunOnTheMainThread) {
  Builder builder;
  std::vector<std::string> clicks;
  builder.setup([&](AppHandle& app) -> std::expected<void, std::string> {
    TrayConfig config;
    config.id = "main";
    config.tooltip = "Korvane";
    config.menu = {TrayMenuItem::item("open", "Open"), TrayMenuItem::separator_line(),
                   TrayMenuItem::item("quit", "Quit")};
    // The handle is captured by value because the callback outlives the setup call whose parameter
    // `app` refers to.
    config.on_menu = [&clicks, app](const std::string& id) {
      clicks.push_back(id + (app.is_main_thread() ? "" : " off main"));
      if (id == "quit") app.exit(0);
    };
    auto tray = app.create_tray(std::move(config));
    if (!tray) return std::unexpected(tray.error());
    return {};
  });
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);
  auto tray = app->tray("main");
  ASSERT_TRUE(tray);
  tray->set_item_text("open", "Open launcher");
  // The new item text is applied on the main thread, so it is read back only after this barrier.
  ASSERT_TRUE(app->run_on_main([] {}));
  EXPECT_EQ(tray->item_text("open"), "Open launcher");
  app->tray_menu_click("main", "open");
  app->tray_menu_click("main", "quit");
  EXPECT_EQ(app->wait_exit(kHang), 0);
  // `clicks` is filled on the main thread and read only after the exit. An entry made elsewhere
  // would carry " off main" and fail the comparison.
  EXPECT_EQ(clicks, (std::vector<std::string>{"open", "quit"}));
}

TEST_F(HeadlessAppTest, FolderDialogAndProcessCommands) {
  auto app = start(registered_plugins());
  ASSERT_TRUE(app);
  // With no folder answer set, the dialog counts as dismissed and the page gets null, which is a
  // success and not an error.
  EXPECT_EQ(app->invoke("plugin:dialog|open", {{"directory", true}}), Json(nullptr));
  app->set_folder_answer(home_.path() / "games");
  EXPECT_EQ(app->invoke("plugin:dialog|open", {{"directory", true}}),
            Json((home_.path() / "games").string()));
  // Without `directory` set to true the command is refused.
  EXPECT_FALSE(app->invoke("plugin:dialog|open", Json::object()));

  // The page still gets its answer to the exit command, and the application then ends with the
  // code it asked for.
  EXPECT_EQ(app->invoke("plugin:process|exit", {{"code", 4}}), Json(nullptr));
  EXPECT_EQ(app->wait_exit(kHang), 4);
}

// A folder dialog whose answer the ending application never delivers is answered "nothing
// chosen", once: its waiter must not wait for ever. Asked on the main thread in the turn that
// quits, asked from another thread as the exit begins, and asked after the end.
TEST_F(HeadlessAppTest, AFolderDialogOpenAtTheExitIsAnsweredNothingChosen) {
  enum class Road { MainThenQuit, OtherThreadThenQuit, AfterTheEnd };
  for (const Road road : {Road::MainThenQuit, Road::OtherThreadThenQuit, Road::AfterTheEnd}) {
    SCOPED_TRACE(static_cast<int>(road));
    auto app = start(registered_plugins());
    ASSERT_TRUE(app);
    app->set_folder_answer(home_.path() / "games");
    std::mutex mutex;
    std::vector<std::optional<std::filesystem::path>> answers;
    // Takes the lock because the answer may come from whichever thread ends the dialog.
    auto record = [&](std::optional<std::filesystem::path> folder) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(folder));
    };
    const AppHandle handle = app->handle();
    if (road == Road::AfterTheEnd) {
      handle.exit(0);
      ASSERT_EQ(app->wait_exit(kHang), 0);
      handle.pick_folder({"Folder", std::nullopt}, record);
    } else {
      ASSERT_TRUE(app->run_on_main([&] {
        if (road == Road::MainThenQuit) {
          handle.pick_folder({"Folder", std::nullopt}, record);
        } else {
          // The main thread waits in join here, so pick_folder must hand its request over without
          // waiting for that thread. The request stays queued behind the current turn, which then
          // begins the exit.
          std::thread([&] { handle.pick_folder({"Folder", std::nullopt}, record); }).join();
        }
        handle.exit(0);
      }));
      ASSERT_EQ(app->wait_exit(kHang), 0);
    }
    // Destroys the application before the answers are read, so an answer given during its
    // destruction is counted too. The lock is taken only afterwards, because `record` needs it.
    app.reset();
    std::lock_guard lock(mutex);
    // One entry with no folder: the "games" answer set above must not get through, and a second
    // answer would make the list longer.
    EXPECT_EQ(answers, (std::vector<std::optional<std::filesystem::path>>{std::nullopt}));
  }
}

// The options may stand at the top level or inside "options", and both forms get the same checks.
// The error names the offending field, not the path that led to it.
TEST_F(HeadlessAppTest, DialogOptionsOfTheWrongTypeAreAnswered) {
  auto app = start(registered_plugins());
  ASSERT_TRUE(app);
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {{{"options", "folder"}}, "invalid args `options` for command `open`: expected an object"},
      {{{"options", Json::array()}},
       "invalid args `options` for command `open`: expected an object"},
      {{{"directory", "yes"}}, "invalid args `directory` for command `open`: expected a boolean"},
      {{{"options", {{"directory", 1}}}},
       "invalid args `directory` for command `open`: expected a boolean"},
      {{{"directory", true}, {"title", 7}},
       "invalid args `title` for command `open`: expected a string"},
      {{{"options", {{"directory", true}, {"title", Json::object()}}}},
       "invalid args `title` for command `open`: expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app->invoke("plugin:dialog|open", c.args), std::unexpected(Json(c.error)))
        << c.args.dump();
  }
  // A null title counts as no title, unlike 7 or an object, so the dialog opens and is dismissed.
  EXPECT_EQ(
      app->invoke("plugin:dialog|open", {{"options", {{"directory", true}, {"title", nullptr}}}}),
      Json(nullptr));
  EXPECT_TRUE(app->running());
}

TEST_F(HeadlessAppTest, RevealOpensOnlyAnExistingParentFolder) {
  const auto games = home_.path() / "games";
  std::filesystem::create_directories(games);
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // application looks for it.
  std::ofstream(games / "run.sh") << "#!/bin/sh\n";
  auto app = start(registered_plugins());
  ASSERT_TRUE(app);

  EXPECT_EQ(
      app->invoke("plugin:opener|reveal_item_in_dir", {{"path", (games / "run.sh").string()}}),
      Json(nullptr));
  // Three ways to have no parent folder: the parent is a file, the parent is missing, and a bare
  // relative name whose parent path is empty.
  for (const auto& path :
       {games / "run.sh" / "y", games / "missing" / "y", std::filesystem::path("relative")}) {
    EXPECT_EQ(app->invoke("plugin:opener|reveal_item_in_dir", {{"path", path.string()}}),
              std::unexpected(Json("the folder of " + path.string() + " does not exist")))
        << path;
  }
  // The item's folder is opened, not the item itself, and the refused paths add nothing.
  EXPECT_EQ(app->opened(), (std::vector<std::string>{"file://" + games.string()}));
}

class ThrowingPlugin : public Plugin {
 public:
  std::string_view name() const override { return "throwing"; }
  bool handle(Invocation& call) override {
    // Lets a call choose whether it is answered before the exception, so both orders can be
    // tested.
    if (call.args.contains("answered")) call.reply.ok("first");
    throw std::runtime_error("boom");
  }
};

TEST_F(HeadlessAppTest, AThrowingHandlerIsAnsweredAndTheAppLivesOn) {
  Builder builder = registered_plugins();
  builder.plugin(std::make_unique<ThrowingPlugin>());
  builder.invoke_handler([](Invocation call) -> bool {
    // at() throws the JSON library's own exception for the absent key, which carries a text; the
    // 42 below is no std::exception and has none to report.
    if (call.command == "json") return call.args.at("missing").get<bool>();
    throw 42;
  });
  auto app = start(std::move(builder));
  ASSERT_TRUE(app);

  EXPECT_EQ(app->invoke("plugin:throwing|go"),
            std::unexpected(Json("Command plugin:throwing|go failed: boom")));
  // The answer sent before the exception stands, and the failure does not replace it.
  EXPECT_EQ(app->invoke("plugin:throwing|go", {{"answered", true}}), Json("first"));
  auto json = app->invoke("json");
  ASSERT_FALSE(json);
  // Only the start is compared, since the rest is the JSON library's wording.
  EXPECT_TRUE(json.error().get<std::string>().starts_with("Command json failed: ")) << json.error();
  EXPECT_EQ(app->invoke("other"), std::unexpected(Json("Command other failed")));
  EXPECT_TRUE(app->running());
  EXPECT_EQ(app->invoke("plugin:app|version"), Json("1.2.3"));
}

// Settings and logs lie under different roots, .config and .local/share, each in a folder named
// after the context's identifier and not its product name.
TEST_F(HeadlessAppTest, FoldersFollowTheIdentifier) {
  auto app = start(Builder());
  ASSERT_TRUE(app);
  const auto handle = app->handle();
  EXPECT_EQ(*handle.app_data_dir(), home_.path() / "home/.config/krvn.shell.test");
  EXPECT_EQ(*handle.app_log_dir(), home_.path() / "home/.local/share/krvn.shell.test/logs");
  EXPECT_EQ(handle.package_version(), "1.2.3");
}

}  // namespace
}  // namespace krvn::shell
