// Which game connection is current and which holds the game link. Decisions are made under the
// link lock; their effects on the hub and the timers are carried out after it is released.
#include "logging/logging.hpp"
#include "voice/bridge/bridge.hpp"

namespace krvn::voice {
namespace {

constexpr std::string_view kBridgeLinkTarget = "krvn_launcher_lib::voice::bridge";
using K = BridgeAction::Kind;

template <class F>
void decide(BridgeShared& bridge, F&& fn) {
  BridgeActions actions;
  bridge.link.update([&](LinkState& link) { fn(link, actions); });
  apply_bridge_actions(bridge, actions);
}

void stop_mic_test(LinkState& link, BridgeActions& actions) {
  if (!link.mic_test) return;
  link.mic_test.reset();
  actions.push_back({K::MicTest, false, 0});
}

void start_grace(LinkState& link, BridgeActions& actions) {
  link.grace = ++link.generation;
  actions.push_back({K::ScheduleGraceEnd, false, link.generation});
}

}  // namespace

void update_game_link(LinkState& link, BridgeActions& actions) {
  const bool wanted = link.enabled && (link.holder || link.grace);
  if (wanted == link.link_active) return;
  link.link_active = wanted;
  actions.push_back({K::GameLink, wanted, 0});
  actions.push_back({K::SendState, false, 0});
}

void register_connection(BridgeShared& bridge, GameConnection connection) {
  decide(bridge, [&](LinkState& link, BridgeActions& actions) {
    bool replaced_holder = false;
    if (link.current) {
      GameConnection old = std::move(*link.current);
      link.current.reset();
      old.cancel->set();
      if (link.holder == old.conn_id) {
        link.holder.reset();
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
    connection.last_state.reset();
    link.current = std::move(connection);
    if (ok) {
      const bool fresh = !replaced_holder && !link.grace;
      link.grace.reset();
      link.holder = id;
      if (level < 2) {
        link.enabled = true;
      } else if (fresh) {
        link.enabled = false;
      }
    } else if (replaced_holder) {
      start_grace(link, actions);
    }
    update_game_link(link, actions);
    actions.push_back({K::SendState, false, 0});
  });
}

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
    if (link.holder == conn_id && link.enabled != enabled) {
      link.enabled = enabled;
      actions.push_back({K::SendState, false, 0});
    }
    update_game_link(link, actions);
  });
}

void bridge_set_ptt(BridgeShared& bridge, std::uint64_t conn_id, bool on) {
  auto control = bridge.control();
  if (!control) return;
  // Stored under the lock: a replacement cannot come between the check and the store, so a
  // replaced connection's late presses never undo its successor's.
  bridge.link.update([&](LinkState& link) {
    if (link.current && link.current->conn_id == conn_id) control->set_ptt(on);
  });
}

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
    (void)current.queue->push({ConnEvent::Kind::Outgoing, std::move(line)});
  });
}

void push_to_game(BridgeShared& bridge, std::string line, int min_level) {
  bridge.link.update([&](LinkState& link) {
    if (!link.current || link.current->level < min_level) return;
    (void)link.current->queue->push({ConnEvent::Kind::Outgoing, std::move(line)});
  });
}

void apply_bridge_actions(BridgeShared& bridge, const BridgeActions& actions) {
  auto control = bridge.control();
  if (!control) return;
  for (const auto& action : actions) {
    switch (action.kind) {
      case K::GameLink: control->set_game_link(action.on); break;
      case K::Ptt: control->set_ptt(action.on); break;
      case K::MicTest: control->set_mic_test(action.on); break;
      case K::SendState: send_bridge_state(bridge); break;
      case K::ScheduleGraceEnd: {
        auto shared = bridge.shared_from_this();
        const auto generation = action.generation;
        runtime::spawn("link_grace_task", [shared, generation]() -> runtime::Task<void> {
          co_await runtime::sleep_for(shared->link_grace);
          decide(*shared, [&](LinkState& link, BridgeActions& actions) {
            if (link.grace != generation) return;  // overtaken
            link.grace.reset();
            if (!link.holder) link.enabled = false;
            update_game_link(link, actions);
          });
        });
        break;
      }
      case K::ScheduleMicTestEnd: {
        auto shared = bridge.shared_from_this();
        const auto generation = action.generation;
        runtime::spawn("mic_test_limit_task", [shared, generation]() -> runtime::Task<void> {
          co_await runtime::sleep_for(shared->mic_test_limit);
          decide(*shared, [&](LinkState& link, BridgeActions& actions) {
            if (link.mic_test != generation) return;
            stop_mic_test(link, actions);
          });
        });
        break;
      }
    }
  }
}

}  // namespace krvn::voice
