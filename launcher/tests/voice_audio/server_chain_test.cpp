// The audio chain through a real voice server: speech made by espeak-ng, levelled and given a
// noise floor by sox, on a fake 44.1 kHz stereo microphone; the capture pipeline with push-to-talk
// held; one launcher's session to Debian's murmurd on 127.0.0.1; a second launcher's session,
// jitter buffer and mixer; a fake 48 kHz output. Both sides run at the pace of real time, so the
// server relays the packets as it would in a call; the listener's clock waits for the relay, so
// that only the chain itself, not a busy machine's network timing, decides what is heard.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "../voice/net_support.hpp"
#include "../voice/voice_fakes.hpp"
#include "chain_support.hpp"
#include "testing/game_peer.hpp"
#include "testing/murmur_server.hpp"
#include "voice/bridge/bridge_protocol.hpp"
#include "voice/net/hub.hpp"

namespace krvn::voice::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kMicRate = 44100;
constexpr std::size_t kTickIn = kMicRate / 100;  // one 10 ms device period
constexpr std::size_t kTickOut = 480;

void sh(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::vector<float> read_f32(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<float> out(fs::file_size(file) / sizeof(float));
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * sizeof(float)));
  return out;
}

// A sentence at 44.1 kHz mono, its leading and trailing silence cut, its peak at -6 dBFS.
std::vector<float> spoken(const fs::path& dir, const std::string& name, const std::string& text) {
  const auto wav = dir / (name + ".wav");
  const auto raw = dir / (name + ".f32");
  sh("espeak-ng -v en -s 165 -w '" + wav.string() + "' '" + text + "'");
  sh("sox '" + wav.string() + "' -r 44100 -c 1 -t f32 '" + raw.string() +
     "' silence 1 0.01 2% reverse silence 1 0.01 2% reverse gain -n -6");
  return read_f32(raw);
}

// Pink noise some 45 dB below full scale: a room's hum the suppressor works against.
std::vector<float> room_noise(const fs::path& dir, std::size_t samples) {
  const auto raw = dir / "noise.f32";
  sh(fmt::format("sox -r 44100 -c 1 -n -t f32 '{}' synth {}s pinknoise gain -33", raw.string(), samples));
  return read_f32(raw);
}

bool holds_within(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// One launcher's voice engine without its audio threads, signed in as `user` and linked by a
// game on its bridge.
struct Launcher {
  std::shared_ptr<voice::test::FakeProvider> provider = std::make_shared<voice::test::FakeProvider>();
  std::shared_ptr<VoiceHub> hub;
  std::unique_ptr<krvn::testing::GamePeer> game;

  Launcher(const krvn::testing::MurmurServer& server, std::string user) {
    provider->creds = VoiceCredentials{"127.0.0.1", server.port(), std::move(user), server.password(),
                                       server.certificate().sha256};
    auto timings = voice::test::server_timings();
    timings.bridge_idle = 120s;  // the game stays quiet while the test talks
    hub = std::make_shared<VoiceHub>(provider, timings);
    start_voice_tasks(hub, {});
  }
  ~Launcher() { voice_shutdown(*hub); }
  bool link() {
    if (!holds_within([&] { return hub->bridge->port.load() != 0; })) return false;
    game = std::make_unique<krvn::testing::GamePeer>(hub->bridge->port.load());
    game->send_line(R"({"t":"hello","v":1,"secret":")" + hub->bridge->secret + R"(","dbid":1001,"nick":"Tanker"})");
    return game->read_line() == welcome_line(1);
  }
  bool connected() const { return hub->status() == VoiceStatus::Connected && hub->audio->session_attached.load(); }
  std::size_t users() {
    std::lock_guard lock(hub->session->mutex);
    return hub->session->data.users.size();
  }
};

// Each packet's audio, decoded in order as one speaker's stream; a decoder afresh at the start
// of each transmission, as the encoder is.
std::vector<std::vector<float>> decode_all(const std::vector<VoicePacket>& got, std::uint64_t second_from) {
  std::vector<std::vector<float>> out;
  auto dec = VoiceDecoder::create();
  for (const auto& p : got) {
    if (p.sequence == second_from) dec->reset();
    std::vector<float> pcm(kMaxDecode);
    auto n = dec->decode(p.payload, pcm);
    pcm.resize(n ? *n : 0);
    out.push_back(std::move(pcm));
  }
  return out;
}

TEST(ServerAudioChain, SpokenWordsCrossTheVoiceServerAndFollowTheSpeaker) {
  std::string base = (fs::temp_directory_path() / "krvn-speech-XXXXXX").string();
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  const fs::path dir = base;

  // The microphone: 300 ms of room, a first sentence, 700 ms of room, a second one, 800 ms of
  // room. Push-to-talk goes down where a sentence starts and up 200 ms before it ends, so the
  // release tail has speech to carry.
  const auto first = spoken(dir, "first", "Enemy tank on the left flank, all units fall back.");
  const auto second = spoken(dir, "second", "Artillery is ready, fire on my mark.");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  auto ticks_of = [](std::size_t samples) { return int((samples + kTickIn - 1) / kTickIn); };
  const int first_at = 30, first_up = first_at + ticks_of(first.size()) - 20;
  const int second_at = first_at + ticks_of(first.size()) + 70, second_up = second_at + ticks_of(second.size()) - 20;
  const int ticks = second_at + ticks_of(second.size()) + 80;
  auto mic = room_noise(dir, std::size_t(ticks) * kTickIn);
  ASSERT_GE(mic.size(), std::size_t(ticks) * kTickIn);
  for (std::size_t i = 0; i < first.size(); ++i) mic[std::size_t(first_at) * kTickIn + i] += first[i];
  for (std::size_t i = 0; i < second.size(); ++i) mic[std::size_t(second_at) * kTickIn + i] += second[i];

  krvn::testing::MurmurServer server("sesame", 50000);
  Launcher alpha(server, "alpha");
  Launcher bravo(server, "bravo");
  ASSERT_TRUE(alpha.link());
  ASSERT_TRUE(bravo.link());
  ASSERT_TRUE(holds_within([&] { return alpha.connected() && bravo.connected(); })) << server.log();
  // Bravo knows alpha before alpha talks, and alpha's encoder has the server's bitrate.
  ASSERT_TRUE(holds_within([&] { return bravo.users() == 2 && alpha.hub->audio->bitrate.load() == 18000; }));

  test::CallSide talker(test::config_of(kMicRate, 2, SampleFormat::I16), test::config_of(48000, 2), alpha.hub->audio);
  test::CallSide listener(test::config_of(48000, 1), test::config_of(48000, 2, SampleFormat::F32), bravo.hub->audio);
  const Instant start = SteadyClock::now();
  Instant now = start;
  auto created = CapturePipeline::create(talker.audio, talker.capture, [&] { return now; });
  ASSERT_TRUE(created) << created.error();
  auto pipeline = std::move(*created);
  auto to_mixer = std::make_shared<MixerFrames>();
  Mixer mixer(listener.audio, listener.mixer, to_mixer, now);

  std::vector<VoicePacket> got;
  std::vector<float> played;
  std::uint64_t second_from = 0, first_tail_from = 0, second_tail_from = 0;
  for (int tick = 0; tick < ticks; ++tick) {
    // The devices' periods at the pace of real time; the pipeline and the mixer see it exactly.
    now = start + tick * 10ms;
    std::this_thread::sleep_until(now);
    if (tick == first_at || tick == second_at) alpha.hub->set_ptt(true);
    if (tick == first_up || tick == second_up) alpha.hub->set_ptt(false);
    if (tick == second_at) second_from = pipeline->network_sequence();
    if (tick == first_up) first_tail_from = pipeline->network_sequence();
    if (tick == second_up) second_tail_from = pipeline->network_sequence();

    talker.host->capture(std::span(mic).subspan(std::size_t(tick) * kTickIn, kTickIn));
    while (pipeline->run_once() == CapturePipeline::Step::Again) {
    }
    // The listener's period waits for the packets sent so far, within a bound: on a busy
    // machine the relay through the server and both sessions' tasks lags the test's clock, and
    // a late packet would be taken for lost audio. A packet that never comes still fails below.
    const auto relayed_by = std::chrono::steady_clock::now() + 2s;
    for (;;) {
      while (auto p = bravo.hub->audio->mixer_frames->try_receive()) {
        got.push_back(*p);
        to_mixer->send(std::move(*p));
      }
      if (got.size() >= pipeline->network_sequence() / 2 || std::chrono::steady_clock::now() > relayed_by) break;
      std::this_thread::sleep_for(1ms);
    }
    mixer.pass(now);
    auto out = listener.host->render(kTickOut);
    ASSERT_EQ(out.size(), kTickOut);
    played.insert(played.end(), out.begin(), out.end());
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  // Every packet arrived once, in order, from alpha's session.
  ASSERT_FALSE(got.empty()) << server.log();
  std::optional<std::uint32_t> alpha_session;
  {
    std::lock_guard lock(alpha.hub->session->mutex);
    alpha_session = alpha.hub->session->data.own_session;
  }
  ASSERT_EQ(got.size(), pipeline->network_sequence() / 2);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].sequence, 2 * i);
    EXPECT_EQ(got[i].session, alpha_session);
  }

  // Each transmission ends with exactly one packet marked last, its final one.
  auto last_marks = [&](std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> seqs;
    for (const auto& p : got) {
      if (p.sequence >= from && p.sequence < to && p.last) seqs.push_back(p.sequence);
    }
    return seqs;
  };
  EXPECT_EQ(last_marks(0, second_from), std::vector<std::uint64_t>{second_from - 2});
  EXPECT_EQ(last_marks(second_from, ~0ull), std::vector<std::uint64_t>{got.back().sequence});

  // The release tail: the 10 ms frames of the 150 ms after the release still transmit, then
  // the frame that closes the gate. By where the release falls in a 20 ms frame that is 8 or 9
  // packets (without the tail it would be 1 or 2), and they carry the speech still under way.
  const std::uint64_t first_tail = (second_from - first_tail_from) / 2;
  const std::uint64_t second_tail = (pipeline->network_sequence() - second_tail_from) / 2;
  EXPECT_GE(first_tail, 8u);
  EXPECT_LE(first_tail, 9u);
  EXPECT_GE(second_tail, 8u);
  EXPECT_LE(second_tail, 9u);
  const auto pcm = decode_all(got, second_from);
  std::vector<float> tail_audio;
  for (std::uint64_t seq = first_tail_from; seq + 2 < second_from; seq += 2) {
    tail_audio.insert(tail_audio.end(), pcm[seq / 2].begin(), pcm[seq / 2].end());
  }
  EXPECT_GT(test::rms(tail_audio), 0.02);

  // The suppressor's first frame of the capture thread's life is encoded as silence although
  // the sentence is already loud there; the second half of that packet carries it.
  ASSERT_GT(test::rms(std::span(mic).subspan(std::size_t(first_at) * kTickIn, kTickIn)), 0.05);
  const auto& opening = pcm.front();
  ASSERT_EQ(opening.size(), kOpusFrame);
  const double opening_first = test::rms(std::span(opening).first(kOpusFrame / 2));
  const double opening_second = test::rms(std::span(opening).last(kOpusFrame / 2));
  EXPECT_LT(opening_first, 0.002);
  EXPECT_GT(opening_second, 0.02);
  // Only that first one: the second transmission opens with its speech.
  EXPECT_GT(test::rms(std::span(pcm[second_from / 2]).first(kOpusFrame / 2)), 0.005);

  // The output's envelope follows the microphone's, in 20 ms windows every 10 ms from the first
  // press to the end of the second sentence, at the lag (at most 300 ms) that fits best. Threshold 0.8:
  // the envelopes of the two unrelated sentences reach about 0.3.
  const auto in_env = test::envelope(mic, 2 * kTickIn, kTickIn);
  const auto out_env = test::envelope(played, 2 * kTickOut, kTickOut);
  const auto match =
      test::best_lag(in_env, out_env, std::size_t(first_at), std::size_t(second_at + ticks_of(second.size())), 30);
  EXPECT_GT(match.correlation, 0.8) << "best lag " << match.lag * 10 << " ms";
  // The output is quiet between the sentences, where push-to-talk was up.
  const std::size_t gap_from = std::size_t(first_at + ticks_of(first.size()) + 30) * kTickOut;
  EXPECT_LT(test::rms(std::span(played).subspan(gap_from, 20 * kTickOut)), 0.002);
  std::printf("chain: %zu packets, envelope correlation %.3f at %zu ms, tails %llu and %llu packets\n",
              got.size(), match.correlation, match.lag * 10, (unsigned long long)first_tail,
              (unsigned long long)second_tail);
}

}  // namespace
}  // namespace krvn::voice::audio
