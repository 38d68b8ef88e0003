// The real window under X (scripts/test gives a private Xvfb display): the page is served
// through the application scheme under its policy, and calls and events cross the bridge.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/app.hpp"
#include "shell/gtk.hpp"
#include "shell/plugins.hpp"
#include "testing/run_watchdog.hpp"
#include "testing/temp_home.hpp"

namespace krvn::shell {
namespace {

using namespace std::chrono_literals;

// The inline script would leave two traces, a flag and a call, and the policy must prevent both.
// The Cyrillic text shows whether UTF-8 survives the way to the page.
constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8">
<script>window.__inline = 1; window.__KRVN__.invoke('inline_ran');</script>
<script type="module" crossorigin src="/assets/app.js"></script>
</head><body><p id="text">Привет, мир</p></body></html>)";

// Each step leaves a result for the final report. The 'ping' listener is registered before the
// report because the test starts sending events once the report arrives. The violation listener is
// in place before the dynamic script is added, so that block can be observed. After the attempt to
// navigate away, the wait of 300 ms gives a navigation time to happen before the address is read.
constexpr std::string_view kScript = R"(
const k = window.__KRVN__;
document.addEventListener('securitypolicyviolation',
  (e) => k.invoke('csp_violation', { directive: e.violatedDirective }));
(async () => {
  await k.invoke('plugin:window|show');
  await k.listen('ping', (e) => k.invoke('got', { n: e.payload }));
  const echo = await k.invoke('echo', { value: 'x', list: [1, 2] });
  let rejected = null;
  try { await k.invoke('fail'); } catch (e) { rejected = e; }
  let acl = null;
  try { await k.invoke('plugin:window|set_size', { width: 1 }); } catch (e) { acl = e; }
  let unknown = null;
  try { await k.invoke('Login'); } catch (e) { unknown = e; }
  const dynamic = document.createElement('script');
  dynamic.textContent = 'window.__dynamic = 1;';
  document.head.appendChild(dynamic);
  window.location.assign('http://127.0.0.1:9/elsewhere');
  await new Promise((done) => setTimeout(done, 300));
  await k.invoke('report', {
    echo, rejected, acl, unknown,
    inline: window.__inline === 1,
    dynamic: window.__dynamic === 1,
    text: document.getElementById('text').textContent,
    href: window.location.href,
  });
})();
)";

// The window starts hidden and the page shows it through a permitted command.
// "plugin:window|set_size" is not among the permissions, so the page's call to it must be
// rejected. The policy has no script-src, which leaves scripts to default-src 'self': the module
// loads, inline code does not.
AppContext page_context() {
  AppContext context;
  context.identifier = "krvn.shell.gtktest";
  context.product_name = "Shell GTK Test";
  WindowConfig main;
  main.width = 640;
  main.height = 400;
  main.visible = false;
  main.decorations = false;
  main.transparent = true;
  main.resizable = false;
  context.windows.push_back(main);
  context.csp = "default-src 'self'; connect-src 'self'";
  context.assets.files.emplace("/index.html", Asset::borrowed(kIndex, "text/html"));
  context.assets.files.emplace("/assets/app.js", Asset::borrowed(kScript, "text/javascript"));
  for (const char* command :
       {"plugin:window|show", "plugin:event|listen", "plugin:event|unlisten"}) {
    context.permissions.allow(command);
  }
  return context;
}

// What the page's calls brought in; the handler and the final checks hold the mutex while using
// it.
struct Observed {
  std::mutex mutex;
  std::vector<std::string> calls;
  Json report;
  std::vector<int> pings;
  std::vector<std::string> violations;
};

// The page drives the test: its report starts a thread that sends three events, the page answers
// each with a "got" call, and the third answer ends the run with code 0. If that chain breaks
// anywhere, the watchdog ends the run with code 2 after 60 seconds.
TEST(GtkWindow, ServesThePageUnderItsPolicyAndCarriesCallsAndEvents) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no DISPLAY";
  krvn::testing::TempHome home;
  Observed seen;
  std::vector<std::thread> emitters;

  krvn::testing::RunWatchdog watchdog;

  Builder builder;
  builder.backend(make_gtk_backend());
  builder.setup([&](AppHandle& app) -> std::expected<void, std::string> {
    watchdog.start(60s, [app] { app.exit(2); });
    return {};
  });
  builder.invoke_handler([&](Invocation call) {
    std::lock_guard lock(seen.mutex);
    // Recorded before the name is looked at, so commands without a handler are listed too; the
    // check for "inline_ran" relies on this.
    seen.calls.push_back(call.command);
    if (call.command == "echo") {
      call.reply.ok(call.args);
    } else if (call.command == "fail") {
      // The error is an object, not a string, to show that a rejection reaches the page with its
      // structure intact.
      call.reply.err(Json{{"kind", "Other"}, {"message", "boom"}});
    } else if (call.command == "csp_violation") {
      seen.violations.push_back(call.args.value("directive", ""));
      call.reply.ok(nullptr);
    } else if (call.command == "report") {
      seen.report = call.args;
      call.reply.ok(nullptr);
      // Events from another thread, as background tasks send them.
      emitters.emplace_back([app = call.app] {
        // The handle is captured by value, so the thread does not depend on the call object, which
        // is gone once the handler returns.
        for (int n = 1; n <= 3; ++n) app.emit("ping", n);
      });
    } else if (call.command == "got") {
      seen.pings.push_back(call.args.value("n", 0));
      call.reply.ok(nullptr);
      if (seen.pings.size() == 3) call.app.exit(0);
    } else {
      // False means the command is not handled here; for "Login" the page then gets "Command Login
      // not found".
      return false;
    }
    return true;
  });

  auto app = builder.build(page_context());
  ASSERT_TRUE(app) << app.error();
  auto code = app->run();
  watchdog.finish();
  // Joined before the first check on the run's result, since a failed ASSERT returns at once and
  // destroying a joinable thread ends the process.
  for (auto& t : emitters) t.join();
  ASSERT_TRUE(code) << code.error();

  std::lock_guard lock(seen.mutex);
  // On a failure the list of calls shows how far the page came.
  EXPECT_EQ(*code, 0) << "stalled after: " << ::testing::PrintToString(seen.calls);
  EXPECT_EQ(seen.report["echo"], (Json{{"value", "x"}, {"list", {1, 2}}}));
  EXPECT_EQ(seen.report["rejected"], (Json{{"kind", "Other"}, {"message", "boom"}}));
  EXPECT_EQ(seen.report["acl"], "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(seen.report["unknown"], "Command Login not found");
  EXPECT_EQ(seen.report["text"], "Привет, мир");
  // The policy blocked the inline script; navigation away was refused.
  EXPECT_EQ(seen.report["inline"], false);
  EXPECT_EQ(seen.report["dynamic"], false);
  // Second proof that the inline script did not run, independent of what the page says about
  // itself.
  EXPECT_EQ(std::count(seen.calls.begin(), seen.calls.end(), "inline_ran"), 0);
  // Stops here when nothing was reported, since the next line reads the first entry. The name
  // begins with script-src although the policy only has default-src, because the browser reports
  // the directive that was in effect.
  ASSERT_FALSE(seen.violations.empty());
  EXPECT_TRUE(seen.violations[0].starts_with("script-src")) << seen.violations[0];
  EXPECT_EQ(seen.report["href"], "krvn://app/index.html");
  EXPECT_EQ(seen.pings, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace krvn::shell
