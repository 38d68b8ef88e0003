// Which game connection is current and which holds the game link. Decisions are made under the
// link lock; their effects on the hub and the timers are carried out after it is released.
#include "logging/logging.hpp"
#include "voice/bridge/bridge.hpp"

namespace krvn::voice {
namespace {

constexpr std::string_view kBridgeLinkTarget = "krvn_launcher_lib::voice::bridge";
using K = BridgeAction::Kind;

// Runs fn under the link lock and applies the collected actions after it is released. The order
// matters because applying them can lead to send_bridge_state or arm_timer, which both take that
// lock again.
template <class F>
void decide(BridgeShared& bridge, F&& fn) {
  BridgeActions actions;
  bridge.link.update([&](LinkState& link) { fn(link, actions); });
  apply_bridge_actions(bridge, actions);
}

// Queues the off action only if a test was running, so callers can use it without checking first.
void stop_mic_test(LinkState& link, BridgeActions& actions) {
  if (!link.mic_test) return;
  link.mic_test.reset();
  actions.push_back({K::MicTest, false, 0});
}

// Generations come from one counter shared with the mic test, so a number identifies one start of
// either kind. If the counter is at 4, this grace period is 5 and a mic test started next is 6; a
// timer still carrying an older number ends nothing.
void start_grace(LinkState& link, BridgeActions& actions) {
  link.grace = ++link.generation;
  actions.push_back({K::ScheduleGraceEnd, false, link.generation});
}

// What each timer does when its deadline passes, for the generation it was last armed with.
void end_grace(LinkState& link, std::uint64_t generation, BridgeActions& actions) {
  if (link.grace != generation) return;  // overtaken
  link.grace.reset();
  // No holder returned in time, so the enabled choice is forgotten and update_game_link takes the
  // link down.
  if (!link.holder) link.enabled = false;
  update_game_link(link, actions);
}

void end_mic_test(LinkState& link, std::uint64_t generation, BridgeActions& actions) {
  if (link.mic_test != generation) return;
  stop_mic_test(link, actions);
}

// Describes a timer through member pointers, so that timer_task and arm_timer can serve both
// kinds. `end` is called with the link lock held and must leave its effects in the actions.
struct TimerKind {
  const char* name;
  BridgeTimer LinkState::*timer;
  Ms BridgeShared::*limit;
  std::atomic<int> BridgeShared::*tasks;
  void (*end)(LinkState&, std::uint64_t, BridgeActions&);
};
// Running tasks keep a pointer to this object, so it needs static lifetime.
constexpr TimerKind kGraceTimer{"link_grace_task", &LinkState::grace_timer, &BridgeShared::link_grace,
                                &BridgeShared::grace_tasks, end_grace};
constexpr TimerKind kMicTestTimer{"mic_test_limit_task", &LinkState::mic_test_timer,
                                  &BridgeShared::mic_test_limit, &BridgeShared::mic_test_tasks,
                                  end_mic_test};

// Sleeps until the timer's deadline, which restarts may have moved meanwhile, then ends what
// the timer was last armed for. Ends early at shutdown.
runtime::Task<void> timer_task(std::shared_ptr<BridgeShared> bridge, const TimerKind* kind) {
  std::atomic<int>& tasks = (*bridge).*(kind->tasks);
  tasks.fetch_add(1);
  // Lowers the count on every way out, exceptions included. It is destroyed before the `bridge`
  // parameter, so the counter it refers to still exists.
  struct Leave {
    std::atomic<int>& tasks;
    ~Leave() { tasks.fetch_sub(1); }
  } leave{tasks};
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> wait_until;
    bool fired = false;
    // The deadline check and the clearing of `running` share one lock hold with each other. A
    // concurrent arm_timer thus either moves the deadline before this check or finds `running`
    // false and starts a new task; no restart is lost.
    decide(*bridge, [&](LinkState& link, BridgeActions& actions) {
      BridgeTimer& timer = link.*(kind->timer);
      const auto now = std::chrono::steady_clock::now();
      if (bridge->cancel.is_set() || now >= timer.due) {
        timer.running = false;
        fired = true;
        // At shutdown the task leaves without ending anything, so no actions are queued.
        if (!bridge->cancel.is_set()) kind->end(link, timer.generation, actions);
      } else {
        // With a limit of 10 s, a timer armed at 0 and again at 4 wakes at 10, finds the deadline
        // at 14 and sleeps the remaining 4.
        wait_until = timer.due;
      }
    });
    if (fired || !wait_until) co_return;  // done, or the lock is poisoned
    (void)co_await bridge->cancel.wait_for(*wait_until - std::chrono::steady_clock::now());
  }
}

void arm_timer(BridgeShared& bridge, const TimerKind& kind, std::uint64_t generation) {
  const auto due = std::chrono::steady_clock::now() + bridge.*(kind.limit);
  bool start = false;
  bridge.link.update([&](LinkState& link) {
    BridgeTimer& timer = link.*(kind.timer);
    timer.generation = generation;
    timer.due = due;
    // exchange sets the flag and returns its old value, so a second task is not started while one
    // is running; that one picks up the new deadline and generation.
    start = !std::exchange(timer.running, true);
  });
  if (!start) return;
  auto shared = bridge.shared_from_this();
  runtime::spawn(kind.name, [shared, kind = &kind]() { return timer_task(shared, kind); });
}

// Hands a line to the connection's queue: a state line replaces one still waiting, any other
// is dropped while the queue is full.
void queue_line(GameConnection& connection, std::string line, bool state) {
  ConnEvent event{ConnEvent::Kind::Outgoing, std::move(line), state};
  // Each state line carries the full state, so a waiting older one is worthless once a newer
  // exists.
  if (state) {
    (void)connection.queue->push_latest(std::move(event), [](const ConnEvent& waiting) {
      return waiting.kind == ConnEvent::Kind::Outgoing && waiting.state;
    });
  } else {
    (void)connection.queue->push_bounded(std::move(event), kGameQueueLimit);
  }
}

}  // namespace

// The link is up while it is enabled and either a holder or a grace period stands behind it. A
// holder that drops out and starts a grace period leaves `wanted` true, so nothing is sent and a
// quick reconnect goes unnoticed. Call it after changing any of these fields.
void update_game_link(LinkState& link, BridgeActions& actions) {
  const bool wanted = link.enabled && (link.holder || link.grace);
  if (wanted == link.link_active) return;
  link.link_active = wanted;
  actions.push_back({K::GameLink, wanted, 0});
  actions.push_back({K::SendState, false, 0});
}

// The newest connection becomes the current one even when its account does not match, but only a
// matching one becomes the holder.
void register_connection(BridgeShared& bridge, GameConnection connection) {
  decide(bridge, [&](LinkState& link, BridgeActions& actions) {
    bool replaced_holder = false;
    if (link.current) {
      GameConnection old = std::move(*link.current);
      link.current.reset();
      // The old connection's own unregister call comes later, finds a different current id and
      // changes nothing.
      old.cancel->set();
      if (link.holder == old.conn_id) {
        link.holder.reset();
        // The old holder can no longer release its key, so push-to-talk is switched off for it.
        actions.push_back({K::Ptt, false, 0});
        replaced_holder = true;
      }
      KRVN_EVENT(logging::Level::Info, kBridgeLinkTarget,
                 (std::vector<logging::LogField>{{"old", std::to_string(old.conn_id)},
                                                 {"new", std::to_string(connection.conn_id)}}),
                 "voice bridge: game connection replaced");
    }
    stop_mic_test(link, actions);
    const bool ok = connection.account_ok;
    const int level = connection.level;
    const std::uint64_t id = connection.conn_id;
    // An empty last_state makes sure the first state line is not skipped as a repeat.
    connection.last_state.reset();
    link.current = std::move(connection);
    if (ok) {
      // Must be worked out before the grace period is cleared on the next line. Fresh means there
      // was neither a holder to take over from nor a grace period to resume.
      const bool fresh = !replaced_holder && !link.grace;
      link.grace.reset();
      link.holder = id;
      // Level 1 turns the link on at once. Level 2 starts with it off when fresh, and otherwise
      // keeps the earlier choice, so a reconnect within the grace period does not lose it.
      if (level < 2) {
        link.enabled = true;
      } else if (fresh) {
        link.enabled = false;
      }
    } else if (replaced_holder) {
      // The account does not match, but the holder it pushed out gets the usual time to come back.
      start_grace(link, actions);
    }
    update_game_link(link, actions);
    // update_game_link may have queued the same action already; the second one then normally finds
    // last_state equal and sends nothing.
    actions.push_back({K::SendState, false, 0});
  });
}

// Does nothing for a connection that has been replaced, so its late exit cannot remove its
// successor.
void unregister_connection(BridgeShared& bridge, std::uint64_t conn_id) {
  decide(bridge, [&](LinkState& link, BridgeActions& actions) {
    if (!link.current || link.current->conn_id != conn_id) return;
    link.current.reset();
    stop_mic_test(link, actions);
    if (link.holder == conn_id) {
      link.holder.reset();
      actions.push_back({K::Ptt, false, 0});
      start_grace(link, actions);
    }
    update_game_link(link, actions);
  });
}

void bridge_mic_test(BridgeShared& bridge, std::uint64_t conn_id, bool on) {
  decide(bridge, [&](LinkState& link, BridgeActions& actions) {
    if (!link.current || link.current->conn_id != conn_id) return;
    if (on) {
      // A repeated request takes a new generation and moves the deadline, so the time limit counts
      // from the latest one.
      link.mic_test = ++link.generation;
      actions.push_back({K::MicTest, true, 0});
      actions.push_back({K::ScheduleMicTestEnd, false, link.generation});
    } else {
      stop_mic_test(link, actions);
    }
  });
}

void bridge_set_enabled(BridgeShared& bridge, std::uint64_t conn_id, bool enabled) {
  decide(bridge, [&](LinkState& link, BridgeActions& actions) {
    // Only the holder may change the setting, and a repeat of the current value sends no state
    // line.
    if (link.holder == conn_id && link.enabled != enabled) {
      link.enabled = enabled;
      actions.push_back({K::SendState, false, 0});
    }
    update_game_link(link, actions);
  });
}

// Calls the control directly under the link lock instead of queueing an action as the other
// requests do.
void bridge_set_ptt(BridgeShared& bridge, std::uint64_t conn_id, bool on) {
  auto control = bridge.control();
  if (!control) return;
  // Stored under the lock: a replacement cannot come between the check and the store, so a
  // replaced connection's late presses never undo its successor's.
  bridge.link.update([&](LinkState& link) {
    if (link.current && link.current->conn_id == conn_id) control->set_ptt(on);
  });
}

// Takes the link lock itself, so it must not be called from inside a link update. Nothing is
// queued when the line equals the last one queued for this connection.
void send_bridge_state(BridgeShared& bridge) {
  auto control = bridge.control();
  if (!control) return;
  const BridgeSnapshot snapshot = control->snapshot();
  bridge.link.update([&](LinkState& link) {
    if (!link.current) return;
    GameConnection& current = *link.current;
    std::string line = state_line(snapshot, current.level, link.enabled && current.account_ok);
    if (current.last_state == line) return;
    current.last_state = line;
    queue_line(current, std::move(line), true);
  });
}

void push_to_game(BridgeShared& bridge, std::string line, int min_level) {
  bridge.link.update([&](LinkState& link) {
    if (!link.current || link.current->level < min_level) return;
    queue_line(*link.current, std::move(line), false);
  });
}

// Actions run in the order they were queued, so a SendState placed after GameLink takes its
// snapshot once the link has been switched. If the control is gone the whole list is dropped.
void apply_bridge_actions(BridgeShared& bridge, const BridgeActions& actions) {
  auto control = bridge.control();
  if (!control) return;
  for (const auto& action : actions) {
    switch (action.kind) {
      case K::GameLink: control->set_game_link(action.on); break;
      case K::Ptt: control->set_ptt(action.on); break;
      case K::MicTest: control->set_mic_test(action.on); break;
      case K::SendState: send_bridge_state(bridge); break;
      case K::ScheduleGraceEnd: arm_timer(bridge, kGraceTimer, action.generation); break;
      case K::ScheduleMicTestEnd: arm_timer(bridge, kMicTestTimer, action.generation); break;
    }
  }
}

}  // namespace krvn::voice
