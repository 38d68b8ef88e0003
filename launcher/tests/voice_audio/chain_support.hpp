// What the audio chain tests share: one side of a call (virtual devices, the device thread that
// opens them, the capture and mixer control channels) and the envelope measures.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include "fake_host.hpp"
#include "voice/audio/capture.hpp"
#include "voice/audio/device_thread.hpp"
#include "voice/audio/mixer.hpp"
#include "voice/audio_threads.hpp"
#include "voice/net/channels.hpp"
#include "voice/net/packet.hpp"

namespace krvn::voice::audio::test {

// A microphone and a speaker, opened at once by a device thread driven by the test. `audio`
// may be a hub's, so that its session carries the packets.
struct CallSide {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<AudioShared> audio;
  std::shared_ptr<DeviceCommands> self = std::make_shared<DeviceCommands>();
  std::shared_ptr<CaptureControls> capture = std::make_shared<CaptureControls>();
  std::shared_ptr<MixerControls> mixer = std::make_shared<MixerControls>();
  std::unique_ptr<DeviceThread> devices;

  CallSide(StreamConfig mic, StreamConfig out,
           std::shared_ptr<AudioShared> shared = std::make_shared<AudioShared>())
      : audio(std::move(shared)) {
    host->set_defaults(host->add("Mic", true, false, mic), host->add("Out", false, true, out));
    audio->capture_thread_set = true;
    audio->mixer_thread_set = true;
    devices = std::make_unique<DeviceThread>(host, audio, self, capture, mixer);
    devices->handle(DeviceCommand::of(DeviceCommand::Kind::SetActive, true));
  }
};

// The session's road: a packet the capture sent, as the voice frame of speaker `session`.
inline VoicePacket received_as(const Outgoing& sent, std::uint32_t session) {
  std::size_t pos = 1;
  VoicePacket p;
  p.sequence = *read_voice_varint(sent.body, pos);
  const auto len = *read_voice_varint(sent.body, pos);
  p.last = (len & 0x2000) != 0;
  p.payload.assign(sent.body.begin() + std::ptrdiff_t(pos), sent.body.end());
  p.session = session;
  return p;
}

inline double rms(std::span<const float> xs) {
  if (xs.empty()) return 0.0;
  double e = 0;
  for (float x : xs) e += double(x) * x;
  return std::sqrt(e / double(xs.size()));
}

inline double correlation(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= double(n);
  mb /= double(n);
  double num = 0, da = 0, db = 0;
  for (std::size_t i = 0; i < n; ++i) {
    num += (a[i] - ma) * (b[i] - mb);
    da += (a[i] - ma) * (a[i] - ma);
    db += (b[i] - mb) * (b[i] - mb);
  }
  return num / std::sqrt(da * db);
}

// RMS of windows of `window` samples, one every `hop` samples.
inline std::vector<double> envelope(std::span<const float> xs, std::size_t window, std::size_t hop) {
  std::vector<double> out;
  for (std::size_t at = 0; at + window <= xs.size(); at += hop) out.push_back(rms(xs.subspan(at, window)));
  return out;
}

struct LagMatch {
  double correlation = -1;
  std::size_t lag = 0;
};

// The output's envelope shifted back by 0..max_lag windows against the input's windows
// [from, to): the best correlation and its lag in windows.
inline LagMatch best_lag(const std::vector<double>& in, const std::vector<double>& out, std::size_t from,
                         std::size_t to, std::size_t max_lag) {
  LagMatch best;
  for (std::size_t lag = 0; lag <= max_lag && to + lag <= out.size(); ++lag) {
    const double c = correlation(std::span(in).subspan(from, to - from), std::span(out).subspan(from + lag, to - from));
    if (c > best.correlation) best = {c, lag};
  }
  return best;
}

}  // namespace krvn::voice::audio::test
