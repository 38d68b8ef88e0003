#include "launcher/tests/voice_audio/suppressor_cases.hpp"

namespace krvn::voice::audio {
namespace {

// The launcher's engine.
INSTANTIATE_TEST_SUITE_P(Engines, NoiseSuppressorEngine,
                         ::testing::Values(SuppressorCase{"speexdsp", &NoiseSuppressor::create}),
                         suppressor_case_name);

}  // namespace
}  // namespace krvn::voice::audio
