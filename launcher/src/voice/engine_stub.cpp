/*
 * Starts the voice engine's audio threads and four tasks that wait for the hub's cancel signal,
 * and works out where the bridge file belongs. The hub's shared records are filled before the
 * threads copy them, and each thread starts only if the one before it did. The development
 * override is checked first and leads to a log line.
 */
#include "voice/engine_stub.hpp"

#include "common/text.hpp"
#include "core/config.hpp"
#include "logging/logging.hpp"
#include "platform/folders.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"

namespace krvn::voice {
namespace {

constexpr std::string_view kTarget = "krvn_launcher_lib::voice";
constexpr std::string_view kBridgeFile = "krvn_voice.json";

// The voice tasks until the session and the bridge land: each ends with the main cancel signal.
void start_task(const std::shared_ptr<VoiceHub>& hub, std::string name) {
  runtime::spawn(std::move(name), [hub]() -> runtime::Task<void> { co_await hub->cancel.wait(); });
}

}  // namespace

bool VoiceProvider::signed_in() const {
  // False both when no AppState is available and when it holds no tokens.
  auto state = app_.state().try_get<AppState>();
  return state && state->tokens.get().has_value();
}

std::vector<std::filesystem::path> voice_bridge_file_paths(
    const std::filesystem::path& install_dir) {
  std::vector<std::filesystem::path> paths;
  // A profile uses just its own file in the app data folder, so it does not write to the install
  // or game folder. Without a data folder the list is empty.
  if (current_profile()) {
    if (auto dir = app_data_dir()) paths.push_back(*dir / profile_file_name(kBridgeFile));
    return paths;
  }
  std::error_code ec;
  // The error_code overload makes a failed check count as "no folder" instead of throwing. When
  // both the install and the game folder exist, the list has two paths, install folder first.
  if (!install_dir.empty() && std::filesystem::is_directory(install_dir, ec)) {
    paths.push_back(install_dir / kBridgeFile);
  }
  if (auto roaming = platform::roaming_app_data()) {
    const auto game_dir = *roaming / "Wargaming.net" / "WorldOfTanks";
    if (std::filesystem::is_directory(game_dir, ec)) paths.push_back(game_dir / kBridgeFile);
  }
  return paths;
}

bool voice_dev_override_present() {
  auto raw = process_env("KRVN_VOICE_DEV");
  // Unset and blank both mean no override and are not logged.
  if (!raw || common::trim(*raw).empty()) return false;
  // Parses without exceptions: `{` gives a discarded value and `[1]` an array. Both fail the
  // object test, and the warning tells them apart.
  auto doc = common::Json::parse(common::lossy_utf8(*raw), nullptr, false);
  if (!doc.is_object()) {
    KRVN_WARN(kTarget, "voice: KRVN_VOICE_DEV is not valid JSON ({}), ignored",
              doc.is_discarded() ? "syntax error" : "not an object");
    return false;
  }
  return true;
}

Result<std::shared_ptr<VoiceHub>> start_voice_engine(const shell::AppHandle& app,
                                                     const std::filesystem::path& install_dir) {
  if (voice_dev_override_present()) {
    KRVN_WARN(kTarget,
              "voice: KRVN_VOICE_DEV is set, connecting directly without the token endpoint");
  }
  auto provider = std::make_shared<VoiceProvider>(app);
  auto hub = std::make_shared<VoiceHub>();
  hub->bridge.paths = voice_bridge_file_paths(install_dir);
  // Must be set before the copies below are taken, as the threads work on these same objects.
  hub->audio = std::make_shared<AudioShared>();
  hub->devices = std::make_shared<Mailbox<DeviceCommand>>();

  std::vector<AudioThread> threads;
  auto keep = [&](Result<AudioThread> started) -> Result<void> {
    if (!started) return std::unexpected(started.error());
    threads.push_back(std::move(*started));
    return {};
  };
  auto audio = hub->audio;
  auto devices = hub->devices;
  Result<void> ok =
      keep(spawn_audio_thread("voice-capture", [audio] { capture_thread_main(audio); }));
  if (ok) ok = keep(spawn_audio_thread("voice-mixer", [audio] { mixer_thread_main(audio); }));
  if (ok) {
    ok = keep(spawn_audio_thread("voice-devices",
                                 [audio, devices] { device_thread_main(audio, devices); }));
  }
  hub->threads.set(std::move(threads));
  if (!ok) return std::unexpected(ok.error());  // the hub's destructor stops what started

  hub->bridge.secret = make_bridge_secret();
  start_task(hub, "voice_supervisor");
  start_task(hub, "voice_state_forwarder");
  start_task(hub, "audio_event_forwarder");
  start_task(hub, "bridge_listener");
  return hub;
}

}  // namespace krvn::voice
