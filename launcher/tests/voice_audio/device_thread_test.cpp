/*
 * Checks how the device thread opens, replaces and closes the microphone and speaker streams of a
 * fake host. Most tests call handle() and retry() directly, so a command has taken full effect
 * when the call returns; the last two run the real loop on its own thread. Results are read from
 * the capture and mixer control channels, the game's events, the log and the host's running
 * streams. Stream errors are queued as commands and do nothing until deliver_errors() hands them
 * over. The reading helpers drain their channels, so old messages must be cleared before a check
 * that counts new ones.
 */
#include "voice/audio/device_thread.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "fake_host.hpp"
#include "logging/log_capture.hpp"
#include "voice/audio_threads.hpp"

namespace krvn::voice::audio {
namespace {

using test::config_of;
using Kind = DeviceCommand::Kind;

struct Devices : ::testing::Test {
  std::shared_ptr<test::FakeHost> host = std::make_shared<test::FakeHost>();
  std::shared_ptr<AudioShared> audio = std::make_shared<AudioShared>();
  std::shared_ptr<DeviceCommands> self = std::make_shared<DeviceCommands>();
  std::shared_ptr<CaptureControls> capture = std::make_shared<CaptureControls>();
  std::shared_ptr<MixerControls> mixer = std::make_shared<MixerControls>();
  // Declared after `host`, which their initializers use. The two rates differ, so a mix-up of
  // input and output shows in the messages.
  std::shared_ptr<test::FakeDevice> mic = host->add("Built-in Mic", true, false, config_of(44100, 2));
  std::shared_ptr<test::FakeDevice> speakers = host->add("Speakers", false, true, config_of(48000, 2));
  logging::CaptureForTest logs{"debug"};
  // The last member, so it is destroyed first, while the host, the channels and the log capture it
  // works with still exist.
  std::unique_ptr<DeviceThread> devices;

  void SetUp() override {
    host->set_defaults(mic, speakers);
    // Both flags must be set before a stream is opened; without its flag, a stream fails as
    // "thread missing".
    audio->capture_thread_set = true;
    audio->mixer_thread_set = true;
    devices = std::make_unique<DeviceThread>(host, audio, self, capture, mixer);
  }
  // Passes on handle()'s result, which is false after Exit.
  bool run(DeviceCommand cmd) { return devices->handle(std::move(cmd)); }
  bool set_active(bool on) {
    DeviceCommand c;
    c.kind = Kind::SetActive;
    c.active = on;
    return run(std::move(c));
  }
  // An empty name means no particular choice, that is the default microphone.
  void select(std::string name) {
    DeviceCommand c;
    c.kind = Kind::SelectInput;
    c.input = std::move(name);
    run(std::move(c));
  }
  // Hands the thread the stream errors its callbacks queued.
  void deliver_errors() {
    while (auto c = self->try_receive()) run(std::move(*c));
  }
  // Counts the events with value 2, the device notices, and throws away the others it meets on the
  // way.
  int device_events() {
    int n = 0;
    while (auto e = audio->audio_events->try_receive()) n += *e == 2;
    return n;
  }
  // Drains the channel; tests look at back(), the newest message, since earlier steps may have
  // left others before it.
  std::vector<CaptureControl> captures() {
    std::vector<CaptureControl> out;
    while (auto c = capture->try_receive()) out.push_back(std::move(*c));
    return out;
  }
  std::vector<MixerControl> mixes() {
    std::vector<MixerControl> out;
    while (auto c = mixer->try_receive()) out.push_back(std::move(*c));
    return out;
  }
  // Looks for the text anywhere in a line, so a common beginning counts all messages that share
  // it.
  int count(std::string_view text) {
    int n = 0;
    for (const auto& line : logs.lines()) n += line.find(text) != std::string::npos;
    return n;
  }
};

TEST_F(Devices, ActivatingOpensBothStreamsWithFreshRingsAndAPrefilledPlaybackRing) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t prefill;
  };
  // The prefill is 30 ms of the output rate, rounded down: 48000 gives 1440, 44100 gives 1323 and
  // 22050 gives 661 from 661.5.
  for (const Case& c : {Case{48000, 1440}, Case{44100, 1323}, Case{22050, 661}}) {
    SCOPED_TRACE(c.rate);
    // Set before activation, because the configuration is read when the stream is opened.
    speakers->config = config_of(c.rate, 2);
    set_active(true);
    auto attach = captures();
    ASSERT_FALSE(attach.empty());
    EXPECT_EQ(attach.back().kind, CaptureControl::Kind::Attach);
    EXPECT_EQ(attach.back().rate, 44100u);
    // A ring holds one second of single-channel samples, so its capacity equals the rate although
    // the device is stereo.
    EXPECT_EQ(attach.back().ring.ring->capacity(), 44100u);
    auto out = mixes();
    ASSERT_FALSE(out.empty());
    const MixerControl& news = out.back();
    ASSERT_EQ(news.kind, MixerControl::Kind::NewOutput);
    EXPECT_EQ(news.rate, c.rate);
    EXPECT_EQ(news.depth, c.prefill);
    EXPECT_EQ(news.ring.ring->capacity(), c.rate);
    EXPECT_EQ(news.ring.ring->occupied(), c.prefill);
    // The prefill is what the render stream plays first: silence.
    auto played = host->render(c.prefill);
    EXPECT_EQ(played, std::vector<float>(c.prefill, 0.0f));
    EXPECT_TRUE(logs.contains("voice: microphone opened: Built-in Mic rate=44100 fallback=false"));
    EXPECT_TRUE(logs.contains("voice: output opened: Speakers rate=" + std::to_string(c.rate)));
    set_active(false);
    EXPECT_FALSE(devices->input_open() || devices->output_open());
    // Closing tells both consumers, so neither goes on using the ring of a stream that is gone.
    EXPECT_EQ(captures().back().kind, CaptureControl::Kind::Detach);
    EXPECT_EQ(mixes().back().kind, MixerControl::Kind::OutputClosed);
  }
}

TEST_F(Devices, AnAbsentChoiceWhileInactiveIsReportedEveryTime) {
  select("USB Headset");
  EXPECT_TRUE(devices->input_missing());
  EXPECT_EQ(device_events(), 1);
  // Choosing the same absent name again is not treated as a repeat: the event is sent once more.
  select("USB Headset");
  EXPECT_EQ(device_events(), 1);
  select("");
  EXPECT_FALSE(devices->input_missing());
  EXPECT_EQ(device_events(), 0);
  EXPECT_FALSE(devices->input_open());
}

TEST_F(Devices, FallsBackToTheDefaultAndComesBackWhenTheChoiceIsPluggedIn) {
  select("USB Headset");
  // Drains the notice that select() caused, so the check after activation sees new events only.
  device_events();
  set_active(true);
  // The argument picks the side: false is the input, true the output.
  EXPECT_EQ(host->running_device(false), "Built-in Mic");
  EXPECT_TRUE(devices->input_fallback());
  EXPECT_TRUE(logs.contains("voice: microphone opened: Built-in Mic rate=44100 fallback=true"));
  EXPECT_EQ(device_events(), 0) << "the game heard of the absent choice already";
  // The generation changes with each newly opened stream, so an equal value proves that the stream
  // was left running.
  const auto first = devices->input_generation();
  devices->retry();
  devices->retry();
  EXPECT_EQ(devices->input_generation(), first) << "kept while the choice stays absent";
  EXPECT_EQ(device_events(), 0);

  host->add("USB Headset", true, false, config_of(48000, 1, SampleFormat::I16));
  // The choice is present now, so the retry gives up the working fallback stream for it and
  // reports the change with one event.
  devices->retry();
  EXPECT_EQ(host->running_device(false), "USB Headset");
  EXPECT_FALSE(devices->input_fallback());
  EXPECT_FALSE(devices->input_missing());
  EXPECT_EQ(device_events(), 1);
  EXPECT_EQ(captures().back().rate, 48000u);

  // Unplugged while open: reopened on the default, and the game is told again.
  host->unplug("USB Headset");
  // The error of the unplugged device is only queued until this call, which runs the reopening.
  deliver_errors();
  EXPECT_TRUE(logs.contains("voice: stream failed, reopening: device USB Headset was unplugged output=false kind=device_not_available"));
  EXPECT_EQ(host->running_device(false), "Built-in Mic");
  EXPECT_TRUE(devices->input_missing());
  EXPECT_EQ(device_events(), 1);
}

TEST_F(Devices, WithoutAnyMicrophoneOnlyTheFirstAttemptLogs) {
  host->unplug("Built-in Mic");
  set_active(true);
  EXPECT_FALSE(devices->input_open());
  // The two sides are opened independently: a missing microphone does not keep the speakers
  // closed.
  EXPECT_TRUE(devices->output_open());
  for (int i = 0; i < 3; ++i) devices->retry();
  // Four attempts have failed by now, the activation and three retries, with one line between
  // them.
  EXPECT_EQ(count("voice: no microphone"), 1);
  // Switching off forgets the recorded error: the next attempt speaks again.
  set_active(false);
  set_active(true);
  // The log was not cleared, so this counts the line from before as well.
  EXPECT_EQ(count("voice: no microphone"), 2);
  // Plugged in: the retry opens it.
  host->set_defaults(host->add("New Mic", true, false, config_of(16000)), speakers);
  devices->retry();
  EXPECT_EQ(host->running_device(false), "New Mic");
}

TEST_F(Devices, AttemptsThatFailTheSameWayAreLoggedOnce) {
  struct Case {
    const char* name;
    StreamConfig config;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"24-bit", StreamConfig{48000, 2, SampleFormat::Unsupported, "S24_LE"},
       "voice: cannot open microphone: unsupported sample format S24_LE"},
      {"rate 0", config_of(0), "voice: cannot open microphone: unsupported sample rate 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts only its own lines.
    logs.clear();
    mic->config = c.config;
    set_active(true);
    for (int i = 0; i < 3; ++i) devices->retry();
    EXPECT_EQ(count(c.text), 1);
    EXPECT_FALSE(devices->input_open());
    EXPECT_TRUE(devices->output_open());
    // Also forgets the recorded error, so the next case starts as a first failure.
    set_active(false);
  }
  // Another text is a new failure and is logged.
  logs.clear();
  mic->config = config_of(44100);
  mic->config_error = "cannot read the configuration";
  set_active(true);
  // Changed while still active, so the retry meets a different text from the one recorded at
  // activation.
  mic->config_error = "device busy";
  devices->retry();
  EXPECT_EQ(count("voice: cannot open microphone: cannot read the configuration"), 1);
  EXPECT_EQ(count("voice: cannot open microphone: device busy"), 1);
}

TEST_F(Devices, MissingThreadsFailTheirStream) {
  // Cleared after the DeviceThread was built, which shows that the flags are read at opening and
  // not at construction.
  audio->capture_thread_set = false;
  audio->mixer_thread_set = false;
  set_active(true);
  EXPECT_TRUE(logs.contains("voice: cannot open microphone: capture thread missing"));
  EXPECT_TRUE(logs.contains("voice: cannot open output: mixer thread missing"));
  EXPECT_EQ(host->running(false) + host->running(true), 0u);
}

TEST_F(Devices, NoticesKeepTheStreamAndStaleErrorsAreIgnored) {
  set_active(true);
  const auto out_gen = devices->output_generation();
  // An xrun is a notice: the stream goes on, so the generation must stay the same.
  host->fail(true, StreamErrorKind::Xrun, "underrun");
  deliver_errors();
  EXPECT_EQ(devices->output_generation(), out_gen);
  EXPECT_TRUE(logs.contains("voice: stream notice: underrun output=true"));

  // Two errors in a row from one input stream: the first reopens it, the second is stale.
  const auto in_gen = devices->input_generation();
  host->fail(false, StreamErrorKind::DeviceBusy, "busy");
  // Both errors are queued before either is handled, so both belong to the generation the first
  // one replaces.
  host->fail(false, StreamErrorKind::DeviceBusy, "busy again");
  logs.clear();
  deliver_errors();
  EXPECT_NE(devices->input_generation(), in_gen);
  EXPECT_EQ(count("voice: stream failed, reopening:"), 1);
  EXPECT_TRUE(devices->input_open());
}

TEST_F(Devices, ListsInputsWithTheDeviceInUse) {
  host->add("USB Headset", true, false, config_of(48000));
  struct Case {
    const char* selected;
    bool default_present;
    const char* current;
  };
  // No stream is open here, so the device in use is worked out from the choice: "Gone" falls back
  // to the default "Built-in Mic", and with no default either the name is empty.
  for (const Case& c : {Case{"USB Headset", true, "USB Headset"}, Case{"Gone", true, "Built-in Mic"},
                        Case{"", true, "Built-in Mic"}, Case{"Gone", false, ""}}) {
    SCOPED_TRACE(c.selected);
    // Passing nullptr takes away only the default; the microphone itself stays in the list.
    host->set_defaults(c.default_present ? mic : nullptr, speakers);
    select(c.selected);
    std::optional<DeviceList> got;
    DeviceCommand cmd;
    cmd.kind = Kind::ListDevices;
    // Capturing a local by reference works because the reply is called before run() returns.
    cmd.reply = [&](DeviceList list) { got = std::move(list); };
    run(std::move(cmd));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->input, (std::vector<std::string>{"Built-in Mic", "USB Headset"}));
    EXPECT_EQ(got->current, c.current);
  }
  host->enumerate_fails = true;
  // A failed enumeration gives an empty list, not an error.
  EXPECT_TRUE(devices->list_devices().input.empty());
}

TEST_F(Devices, ExitClosesBothStreamsAndEndsTheThread) {
  set_active(true);
  // Empties both channels of the opening messages, so the checks below can be met only by what
  // Exit sends.
  captures();
  mixes();
  DeviceCommand exit;
  exit.kind = Kind::Exit;
  EXPECT_FALSE(run(std::move(exit)));
  EXPECT_EQ(host->running(false) + host->running(true), 0u);
  EXPECT_EQ(captures().back().kind, CaptureControl::Kind::Detach);
  EXPECT_EQ(mixes().back().kind, MixerControl::Kind::OutputClosed);
}

TEST_F(Devices, TheThreadRetriesAfterAQuietPeriodAndEndsOnExit) {
  host->unplug("Built-in Mic");
  // The loop builds its own state; the fixture's `devices` stays inactive and leaves the command
  // channel to this thread.
  std::thread t([&] { device_thread_main(host, audio, self, capture, mixer, std::chrono::milliseconds(20)); });
  DeviceCommand on;
  on.kind = Kind::SetActive;
  on.active = true;
  self->send(std::move(on));
  // Long enough for the activation to fail without a microphone. No command follows, so only a
  // retry after the 20 ms quiet period can open the new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  host->set_defaults(host->add("Late Mic", true, false, config_of(48000)), speakers);
  // Polls for up to 5 seconds and stops as soon as the microphone runs, so a slow machine does not
  // fail the test.
  for (int i = 0; i < 500 && host->running_device(false) != "Late Mic"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(host->running_device(false), "Late Mic");
  DeviceCommand exit;
  exit.kind = Kind::Exit;
  self->send(std::move(exit));
  t.join();
  // Read after the join, when the thread has closed its streams for certain.
  EXPECT_EQ(host->running(false) + host->running(true), 0u);
}

// Times a thread of this process gave up its processor by itself.
long voluntary_switches_of(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matches only at the start of the line; a plain search would also hit
    // "nonvoluntary_ctxt_switches:".
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
      return std::stol(line.substr(line.find(':') + 1));
  }
  // The thread has ended or the line is not there; callers must check for this before they
  // subtract.
  return -1;
}

TEST_F(Devices, AnInactiveThreadSleepsUntilACommand) {
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    // The kernel's thread id, which names the directory under /proc; std::thread::id would not do.
    tid = static_cast<pid_t>(::gettid());
    device_thread_main(host, audio, self, capture, mixer, std::chrono::milliseconds(2));
  });
  while (tid.load() == 0) std::this_thread::yield();
  // Lets the start-up settle, so its own switches fall before the first reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const long before = voluntary_switches_of(tid);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Waking for every quiet period of 2 ms would be a hundred wakes here.
  EXPECT_LT(voluntary_switches_of(tid) - before, 10);
  // An inactive thread sleeps without a time limit, so the join would never return without this
  // command.
  DeviceCommand exit;
  exit.kind = Kind::Exit;
  self->send(std::move(exit));
  t.join();
}

}  // namespace
}  // namespace krvn::voice::audio
