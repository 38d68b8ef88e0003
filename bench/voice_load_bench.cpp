// The voice chain while the game keeps every core busy, as during a battle. Two engines as the
// launcher starts them (hub, session, the three audio threads) on a stand-in sound card that
// hands over one 10 ms period every 10 ms, connected through Debian's murmurd on 127.0.0.1:
// alpha holds push-to-talk and speaks a syllable-like signal into its microphone, bravo plays it.
// Each phase reports the playback underruns of both, the 20 ms stretches of alpha's speech that
// bravo never played (frames lost), the correlation of bravo's output envelope with alpha's
// input, how late the sound card's own periods came, and the delay from the capture callback
// that completes a frame to its packet in a session's queue (the real capture thread alone).
//
// Phases: idle machine; a busy loop on every core with the audio threads at normal priority;
// the same with the priority the engine takes for them (what the system allows).
//
//   voice_load_bench [seconds per phase=20]
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "bench/card_device.hpp"
#include "testing/game_peer.hpp"
#include "testing/murmur_server.hpp"
#include "voice/audio/callbacks.hpp"
#include "voice/audio/capture.hpp"
#include "voice/audio/device_thread.hpp"
#include "voice/audio/mixer.hpp"
#include "voice/audio/priority.hpp"
#include "voice/bridge/bridge_protocol.hpp"
#include "voice/net/hub.hpp"

using namespace krvn::voice;
using namespace krvn::voice::audio;
using krvn::bench::CardDevice;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRate = 48000;
constexpr std::size_t kPeriod = kRate / 100;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Syllables: a 200 Hz buzz with two harmonics under a 4 Hz envelope with pauses, at -10 dBFS.
float speech_at(std::size_t i) {
  const double t = double(i) / kRate;
  const double syllable = std::fmod(t, 0.25) < 0.17 ? std::sin(std::numbers::pi * std::fmod(t, 0.25) / 0.17) : 0.0;
  const double phrase = std::fmod(t, 2.0) < 1.5 ? 1.0 : 0.0;
  const double buzz = std::sin(2 * std::numbers::pi * 200 * t) + 0.5 * std::sin(2 * std::numbers::pi * 400 * t) +
                      0.25 * std::sin(2 * std::numbers::pi * 600 * t);
  return float(0.18 * syllable * phrase * buzz);
}

// What one side's sound card saw.
struct CardLog {
  std::mutex mutex;
  bool recording = false;
  std::vector<float> played;   // render periods while recording, mono
  std::size_t spoken = 0;      // microphone samples handed over while recording
  double latest_ms = 0;        // the latest a period came after its due time
  void reset() {
    std::lock_guard lock(mutex);
    played.clear();
    spoken = 0;
    latest_ms = 0;
  }
};

// A stream thread of the card: one period every 10 ms at the priority the device layer's own
// threads take, the microphone speaking while recording, the speaker's samples kept.
class CardStream final : public Stream {
 public:
  CardStream(std::shared_ptr<CardLog> log, InputData in, OutputData out)
      : log_(std::move(log)), in_(std::move(in)), out_(std::move(out)) {}
  ~CardStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::expected<void, std::string> start() override {
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), in_ ? "card-capture" : "card-render");
    (void)raise_audio_priority(in_ ? "card-capture" : "card-render");
    std::vector<float> block(kPeriod);
    auto next = Clock::now();
    std::size_t at = 0;
    while (!stop_) {
      next += 10ms;
      std::this_thread::sleep_until(next);
      const double late = std::chrono::duration<double, std::milli>(Clock::now() - next).count();
      std::lock_guard lock(log_->mutex);
      if (log_->recording) log_->latest_ms = std::max(log_->latest_ms, late);
      if (in_) {
        for (std::size_t k = 0; k < kPeriod; ++k) block[k] = log_->recording ? speech_at(at + k) : 0.0f;
        if (log_->recording) {
          at += kPeriod;
          log_->spoken = at;
        } else {
          at = 0;
        }
        in_(block.data(), block.size());
      } else {
        out_(block.data(), block.size());
        if (log_->recording) log_->played.insert(log_->played.end(), block.begin(), block.end());
      }
    }
  }
  std::shared_ptr<CardLog> log_;
  InputData in_;
  OutputData out_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CardHost final : public AudioHost {
 public:
  explicit CardHost(std::shared_ptr<CardLog> log)
      : log_(std::move(log)),
        mic_(std::make_shared<CardDevice>("Bench Mic", true, StreamConfig{kRate, 1, SampleFormat::F32, "f32"})),
        out_(std::make_shared<CardDevice>("Bench Out", false, StreamConfig{kRate, 1, SampleFormat::F32, "f32"})) {}
  std::expected<std::vector<std::shared_ptr<Device>>, std::string> devices() override {
    return std::vector<std::shared_ptr<Device>>{mic_, out_};
  }
  std::shared_ptr<Device> default_input() override { return mic_; }
  std::shared_ptr<Device> default_output() override { return out_; }
  std::expected<std::unique_ptr<Stream>, std::string> build_input(Device&, const StreamConfig&, InputData data,
                                                                  StreamErrorCallback) override {
    return std::make_unique<CardStream>(log_, std::move(data), OutputData{});
  }
  std::expected<std::unique_ptr<Stream>, std::string> build_output(Device&, const StreamConfig&, OutputData data,
                                                                   StreamErrorCallback) override {
    return std::make_unique<CardStream>(log_, InputData{}, std::move(data));
  }

 private:
  std::shared_ptr<CardLog> log_;
  std::shared_ptr<CardDevice> mic_, out_;
};

class BenchProvider final : public ProviderApi {
 public:
  explicit BenchProvider(VoiceCredentials c) : creds_(std::move(c)) {}
  krvn::runtime::Task<bool> voice_session_check() const override { co_return true; }
  krvn::runtime::Task<std::expected<VoiceCredentials, VoiceTokenError>> resolve_voice_token() const override {
    co_return creds_;
  }
  krvn::runtime::Task<bool> account_check(std::optional<std::uint64_t> id) const override {
    co_return id && *id == 1001;
  }

 private:
  VoiceCredentials creds_;
};

struct Engine {
  std::shared_ptr<CardLog> card = std::make_shared<CardLog>();
  std::shared_ptr<VoiceHub> hub;
  std::unique_ptr<krvn::testing::GamePeer> game;
};

std::unique_ptr<Engine> start_engine(const krvn::testing::MurmurServer& server, const std::string& user) {
  auto engine = std::make_unique<Engine>();
  auto provider = std::make_shared<BenchProvider>(
      VoiceCredentials{"127.0.0.1", server.port(), user, server.password(), server.certificate().sha256});
  VoiceTimings timings;
  timings.bridge_idle = 600s;
  auto hub = engine->hub = std::make_shared<VoiceHub>(std::move(provider), timings);
  auto audio = hub->audio;
  auto devices = hub->devices;
  auto capture = hub->capture_control;
  auto mixer = hub->mixer_control;
  auto card = engine->card;
  std::vector<AudioThread> threads;
  threads.push_back(*spawn_audio_thread("voice-capture", [audio, capture] { capture_thread_main(audio, capture); }));
  audio->capture_thread_set = true;
  threads.push_back(*spawn_audio_thread(
      "voice-mixer", [audio, mixer] { mixer_thread_main(audio, mixer, audio->mixer_frames); }));
  audio->mixer_thread_set = true;
  threads.push_back(*spawn_audio_thread("voice-devices", [audio, devices, capture, mixer, card] {
    device_thread_main(std::make_shared<CardHost>(card), audio, devices, capture, mixer);
  }));
  hub->threads.set(std::move(threads));
  start_voice_tasks(hub, {});
  return engine;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The process's audio threads (the engines' and the card's) at normal priority again, for the
// phase that shows what the machine's load does without the engine's priority.
void demote_audio_threads() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("voice-", 0) != 0 && name.rfind("card-", 0) != 0) continue;
    const pid_t tid = std::atoi(e->d_name);
    sched_param param{};
    (void)sched_setscheduler(tid, SCHED_OTHER, &param);
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0);
  }
  ::closedir(dir);
}

// A busy loop on every core, at the normal priority a game runs at.
class BusyCores {
 public:
  explicit BusyCores(bool on) {
    if (!on) return;
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "busy");
        volatile std::uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

double rms(const float* xs, std::size_t n) {
  double e = 0;
  for (std::size_t i = 0; i < n; ++i) e += double(xs[i]) * xs[i];
  return n ? std::sqrt(e / double(n)) : 0.0;
}

struct ChainFigures {
  std::uint32_t underruns = 0;
  std::size_t loud = 0, lost = 0;  // 20 ms stretches of speech, and of those never played
  double correlation = 0;
  std::size_t lag_ms = 0;
  double latest_period_ms = 0;
};

// Alpha speaks for `seconds`; bravo's output against alpha's input at the lag that fits best.
ChainFigures speak(Engine& alpha, Engine& bravo, int seconds) {
  const std::uint32_t under0 = alpha.hub->audio->underruns.load() + bravo.hub->audio->underruns.load();
  alpha.card->reset();
  bravo.card->reset();
  alpha.hub->set_ptt(true);
  {
    std::scoped_lock lock(alpha.card->mutex, bravo.card->mutex);
    alpha.card->recording = bravo.card->recording = true;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  {
    std::scoped_lock lock(alpha.card->mutex, bravo.card->mutex);
    alpha.card->recording = bravo.card->recording = false;
  }
  alpha.hub->set_ptt(false);
  ChainFigures f;
  f.underruns = alpha.hub->audio->underruns.load() + bravo.hub->audio->underruns.load() - under0;
  std::vector<float> in, out;
  {
    std::scoped_lock lock(alpha.card->mutex, bravo.card->mutex);
    in.resize(alpha.card->spoken);
    out = bravo.card->played;
    f.latest_period_ms = std::max(alpha.card->latest_ms, bravo.card->latest_ms);
  }
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = speech_at(i);
  constexpr std::size_t kWindow = kRate / 50, kHop = kRate / 100;
  std::vector<double> env_in, env_out;
  for (std::size_t at = 0; at + kWindow <= in.size(); at += kHop) env_in.push_back(rms(&in[at], kWindow));
  for (std::size_t at = 0; at + kWindow <= out.size(); at += kHop) env_out.push_back(rms(&out[at], kWindow));
  // Skip the first second (the session's first packets, the jitter buffer's start).
  const std::size_t from = 100, to = env_in.size() > 60 ? env_in.size() - 60 : 0;
  f.correlation = -1;
  for (std::size_t lag = 0; lag <= 50 && to > from && to + lag <= env_out.size(); ++lag) {
    double ma = 0, mb = 0;
    const std::size_t n = to - from;
    for (std::size_t i = from; i < to; ++i) ma += env_in[i], mb += env_out[i + lag];
    ma /= double(n);
    mb /= double(n);
    double num = 0, da = 0, db = 0;
    for (std::size_t i = from; i < to; ++i) {
      num += (env_in[i] - ma) * (env_out[i + lag] - mb);
      da += (env_in[i] - ma) * (env_in[i] - ma);
      db += (env_out[i + lag] - mb) * (env_out[i + lag] - mb);
    }
    const double c = num / std::sqrt(da * db);
    if (c > f.correlation) f.correlation = c, f.lag_ms = lag * 10;
  }
  const std::size_t lag = f.lag_ms / 10;
  for (std::size_t i = from; i < to && i + lag < env_out.size(); i += 2) {
    if (env_in[i] < 0.05) continue;
    ++f.loud;
    if (env_out[i + lag] < 0.005) ++f.lost;
  }
  return f;
}

std::size_t drain(OutgoingChannel& queue) {
  std::size_t n = 0;
  while (queue.try_receive([&](asio::error_code, Outgoing) { ++n; })) {
  }
  return n;
}

// The real capture thread woken by an input callback on a thread that keeps the device's
// period: from the callback that completes a 20 ms frame to the packet in the queue.
void capture_latency(int seconds, bool demote) {
  auto audio = std::make_shared<AudioShared>();
  auto control = std::make_shared<CaptureControls>();
  auto queue = std::make_shared<OutgoingChannel>(krvn::runtime::executor(), 256);
  audio->network = OutgoingSender(queue);
  audio->session_attached = true;
  audio->ptt = true;
  auto rings = make_ring(kRate);
  SampleRing& ring = *rings.first.ring;
  control->send(CaptureControl{CaptureControl::Kind::Attach, std::move(rings.second), kRate});
  std::thread capture([&] {
    pthread_setname_np(pthread_self(), "voice-capture");
    capture_thread_main(audio, control);
  });
  auto wake = std::shared_ptr<Parker>(audio, &audio->capture_parker);
  std::vector<double> ms;
  std::size_t frames = 0, packets = 0;
  std::atomic<bool> ready{false};
  std::thread card([&] {
    pthread_setname_np(pthread_self(), "card-capture");
    (void)raise_audio_priority("card-capture");
    ready = true;
    std::this_thread::sleep_for(50ms);
    std::vector<float> pcm(kPeriod);
    auto next = Clock::now();
    for (int i = 0; i < seconds * 100; ++i) {
      next += 10ms;
      std::this_thread::sleep_until(next);
      for (std::size_t k = 0; k < kPeriod; ++k) pcm[k] = speech_at(std::size_t(i) * kPeriod + k) + 0.01f;
      const auto t0 = Clock::now();
      input_block(pcm.data(), pcm.size(), 1, ring, *wake);
      if (i % 2 == 1) {
        ++frames;
        // The next period is due in 10 ms: a packet later than that counts as lost to it.
        std::size_t got = 0;
        while ((got = drain(*queue)) == 0 && Clock::now() < t0 + 10ms) std::this_thread::yield();
        packets += got;
        if (got) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    }
  });
  while (!ready) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  if (demote) demote_audio_threads();
  card.join();
  std::this_thread::sleep_for(100ms);
  packets += drain(*queue);
  audio->stop = true;
  audio->wake_parked();
  capture.join();
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) ms.push_back(0);
  std::printf("  capture callback to queue: median %.3f ms, 99th %.3f ms, max %.3f ms; %zu of %zu frames within "
              "the next period, %zu packets in all\n",
              ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), ms.size(), frames, packets);
}

void phase(const char* what, Engine& alpha, Engine& bravo, int seconds, bool busy, bool demote) {
  std::printf("\n%s\n  load average before: %s\n", what, load_average().c_str());
  if (demote) demote_audio_threads();
  BusyCores cores(busy);
  const ChainFigures f = speak(alpha, bravo, seconds);
  std::printf("  speech %d s: underruns %u, frames lost %zu of %zu, envelope correlation %.3f at %zu ms, latest "
              "card period %.1f ms late\n",
              seconds, f.underruns, f.lost, f.loud, f.correlation, f.lag_ms, f.latest_period_ms);
  capture_latency(std::max(5, seconds / 2), demote);
  std::printf("  load average after: %s\n", load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  std::printf("%u cores\n", std::thread::hardware_concurrency());
  krvn::testing::MurmurServer server("sesame", 50000);
  auto alpha = start_engine(server, "alpha");
  auto bravo = start_engine(server, "bravo");
  for (Engine* e : {alpha.get(), bravo.get()}) {
    if (!wait_until([&] { return e->hub->bridge->port.load() != 0; }, 10s)) return 1;
    e->game = std::make_unique<krvn::testing::GamePeer>(e->hub->bridge->port.load());
    e->game->send_line(R"({"t":"hello","v":1,"secret":")" + e->hub->bridge->secret + R"(","dbid":1001,"nick":"B"})");
    if (e->game->read_line() != welcome_line(1)) return 1;
  }
  if (!wait_until([&] {
        return alpha->hub->status() == VoiceStatus::Connected && bravo->hub->status() == VoiceStatus::Connected &&
               alpha->hub->audio->session_attached.load() && bravo->hub->audio->session_attached.load();
      }, 30s)) {
    std::fprintf(stderr, "the engines did not connect\n%s", server.log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);  // the streams open and the first pings pass
  phase("idle machine, audio threads as the engine sets them:", *alpha, *bravo, seconds, false, false);
  phase("a busy loop on every core, audio threads as the engine sets them:", *alpha, *bravo, seconds, true, false);
  phase("a busy loop on every core, audio threads at normal priority:", *alpha, *bravo, seconds, true, true);
  voice_shutdown(*alpha->hub);
  voice_shutdown(*bravo->hub);
  return 0;
}
