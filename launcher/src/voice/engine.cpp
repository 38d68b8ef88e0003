/*
 * Brings the voice engine up in a fixed order: provider and bridge paths, the hub, the capture,
 * mixer and device threads one after another, and the runtime tasks last. A failed spawn skips the
 * later ones and its error becomes the result. A second entry point writes the bridge file again
 * when the install folder may have changed.
 */
#include "voice/engine.hpp"

#include "logging/logging.hpp"
#include "voice/audio/capture.hpp"
#include "voice/audio/device_thread.hpp"
#include "voice/audio/mixer.hpp"
#include "voice/net/hub.hpp"
#include "voice/net/voice_dev.hpp"

namespace krvn::voice {
namespace {
constexpr std::string_view kEngineTarget = "krvn_launcher_lib::voice";
}

Result<std::shared_ptr<VoiceHub>> start_voice_engine(const shell::AppHandle& app,
                                                     const std::filesystem::path& install_dir) {
  if (voice_dev_token()) {
    KRVN_WARN(kEngineTarget,
              "voice: KRVN_VOICE_DEV is set, connecting directly without the token endpoint");
  }
  auto provider = std::make_shared<VoiceProvider>(app);
  auto paths = voice_bridge_file_paths(install_dir);
  auto hub = std::make_shared<VoiceHub>(std::move(provider));

  std::vector<AudioThread> threads;
  auto keep = [&](Result<AudioThread> started) -> Result<void> {
    if (!started) return std::unexpected(started.error());
    threads.push_back(std::move(*started));
    return {};
  };
  auto audio = hub->audio;
  auto devices = hub->devices;
  auto capture = hub->capture_control;
  auto mixer = hub->mixer_control;
  const auto retry = hub->timings.device_retry;
  Result<void> ok = keep(spawn_audio_thread(
      "voice-capture", [audio, capture] { audio::capture_thread_main(audio, capture); }));
  if (ok) audio->capture_thread_set.store(true);
  if (ok) {
    ok = keep(spawn_audio_thread("voice-mixer", [audio, mixer] {
      audio::mixer_thread_main(audio, mixer, audio->mixer_frames);
    }));
  }
  if (ok) audio->mixer_thread_set.store(true);
  if (ok) {
    ok = keep(spawn_audio_thread("voice-devices", [audio, devices, capture, mixer, retry] {
      audio::device_thread_main(audio::make_alsa_host(), audio, devices, capture, mixer, retry);
    }));
  }
  // Handed over even after a failure, because the hub's destructor stops the threads through this
  // list. If voice-mixer fails to start, the list holds just voice-capture.
  hub->threads.set(std::move(threads));
  if (!ok) return std::unexpected(ok.error());  // the hub's destructor stops what started

  // The tasks share ownership of the hub, so they start only after the error return above: there,
  // no task can keep the hub alive and its destructor runs.
  start_voice_tasks(hub, std::move(paths));
  return hub;
}

void rewrite_bridge_file(VoiceHub& hub, const std::filesystem::path& install_dir) {
  write_voice_bridge_file(*hub.bridge, voice_bridge_file_paths(install_dir));
}

}  // namespace krvn::voice
