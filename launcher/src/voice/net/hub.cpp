#include "voice/net/hub.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <deque>
#include <thread>

#include "logging/logging.hpp"
#include "voice/net/net.hpp"

namespace krvn::voice {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kHubTarget = "krvn_launcher_lib::voice";
using Clock = std::chrono::steady_clock;

}  // namespace

// The device-list requests that one answer of the device thread serves. Each gets its own
// line.
struct DeviceListRound {
  ChangeNotifier ended_by_answer;
  std::size_t requests = 0;
  DeviceList answer;  // empty unless the device thread's answer ended the round
  Clock::time_point started = Clock::now();
};

// At most one ListDevices is with the device thread and one task waits: requests made while
// the answer is on its way join the open round, so a game that floods them costs a line each
// and no command or task more.
struct DeviceListGate {
  std::atomic<int> tasks{0};
  std::mutex mutex;
  bool asked = false;                     // a ListDevices is with the device thread, unanswered
  std::shared_ptr<DeviceListRound> open;  // none: the next request starts a round
  // Rounds the task has still to serve, oldest first, and whether the task runs: one task
  // serves every round in turn, so a round that starts while the last one's lines go out
  // adds no second task.
  std::deque<std::shared_ptr<DeviceListRound>> unserved;
  bool task_running = false;

  // The next round for the task; none ends it.
  std::shared_ptr<DeviceListRound> next_round() {
    std::lock_guard lock(mutex);
    if (unserved.empty()) {
      task_running = false;
      return nullptr;
    }
    auto round = std::move(unserved.front());
    unserved.pop_front();
    return round;
  }

  // The device thread's answer ends the open round; after the limit nobody waits for it.
  void answer(DeviceList list) {
    std::shared_ptr<DeviceListRound> round;
    {
      std::lock_guard lock(mutex);
      asked = false;
      round = std::move(open);
      if (!round) return;
      round->answer = std::move(list);
    }
    round->ended_by_answer.notify();
  }
  // The round's requests and its list, ending it with the empty list when still open.
  std::pair<std::size_t, DeviceList> take(const std::shared_ptr<DeviceListRound>& round) {
    std::lock_guard lock(mutex);
    if (open == round) open.reset();
    return {round->requests, std::move(round->answer)};
  }
};

namespace {

// The sending end of one ListDevices command. Released unanswered (the command was dropped,
// the device thread ended), it ends the round at once with the empty list.
class DeviceListReply {
 public:
  explicit DeviceListReply(std::shared_ptr<DeviceListGate> gate) : gate_(std::move(gate)) {}
  DeviceListReply(const DeviceListReply&) = delete;
  DeviceListReply& operator=(const DeviceListReply&) = delete;
  ~DeviceListReply() { answer({}); }
  // The first answer counts.
  void answer(DeviceList list) {
    if (auto gate = std::exchange(gate_, nullptr)) gate->answer(std::move(list));
  }

 private:
  std::shared_ptr<DeviceListGate> gate_;
};

// Waits for the device thread's answer, at most `wait`, and sends it to a level-2 game once
// for each request of the round; no answer gives the empty list.
runtime::Task<void> device_list_task(std::shared_ptr<DeviceListGate> gate,
                                     std::shared_ptr<BridgeShared> bridge, Ms wait) {
  gate->tasks.fetch_add(1);
  struct Leave {
    std::atomic<int>& tasks;
    ~Leave() { tasks.fetch_sub(1); }
  } leave{gate->tasks};
  asio::steady_timer limit(co_await asio::this_coro::executor);
  while (auto round = gate->next_round()) {
    limit.expires_at(round->started + wait);
    auto op = (round->ended_by_answer.changed() || wait_timer(limit));
    (void)co_await std::move(op);
    const auto [requests, list] = gate->take(round);
    const std::string line = devices_line(list.input, list.current);
    for (std::size_t i = 0; i < requests; ++i) push_to_game(*bridge, line, 2);
  }
}

}  // namespace

VoiceHub::VoiceHub(std::shared_ptr<ProviderApi> provider_api, VoiceTimings timing_record,
                   TlsOptions tls_options)
    : timings(timing_record),
      tls(std::move(tls_options)),
      provider(std::move(provider_api)),
      audio(std::make_shared<AudioShared>()),
      devices(std::make_shared<Mailbox<DeviceCommand>>()),
      mixer_control(std::make_shared<Mailbox<audio::MixerControl>>()),
      capture_control(std::make_shared<Mailbox<audio::CaptureControl>>()),
      session(std::make_shared<SessionState>()),
      bridge(std::make_shared<BridgeShared>(make_bridge_secret(), timings)),
      control(std::make_shared<ByteChannel>()),
      changes(std::make_shared<ChangeNotifier>()),
      device_lists_(std::make_shared<DeviceListGate>()) {}

VoiceHub::~VoiceHub() {
  stop_audio_threads(*audio, *devices, threads, timings.join_wait, timings.join_step);
}

void VoiceHub::send_control(VoiceControl value) {
  const auto byte = static_cast<std::uint8_t>(value);
  if (byte < sent_controls_.size()) sent_controls_[byte].fetch_add(1);
  (void)control->send(byte);
}

std::uint32_t VoiceHub::sent_controls(VoiceControl value) const {
  const auto byte = static_cast<std::uint8_t>(value);
  return byte < sent_controls_.size() ? sent_controls_[byte].load() : 0;
}

runtime::Task<bool> VoiceHub::account_check(std::optional<std::uint64_t> dbid) {
  co_return co_await provider->account_check(dbid);
}

BridgeSnapshot VoiceHub::snapshot() {
  BridgeSnapshot out;
  if (status() != VoiceStatus::Connected) return out;
  std::lock_guard lock(session->mutex);
  const SessionData& data = session->data;
  if (!data.own_session) return out;
  out.connected = true;
  auto own = data.users.find(*data.own_session);
  if (own == data.users.end()) return out;
  const std::uint32_t channel = own->second.channel;
  if (auto name = data.channels.find(channel); name != data.channels.end()) out.channel = name->second;
  // The users map is ordered by session id.
  for (const auto& [id, user] : data.users) {
    if (user.channel == channel && user.account_id) out.members.push_back(*user.account_id);
  }
  return out;
}

void VoiceHub::set_game_link(bool on) {
  game_link_.store(on);
  KRVN_EVENT(logging::Level::Info, kHubTarget,
             (std::vector<logging::LogField>{{"on", on ? "true" : "false"}}), "voice: game link");
  send_control(VoiceControl::LinkChanged);
}

void VoiceHub::set_ptt(bool on) { audio->ptt.store(on); }

void MutedAccounts::mute(std::uint32_t id, const std::set<std::uint32_t>& present) {
  if (auto known = age_.find(id); known != age_.end()) by_age_.erase(known->second);
  age_[id] = next_;
  by_age_.emplace(next_++, id);
  std::size_t kept = 0;  // present users among the muted, kept whatever their age
  for (const auto account : present) kept += age_.contains(account) ? 1 : 0;
  for (auto it = by_age_.begin(); age_.size() - kept > kAbsentLimit && it != by_age_.end();) {
    if (present.contains(it->second)) {
      ++it;
      continue;
    }
    age_.erase(it->second);
    it = by_age_.erase(it);
  }
}

void MutedAccounts::unmute(std::uint32_t id) {
  auto known = age_.find(id);
  if (known == age_.end()) return;
  by_age_.erase(known->second);
  age_.erase(known);
}

std::set<std::uint32_t> MutedAccounts::ids() const {
  std::set<std::uint32_t> out;
  for (const auto& [id, age] : age_) out.insert(id);
  return out;
}

int VoiceHub::device_list_tasks() const { return device_lists_->tasks.load(); }

void VoiceHub::mute_user(std::uint64_t id, bool on) {
  if (id > 0xFFFFFFFFull) return;
  const auto account = static_cast<std::uint32_t>(id);
  std::set<std::uint32_t> present;
  if (on) {
    std::lock_guard lock(session->mutex);
    for (const auto& [session_id, user] : session->data.users) {
      if (user.account_id) present.insert(*user.account_id);
    }
  }
  muted.update([&](MutedAccounts& accounts) {
    if (on) {
      accounts.mute(account, present);
    } else {
      accounts.unmute(account);
    }
  });
  changes->notify();
}

void VoiceHub::apply_settings(BridgeSettings settings) {
  if (settings.input) {
    // Only the latest choice matters: a game that floods them leaves one pending.
    (void)devices->send_latest(
        DeviceCommand::of(DeviceCommand::Kind::SelectInput, false, *settings.input),
        [](const DeviceCommand& pending) {
          return pending.kind == DeviceCommand::Kind::SelectInput;
        });
  }
  if (settings.out) audio->output_gain.store(std::clamp(*settings.out, 0.0f, 100.0f) / 100.0f);
  if (settings.mic) audio->input_gain.store(std::clamp(*settings.mic / 50.0f, 0.0f, 2.0f));
}

void VoiceHub::request_devices() {
  auto gate = device_lists_;
  bool ask = false;
  bool start_task = false;
  {
    std::lock_guard lock(gate->mutex);
    ask = !std::exchange(gate->asked, true);
    if (!gate->open) {
      gate->open = std::make_shared<DeviceListRound>();
      gate->unserved.push_back(gate->open);
      start_task = !std::exchange(gate->task_running, true);
    }
    ++gate->open->requests;
  }
  if (ask) {
    // The reply holds the sending end: a command that is dropped undelivered or unanswered
    // releases it, and the round ends with an empty list at once instead of at the limit.
    DeviceCommand cmd = DeviceCommand::of(DeviceCommand::Kind::ListDevices);
    cmd.reply = [reply = std::make_shared<DeviceListReply>(gate)](DeviceList list) {
      reply->answer(std::move(list));
    };
    (void)devices->send(std::move(cmd));
  }
  if (!start_task) return;
  // The lines are pushed from the runtime, never from the device thread.
  runtime::spawn("voice_device_list", [gate, shared = bridge, limit = timings.device_list_wait]() {
    return device_list_task(gate, shared, limit);
  });
}

void VoiceHub::set_mic_test(bool on) {
  audio->mic_test.store(on);
  update_mic_demand();
}

void VoiceHub::connected(OutgoingSender sender) {
  attach_network(std::move(sender));
  session_connected_.store(true);
  update_mic_demand();
  set_voice_status(VoiceStatus::Connected);
}

void VoiceHub::voice_frame(VoicePacket packet) { (void)audio->mixer_frames->send(std::move(packet)); }

void VoiceHub::speaking(std::uint32_t session_id, bool on) {
  std::optional<std::uint32_t> account;
  {
    std::lock_guard lock(session->mutex);
    if (auto user = session->data.users.find(session_id); user != session->data.users.end()) {
      account = user->second.account_id;
    }
  }
  emit_speaking(account, on);
}

runtime::Task<bool> VoiceHub::session_check() { co_return co_await provider->voice_session_check(); }

runtime::Task<std::expected<VoiceCredentials, VoiceTokenError>> VoiceHub::resolve_token() {
  co_return co_await provider->resolve_voice_token();
}

void VoiceHub::clear_connected() {
  session_connected_.store(false);
  update_mic_demand();
}

void VoiceHub::begin_session(std::shared_ptr<CancelSignal> session_token) {
  {
    std::lock_guard lock(session->mutex);
    session->data = SessionData{};
  }
  session_cancel.set(std::move(session_token));
  session_running_.store(true);
}

runtime::Task<SessionEnd> VoiceHub::run_session(VoiceCredentials creds,
                                                std::shared_ptr<CancelSignal> session_token) {
  // The session's frame holds the hub: the session and state outlive the connection.
  auto self = shared_from_this();
  // g++ 12 destroys a temporary written inside a co_await expression twice: name it first.
  ConnectionOptions options{timings, tls, name_lookup};
  auto connection = voice_connection(std::move(creds), *session, *self, std::move(session_token),
                                     std::move(options));
  co_return co_await std::move(connection);
}

void VoiceHub::end_session() {
  session_cancel.set(nullptr);
  {
    std::lock_guard lock(session->mutex);
    session->data = SessionData{};
  }
  attach_network(std::nullopt);
  // Nothing is connected any more, whatever the end: the microphone idles through the retries.
  clear_connected();
  (void)mixer_control->send(audio::MixerControl{audio::MixerControl::Kind::ClearSpeakers, 0, 0, {}});
  session_running_.store(false);
  changes->notify();
}

void VoiceHub::set_voice_status(VoiceStatus value) {
  status_.store(value);
  changes->notify();
}

void VoiceHub::attach_network(std::optional<OutgoingSender> sender) {
  std::lock_guard lock(audio->network_mutex);
  audio->session_attached.store(sender.has_value());
  audio->network = sender ? std::move(*sender) : OutgoingSender{};
}

void VoiceHub::update_mic_demand() {
  const bool connected_now = session_connected_.load();
  const bool wanted = connected_now || audio->mic_test.load();
  const bool previous = streams_demanded_.exchange(wanted);
  if ((connected_now && !previous) || wanted != previous) {
    // The latest wins: a game that flips its mic test leaves one pending, not one per flip.
    (void)devices->send_latest(DeviceCommand::of(DeviceCommand::Kind::SetActive, wanted),
                               [](const DeviceCommand& pending) {
                                 return pending.kind == DeviceCommand::Kind::SetActive;
                               });
  }
}

void VoiceHub::emit_speaking(std::optional<std::uint32_t> account_id, bool on) {
  if (!account_id) return;
  push_to_game(*bridge, speaking_line(*account_id, on));
}

std::uint32_t bitrate_for(std::optional<std::uint32_t> max_bandwidth) {
  if (!max_bandwidth || *max_bandwidth == 0) return 32000;
  return std::min<std::uint32_t>(std::max<std::uint32_t>(*max_bandwidth, 40000) - 32000, 32000);
}

void forward_voice_state(VoiceHub& hub) {
  send_bridge_state(*hub.bridge);
  std::optional<std::uint32_t> bandwidth;
  {
    std::lock_guard lock(hub.session->mutex);
    bandwidth = hub.session->data.max_bandwidth;
  }
  hub.audio->bitrate.store(bitrate_for(bandwidth));
  // The session's users are few; the muted ids are looked up, never copied.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> accounts;  // session id, account
  {
    std::lock_guard lock(hub.session->mutex);
    for (const auto& [id, user] : hub.session->data.users) {
      if (user.account_id) accounts.emplace_back(id, *user.account_id);
    }
  }
  std::map<std::uint32_t, float> gains;
  hub.muted.update([&](const MutedAccounts& muted) {
    for (const auto& [id, account] : accounts) {
      if (muted.contains(account)) gains.emplace(id, 0.0f);
    }
  });
  std::lock_guard lock(hub.audio->gains_mutex);
  if (hub.audio->speaker_gains == gains) return;
  hub.audio->speaker_gains = std::move(gains);
  hub.audio->gains_version.fetch_add(1);
}

runtime::Task<void> voice_state_forwarder(std::shared_ptr<VoiceHub> hub) {
  // Each awaited operand is named first: g++ 12 mishandles one written in a loop condition.
  for (;;) {
    auto next = hub->changes->changed();
    const bool more = co_await std::move(next);
    if (!more) break;
    forward_voice_state(*hub);
  }
}

runtime::Task<void> audio_event_forwarder(std::shared_ptr<VoiceHub> hub) {
  for (;;) {
    auto next = hub->audio->audio_events->receive();
    const std::optional<std::uint8_t> event = co_await std::move(next);
    if (!event) break;
    if (*event == 2) {
      hub->request_devices();
      continue;
    }
    if (*event > 1) continue;
    std::optional<std::uint32_t> account;
    {
      std::lock_guard lock(hub->session->mutex);
      const SessionData& data = hub->session->data;
      if (data.own_session) {
        if (auto own = data.users.find(*data.own_session); own != data.users.end()) {
          account = own->second.account_id;
        }
      }
    }
    hub->emit_speaking(account, *event == 1);
  }
}

void start_voice_tasks(const std::shared_ptr<VoiceHub>& hub, std::vector<std::filesystem::path> paths) {
  runtime::spawn("voice_supervisor", [hub]() { return voice_supervisor(*hub, hub->control, hub->timings); });
  runtime::spawn("voice_state_forwarder", [hub]() { return voice_state_forwarder(hub); });
  runtime::spawn("audio_event_forwarder", [hub]() { return audio_event_forwarder(hub); });
  runtime::spawn("bridge_listener", [hub, paths = std::move(paths)]() {
    return bridge_listener(paths, hub->bridge, hub);
  });
}

void voice_shutdown(VoiceHub& hub) {
  if (hub.cancel.is_set()) return;
  KRVN_INFO(kHubTarget, "voice: shutting down");
  close_bridge(*hub.bridge);
  hub.send_control(VoiceControl::Shutdown);
  if (auto running = hub.session_cancel.get()) running->set();
  hub.cancel.set();
  const auto deadline = Clock::now() + hub.timings.session_wait;
  while (hub.session_running() && Clock::now() < deadline) {
    std::this_thread::sleep_for(hub.timings.session_step);
  }
  stop_audio_threads(*hub.audio, *hub.devices, hub.threads, hub.timings.join_wait,
                     hub.timings.join_step);
  // The forwarders end with their inputs.
  hub.changes->close();
  hub.audio->audio_events->close();
}

}  // namespace krvn::voice
