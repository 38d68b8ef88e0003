// The launcher update check against a loopback web API: the answers it reads, the version order,
// what it keeps for the install, and the tray flag.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/tray_state.hpp"
#include "logging/log_capture.hpp"
#include "update_fixture.hpp"

namespace krvn::launcher_update_test {
namespace {

using commands::below_min_version;

// Turns a check's outcome into text for a failed expectation: the record as JSON, or the error's
// diagnostic when there is no record to read.
std::string describe(const Result<LauncherUpdateCheck>& result) {
  return result ? common::to_json(*result).dump() : result.error().diagnostic();
}

// The expected record of a check that offers nothing. The offer's members keep their defaults, but
// `must` is passed on its own because a minimum can demand an update even when none is on offer:
// 0.1.25 under a policy minimum of 0.1.30 gives available=false with must_update=true.
LauncherUpdateCheck none(std::string current = "0.1.25",
                         std::optional<std::string> min = std::nullopt, bool must = false) {
  LauncherUpdateCheck out;
  out.current = std::move(current);
  out.min_version = std::move(min);
  out.must_update = must;
  return out;
}

// The expected record of an accepted offer. Notes and date are the same fixed texts that offer()
// writes into its reply, so the two helpers must change together. `size` is optional because a
// package entry may leave it null.
LauncherUpdateCheck offered(std::string version, std::optional<std::uint64_t> size, bool mandatory,
                            std::optional<std::string> min, bool must,
                            std::string current = "0.1.25") {
  LauncherUpdateCheck out;
  out.current = std::move(current);
  out.available = true;
  out.version = std::move(version);
  out.notes = "fixes";
  out.pub_date = "2025-01-02T03:04:05Z";
  out.size = size;
  out.mandatory = mandatory;
  out.min_version = std::move(min);
  out.must_update = must;
  return out;
}

// A reply offering `version` for `key`; `extra` adds members to the top level.
std::string offer(std::string_view version, std::string_view extra = "",
                  std::string_view key = "linux-x86_64") {
  // Doubled braces are literal ones for fmt; the three single pairs take the version, `extra` and
  // the platform key. `extra` lands directly behind the date, so it has to bring its own leading
  // comma, as in ,"mandatory":true, while an empty one still leaves valid JSON.
  return fmt::format(
      R"({{"version":"{}","notes":"fixes","pub_date":"2025-01-02T03:04:05Z"{},)"
      R"("platforms":{{"{}":{{"url":"http://127.0.0.1:1/p","signature":"c2ln","size":4096}}}}}})",
      version, extra, key);
}

// A text that does not parse, on either side, answers false, so a malformed minimum cannot force
// an update. A pre-release ranks below its release. Build metadata takes part in the order here,
// although semantic versioning ignores it for precedence: 0.1.25+b1 counts as below 0.1.25+b2.
TEST(BelowMinVersion, OnlyAParsedMinimumAboveTheCurrentVersion) {
  struct Case {
    const char* current;
    std::optional<std::string> minimum;
    bool below;
  };
  const Case cases[] = {
      {"0.1.25", std::nullopt, false},
      {"0.1.25", "0.1.26", true},
      {"0.1.25", "0.1.25", false},
      {"0.1.25", "0.1.24", false},
      {"0.1.25-rc.1", "0.1.25", true},
      {"0.1.25+b1", "0.1.25+b2", true},
      // Strict parsing: blanks and a leading v make a text unusable.
      {"0.1.25", " 0.1.26", false},
      {"0.1.25", "v0.1.26", false},
      {"v0.1.25", "0.1.26", false},
      {"0.1.25", "0.2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(below_min_version(c.current, c.minimum), c.below)
        << c.current << " < " << c.minimum.value_or("(none)");
  }
}

class CheckTest : public LauncherUpdateTest {};

TEST_F(CheckTest, ReadsEveryAnswerOfTheEndpoint) {
  struct Case {
    const char* label;
    int status;
    std::string body;
    std::optional<std::string> policy_min;
    // The rows are positional and `expected` comes after this member, so the rows spell out the
    // version in spite of the default.
    std::string current = "0.1.25";
    Result<LauncherUpdateCheck> expected;
  };
  const auto network = [](std::string text) {
    // std::unexpect builds the result in its error state. A 404 belongs here too: the answer for
    // "nothing newer" is 204, so a missing endpoint is a failure and not an up-to-date launcher.
    return Result<LauncherUpdateCheck>(std::unexpect, AppError::network(std::move(text)));
  };
  // The reply's minimum replaces the policy's instead of the higher one winning: with 0.1.20 in
  // the reply and 0.1.30 in the policy, 0.1.25 is not below the minimum and must_update stays
  // false. With the policy's 0.1.30 alone it is true, even though the offered 0.1.26 would itself
  // still be below that minimum. The platform key is matched exactly, letter case included.
  const Case cases[] = {
      {"up to date", 204, "", std::nullopt, "0.1.25", none()},
      {"up to date, policy minimum above", 204, "", "0.1.30", "0.1.25",
       none("0.1.25", "0.1.30", true)},
      {"not found", 404, "", std::nullopt, "0.1.25", network("update check: HTTP 404 Not Found")},
      {"server error", 500, "oops", std::nullopt, "0.1.25",
       network("update check: HTTP 500 Internal Server Error")},
      {"newer", 200, offer("0.1.26"), std::nullopt, "0.1.25",
       offered("0.1.26", 4096, false, std::nullopt, false)},
      {"mandatory without a minimum", 200, offer("0.1.26", R"(,"mandatory":true)"), std::nullopt,
       "0.1.25", offered("0.1.26", 4096, true, std::nullopt, true)},
      {"mandatory with an unparsable minimum", 200,
       offer("0.1.26", R"(,"mandatory":true,"min_version":"v9")"), std::nullopt, "0.1.25",
       offered("0.1.26", 4096, true, "v9", true)},
      {"reply minimum above", 200, offer("0.1.26", R"(,"min_version":"0.1.26")"), std::nullopt,
       "0.1.25", offered("0.1.26", 4096, false, "0.1.26", true)},
      {"reply minimum wins over the policy", 200, offer("0.1.26", R"(,"min_version":"0.1.20")"),
       "0.1.30", "0.1.25", offered("0.1.26", 4096, false, "0.1.20", false)},
      {"policy minimum when the reply has none", 200, offer("0.1.26"), "0.1.30", "0.1.25",
       offered("0.1.26", 4096, false, "0.1.30", true)},
      {"unparsable minimum", 200, offer("0.1.26", R"(,"min_version":"0.1")"), std::nullopt,
       "0.1.25", offered("0.1.26", 4096, false, "0.1", false)},
      {"two-part version", 200, offer("1.2", R"(,"mandatory":true)"), std::nullopt, "0.1.25",
       none()},
      {"leading v", 200, offer("v1.2.3", R"(,"mandatory":true)"), std::nullopt, "0.1.25", none()},
      {"pre-release of the next patch", 200, offer("0.1.26-beta.1"), std::nullopt, "0.1.25",
       offered("0.1.26-beta.1", 4096, false, std::nullopt, false)},
      {"pre-release of this version", 200, offer("0.1.25-rc.1"), std::nullopt, "0.1.25", none()},
      {"same version", 200, offer("0.1.25"), std::nullopt, "0.1.25", none()},
      {"build metadata breaks the tie", 200, offer("0.1.25+b2"), std::nullopt, "0.1.25+b1",
       offered("0.1.25+b2", 4096, false, std::nullopt, false, "0.1.25+b1")},
      {"older build metadata", 200, offer("0.1.25+b1"), std::nullopt, "0.1.25+b2",
       none("0.1.25+b2")},
      {"only the bootstrap's package", 200, offer("0.1.26", "", "linux-app-x86_64"), std::nullopt,
       "0.1.25", none()},
      {"key in other letter case", 200, offer("0.1.26", "", "Linux-x86_64"), std::nullopt, "0.1.25",
       none()},
      {"no size", 200,
       R"({"version":"0.1.26","notes":"fixes","pub_date":"2025-01-02T03:04:05Z",)"
       R"("platforms":{"linux-x86_64":{"size":null}}})",
       std::nullopt, "0.1.25", offered("0.1.26", std::nullopt, false, std::nullopt, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    api::LauncherPolicy policy;
    policy.min_version = c.policy_min;
    start({.version = c.current, .policy = policy});
    // The row's version goes to the app and to the reply alike, because the build metadata rows
    // run as something other than 0.1.25.
    reply(c.status, c.body, "linux", c.current);
    const auto got = check();
    EXPECT_EQ(got, c.expected) << describe(got);
    // Ends this row's app, so that a description or a remembered check from one row cannot colour
    // the next.
    app_.reset();
  }
}

// A 200 is not enough: a body that is no JSON and a body with a wrong member both end as a network
// error with the same prefix. Leaving `mandatory` out is fine, as other tests do, but an explicit
// null is refused, and so is a repeated key instead of one of the two versions being picked.
TEST_F(CheckTest, RefusesRepliesThatAreNotAnUpdateRecord) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty body", ""},
      {"not JSON", "<html>"},
      {"no version", R"({"platforms":{}})"},
      {"version twice", R"({"version":"0.1.26","version":"0.1.27"})"},
      {"null mandatory", R"({"version":"0.1.26","mandatory":null})"},
      {"number for a version", R"({"version":26})"},
      {"size out of range", R"({"version":"0.1.26","platforms":{"linux-x86_64":{"size":-1}}})"},
      {"platforms as a list", R"({"version":"0.1.26","platforms":[]})"},
  };
  // One app serves the whole table, so the last expectation covers all of these failures together.
  start();
  for (const auto& [label, body] : cases) {
    reply(200, body);
    const auto got = check();
    // This has to stop the test, since error() may not be read from a result that holds a value.
    ASSERT_FALSE(got.has_value()) << label;
    EXPECT_EQ(got.error().kind(), AppError::Kind::Network) << label;
    // Compares the prefix alone; the parser's own wording after it is left open.
    EXPECT_TRUE(page_message(got.error()).starts_with("network error: update json: "))
        << label << ": " << page_message(got.error());
  }
  // A failed check remembers nothing.
  EXPECT_FALSE(commands::last_launcher_check(handle()).has_value());
}

TEST_F(CheckTest, AsksOnceWithoutCredentialsAndLogsTheOffer) {
  logging::CaptureForTest log("info");
  start();
  // The JSON escape puts a real quote inside the minimum, and the log line must show it escaped
  // again. Such a text is no version, yet the check succeeds and carries it along.
  reply(200, offer("0.1.26", R"(,"mandatory":true,"min_version":"0.1.2\"4")"));
  ASSERT_TRUE(check().has_value());
  const auto asked = server_.requests_to(update_path("linux"));
  // Looks at the first request alone. After an accepted offer the updater asks the same path again
  // for its own description, so more than one request may be recorded.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().target, update_path("linux") + "?channel=stable");
  EXPECT_FALSE(asked.front().has_header("Authorization"));
  EXPECT_TRUE(log.contains(
      R"(launcher update 0.1.25 → 0.1.26 via linux (mandatory=true, min=Some("0.1.2\"4")))"));
}

TEST_F(CheckTest, WithTheBootstrapAsksForItsPackageOnly) {
  // The file has to exist before the check: its presence switches the target from linux to
  // linux-app and the wanted package key from linux-x86_64 to linux-app-x86_64.
  write_file(bootstrap(), "#!/bin/sh\n", fs::perms(0755));
  start();
  reply(200, offer("0.1.26", "", "linux-app-x86_64"), "linux-app");
  const auto got = check();
  ASSERT_TRUE(got.has_value()) << describe(got);
  EXPECT_TRUE(got->available);
  // The bootstrap fetches its own package later: nothing is kept and nobody asks again.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(pending()->kept.get().found.has_value());

  // A folder by that name is no bootstrap.
  fs::remove(bootstrap());
  // Same path, but now a directory, so a lookup that tested for mere existence would wrongly find
  // a bootstrap.
  fs::create_directory(bootstrap());
  EXPECT_FALSE(commands::bootstrap_path(settings_).has_value());
}

// Follows the kept description through three answers in one app: a newer offer stores it, an offer
// that is not newer leaves it alone, and a 204 clears it.
TEST_F(CheckTest, KeepsTheUpdaterDescriptionUntilAnUpToDateAnswer) {
  start();
  // The package address depends on the running test server, so this reply is built here instead of
  // with offer(), whose address is fixed.
  const std::string package = server_.base_url() + "/pkg";
  reply(200, fmt::format(R"({{"version":"0.2.0","platforms":{{"linux-x86_64":)"
                         R"({{"url":"{}","signature":"c2ln","size":7}}}}}})",
                         package));
  ASSERT_TRUE(check().has_value());
  const auto kept = pending()->kept.get().found;
  ASSERT_TRUE(kept.has_value());
  // The description is kept as JSON. Reading it back as the updater's own type shows that the
  // install can use it, and that notes and date missing from the reply become empty optionals.
  EXPECT_EQ(common::from_json<updater::SelfUpdate>(*kept),
            (updater::SelfUpdate{.version = "0.2.0",
                                 .notes = std::nullopt,
                                 .pub_date = std::nullopt,
                                 .url = package,
                                 .signature = "c2ln",
                                 .size = 7}));

  // An offer that is not newer leaves it.
  reply(200, offer("0.1.25"));
  ASSERT_TRUE(check().has_value());
  // Compares with the earlier copy and not just for presence, so an overwrite by 0.1.25 would
  // show.
  EXPECT_EQ(pending()->kept.get().found, kept);

  reply(204, "");
  ASSERT_TRUE(check().has_value());
  EXPECT_FALSE(pending()->kept.get().found.has_value());
}

// Covers two ways in which the check and the updater can disagree: an entry that the updater
// cannot read, and a second request that brings a different version. The first drops the older
// description, the second keeps the one that matches the offer.
TEST_F(CheckTest, AnOfferTheUpdaterCannotTakeDropsAnOlderDescription) {
  logging::CaptureForTest capture;
  start();
  reply(200, offer("0.2.0"));
  ASSERT_TRUE(check().has_value());
  ASSERT_TRUE(pending()->kept.get().found.has_value());

  // 0.3.0 is offered, but the updater cannot read its package entry: the page is told about
  // 0.3.0, so the 0.2.0 description must not be installed in its place.
  reply(200, R"({"version":"0.3.0","platforms":{"linux-x86_64":{"size":1}}})");
  // The entry has a size but neither address nor signature. That is enough for the check to report
  // 0.3.0, while the updater's part fails and is merely logged.
  const auto unreadable_for_updater = check();
  ASSERT_TRUE(unreadable_for_updater.has_value());
  EXPECT_TRUE(unreadable_for_updater->available);
  EXPECT_FALSE(pending()->kept.get().found.has_value());
  EXPECT_TRUE(capture.contains("launcher updater check failed: update reply: "));
  // Without a bootstrap the install depends on the kept description. Had 0.2.0 survived, this call
  // would go on to install it while the page shows 0.3.0.
  auto refused = install();
  ASSERT_FALSE(refused);
  EXPECT_EQ(page_message(refused.error()),
            "invalid state: no pending launcher update; call check first");

  // The same version offered again after a failed updater check keeps its description.
  reply(200, offer("0.3.0"));
  // Stores a 0.3.0 description first, so there is one of the same version for the next check to
  // preserve.
  ASSERT_TRUE(check().has_value());
  ASSERT_TRUE(pending()->kept.get().found.has_value());
  // Shared with the handler, which stays registered on the server after this test's locals are
  // gone, and atomic because the server runs it on another thread.
  auto asked = std::make_shared<std::atomic<int>>(0);
  server_.on("GET", update_path("linux"), [asked](const httplib::Request&, httplib::Response& res) {
    // The check reads 0.3.0; the updater, asking a moment later, gets 0.4.0.
    res.set_content(offer(asked->fetch_add(1) == 0 ? "0.3.0" : "0.4.0"), "application/json");
  });
  ASSERT_TRUE(check().has_value());
  EXPECT_TRUE(capture.contains("launcher updater found 0.4.0 where 0.3.0 was offered"));
  const auto kept = pending()->kept.get().found;
  ASSERT_TRUE(kept.has_value());
  // The updater's 0.4.0 is discarded, not stored: what gets installed has to be the version the
  // page was told about.
  EXPECT_EQ((*kept)["version"], "0.3.0");
}

// Two checks overlap: the first is offered 0.2.0 and keeps its description, the second then is
// offered 0.3.0 and keeps its own. Whichever finishes last, the kept description must be the
// version kept as offered, or the install refuses an update the page shows.
TEST_F(CheckTest, OverlappingChecksKeepTheDescriptionInStepWithTheOffer) {
  start();
  auto asked = std::make_shared<std::atomic<int>>(0);
  server_.on("GET", update_path("linux"), [asked](const httplib::Request&, httplib::Response& res) {
    // The first check asks twice (its own request and the updater's), the second after it.
    res.set_content(offer(asked->fetch_add(1) < 2 ? "0.2.0" : "0.3.0"), "application/json");
  });
  // Polls up to 500 times with 10 ms between, about five seconds, then demands the exact count, so
  // a surplus request fails as well. The ASSERT leaves this lambda only; the test body goes on
  // with the failure recorded.
  const auto wait_for_requests = [&](int count) {
    for (int i = 0; i < 500 && asked->load() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(asked->load(), count);
    // Time for the check to reach what it stores.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };

  // Holds what the checks store until both have their answers, so their stores meet. Once let
  // go it takes the lock once more at once, which sends the checks waiting for it through in
  // the other order.
  std::mutex gate_mutex;
  // `open` is guarded by gate_mutex, which is separate from the lock inside `kept` that the checks
  // are meant to queue for.
  std::condition_variable gate;
  bool open = false;
  std::promise<void> holding;
  std::thread holder([&] {
    // The function passed to update() runs under the lock of `kept`, so waiting inside it keeps
    // both checks from storing.
    pending()->kept.update([&](PendingUpdate::Kept&) {
      // Signals that the lock is really held. The main thread waits for this before it starts a
      // check, or the first one could store early and the overlap would be lost.
      holding.set_value();
      std::unique_lock lock(gate_mutex);
      // The predicate covers spurious wake-ups and the case where the gate opens before this wait
      // begins.
      gate.wait(lock, [&] { return open; });
      return 0;
    });
    pending()->kept.update([](PendingUpdate::Kept&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return 0;
    });
  });
  holding.get_future().wait();

  const auto spawn_check = [&] {
    // Each check gets a strand of its own, so neither is queued behind the other, and a future
    // through which its result comes back to this thread.
    return asio::co_spawn(asio::make_strand(runtime::io()),
                          commands::fetch_launcher_update(handle(), settings_), asio::use_future);
  };
  auto first = spawn_check();
  // Both requests of the first check must be counted before the second starts, since the handler
  // picks the version by arrival order alone.
  wait_for_requests(2);
  auto second = spawn_check();
  wait_for_requests(4);
  {
    // Setting the flag under the mutex keeps the notification from falling between the holder's
    // test of `open` and its wait.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  // The holder uses this function's locals by reference and has to end before they do.
  holder.join();

  const auto first_got = first.get();
  const auto second_got = second.get();
  ASSERT_TRUE(first_got.has_value()) << describe(first_got);
  ASSERT_TRUE(second_got.has_value()) << describe(second_got);
  // Each check reports the version it was itself offered, whichever of them stored last.
  EXPECT_EQ(first_got->version, "0.2.0");
  EXPECT_EQ(second_got->version, "0.3.0");
  const auto kept = pending()->kept.get();
  ASSERT_TRUE(kept.found.has_value());
  // Does not ask which version won, 0.2.0 or 0.3.0: either passes as long as the description and
  // `offered` name the same one.
  EXPECT_EQ(std::optional<std::string>((*kept.found)["version"]), kept.offered);
}

// A check fails on a broken description lock only when it has a description to store there.
TEST_F(CheckTest, APoisonedDescriptionLockFailsOnlyAStore) {
  struct Case {
    const char* label;
    int status;
    std::string body;
    bool fails;
  };
  // The 204 fails although it has nothing new to keep, because clearing goes through the same
  // lock. An offer the updater cannot take still answers the page.
  const Case cases[] = {
      {"an offer the updater can take", 200, offer("0.2.0"), true},
      {"an offer the updater cannot take", 200,
       R"({"version":"0.2.0","platforms":{"linux-x86_64":{"size":1}}})", false},
      {"an offer that is not newer", 200, offer("0.1.25"), false},
      {"up to date, which clears the description", 204, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    start();
    // An exception thrown while the lock is held marks it as poisoned. It also travels on to the
    // caller, which is why it is expected here.
    EXPECT_THROW(pending()->kept.update([](PendingUpdate::Kept&) -> int {
      throw std::runtime_error("a holder failed");
    }),
                 std::runtime_error);
    reply(c.status, c.body);
    const auto got = check();
    if (c.fails) {
      EXPECT_EQ(
          got, Result<LauncherUpdateCheck>(std::unexpect, AppError::other("update state poisoned")))
          << describe(got);
    } else {
      EXPECT_TRUE(got.has_value()) << describe(got);
    }
    // The poisoning stays with this app's pending update, so the next row needs a fresh one.
    app_.reset();
  }
}

// In mock mode the policy's `latest` of 0.2.0 does not become an offer: available stays false. The
// minimum of 0.2.0 is still compared with 0.1.25 and sets must_update, so the page can be told to
// update with nothing on offer.
TEST_F(CheckTest, MockModeAsksNobodyAndFollowsThePolicy) {
  api::LauncherPolicy policy;
  policy.latest = "0.2.0";
  policy.min_version = "0.2.0";
  start({.mock = true, .policy = policy});
  const auto got = check();
  EXPECT_EQ(got, none("0.1.25", "0.2.0", true)) << describe(got);
  EXPECT_TRUE(server_.requests().empty());
  // A mock check is remembered like a real one, together with the policy it ran under.
  const auto mark = commands::last_launcher_check(handle());
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(mark->policy, policy);
}

TEST_F(CheckTest, RemembersThePolicyOfEachGoodCheck) {
  start();
  EXPECT_FALSE(commands::last_launcher_check(handle()).has_value());
  reply(204, "");
  ASSERT_TRUE(check().has_value());
  const auto first = commands::last_launcher_check(handle());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->policy.has_value());

  api::LauncherPolicy policy;
  policy.latest = "0.1.26";
  // Changes the policy in the running app. The remembered mark must not follow it until another
  // check succeeds.
  handle().state().try_get<AppState>()->launcher_policy.set(policy);
  reply(404, "");
  ASSERT_FALSE(check().has_value());
  // The failed check leaves the earlier mark in place, so it still shows the state without a
  // policy.
  EXPECT_FALSE(commands::last_launcher_check(handle())->policy.has_value());
  reply(204, "");
  ASSERT_TRUE(check().has_value());
  const auto second = commands::last_launcher_check(handle());
  EXPECT_EQ(second->policy, policy);
  // Not strictly greater, since two quick checks may read the same clock value.
  EXPECT_GE(second->at, first->at);
}

TEST_F(CheckTest, TrayFlagFollowsEachGoodCheck) {
  start({.tray = true});
  // The flag sits in the app's shared state, which this test asks for with tray=true; the pointer
  // is checked because the rest of the test reads through it.
  auto tray = handle().state().try_get<TrayState>();
  ASSERT_NE(tray, nullptr);
  reply(200, offer("0.1.26"));
  ASSERT_TRUE(check().has_value());
  EXPECT_TRUE(tray->launcher_update.load());
  reply(500, "");
  ASSERT_FALSE(check().has_value());
  // A failed check says nothing about updates, so the flag keeps its last known value until the
  // 204 clears it.
  EXPECT_TRUE(tray->launcher_update.load());
  reply(204, "");
  ASSERT_TRUE(check().has_value());
  EXPECT_FALSE(tray->launcher_update.load());
}

TEST_F(CheckTest, PageCommandAnswersTheRecordInItsOrder) {
  start();
  // The page command looks for the bootstrap beside the test program: answer either target.
  for (const char* target : {"linux", "linux-app"}) reply(204, "", target);
  // Compares the raw text, so the order of the members counts too, and absent values have to be
  // written out as null instead of being left out.
  const auto text = app_->invoke_text("check_launcher_update");
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text,
            R"({"current":"0.1.25","available":false,"version":null,"notes":null,"pub_date":null,)"
            R"("size":null,"mandatory":false,"min_version":null,"must_update":false})");

  for (const char* target : {"linux", "linux-app"}) reply(404, "", target);
  const auto failed = app_->invoke_text("check_launcher_update");
  ASSERT_FALSE(failed.has_value());
  // The page receives an error as a JSON object as well: the kind for code to branch on, the
  // message to show.
  EXPECT_EQ(failed.error(),
            R"({"kind":"network","message":"network error: update check: HTTP 404 Not Found"})");
}

TEST_F(CheckTest, InfoEventListsTheMembersByName) {
  start();
  LauncherUpdateCheck check = offered("0.1.26", 1, false, std::nullopt, false);
  ASSERT_TRUE(commands::emit_launcher_update_info(handle(), check).has_value());
  // Events arrive asynchronously, hence the wait of up to five seconds before they are listed.
  ASSERT_TRUE(app_->wait_for_events(1, std::chrono::seconds(5)));
  const auto info = events_named(commands::kLauncherInfoEvent);
  ASSERT_EQ(info.size(), 1u);
  // The event carries the same members as the page command but sorted by name, so a reader must
  // not rely on both having one order.
  EXPECT_EQ(info[0].dump(),
            R"({"available":true,"current":"0.1.25","mandatory":false,"min_version":null,)"
            R"("must_update":false,"notes":"fixes","pub_date":"2025-01-02T03:04:05Z","size":1,)"
            R"("version":"0.1.26"})");
}

}  // namespace
}  // namespace krvn::launcher_update_test
