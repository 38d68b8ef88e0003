// Start of the voice engine at start-up: the development override check, the provider, the
// bridge file paths, the audio threads, the hub and its four tasks.
#pragma once

#include <filesystem>
#include <memory>

#include "core/error.hpp"
#include "shell/app.hpp"

namespace krvn::voice {

class VoiceHub;

// Starts the engine; the error ("spawn voice-capture: ...") ends start-up. The caller
// registers the hub.
Result<std::shared_ptr<VoiceHub>> start_voice_engine(const shell::AppHandle& app,
                                                     const std::filesystem::path& install_dir);

// The bridge file for `install_dir`, when the install folder may have changed.
void rewrite_bridge_file(VoiceHub& hub, const std::filesystem::path& install_dir);

}  // namespace krvn::voice
