// The voice engine's centre: the game bridge and the voice session act on the engine through
// the hub, and the supervisor runs its sessions through it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <map>
#include <set>

#include "common/sync.hpp"
#include "core/name_lookup.hpp"
#include "voice/audio/capture.hpp"
#include "voice/audio/mixer.hpp"
#include "voice/audio_threads.hpp"
#include "voice/bridge/bridge.hpp"
#include "voice/net/channels.hpp"
#include "voice/net/provider.hpp"
#include "voice/net/session_state.hpp"
#include "voice/net/supervisor.hpp"
#include "voice/timings.hpp"
#include "voice/net/tls.hpp"

namespace krvn::voice {

struct DeviceListGate;

// The account ids the game muted. Those of users in the session are kept however many there
// are; of the others only the latest `kAbsentLimit`, the oldest forgotten first, so a game that
// mutes ever new ids cannot grow it for the process's life.
class MutedAccounts {
 public:
  static constexpr std::size_t kAbsentLimit = 1024;
  // `present`: the account ids of the users in the session now.
  void mute(std::uint32_t id, const std::set<std::uint32_t>& present);
  void unmute(std::uint32_t id);
  bool contains(std::uint32_t id) const { return age_.contains(id); }
  std::size_t size() const { return age_.size(); }
  std::set<std::uint32_t> ids() const;

 private:
  std::map<std::uint32_t, std::uint64_t> age_;     // id -> when muted
  std::map<std::uint64_t, std::uint32_t> by_age_;  // oldest first
  std::uint64_t next_ = 0;
};

class VoiceHub final : public BridgeControl,
                       public NetEvents,
                       public SupervisorHost,
                       public std::enable_shared_from_this<VoiceHub> {
 public:
  // The channels, the shared records and a fresh bridge secret; no thread and no task yet.
  VoiceHub(std::shared_ptr<ProviderApi> provider, VoiceTimings timings = {}, TlsOptions tls = {});
  VoiceHub(const VoiceHub&) = delete;
  VoiceHub& operator=(const VoiceHub&) = delete;
  // Stops the audio threads still listed (start-up failed after they started).
  ~VoiceHub() override;

  // Never blocks; dropped once the supervisor ended.
  void send_control(VoiceControl value);
  // How many of `value` were sent so far (the supervisor consumes the channel).
  std::uint32_t sent_controls(VoiceControl value) const;

  // BridgeControl.
  runtime::Task<bool> account_check(std::optional<std::uint64_t> dbid) override;
  BridgeSnapshot snapshot() override;
  void set_game_link(bool on) override;
  void set_ptt(bool on) override;
  void mute_user(std::uint64_t id, bool on) override;
  void apply_settings(BridgeSettings settings) override;
  void request_devices() override;
  void set_mic_test(bool on) override;

  // NetEvents.
  void state_changed() override { changes->notify(); }
  void connected(OutgoingSender sender) override;
  void voice_frame(VoicePacket packet) override;
  void speaking(std::uint32_t session, bool on) override;
  void disconnected() override { attach_network(std::nullopt); }

  // SupervisorHost.
  bool game_link() const override { return game_link_.load(); }
  runtime::Task<bool> session_check() override;
  runtime::Task<std::expected<VoiceCredentials, VoiceTokenError>> resolve_token() override;
  void set_status(VoiceStatus status) override { set_voice_status(status); }
  void clear_connected() override;
  void begin_session(std::shared_ptr<CancelSignal> cancel) override;
  runtime::Task<SessionEnd> run_session(VoiceCredentials creds,
                                        std::shared_ptr<CancelSignal> cancel) override;
  void end_session() override;

  void set_voice_status(VoiceStatus status);
  VoiceStatus status() const { return status_.load(); }
  void attach_network(std::optional<OutgoingSender> sender);
  void update_mic_demand();
  void emit_speaking(std::optional<std::uint32_t> account_id, bool on);
  bool session_running() const { return session_running_.load(); }

  const VoiceTimings timings;
  const TlsOptions tls;
  // How the session finds the voice server's address; empty: the system's lookup.
  net::NameLookup name_lookup;
  std::shared_ptr<ProviderApi> provider;
  // The engine.
  std::shared_ptr<AudioShared> audio;
  std::shared_ptr<Mailbox<DeviceCommand>> devices;
  std::shared_ptr<Mailbox<audio::MixerControl>> mixer_control;
  std::shared_ptr<Mailbox<audio::CaptureControl>> capture_control;
  AudioThreadList threads;

  std::shared_ptr<SessionState> session;
  std::shared_ptr<BridgeShared> bridge;
  std::shared_ptr<ByteChannel> control;
  std::shared_ptr<ChangeNotifier> changes;
  CancelSignal cancel;
  common::Poisonable<std::shared_ptr<CancelSignal>> session_cancel;
  common::Poisonable<MutedAccounts> muted;
  // Device-list tasks alive (at most one waits for the device thread's answer).
  int device_list_tasks() const;

 private:
  std::atomic<VoiceStatus> status_{VoiceStatus::Idle};
  std::atomic<bool> session_running_{false};
  std::atomic<bool> game_link_{false};
  std::atomic<bool> session_connected_{false};
  std::atomic<bool> streams_demanded_{false};
  std::array<std::atomic<std::uint32_t>, 4> sent_controls_{};
  std::shared_ptr<DeviceListGate> device_lists_;
};

// The bitrate for the server's maximum bandwidth (absent or 0: none).
std::uint32_t bitrate_for(std::optional<std::uint32_t> max_bandwidth);

// The two forwarders; each ends when its input closes.
runtime::Task<void> voice_state_forwarder(std::shared_ptr<VoiceHub> hub);
runtime::Task<void> audio_event_forwarder(std::shared_ptr<VoiceHub> hub);
// One pass of the state forwarder: the bridge's state line, the bitrate and the gain map.
void forward_voice_state(VoiceHub& hub);

// Starts the supervisor, the two forwarders and the bridge listener for `paths`.
void start_voice_tasks(const std::shared_ptr<VoiceHub>& hub, std::vector<std::filesystem::path> paths);

// The one exit road: bridge closed and its files removed, Shutdown sent, the session and the
// engine cancelled, a bounded wait for the session, then the audio threads stopped and joined
// within a bound. Does nothing the second time.
void voice_shutdown(VoiceHub& hub);

}  // namespace krvn::voice
