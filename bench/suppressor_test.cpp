// The bench's WebRTC engine keeps the adapter's promises, as the launcher's does.
#include "launcher/tests/voice_audio/suppressor_cases.hpp"
#include "webrtc_suppressor.hpp"

namespace krvn::voice::audio {
namespace {

INSTANTIATE_TEST_SUITE_P(BenchEngines, NoiseSuppressorEngine,
                         ::testing::Values(SuppressorCase{"webrtc_audio_processing",
                                                          &create_webrtc_suppressor}),
                         suppressor_case_name);

}  // namespace
}  // namespace krvn::voice::audio
