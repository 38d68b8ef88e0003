// The hub's own rules: mutes, settings, the snapshot, the audio streams' demand, the bitrate and
// the speakers' gains.
#include <gtest/gtest.h>

#include <future>

#include <asio/experimental/awaitable_operators.hpp>

#include "voice/net/hub.hpp"
#include "voice_fakes.hpp"

namespace krvn::voice {
namespace {

using namespace std::chrono_literals;

// Drives a hub by direct calls and reads back what it publishes: the muted set, the audio values,
// the snapshot, the device commands and the lines queued for the game. No test here starts the
// voice tasks, so session data is written straight into hub->session under its mutex, and
// forward_voice_state is called by hand where mutes or bandwidth have to reach the audio side.
// Reading the device commands takes them out of the queue, so a later check sees only what came
// after the earlier one. The last test needs no hub: it puts a ChangeNotifier through cancelled
// waits.
std::shared_ptr<VoiceHub> make_hub(std::shared_ptr<test::FakeProvider> provider =
                                       std::make_shared<test::FakeProvider>()) {
  return std::make_shared<VoiceHub>(std::move(provider));
}

// Takes what is queued at this moment without waiting; the first empty try_receive ends the loop.
std::vector<DeviceCommand> device_commands(VoiceHub& hub) {
  std::vector<DeviceCommand> out;
  while (auto c = hub.devices->try_receive()) out.push_back(std::move(*c));
  return out;
}

// An empty account makes a session user whom mutes, the member list and speaking lines cannot
// name. The name follows from the session: 12 gives "u12".
RemoteUser user(std::uint32_t session, std::uint32_t channel, std::optional<std::uint32_t> account) {
  RemoteUser u;
  u.session = session;
  u.channel = channel;
  u.account_id = account;
  u.name = "u" + std::to_string(session);
  return u;
}

TEST(VoiceHub, MutesOnlyThirtyTwoBitAccountIds) {
  auto hub = make_hub();
  // This is 2^32, one past the largest 32-bit id. Cut down to 32 bits it would become 0, so the
  // empty set also shows that account 0 was not muted in its place.
  hub->mute_user(4294967296ull, true);
  EXPECT_TRUE(hub->muted.get().ids().empty());
  // The largest id that fits, muted twice: it is held once, so the single unmute below clears it.
  hub->mute_user(4294967295ull, true);
  hub->mute_user(4294967295ull, true);
  EXPECT_EQ(hub->muted.get().ids(), (std::set<std::uint32_t>{4294967295u}));
  hub->mute_user(4294967295ull, false);
  EXPECT_TRUE(hub->muted.get().ids().empty());
}

// A game that mutes ever new ids: the users of the session stay muted, and of the others only
// the latest are kept, however long it goes on.
TEST(VoiceHub, MutingEverNewIdsKeepsTheSessionsUsersAndABoundedRest) {
  auto hub = make_hub();
  {
    std::lock_guard lock(hub->session->mutex);
    // Account 500 has a session, which is what exempts it from the limit on absent ids.
    hub->session->data.users[12] = user(12, 0, 500);
  }
  // Muted before all the others, so it would be the first to go if age alone decided.
  hub->mute_user(500, true);
  constexpr std::uint32_t kFlood = 20000;
  for (std::uint32_t i = 0; i < kFlood; ++i) hub->mute_user(1'000'000 + i, true);
  const std::set<std::uint32_t> kept = hub->muted.get().ids();
  // One place for the session's user and up to 1024 for absent ids.
  EXPECT_LE(kept.size(), 1u + 1024u);
  EXPECT_TRUE(kept.contains(500));
  EXPECT_TRUE(kept.contains(1'000'000 + kFlood - 1));  // the latest
  EXPECT_FALSE(kept.contains(1'000'000));               // the oldest absent one
  forward_voice_state(*hub);
  std::lock_guard lock(hub->audio->gains_mutex);
  // The kept absent ids have no session, so they add no gain entries; only session 12 is silenced.
  EXPECT_EQ(hub->audio->speaker_gains, (std::map<std::uint32_t, float>{{12, 0.0f}}));
}

TEST(VoiceHub, SettingsSetGainsAndChooseTheInput) {
  struct Case {
    BridgeSettings in;
    float out_gain, in_gain;
    std::optional<std::string> selected;  // nothing: no device command
  };
  // Output is percent / 100 held to 0..1: 40 gives 0.4, 150 gives 1 and -5 gives 0. Input is
  // percent / 50 with a ceiling of 2: 50 gives 1, 100 gives 2 and 250 stays at 2. An absent value
  // leaves the gain at 1.
  const Case cases[] = {
      {{std::nullopt, 150.0f, std::nullopt}, 1.0f, 1.0f, std::nullopt},
      {{std::nullopt, -5.0f, std::nullopt}, 0.0f, 1.0f, std::nullopt},
      {{std::nullopt, 40.0f, 50.0f}, 0.4f, 1.0f, std::nullopt},
      {{std::nullopt, std::nullopt, 100.0f}, 1.0f, 2.0f, std::nullopt},
      {{std::nullopt, std::nullopt, 250.0f}, 1.0f, 2.0f, std::nullopt},
      {{"", std::nullopt, std::nullopt}, 1.0f, 1.0f, ""},
      {{"USB Mic", std::nullopt, std::nullopt}, 1.0f, 1.0f, "USB Mic"},
  };
  for (const Case& c : cases) {
    // A new hub for each case, so a gain set by one row cannot pass for the default in the next.
    auto hub = make_hub();
    hub->apply_settings(c.in);
    EXPECT_FLOAT_EQ(hub->audio->output_gain.load(), c.out_gain);
    EXPECT_FLOAT_EQ(hub->audio->input_gain.load(), c.in_gain);
    auto commands = device_commands(*hub);
    if (c.selected) {
      // Fatal on a mismatch, because commands[0] is read next.
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_EQ(commands[0].kind, DeviceCommand::Kind::SelectInput);
      EXPECT_EQ(commands[0].input, *c.selected);
    } else {
      EXPECT_TRUE(commands.empty());
    }
  }
}

TEST(VoiceHub, SnapshotListsTheOwnChannelsAccountsBySession) {
  auto hub = make_hub();
  {
    std::lock_guard lock(hub->session->mutex);
    auto& d = hub->session->data;
    d.channels = {{0, "Root"}, {5, "Platoon"}};
    // Only sessions 3, 4 and 9 qualify: 7 is in the channel but has no account, and 2 is in the
    // root channel. The own account, 40, is listed with the others.
    for (auto u : {user(4, 5, 40), user(9, 5, 90), user(3, 5, 30), user(7, 5, std::nullopt), user(2, 0, 20)}) {
      d.users[u.session] = u;
    }
  }
  // Not connected yet, then connected before the own session is known: nothing to show.
  EXPECT_FALSE(hub->snapshot().connected);
  // The status alone is not enough: the channel to show is found through the own session, which is
  // still unset.
  hub->set_voice_status(VoiceStatus::Connected);
  auto before = hub->snapshot();
  EXPECT_FALSE(before.connected);
  EXPECT_EQ(before.channel, "");
  EXPECT_TRUE(before.members.empty());

  {
    std::lock_guard lock(hub->session->mutex);
    hub->session->data.own_session = 4;
  }
  auto shown = hub->snapshot();
  EXPECT_TRUE(shown.connected);
  EXPECT_EQ(shown.channel, "Platoon");
  EXPECT_EQ(shown.members, (std::vector<std::uint32_t>{30, 40, 90}));
  EXPECT_EQ(state_line(shown, 1, false),
            R"({"t":"state","connected":true,"channel":"Platoon","members":[30,40,90],"self_mute":false,"deaf":false,"mode":"ptt"})");
}

TEST(VoiceHub, AudioStreamsOpenWhileConnectedOrTesting) {
  auto hub = make_hub();
  // Drains the queue and keeps only the stream demands, so a one-element result also proves that
  // the demand was not sent twice.
  auto actives = [&] {
    std::vector<bool> out;
    for (const auto& c : device_commands(*hub)) {
      if (c.kind == DeviceCommand::Kind::SetActive) out.push_back(c.active);
    }
    return out;
  };
  hub->set_mic_test(true);
  EXPECT_EQ(actives(), std::vector<bool>{true});
  hub->set_mic_test(false);
  EXPECT_EQ(actives(), std::vector<bool>{false});

  // An empty sender will do, since nothing is sent through it in this test.
  hub->connected(OutgoingSender{});
  EXPECT_EQ(hub->status(), VoiceStatus::Connected);
  hub->set_mic_test(true);
  hub->set_mic_test(false);  // still connected: they stay open
  // The one command comes from connected(). Starting and ending the mic test changes nothing while
  // the session already holds the streams open.
  EXPECT_EQ(actives(), std::vector<bool>{true});
  hub->clear_connected();
  EXPECT_EQ(actives(), std::vector<bool>{false});
}

TEST(VoiceHub, BitrateFollowsTheServersBandwidth) {
  // The bitrate is the bandwidth less 32000, held to 8000..32000: 50000 gives 18000, 40001 gives
  // 8001, and 72000 would give 40000 but stops at 32000. A bandwidth of 1 must yield the floor and
  // not wrap around in unsigned arithmetic. Zero counts as no limit, like an absent value.
  const std::pair<std::optional<std::uint32_t>, std::uint32_t> cases[] = {
      {72000, 32000}, {64000, 32000}, {50000, 18000}, {40001, 8001}, {40000, 8000},
      {1, 8000},      {0, 32000},     {std::nullopt, 32000},
  };
  for (const auto& [bandwidth, bitrate] : cases) {
    EXPECT_EQ(bitrate_for(bandwidth), bitrate) << bandwidth.value_or(0);
  }
}

TEST(VoiceHub, MutedAccountsSilenceTheirSessionsOnlyOnAChange) {
  auto hub = make_hub();
  {
    std::lock_guard lock(hub->session->mutex);
    hub->session->data.users[12] = user(12, 0, 500);
    hub->session->data.users[13] = user(13, 0, 501);
    hub->session->data.max_bandwidth = 50000;
  }
  // Copies the map under its lock, so the comparisons run without holding it.
  auto gains = [&] {
    std::lock_guard lock(hub->audio->gains_mutex);
    return hub->audio->speaker_gains;
  };
  hub->mute_user(999, true);  // nobody has it
  forward_voice_state(*hub);
  EXPECT_TRUE(gains().empty());
  // The version moves only when the map does, so a mute that touches no session leaves it alone.
  EXPECT_EQ(hub->audio->gains_version.load(), 0u);
  // The same call forwards the bitrate, 50000 - 32000, even though the gains stayed as they were.
  EXPECT_EQ(hub->audio->bitrate.load(), 18000u);

  hub->mute_user(500, true);
  forward_voice_state(*hub);
  // The mute is by account and the gain by session: account 500 is session 12. Session 13 is not
  // muted and gets no entry.
  EXPECT_EQ(gains(), (std::map<std::uint32_t, float>{{12, 0.0f}}));
  EXPECT_EQ(hub->audio->gains_version.load(), 1u);
  forward_voice_state(*hub);  // nothing changed
  EXPECT_EQ(hub->audio->gains_version.load(), 1u);
  hub->mute_user(500, false);
  forward_voice_state(*hub);
  // Unmuting removes the entry instead of writing a gain of 1.
  EXPECT_TRUE(gains().empty());
  EXPECT_EQ(hub->audio->gains_version.load(), 2u);
}

TEST(VoiceHub, SpeakingReachesTheGameOnlyForKnownAccounts) {
  auto hub = make_hub();
  auto queue = std::make_shared<ConnQueue>();
  // Puts a game connection in place by hand, so the lines meant for the game collect in this queue
  // without a socket.
  hub->bridge->link.update([&](LinkState& link) {
    link.current = GameConnection{std::nullopt, queue, std::make_shared<CancelSignal>(), 1, true, 1};
  });
  {
    std::lock_guard lock(hub->session->mutex);
    hub->session->data.users[3] = user(3, 0, 30);
    hub->session->data.users[4] = user(4, 0, std::nullopt);
  }
  hub->speaking(4, true);  // no account id
  hub->speaking(8, true);  // not known
  hub->speaking(3, true);
  hub->speaking(3, false);
  // Closed before it is drained: pop still hands out the queued lines and then returns empty,
  // which ends the loop below.
  queue->close();
  std::vector<std::string> lines;
  auto drained = asio::co_spawn(
      runtime::strand(),
      [&]() -> runtime::Task<void> {
        while (auto e = co_await queue->pop()) lines.push_back(e->text);
      },
      asio::use_future);
  // The coroutine fills `lines` on the runtime, so the vector may be read only once the future is
  // ready.
  ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
  // The lines carry account 30, not session 3.
  EXPECT_EQ(lines, (std::vector<std::string>{speaking_line(30, true), speaking_line(30, false)}));
}

// The supervisor waits for a change beside its retry timer, so the timer often cancels a wait
// for one. A change notified as that wait loses, or after, stays pending for the next wait.
TEST(VoiceChannels, AChangeAroundACancelledWaitStaysPending) {
  using namespace asio::experimental::awaitable_operators;
  struct Case {
    std::string name;
    bool notify_as_it_loses;  // else just after
  };
  const Case cases[] = {{"as the wait loses", true}, {"after the wait lost", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeNotifier changes;
    auto run = asio::co_spawn(
        runtime::strand(),
        [&]() -> runtime::Task<bool> {
          const auto ex = co_await asio::this_coro::executor;
          // Resumes from the runtime and completes before the woken wait gets to run.
          auto timer_fires = [&]() -> runtime::Task<void> {
            co_await asio::post(ex, asio::use_awaitable);
            if (c.notify_as_it_loses) changes.notify();
          };
          (void)co_await (changes.changed() || timer_fires());
          // Nobody is waiting at this point, so the notifier itself has to remember the change.
          if (!c.notify_as_it_loses) changes.notify();
          asio::steady_timer limit(ex, 5s);
          auto got = co_await (changes.changed() ||
                               limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
          // Index 0 means the change won against the 5 s limit; the bool is what changed() itself
          // returned.
          co_return got.index() == 0 && std::get<0>(got);
        },
        asio::use_future);
    // Longer than the inner 5 s limit, so a forgotten change shows up as a false result and not as
    // a timeout here.
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(run.get()) << "the change waited for the limit";
  }
}

}  // namespace
}  // namespace krvn::voice
