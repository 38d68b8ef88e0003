// What the system allows an audio thread so that it keeps its 10 ms period while the game keeps
// every core busy: a real-time class where permitted, else the most favourable nice value.
#pragma once

#include <string_view>

namespace krvn::voice::audio {

enum class AudioPriority { Normal, Raised, RealTime };

// Applies to the calling thread; logged once per thread at debug level.
AudioPriority raise_audio_priority(std::string_view thread);
std::string_view priority_name(AudioPriority priority);

}  // namespace krvn::voice::audio
