/*
 * Runs the capture pipeline by hand on the test's own thread, with a clock that moves only when a
 * test moves it. Tone blocks go into the device ring, run_once() turns them into packets, and the
 * fixture parses those back from the outgoing queue. Tests steer the pipeline between passes
 * through the flags and values in AudioShared and through control messages. attach() has to come
 * before tick() and sent(), as it creates the ring and the queue they use. sent() and events()
 * drain what they read, so each call shows only what is new.
 */
#include "voice/audio/capture.hpp"

#include <gtest/gtest.h>

#include "audio_support.hpp"
#include "logging/log_capture.hpp"
#include "voice/audio_threads.hpp"

namespace krvn::voice::audio {
namespace {

using namespace std::chrono_literals;

// One outgoing packet taken apart: its number, its end mark and the Opus bytes after the header.
struct Sent {
  std::uint64_t seq = 0;
  bool last = false;
  Bytes opus;
};

struct Capture : ::testing::Test {
  std::shared_ptr<AudioShared> audio = std::make_shared<AudioShared>();
  std::shared_ptr<CaptureControls> control = std::make_shared<CaptureControls>();
  std::shared_ptr<OutgoingChannel> queue;
  // The pipeline reads this through the lambda given in SetUp, so timeouts can be tested to the
  // millisecond without sleeping.
  Instant now = Instant{} + 50s;
  std::unique_ptr<CapturePipeline> pipeline;
  // The end the test writes to; the consumer end travels to the pipeline inside the Attach
  // message.
  std::shared_ptr<SampleRing> ring;
  // Samples generated so far, which keeps the tone's phase continuous from one tick to the next.
  std::size_t fed = 0;
  std::uint32_t rate = 48000;

  void SetUp() override {
    pipeline = std::move(*CapturePipeline::create(audio, control, [this] { return now; }));
  }
  // The Attach message is only queued here and takes effect at the next run_once(). A second call
  // replaces ring and queue, so packets left in the old queue are out of sent()'s reach.
  void attach(std::uint32_t device_rate = 48000, std::size_t queue_room = 512) {
    rate = device_rate;
    auto [producer, consumer] = make_ring(device_rate);
    ring = producer.ring;
    control->send(CaptureControl{CaptureControl::Kind::Attach, std::move(consumer), device_rate});
    queue = std::make_shared<OutgoingChannel>(runtime::executor(), queue_room);
    // The sender slot is guarded by network_mutex, so it is filled under the lock.
    std::lock_guard lock(audio->network_mutex);
    audio->network = OutgoingSender(queue);
    audio->session_attached = true;
  }
  // 10 ms of a tone at the device rate, then one pass.
  void tick(int n = 1, double level = 0.5) {
    for (int i = 0; i < n; ++i) {
      now += 10ms;
      // A hundredth of the rate is 10 ms: 480 samples at 48000, 441 at 44100.
      auto pcm = test::tone(rate / 100, 440, level, rate, fed);
      fed += pcm.size();
      ring->push(pcm.data(), pcm.size());
      // Again means there is more to do at once; the loop ends when the pipeline would wait or
      // park.
      while (pipeline->run_once() == CapturePipeline::Step::Again) {
      }
    }
  }
  // Moves the clock without feeding samples, as when the device has gone quiet, and makes a single
  // pass.
  void idle(std::chrono::milliseconds d) {
    now += d;
    pipeline->run_once();
  }
  // Parses a body as 0x80, a varint number, a varint length and the Opus bytes. Bit 0x2000 of the
  // length marks the last packet and the low 13 bits are the size: 0x2050 is a last packet of 80
  // bytes.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (;;) {
      std::optional<Outgoing> got;
      (void)queue->try_receive([&](asio::error_code ec, Outgoing o) {
        if (!ec) got = std::move(o);
      });
      if (!got) break;
      EXPECT_EQ(got->type, 1);
      const Bytes& b = got->body;
      EXPECT_EQ(b.at(0), 0x80);
      std::size_t pos = 1;
      Sent s;
      s.seq = *read_voice_varint(b, pos);
      const auto len = *read_voice_varint(b, pos);
      s.last = (len & 0x2000) != 0;
      EXPECT_EQ(b.size() - pos, len & 0x1FFF);
      s.opus.assign(b.begin() + static_cast<std::ptrdiff_t>(pos), b.end());
      out.push_back(std::move(s));
    }
    return out;
  }
  // A transmission shows up here as 1 when it starts and 0 when it ends.
  std::vector<int> events() {
    std::vector<int> out;
    while (auto e = audio->audio_events->try_receive()) out.push_back(*e);
    return out;
  }
  static std::vector<std::uint64_t> seqs(const std::vector<Sent>& s) {
    std::vector<std::uint64_t> out;
    for (const auto& x : s) out.push_back(x.seq);
    return out;
  }
  static int lasts(const std::vector<Sent>& s) {
    int n = 0;
    for (const auto& x : s) n += x.last;
    return n;
  }
};

TEST_F(Capture, APushToTalkTapKeepsTheReleaseTailAndEndsWithOneLastPacket) {
  attach();
  audio->ptt = true;
  tick(10);  // 100 ms held
  audio->ptt = false;
  tick(30);
  auto packets = sent();
  // 10 held frames, the release frame and 14 more within 150 ms: 25 open 10 ms frames; the
  // 20 ms frame whose second half falls after the tail is the last one.
  ASSERT_EQ(packets.size(), 13u);
  EXPECT_EQ(lasts(packets), 1);
  EXPECT_TRUE(packets.back().last);
  std::vector<std::uint64_t> want;
  // Numbers count 10 ms frames, so each 20 ms packet advances them by 2: 0, 2, ... 24.
  for (std::uint64_t i = 0; i < 13; ++i) want.push_back(2 * i);
  EXPECT_EQ(seqs(packets), want);
  EXPECT_EQ(events(), (std::vector<int>{1, 0}));
  EXPECT_FALSE(pipeline->transmitting());

  // The next transmission runs on with the numbering and again ends with exactly one last.
  audio->ptt = true;
  tick(4);
  audio->ptt = false;
  tick(20);
  packets = sent();
  ASSERT_FALSE(packets.empty());
  // The 13 packets before used up 0 to 25.
  EXPECT_EQ(packets.front().seq, 26u);
  EXPECT_EQ(lasts(packets), 1);
  EXPECT_TRUE(packets.back().last);
}

TEST_F(Capture, TheFirstSuppressorFrameIsSilentEvenWithSpeech) {
  attach();
  audio->ptt = true;
  tick(10, 0.8);
  auto packets = sent();
  ASSERT_GE(packets.size(), 4u);
  auto dec = VoiceDecoder::create();
  std::array<float, kMaxDecode> pcm{};
  std::vector<double> e;
  for (const auto& p : packets) {
    // 960 samples are one 20 ms packet at 48 kHz, so the span of 480 below is its first half.
    ASSERT_EQ(*dec->decode(p.opus, pcm), 960u);
    // The codec delays by a few milliseconds: look at the first 10 ms of input it shows.
    e.push_back(test::energy(std::span(pcm).subspan(0, 480)));
  }
  // A hundredth of the energy is 20 dB down; the fourth packet serves as the level of normal
  // speech.
  EXPECT_LT(e[0], e[3] * 0.01) << e[0] << " vs " << e[3];
}

TEST_F(Capture, NothingHappensWithoutASession) {
  attach();
  // Cleared after attach(), which sets it. Without a session the held key neither starts a
  // transmission nor uses up a number.
  audio->session_attached = false;
  audio->ptt = true;
  tick(10);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(pipeline->network_sequence(), 0u);
}

TEST_F(Capture, AnEmptySenderSlotDiscardsPacketsSilentlyButUsesTheirNumbers) {
  logging::CaptureForTest logs;
  attach();
  {
    std::lock_guard lock(audio->network_mutex);
    audio->network.reset();
  }
  audio->ptt = true;
  tick(6);
  // 60 ms make three packets of two numbers each. The numbers move on although nothing was queued,
  // and an empty slot does not count as a drop.
  EXPECT_EQ(pipeline->network_sequence(), 6u);
  EXPECT_EQ(pipeline->drops(), 0u);
  EXPECT_FALSE(logs.contains("dropping audio"));
}

TEST_F(Capture, AFullQueueDropsAndWarnsOncePerFiftyDrops) {
  logging::CaptureForTest logs;
  attach(48000, 0);  // a queue that never takes a packet
  audio->ptt = true;
  tick(240);  // 120 packets
  EXPECT_EQ(pipeline->drops(), 120u);
  std::vector<std::string> dropped;
  for (const auto& e : logs.events()) {
    // The first field holds the running count of drops, which shows at which drops the warning
    // came.
    if (e.message == "voice: network queue full, dropping audio") dropped.push_back(e.fields.at(0).value);
  }
  // Drops 1, 51 and 101 warn; the next warning would come at 151, beyond the 120 made here.
  EXPECT_EQ(dropped, (std::vector<std::string>{"1", "51", "101"}));
}

TEST_F(Capture, EndsOfATransmission) {
  struct Case {
    const char* name;
    std::function<void(Capture&)> end;
    int extra_ticks;  // 10 ms frames after the end condition
    bool silent_last;  // the last packet is the padding of finish_transmission
  };
  const std::vector<Case> cases = {
      {"input gain 0", [](Capture& c) { c.audio->input_gain = 0.0f; }, 2, false},
      {"session detached", [](Capture& c) { c.audio->session_attached = false; }, 2, false},
      {"input stream closed, 200 ms later",
       [](Capture& c) {
         c.control->send(CaptureControl{CaptureControl::Kind::Detach, {}, 0});
         c.idle(100ms);
         c.idle(100ms);  // exactly 200 ms since the last frame: not yet
         EXPECT_TRUE(c.pipeline->transmitting());
         c.idle(1ms);
       },
       0, true},
      {"stop", [](Capture& c) { c.pipeline->finish_transmission(); }, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left the gain at 0, the session detached or the stream closed;
    // these lines and attach() restore all three.
    audio->input_gain = 1.0f;
    audio->ptt = true;
    attach();
    tick(6);
    // The release alone would keep the transmission open for 150 ms. The two extra ticks cover
    // just 20 ms, so a last mark there comes from the case's own condition.
    audio->ptt = false;
    const auto before = sent();
    ASSERT_EQ(before.size(), 3u);
    c.end(*this);
    if (c.extra_ticks && ring) tick(c.extra_ticks);
    auto after = sent();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0].last);
    // The closing packet continues the numbering without a gap, whether it carries captured sound
    // or padding.
    EXPECT_EQ(after[0].seq, before.back().seq + 2);
    EXPECT_EQ(events(), (std::vector<int>{1, 0}));
    EXPECT_FALSE(pipeline->transmitting());
    // Reset for the next case: drain the tail, let the gate close.
    tick(20);
    sent();
    events();
  }
}

TEST_F(Capture, WithoutAStreamItWaitsForAMessageUnlessATransmissionIsToEnd) {
  EXPECT_EQ(pipeline->run_once(), CapturePipeline::Step::Wait);
  attach();
  // This pass takes up the Attach message and finds the ring empty: with a stream open the
  // pipeline parks briefly for samples instead of waiting for a message.
  EXPECT_EQ(pipeline->run_once(), CapturePipeline::Step::ParkShort);
  audio->ptt = true;
  tick(6);
  ASSERT_TRUE(pipeline->transmitting());
  control->send(CaptureControl{CaptureControl::Kind::Detach, {}, 0});
  // The clock still has to end the transmission.
  EXPECT_EQ(pipeline->run_once(), CapturePipeline::Step::ParkLong);
  // One millisecond past the 200 ms limit without frames; this pass ends the transmission and,
  // with no stream left, goes back to waiting.
  now += 201ms;
  EXPECT_EQ(pipeline->run_once(), CapturePipeline::Step::Wait);
  EXPECT_FALSE(pipeline->transmitting());
}

TEST_F(Capture, AMicTestLoopsBackInsteadOfSending) {
  attach();
  audio->mic_test = true;
  audio->ptt = true;
  tick(8);
  EXPECT_TRUE(sent().empty());
  std::vector<VoicePacket> looped;
  while (auto f = audio->mixer_frames->try_receive()) looped.push_back(std::move(*f));
  // 80 ms make four packets, numbered 0, 2, 4 and 6 as on the network, but they go to the mixer's
  // queue.
  ASSERT_EQ(looped.size(), 4u);
  for (std::size_t i = 0; i < looped.size(); ++i) {
    EXPECT_EQ(looped[i].session, kLoopbackSession);
    EXPECT_EQ(looped[i].sequence, 2 * i);
    EXPECT_FALSE(looped[i].last);
  }
  // Switching the test off yields one final loopback frame marked last, then transmission.
  audio->mic_test = false;
  tick(2);
  auto f = audio->mixer_frames->try_receive();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->last);
  EXPECT_FALSE(audio->mixer_frames->try_receive());
  // The same 20 ms that closed the loopback also gave the first packet for the network, as
  // push-to-talk is still held.
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Capture, A44100HzDeviceIsResampledTo48kHz) {
  attach(44100);
  audio->ptt = true;
  tick(40);  // 400 ms
  const auto packets = sent();
  // 40 ticks of 441 samples are 17640, which become 19200 at 48 kHz, or 20 packets. One fewer is
  // allowed for what the resampler still holds back.
  EXPECT_GE(packets.size(), 19u);
  EXPECT_LE(packets.size(), 20u);
}

TEST_F(Capture, TheBitrateFollowsTheSharedValue) {
  attach();
  audio->ptt = true;
  tick(10);
  const auto loud = sent();
  // Changed in mid-transmission, without a new Attach: the pipeline has to pick it up while
  // running.
  audio->bitrate = 8000;
  tick(20);
  const auto small = sent();
  // Leaves out the first `from` packets, which lie next to the start or the change of bitrate. The
  // list must be longer than `from`: here 5 and 10 packets leave 3 and 8 to average.
  auto avg = [](const std::vector<Sent>& s, std::size_t from) {
    double n = 0;
    for (std::size_t i = from; i < s.size(); ++i) n += double(s[i].opus.size());
    return n / double(s.size() - from);
  };
  EXPECT_LT(avg(small, 2), avg(loud, 2) * 0.6);
}

}  // namespace
}  // namespace krvn::voice::audio
