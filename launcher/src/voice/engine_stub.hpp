// Start of the voice engine at start-up: the development override check, the provider, the
// bridge file paths, the audio threads, the bridge secret, the hub and its four tasks.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "shell/app.hpp"
#include "voice/audio_threads.hpp"

namespace krvn::voice {

// Whether a player is signed in and which voice token to use; the session rule arrives with
// the account subsystem.
class VoiceProvider {
 public:
  explicit VoiceProvider(shell::AppHandle app) : app_(std::move(app)) {}
  bool signed_in() const;

 private:
  shell::AppHandle app_;
};

// Where the bridge file belongs for `install_dir`; never fails.
std::vector<std::filesystem::path> voice_bridge_file_paths(
    const std::filesystem::path& install_dir);

// True when KRVN_VOICE_DEV holds a usable override (logged when it is set but unusable).
bool voice_dev_override_present();

// Starts the engine; the error ("spawn voice-capture: ...") ends start-up. The caller
// registers the hub.
Result<std::shared_ptr<VoiceHub>> start_voice_engine(const shell::AppHandle& app,
                                                     const std::filesystem::path& install_dir);

}  // namespace krvn::voice
