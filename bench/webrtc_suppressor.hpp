// WebRTC's noise suppressor (webrtc-audio-processing) behind the launcher's adapter, for the
// comparison of suppressor_bench; the launcher itself uses speexdsp's.
#pragma once

#include <expected>
#include <string>

#include "voice/audio/suppressor.hpp"

namespace krvn::voice::audio {

std::expected<NoiseSuppressor, std::string> create_webrtc_suppressor();

}  // namespace krvn::voice::audio
