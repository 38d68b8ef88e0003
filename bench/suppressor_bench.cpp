// The noise suppressor's engines on one fixture: espeak-ng speech mixed by sox with pink noise
// and with keyboard-like clicks at several levels, each mix run through the launcher's adapter
// frame by frame. Two figures per row:
//   - attenuation: how much quieter the output is than the input where nobody speaks (dB);
//   - envelope: correlation of the output's envelope (20 ms RMS every 10 ms) with the clean
//     speech's, at the lag that fits best (at most 100 ms), over the whole mix.
//
//   suppressor_bench [work folder=/tmp]     (needs espeak-ng and sox)
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "voice/audio/suppressor.hpp"
#include "webrtc_suppressor.hpp"

using namespace krvn::voice::audio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRate = 48000;
constexpr std::size_t kHop = kRate / 100;

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::vector<float> read_f32(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<float> out(fs::file_size(file) / sizeof(float));
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * sizeof(float)));
  return out;
}

const std::string kRaw = "-t f32 -r 48000 -c 1";

// Speech with pauses between its sentences, peak at -6 dBFS.
fs::path make_speech(const fs::path& dir) {
  const char* sentences[] = {"Enemy tank on the left flank, all units fall back.",
                             "Artillery is ready, fire on my mark.",
                             "Two heavies are pushing through the village, I need support.",
                             "Good game, see you in the next battle."};
  const auto joined = dir / "speech.f32";
  std::string padded;
  for (std::size_t i = 0; i < std::size(sentences); ++i) {
    const auto wav = dir / ("s" + std::to_string(i) + ".wav");
    sh("espeak-ng -v en -s 165 -w '" + wav.string() + "' '" + sentences[i] + "'");
    const auto p = dir / ("p" + std::to_string(i) + ".f32");
    sh("sox -R '" + wav.string() + "' " + kRaw + " '" + p.string() + "' rate 48000 pad 1.2 0");
    padded += " " + kRaw + " '" + p.string() + "'";
  }
  sh("sox -R" + padded + " " + kRaw + " '" + joined.string() + "' pad 0 1.2 gain -n -6");
  return joined;
}

// Pink noise at `dbfs` RMS, or keyboard-like clicks: 6 ms bursts of band-limited noise about
// seven times a second, their peaks at `dbfs`.
fs::path make_noise(const fs::path& dir, bool clicks, int dbfs, double seconds) {
  const auto out = dir / ((clicks ? "clicks" : "pink") + std::to_string(-dbfs) + ".f32");
  if (!clicks) {
    const auto raw = dir / "pink_raw.f32";
    sh("sox -R -n " + kRaw + " '" + raw.string() + "' synth " + std::to_string(seconds) + " pinknoise");
    // Scale to the RMS wanted: sox's own level meter would need parsing, so do it here.
    auto x = read_f32(raw);
    double e = 0;
    for (float v : x) e += double(v) * v;
    const double gain = std::pow(10.0, dbfs / 20.0) / std::sqrt(e / double(x.size()));
    sh("sox -R " + kRaw + " '" + raw.string() + "' " + kRaw + " '" + out.string() + "' vol " + std::to_string(gain));
    return out;
  }
  const auto click = dir / "click.f32";
  sh("sox -R -n " + kRaw + " '" + click.string() +
     "' synth 0.006 whitenoise sinc 1500-7000 fade q 0.0005 0.006 0.0055 gain -n -1");
  const auto track = dir / "click_track.f32";
  const int repeats = int(seconds * 7);
  sh("sox -R " + kRaw + " '" + click.string() + "' " + kRaw + " '" + track.string() + "' pad 0.05 0.087 repeat " +
     std::to_string(repeats) + " trim 0 " + std::to_string(seconds));
  sh("sox -R " + kRaw + " '" + track.string() + "' " + kRaw + " '" + out.string() + "' gain -n " + std::to_string(dbfs));
  return out;
}

fs::path mix(const fs::path& dir, const fs::path& speech, const fs::path& noise) {
  const auto out = dir / ("mix_" + noise.stem().string() + ".f32");
  sh("sox -R -m " + kRaw + " '" + speech.string() + "' " + kRaw + " '" + noise.string() + "' " + kRaw + " '" +
     out.string() + "'");
  return out;
}

// The adapter works in 16-bit scale; the mixes are in -1..1.
std::vector<float> suppress(std::expected<NoiseSuppressor, std::string> ns, const std::vector<float>& in) {
  if (!ns) {
    std::fprintf(stderr, "%s\n", ns.error().c_str());
    std::exit(1);
  }
  std::vector<float> out(in.size() / kSuppressorFrame * kSuppressorFrame);
  std::array<float, kSuppressorFrame> a{}, b{};
  for (std::size_t at = 0; at + kSuppressorFrame <= in.size(); at += kSuppressorFrame) {
    for (std::size_t i = 0; i < kSuppressorFrame; ++i) a[i] = in[at + i] * 32768.0f;
    ns->process(a, b);
    for (std::size_t i = 0; i < kSuppressorFrame; ++i) out[at + i] = b[i] / 32768.0f;
  }
  return out;
}

std::vector<double> envelope(const std::vector<float>& x) {
  std::vector<double> out;
  for (std::size_t at = 0; at + 2 * kHop <= x.size(); at += kHop) {
    double e = 0;
    for (std::size_t i = 0; i < 2 * kHop; ++i) e += double(x[at + i]) * x[at + i];
    out.push_back(std::sqrt(e / double(2 * kHop)));
  }
  return out;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b, std::size_t lag) {
  const std::size_t n = std::min(a.size(), b.size() - lag);
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i + lag];
  ma /= double(n), mb /= double(n);
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double da = a[i] - ma, db = b[i + lag] - mb;
    sab += da * db, saa += da * da, sbb += db * db;
  }
  return sab / std::sqrt(saa * sbb);
}

struct Row {
  double attenuation_db;
  double envelope;
};

Row measure(const std::vector<float>& clean, const std::vector<float>& noisy, const std::vector<float>& out) {
  const auto clean_env = envelope(clean);
  // Pauses: windows of the clean speech below -60 dBFS, with 100 ms kept clear of speech on
  // either side, and after the engines' first second of learning.
  std::vector<bool> pause(clean_env.size());
  for (std::size_t i = 0; i < clean_env.size(); ++i) pause[i] = clean_env[i] < 0.001;
  std::vector<bool> quiet = pause;
  for (std::size_t i = 0; i < pause.size(); ++i) {
    for (std::size_t k = (i > 10 ? i - 10 : 0); k < std::min(pause.size(), i + 11); ++k) {
      if (!pause[k]) quiet[i] = false;
    }
  }
  double e_in = 0, e_out = 0;
  for (std::size_t w = 100; w < quiet.size(); ++w) {
    if (!quiet[w]) continue;
    for (std::size_t i = w * kHop; i < (w + 1) * kHop && i < out.size(); ++i) {
      e_in += double(noisy[i]) * noisy[i];
      e_out += double(out[i]) * out[i];
    }
  }
  const auto out_env = envelope(out);
  double best = -1;
  for (std::size_t lag = 0; lag <= 10; ++lag) best = std::max(best, correlation(clean_env, out_env, lag));
  return {10.0 * std::log10(e_in / std::max(e_out, 1e-20)), best};
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = (fs::path(argc > 1 ? argv[1] : "/tmp") / "krvn-suppressor-XXXXXX").string();
  if (!::mkdtemp(base.data())) return 1;
  const fs::path dir = base;
  const auto speech_file = make_speech(dir);
  const auto clean = read_f32(speech_file);
  const double seconds = double(clean.size()) / kRate;

  std::printf("%-26s | %-10s | %-22s | %-34s\n", "noise", "input SNR", "attenuation in pauses", "envelope correlation");
  std::printf("%-26s | %-10s | %10s %11s | %10s %11s %11s\n", "", "", "webrtc", "speexdsp", "webrtc", "speexdsp",
              "no engine");
  double speech_e = 0;
  for (float v : clean) speech_e += double(v) * v;
  struct Noise {
    bool clicks;
    int dbfs;
  };
  const Noise noises[] = {{false, -50}, {false, -40}, {false, -30}, {true, -30}, {true, -20}, {true, -12}};
  // Push-to-talk: the suppressor runs only while the player transmits, so its first frame may
  // already be speech. These rows start the mix at the first sentence (the pauses measured are
  // then the later ones).
  constexpr std::size_t kFirstWord = kRate * 12 / 10;
  for (int at_once = 0; at_once < 2; ++at_once) {
  for (const Noise& n : noises) {
    if (at_once && n.clicks) continue;
    const auto noise_file = make_noise(dir, n.clicks, n.dbfs, seconds);
    auto noisy = read_f32(mix(dir, speech_file, noise_file));
    noisy.resize(std::min(noisy.size(), clean.size()));
    std::vector<float> speech = clean;
    if (at_once) {
      noisy.erase(noisy.begin(), noisy.begin() + kFirstWord);
      speech.erase(speech.begin(), speech.begin() + kFirstWord);
    }
    const auto noise = read_f32(noise_file);
    double noise_e = 0;
    for (std::size_t i = 0; i < std::min(noise.size(), clean.size()); ++i) noise_e += double(noise[i]) * noise[i];
    const Row w = measure(speech, noisy, suppress(create_webrtc_suppressor(), noisy));
    const Row s = measure(speech, noisy, suppress(NoiseSuppressor::create(), noisy));
    const Row none = measure(speech, noisy, noisy);
    char label[64];
    std::snprintf(label, sizeof label, "%s %d dBFS%s%s", n.clicks ? "clicks" : "pink", n.dbfs,
                  n.clicks ? " peak" : " RMS", at_once ? ", talk" : "");
    std::printf("%-26s | %7.1f dB | %7.1f dB %8.1f dB | %10.3f %11.3f %11.3f\n", label,
                10 * std::log10(speech_e / noise_e), w.attenuation_db, s.attenuation_db, w.envelope, s.envelope,
                none.envelope);
  }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
