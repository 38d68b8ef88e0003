#include "game/watch_rules.hpp"

#include <gtest/gtest.h>

namespace krvn::game {
namespace {

using namespace std::chrono_literals;
constexpr auto A = ClientAction::Skip;  // shorter table rows below
constexpr auto C = ClientAction::Check;
constexpr auto R = ClientAction::Retry;
constexpr auto D = ClientAction::Defer;

TEST(WatchRules, ClientActionMatrix) {
  const Clock::time_point now = Clock::time_point{} + 100000s;
  struct Case {
    bool busy, error, manifest;
    std::optional<Clock::duration> plan_age;
    bool changed;
    std::optional<Clock::duration> since_retry;  // none: never retried; negative: in the future
    ClientAction action;
  } cases[] = {
      // A healthy updater with a manifest: only a change or an old plan matters.
      {false, false, true, 100s, false, std::nullopt, A},
      {false, false, true, 100s, true, std::nullopt, C},
      {true, false, true, 100s, true, std::nullopt, D},
      {false, false, true, 10800s, false, std::nullopt, C},
      {false, false, true, 10799s, false, std::nullopt, A},
      {true, false, true, 10800s, false, std::nullopt, D},
      // No manifest or an error: retries, at most every 300 s.
      {false, false, false, std::nullopt, false, std::nullopt, R},
      {false, false, false, std::nullopt, false, 299s, A},
      {false, false, false, std::nullopt, false, 300s, R},
      {false, true, true, std::nullopt, false, 300s, R},
      {true, true, true, std::nullopt, false, 300s, D},
      {false, false, false, std::nullopt, false, -5s, A},
      {false, true, true, std::nullopt, true, 1s, C},
  };
  for (const auto& c : cases) {
    WatchMemory memory;
    if (c.since_retry) memory.last_retry_check = now - *c.since_retry;
    const UpdaterView view{c.busy, c.error, c.manifest, c.plan_age};
    EXPECT_EQ(decide_client_action(view, c.changed, memory, now), c.action)
        << c.busy << c.error << c.manifest << c.changed;
  }
}

TEST(WatchRules, ClientChange) {
  const common::Json v1 = {{"version", "1.1"}};
  EXPECT_FALSE(client_changed(std::nullopt, v1));
  EXPECT_TRUE(client_changed(v1, std::nullopt));
  EXPECT_FALSE(client_changed(v1, v1));
  EXPECT_TRUE(client_changed(common::Json{{"version", "1.2"}}, v1));
  EXPECT_TRUE(client_changed(common::Json(1), common::Json(1.0)));  // number kinds differ
  EXPECT_TRUE(client_changed(common::Json::parse(R"({"a":[1,{"b":2}]})"),
                             common::Json::parse(R"({"a":[1,{"b":2.0}]})")));
  EXPECT_FALSE(client_changed(common::Json::parse(R"({"a":[1,{"b":2}]})"),
                              common::Json::parse(R"({"a":[1,{"b":2}]})")));
}

TEST(WatchRules, LauncherCheckTriggers) {
  const Clock::time_point now = Clock::time_point{} + 100000s;
  auto policy = [](std::optional<std::string> latest, std::optional<std::string> min = {},
                   bool mandatory = false) {
    return std::optional<api::LauncherPolicy>(api::LauncherPolicy{latest, min, mandatory, {}});
  };
  EXPECT_TRUE(policy_newer(policy("0.1.26"), "0.1.25"));
  EXPECT_FALSE(policy_newer(policy("0.1.20"), "0.1.25"));
  EXPECT_FALSE(policy_newer(policy("v0.1.26"), "0.1.25"));
  EXPECT_FALSE(policy_newer(std::nullopt, "0.1.25"));

  struct Case {
    std::optional<api::LauncherPolicy> now_policy;
    std::optional<LauncherSnapshot> seen;
    bool due;
  } cases[] = {
      {policy("0.1.26"), std::nullopt, true},
      {policy("0.1.26"), LauncherSnapshot{policy("0.1.26"), now - 18000s}, false},
      {policy("0.1.26"), LauncherSnapshot{policy("0.1.26"), now - 21600s}, true},
      {policy("0.1.27"), LauncherSnapshot{policy("0.1.26"), now - 10s}, true},
      {policy("0.1.21"), LauncherSnapshot{policy("0.1.20"), now - 10s}, false},  // older
      {policy("0.1.26"), LauncherSnapshot{std::nullopt, now - 10s}, true},
      {policy({}, "0.1.0"), LauncherSnapshot{policy({}), now - 10s}, true},
      {policy({}, {}, true), LauncherSnapshot{std::nullopt, now - 10s}, true},
      {std::nullopt, LauncherSnapshot{policy({}, {}, false), now - 10s}, false},
      {policy("0.1.26"), LauncherSnapshot{policy("0.1.26"), now + 10s}, false},
  };
  for (const auto& c : cases) {
    const bool newer = policy_newer(c.now_policy, "0.1.25");
    EXPECT_EQ(launcher_check_due(c.now_policy, newer, c.seen, now), c.due)
        << (c.now_policy && c.now_policy->latest ? *c.now_policy->latest : "-");
  }
}

TEST(WatchRules, JitterBounds) {
  EXPECT_DOUBLE_EQ(jitter_factor(0), 0.8);
  EXPECT_LE(jitter_factor(~std::uint64_t{0}), 1.2);
  EXPECT_GT(jitter_factor(~std::uint64_t{0}), 1.1999999);
  EXPECT_DOUBLE_EQ(jitter_factor(std::uint64_t{1} << 63), 1.0);
  EXPECT_DOUBLE_EQ(jitter_factor(0x7FF), 0.8);  // the low 11 bits play no part
}

TEST(WatchRules, DelaysAndBackoff) {
  using K = StatusOutcome::Kind;
  const std::uint64_t low = 0, high = ~std::uint64_t{0};
  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  WatchMemory memory;
  EXPECT_DOUBLE_EQ(secs(next_delay(memory, {K::Ok, {}}, true, low)), 240);
  EXPECT_NEAR(secs(next_delay(memory, {K::Ok, {}}, true, high)), 360, 1e-3);
  EXPECT_DOUBLE_EQ(secs(next_delay(memory, {K::Ok, {}}, false, low)), 720);
  EXPECT_NEAR(secs(next_delay(memory, {K::Ok, {}}, false, high)), 1080, 1e-3);

  // Shown: 600, 1200, 1800, 1800; retry-after wins when longer.
  EXPECT_EQ(next_delay(memory, {K::RateLimited, 3600}, true, low), 3600s);
  EXPECT_EQ(memory.backoff, Clock::duration(600s));
  EXPECT_DOUBLE_EQ(secs(next_delay(memory, {K::RateLimited, {}}, true, low)), 960);
  EXPECT_EQ(memory.backoff, Clock::duration(1200s));
  next_delay(memory, {K::RateLimited, {}}, true, low);
  EXPECT_EQ(memory.backoff, Clock::duration(1800s));
  next_delay(memory, {K::RateLimited, {}}, true, low);
  EXPECT_EQ(memory.backoff, Clock::duration(1800s));

  // A plain failure uses the back-off; a success clears it.
  memory.backoff = 600s;
  EXPECT_DOUBLE_EQ(secs(next_delay(memory, {K::Failed, {}}, true, low)), 480);
  EXPECT_EQ(memory.backoff, Clock::duration(600s));
  EXPECT_DOUBLE_EQ(secs(next_delay(memory, {K::Ok, {}}, true, low)), 240);
  EXPECT_FALSE(memory.backoff);
  // Hidden: twice 900 s is capped at 1800 s at once.
  next_delay(memory, {K::RateLimited, {}}, false, low);
  EXPECT_EQ(memory.backoff, Clock::duration(1800s));
}

TEST(WatchRules, DebugForms) {
  using K = StatusOutcome::Kind;
  EXPECT_EQ((StatusOutcome{K::Ok, {}}).debug(), "Ok");
  EXPECT_EQ((StatusOutcome{K::Failed, {}}).debug(), "Failed");
  EXPECT_EQ((StatusOutcome{K::RateLimited, {}}).debug(), "RateLimited(None)");
  EXPECT_EQ((StatusOutcome{K::RateLimited, 60}).debug(), "RateLimited(Some(60s))");
}

TEST(WatchRules, RefreshGate) {
  const Clock::time_point start = Clock::time_point{} + 5000s;
  EXPECT_TRUE(refresh_starts_tick(std::nullopt, start));
  EXPECT_FALSE(refresh_starts_tick(start, start + 30s));
  EXPECT_FALSE(refresh_starts_tick(start, start + 59s + 999ms));
  EXPECT_TRUE(refresh_starts_tick(start, start + 60s));
  EXPECT_TRUE(refresh_starts_tick(start, start + 61s));
}

TEST(WatchRules, NoticeWaitsForFocusAndTheSameOffer) {
  WatchMemory memory;
  memory.pending_notice = common::Json{{"size", 10}, {"version", "1.2"}};
  EXPECT_FALSE(take_available_notice(memory, false, "1.2"));
  EXPECT_TRUE(memory.pending_notice);  // kept for later
  auto sent = take_available_notice(memory, true, "1.2");
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["size"], 10);
  EXPECT_FALSE(memory.pending_notice);
  EXPECT_FALSE(take_available_notice(memory, true, "1.2"));  // once only
  memory.pending_notice = common::Json{{"size", 10}, {"version", "1.2"}};
  EXPECT_FALSE(take_available_notice(memory, true, "1.3"));
  EXPECT_FALSE(memory.pending_notice);  // dropped
  memory.pending_notice = common::Json{{"size", 10}, {"version", "1.2"}};
  EXPECT_FALSE(take_available_notice(memory, true, std::nullopt));
}

}  // namespace
}  // namespace krvn::game
