// Idle CPU of the whole voice engine: the hub with its supervisor, session, forwarders and
// bridge, the three audio threads, and a microphone and a speaker that run as a sound card does
// (one period every 10 ms), connected to Debian's murmurd on 127.0.0.1 with a game linked and
// push-to-talk up. Process CPU over the measured seconds, each thread's share, and for scale the
// cost of a thread that only sleeps 10 ms at a time on this machine. A first phase runs without a
// game linked: no voice session, no stream open, as while the launcher is signed out. Each
// thread shows its wakes per second (context switches) beside its share of a core.
//
//   voice_idle_bench [seconds=30]
#include <pthread.h>
#include <time.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/card_device.hpp"
#include "testing/game_peer.hpp"
#include "testing/murmur_server.hpp"
#include "voice/audio/capture.hpp"
#include "voice/audio/device_thread.hpp"
#include "voice/audio/mixer.hpp"
#include "voice/bridge/bridge_protocol.hpp"
#include "voice/net/hub.hpp"

using namespace krvn::voice;
using namespace krvn::voice::audio;
using krvn::bench::CardDevice;
using namespace std::chrono_literals;

namespace {

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct ThreadTime {
  std::string name;
  double ns = 0;
  double wakes = 0;  // context switches: each is one sleep ended (or one preemption)
};

// Context switches of a thread from its status file.
double switches_of(const std::string& status_path) {
  std::ifstream status(status_path);
  std::string line;
  double total = 0;
  while (std::getline(status, line)) {
    if (line.find("ctxt_switches:") != std::string::npos)
      total += std::stod(line.substr(line.find(':') + 1));
  }
  return total;
}

// Nanoseconds on a CPU and context switches of each thread of the process, by thread id.
std::map<std::string, ThreadTime> thread_cpu() {
  std::map<std::string, ThreadTime> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm"), sched(base + "/schedstat");
    ThreadTime t;
    std::getline(comm, t.name);
    sched >> t.ns;
    t.wakes = switches_of(base + "/status");
    out[e->d_name] = t;
  }
  ::closedir(dir);
  return out;
}

// CPU share and wakes per second of each thread name between two samples; a thread that ended
// within the window is missing. Returns the share of the stand-in sound card's threads.
double print_threads(const std::map<std::string, ThreadTime>& before,
                     const std::map<std::string, ThreadTime>& after, double wall) {
  std::map<std::string, ThreadTime> by_name;
  for (const auto& [tid, t] : after) {
    const auto old = before.find(tid);
    auto& sum = by_name[t.name];
    sum.ns += t.ns - (old == before.end() ? 0 : old->second.ns);
    sum.wakes += t.wakes - (old == before.end() ? 0 : old->second.wakes);
  }
  double card = 0;
  double wakes = 0;
  std::printf("  %-16s %9s %9s\n", "thread", "% core", "wakes/s");
  for (const auto& [name, t] : by_name) {
    if (name.rfind("card-", 0) == 0)
      card += t.ns / 1e9;
    else
      wakes += t.wakes;
    std::printf("  %-16s %9.3f %9.1f\n", name.c_str(), 100 * t.ns / 1e9 / wall, t.wakes / wall);
  }
  std::printf("  wakes/s of all but the sound card: %.1f\n", wakes / wall);
  return card;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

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

// A stream with its own thread that hands the engine one 10 ms period on every period, as the
// device layer's stream threads do: a quiet noise floor from the microphone, the speaker's
// samples taken and dropped.
class CardStream final : public Stream {
 public:
  CardStream(StreamConfig c, InputData in, OutputData out)
      : config_(std::move(c)), in_(std::move(in)), out_(std::move(out)) {}
  ~CardStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::expected<void, std::string> start() override {
    thread_ = std::thread([this] { run(); });
    return {};
  }
  static std::atomic<std::uint64_t> periods;

 private:
  void run() {
    pthread_setname_np(pthread_self(), in_ ? "card-capture" : "card-render");
    const std::size_t count = config_.rate / 100 * config_.channels;
    std::vector<std::int16_t> mic(count);
    std::vector<float> speaker(count);
    std::minstd_rand noise(7);
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      next += 10ms;
      std::this_thread::sleep_until(next);
      if (in_) {
        for (auto& s : mic) s = std::int16_t(int(noise() % 61) - 30);
        in_(mic.data(), mic.size());
      } else {
        out_(speaker.data(), speaker.size());
      }
      periods.fetch_add(1, std::memory_order_relaxed);
    }
  }
  StreamConfig config_;
  InputData in_;
  OutputData out_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
std::atomic<std::uint64_t> CardStream::periods{0};

class CardHost final : public AudioHost {
 public:
  CardHost()
      : mic_(std::make_shared<CardDevice>("Bench Mic", true, StreamConfig{48000, 2, SampleFormat::I16, "i16"})),
        out_(std::make_shared<CardDevice>("Bench Out", false, StreamConfig{48000, 2, SampleFormat::F32, "f32"})) {}
  std::expected<std::vector<std::shared_ptr<Device>>, std::string> devices() override {
    return std::vector<std::shared_ptr<Device>>{mic_, out_};
  }
  std::shared_ptr<Device> default_input() override { return mic_; }
  std::shared_ptr<Device> default_output() override { return out_; }
  std::expected<std::unique_ptr<Stream>, std::string> build_input(Device&, const StreamConfig& c, InputData data,
                                                                  StreamErrorCallback) override {
    return std::make_unique<CardStream>(c, std::move(data), OutputData{});
  }
  std::expected<std::unique_ptr<Stream>, std::string> build_output(Device&, const StreamConfig& c, OutputData data,
                                                                   StreamErrorCallback) override {
    return std::make_unique<CardStream>(c, InputData{}, std::move(data));
  }

 private:
  std::shared_ptr<CardDevice> mic_, out_;
};

// The engine as the launcher starts it, with the bench's sound card in place of ALSA.
std::shared_ptr<VoiceHub> start_engine(const krvn::testing::MurmurServer& server) {
  auto provider = std::make_shared<BenchProvider>(
      VoiceCredentials{"127.0.0.1", server.port(), "idle", server.password(), server.certificate().sha256});
  auto hub = std::make_shared<VoiceHub>(std::move(provider));
  auto audio = hub->audio;
  auto devices = hub->devices;
  auto capture = hub->capture_control;
  auto mixer = hub->mixer_control;
  std::vector<AudioThread> threads;
  threads.push_back(*spawn_audio_thread("voice-capture", [audio, capture] { capture_thread_main(audio, capture); }));
  audio->capture_thread_set = true;
  threads.push_back(*spawn_audio_thread(
      "voice-mixer", [audio, mixer] { mixer_thread_main(audio, mixer, audio->mixer_frames); }));
  audio->mixer_thread_set = true;
  threads.push_back(*spawn_audio_thread("voice-devices", [audio, devices, capture, mixer] {
    device_thread_main(std::make_shared<CardHost>(), audio, devices, capture, mixer);
  }));
  hub->threads.set(std::move(threads));
  start_voice_tasks(hub, {});
  return hub;
}

// What one wake costs on this machine: a thread that does nothing but sleep 10 ms at a time,
// as each of the engine's periodic threads does at the least.
struct Sleeper {
  double cpu = 0;    // share of one core
  double wakes = 0;  // per second
};
Sleeper sleeper_cpu(int seconds) {
  Sleeper out;
  std::thread([&] {
    timespec a{}, b{};
    const double w0 = switches_of("/proc/thread-self/status");
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < seconds * 100; ++i) {
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    out.wakes = (switches_of("/proc/thread-self/status") - w0) / seconds;
    out.cpu = (double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9) / seconds;
  }).join();
  return out;
}

// The engine's cost over `seconds` while nothing but `during` happens.
double measure(const char* what, int seconds, const std::function<void(int)>& during) {
  std::printf("%s\nload average before: %s\n", what, load_average().c_str());
  const auto threads0 = thread_cpu();
  const double cpu0 = process_cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  const auto periods0 = CardStream::periods.load();
  during(seconds);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = process_cpu_seconds() - cpu0;
  const auto threads1 = thread_cpu();
  std::printf("load average after: %s\n", load_average().c_str());
  std::printf("%.1f s, %llu device periods: process %.3f %% of one core\n", wall,
              (unsigned long long)(CardStream::periods.load() - periods0), 100 * cpu / wall);
  const double card = print_threads(threads0, threads1, wall);
  const double engine = 100 * (cpu - card) / wall;
  std::printf("without the stand-in sound card's threads: %.3f %% of one core\n", engine);
  return engine;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  krvn::testing::MurmurServer server("sesame", 50000);
  auto hub = start_engine(server);
  if (!wait_until([&] { return hub->bridge->port.load() != 0; }, 10s)) {
    std::fprintf(stderr, "the bridge did not listen\n");
    return 1;
  }
  // No game linked: no voice session, no stream open, as while the launcher is signed out.
  std::this_thread::sleep_for(1s);
  const double no_session =
      measure("voice engine without a session (no game linked):", std::max(5, seconds / 3),
              [](int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); });

  krvn::testing::GamePeer game(hub->bridge->port.load());
  game.send_line(R"({"t":"hello","v":1,"secret":")" + hub->bridge->secret + R"(","dbid":1001,"nick":"Idle"})");
  if (game.read_line() != welcome_line(1) ||
      !wait_until([&] { return hub->status() == VoiceStatus::Connected && hub->audio->session_attached.load(); },
                  20s)) {
    std::fprintf(stderr, "the engine did not connect\n%s", server.log().c_str());
    return 1;
  }
  // Both streams open once the session is up; let the first periods and pings pass.
  const auto periods_before = CardStream::periods.load();
  std::this_thread::sleep_for(2s);
  if (CardStream::periods.load() - periods_before < 300) {
    std::fprintf(stderr, "the audio streams did not run\n");
    return 1;
  }
  // The game pings the bridge every 5 s, as a linked game keeps its connection.
  const double idle = measure(
      "\nvoice engine idle (link on, push-to-talk up, streams running):", seconds, [&](int s) {
        for (int left = s; left > 0; left -= 5) {
          std::this_thread::sleep_for(std::chrono::seconds(std::min(left, 5)));
          game.send_line(R"({"t":"ping"})");
          (void)game.read_line(1s);
        }
      });
  const Sleeper sleeper = sleeper_cpu(10);
  std::printf(
      "\nfor scale, a thread that only sleeps 10 ms at a time: %.3f %% of one core, %.1f wakes/s\n",
      100 * sleeper.cpu, sleeper.wakes);
  std::printf("engine without a session: %.2f sleepers; idle with streams: %.2f sleepers\n",
              no_session / (100 * sleeper.cpu), idle / (100 * sleeper.cpu));
  voice_shutdown(*hub);
  return 0;
}
