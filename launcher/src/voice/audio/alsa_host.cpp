// The device layer on ALSA. Devices come from the PCM name hints, "default" first; a device's
// default configuration is its rate nearest 48 kHz, two channels where it can, and the first of
// the engine's formats it takes. Each running stream has its own thread that moves one period at
// a time between the device and the data callback, paced by the clock for devices that never
// block (the "null" device).
#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "voice/audio/device.hpp"
#include "voice/audio/priority.hpp"

namespace krvn::voice::audio {
namespace {

using Clock = std::chrono::steady_clock;

std::string alsa_text(int err) { return snd_strerror(err); }

// ALSA reports failures as negated errno values, so the sign is flipped before matching: -EPIPE
// arrives as EPIPE and becomes Xrun. AlsaStream::recover repairs Xrun alone, so moving a code to
// another case also changes whether the stream survives it.
StreamErrorKind classify(int err) {
  switch (-err) {
    case EPIPE: return StreamErrorKind::Xrun;
    case EBUSY: return StreamErrorKind::DeviceBusy;
    case ENODEV:
    case ENXIO:
    // ESTRPIPE means a suspended device. It counts as gone here, so a suspend ends the stream
    // instead of being resumed.
    case ESTRPIPE: return StreamErrorKind::DeviceGone;
    case EINVAL: return StreamErrorKind::InvalidArgument;
    case EACCES:
    case EPERM: return StreamErrorKind::PermissionDenied;
    case ENOMEM:
    case EMFILE: return StreamErrorKind::ResourceLimit;
    case EBADFD: return StreamErrorKind::ConfigInvalid;
    case ENOSYS:
    case ENOTSUP: return StreamErrorKind::Unsupported;
    default: return StreamErrorKind::Unclassified;
  }
}

struct FormatChoice {
  snd_pcm_format_t alsa;
  SampleFormat engine;
};
// The order is the preference: probe takes the first entry the device accepts, so float wins over
// 16-bit where both work. to_alsa searches the same table the other way, so an entry added here
// can be both detected and opened.
constexpr FormatChoice kFormats[] = {
    {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32}, {SND_PCM_FORMAT_S16_LE, SampleFormat::I16},
    {SND_PCM_FORMAT_S32_LE, SampleFormat::I32},   {SND_PCM_FORMAT_U8, SampleFormat::U8},
    {SND_PCM_FORMAT_S8, SampleFormat::I8},        {SND_PCM_FORMAT_U16_LE, SampleFormat::U16},
    {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::F64},
};

snd_pcm_format_t to_alsa(SampleFormat f) {
  for (const auto& c : kFormats) {
    if (c.engine == f) return c.alsa;
  }
  // Reached for Unsupported, which has no table entry; build turns it into an error before it
  // opens the device.
  return SND_PCM_FORMAT_UNKNOWN;
}

// Closes the handle on every early return. Whoever passes the handle on must null pcm first, as
// build does.
struct Pcm {
  snd_pcm_t* pcm = nullptr;
  ~Pcm() {
    if (pcm) snd_pcm_close(pcm);
  }
};

struct HwParams {
  snd_pcm_hw_params_t* p = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  ~HwParams() { snd_pcm_hw_params_free(p); }
};

// Opens the device briefly to ask what it can do. No configuration is installed, and the handle
// closes on return. The nonblocking open makes a busy device fail at once instead of waiting for
// it to come free.
std::expected<StreamConfig, std::string> probe(const std::string& name, snd_pcm_stream_t dir) {
  Pcm pcm;
  if (int err = snd_pcm_open(&pcm.pcm, name.c_str(), dir, SND_PCM_NONBLOCK); err < 0) {
    return std::unexpected(name + ": " + alsa_text(err));
  }
  HwParams hw;
  if (int err = snd_pcm_hw_params_any(pcm.pcm, hw.p); err < 0) return std::unexpected(alsa_text(err));
  StreamConfig config;
  config.format_name = "unknown";
  for (const auto& c : kFormats) {
    if (snd_pcm_hw_params_test_format(pcm.pcm, hw.p, c.alsa) == 0) {
      config.format = c.engine;
      config.format_name = snd_pcm_format_name(c.alsa);
      break;
    }
  }
  // None of the engine's formats fits. The first format the device does take is recorded by name
  // only, so that build can put it in its error text; format itself stays Unsupported.
  if (config.format == SampleFormat::Unsupported) {
    for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
      const auto format = static_cast<snd_pcm_format_t>(f);
      if (snd_pcm_hw_params_test_format(pcm.pcm, hw.p, format) == 0) {
        config.format_name = snd_pcm_format_name(format);
        break;
      }
    }
  }
  unsigned cmin = 1, cmax = 2;
  snd_pcm_hw_params_get_channels_min(hw.p, &cmin);
  snd_pcm_hw_params_get_channels_max(hw.p, &cmax);
  // Two channels, pulled into the device's range: 1 to 32 gives 2, mono only gives 1, and a device
  // fixed at 8 gives 8. The max calls keep a reported zero from becoming the channel count.
  config.channels = static_cast<std::uint16_t>(std::clamp(2u, std::max(cmin, 1u), std::max(cmax, 1u)));
  unsigned rate = 48000;
  int sub = 0;
  // Writes the closest possible rate back into rate: 48000 stays where it is supported, while a
  // device fixed at 44100 yields 44100.
  if (int err = snd_pcm_hw_params_set_rate_near(pcm.pcm, hw.p, &rate, &sub); err < 0) {
    return std::unexpected(alsa_text(err));
  }
  config.rate = rate;
  return config;
}

// Holds a PCM name and two direction flags but no open handle, so each request for a default
// configuration probes the hardware afresh and may fail or differ from the last one.
class AlsaDevice final : public Device {
 public:
  AlsaDevice(std::string name, bool capture, bool render)
      : name_(std::move(name)), capture_(capture), render_(render) {}
  std::expected<std::string, std::string> name() const override { return name_; }
  bool can_capture() const override { return capture_; }
  bool can_render() const override { return render_; }
  std::expected<StreamConfig, std::string> default_input_config() const override {
    return probe(name_, SND_PCM_STREAM_CAPTURE);
  }
  std::expected<StreamConfig, std::string> default_output_config() const override {
    return probe(name_, SND_PCM_STREAM_PLAYBACK);
  }
  const std::string& pcm_name() const { return name_; }

 private:
  std::string name_;
  bool capture_;
  bool render_;
};

// Owns a configured, prepared PCM handle and the thread that serves it. Call start at most once,
// since assigning over a joinable std::thread terminates the process. The callbacks run on that
// thread, so none of them may destroy the stream: the thread would have to join itself.
class AlsaStream final : public Stream {
 public:
  AlsaStream(snd_pcm_t* pcm, bool capture, StreamConfig config, snd_pcm_uframes_t period,
             InputData in, OutputData out, StreamErrorCallback error)
      : pcm_(pcm), capture_(capture), config_(std::move(config)), period_(period),
        in_(std::move(in)), out_(std::move(out)), error_(std::move(error)),
        buffer_(period * config_.channels * sample_bytes(config_.format)) {}
  ~AlsaStream() override {
    // The order matters: the thread uses pcm_ until it returns, so it is stopped and joined before
    // the handle is closed.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    snd_pcm_close(pcm_);
  }

  std::expected<void, std::string> start() override {
    // Capture delivers nothing until it is started. Playback is left to start by itself on the
    // first write in run.
    if (capture_) {
      if (int err = snd_pcm_start(pcm_); err < 0) return std::unexpected(alsa_text(err));
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  }

 private:
  // False when the stream cannot go on.
  bool recover(int err) {
    // The callback hears of each failure, even an xrun that is then repaired, and it runs on the
    // stream's thread.
    const auto kind = classify(err);
    error_(kind, alsa_text(err));
    if (kind != StreamErrorKind::Xrun) return false;
    // Preparing clears the xrun state. Capture then needs a new start, while playback resumes with
    // the next write.
    if (snd_pcm_prepare(pcm_) < 0) return false;
    if (capture_ && snd_pcm_start(pcm_) < 0) return false;
    return true;
  }

  void run() {
    // Linux allows 15 characters in a thread name; the longer of these has 14.
    pthread_setname_np(pthread_self(), capture_ ? "voice-alsa-in" : "voice-alsa-out");
    (void)raise_audio_priority(capture_ ? "voice-alsa-in" : "voice-alsa-out");
    const auto began = Clock::now();
    std::uint64_t frames_done = 0;
    // One period as time: 480 frames at 48000 Hz are 10 ms.
    const auto period_time = std::chrono::nanoseconds(1'000'000'000ull * period_ / config_.rate);
    while (!stop_.load(std::memory_order_relaxed)) {
      // The 50 ms limit lets the loop see stop_ while the device is quiet. A timeout gives 0 and
      // goes round again, as does an error that recover has repaired.
      const int ready = snd_pcm_wait(pcm_, 50);
      if (ready < 0 && !recover(ready)) return;
      if (ready <= 0) continue;
      const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
      if (avail < 0) {
        if (!recover(static_cast<int>(avail))) return;
        continue;
      }
      // Less than a period is left to accumulate. For playback this test must come before out_,
      // which would otherwise consume samples the device has no room for.
      if (static_cast<snd_pcm_uframes_t>(avail) < period_) continue;
      snd_pcm_sframes_t n = 0;
      if (capture_) {
        n = snd_pcm_readi(pcm_, buffer_.data(), period_);
        // A short read passes on only what arrived: 300 stereo frames make 600 samples.
        if (n > 0) in_(buffer_.data(), static_cast<std::size_t>(n) * config_.channels);
      } else {
        out_(buffer_.data(), period_ * config_.channels);
        n = snd_pcm_writei(pcm_, buffer_.data(), period_);
      }
      if (n < 0) {
        // The nonblocking handle had nothing to move; this is no failure and is not reported.
        if (n == -EAGAIN) continue;
        if (!recover(static_cast<int>(n))) return;
        continue;
      }
      frames_done += static_cast<std::uint64_t>(n);
      // A device that never blocks is held to real time, one period ahead at most.
      const auto due = began + std::chrono::nanoseconds(1'000'000'000ull * frames_done / config_.rate);
      // With 10 ms periods and 960 frames done at 48 kHz, due is 20 ms after the start; if only 5
      // ms have passed, the thread sleeps until the 10 ms mark. After a stall due lies in the past
      // and there is no sleep.
      if (Clock::now() + period_time < due) std::this_thread::sleep_until(due - period_time);
    }
  }

  snd_pcm_t* pcm_;
  bool capture_;
  StreamConfig config_;
  snd_pcm_uframes_t period_;
  InputData in_;
  OutputData out_;
  StreamErrorCallback error_;
  // One period of interleaved samples: 480 frames of two 4-byte channels take 3840 bytes. It must
  // stay declared after period_ and config_, since its initializer reads the moved-in config_.
  std::vector<std::uint8_t> buffer_;
  // Relaxed reads are enough in run because the flag carries no other data; the join does the
  // synchronizing.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Serves both directions. Only the callback matching capture is set, and it is the only one run
// calls.
std::expected<std::unique_ptr<Stream>, std::string> build(Device& device, const StreamConfig& config,
                                                          bool capture, InputData in, OutputData out,
                                                          StreamErrorCallback error) {
  auto* alsa = dynamic_cast<AlsaDevice*>(&device);
  if (!alsa) return std::unexpected(std::string("not an ALSA device"));
  const snd_pcm_format_t format = to_alsa(config.format);
  if (format == SND_PCM_FORMAT_UNKNOWN) return std::unexpected("unsupported sample format " + config.format_name);
  snd_pcm_t* raw = nullptr;
  if (int err = snd_pcm_open(&raw, alsa->pcm_name().c_str(),
                             capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
      err < 0) {
    return std::unexpected(alsa->pcm_name() + ": " + alsa_text(err));
  }
  Pcm pcm{raw};
  HwParams hw;
  // Ten milliseconds of frames: 48000 gives 480 and 44100 gives 441. The floor of 16 applies below
  // 1600 Hz. The buffer asks for four such periods.
  snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(config.rate / 100, 16);
  snd_pcm_uframes_t buffer = period * 4;
  // The first failure skips the remaining steps and keeps its code. Each step narrows what the
  // next may choose, so format, channels and rate are fixed before the sizes, which only need to
  // be near.
  int err = snd_pcm_hw_params_any(raw, hw.p);
  if (err >= 0) err = snd_pcm_hw_params_set_access(raw, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = snd_pcm_hw_params_set_format(raw, hw.p, format);
  if (err >= 0) err = snd_pcm_hw_params_set_channels(raw, hw.p, config.channels);
  // The rate must match exactly, because the stream's pacing and its callbacks count on
  // config.rate.
  if (err >= 0) err = snd_pcm_hw_params_set_rate(raw, hw.p, config.rate, 0);
  int dir = 0;
  // The size the device settles on is written back to period, and the stream moves blocks of that
  // size, not of the requested one.
  if (err >= 0) err = snd_pcm_hw_params_set_period_size_near(raw, hw.p, &period, &dir);
  if (err >= 0) err = snd_pcm_hw_params_set_buffer_size_near(raw, hw.p, &buffer);
  if (err >= 0) err = snd_pcm_hw_params(raw, hw.p);
  if (err >= 0) err = snd_pcm_prepare(raw);
  if (err < 0) return std::unexpected(alsa_text(err));
  pcm.pcm = nullptr;  // the stream owns it now
  return std::make_unique<AlsaStream>(raw, capture, config, period, std::move(in), std::move(out),
                                      std::move(error));
}

class AlsaHost final : public AudioHost {
 public:
  std::expected<std::vector<std::shared_ptr<Device>>, std::string> devices() override {
    void** hints = nullptr;
    if (int err = snd_device_name_hint(-1, "pcm", &hints); err < 0) return std::unexpected(alsa_text(err));
    std::vector<std::shared_ptr<Device>> out;
    bool have_default = false;
    for (void** h = hints; *h; ++h) {
      // Each returned string is a separate allocation that the caller frees; either may be null,
      // which free accepts.
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* io = snd_device_name_get_hint(*h, "IOID");
      if (name) {
        const std::string n = name;
        const std::string dir = io ? io : "";
        have_default |= n == "default";
        // A missing IOID means both directions: "Input" leaves capture only, "Output" render only,
        // and an empty dir sets both flags.
        out.push_back(std::make_shared<AlsaDevice>(n, dir != "Output", dir != "Input"));
      }
      free(name);
      free(io);
    }
    snd_device_name_free_hint(hints);
    // The hints may omit "default", yet it can still be opened by name, so it is offered as a
    // device for both directions.
    if (!have_default) out.insert(out.begin(), std::make_shared<AlsaDevice>("default", true, true));
    // Stable, so the other devices keep the order ALSA listed them in.
    std::stable_partition(out.begin(), out.end(), [](const auto& d) { return *d->name() == "default"; });
    return out;
  }
  // Nothing is opened or looked up here; a missing default device shows only when it is probed or
  // built.
  std::shared_ptr<Device> default_input() override { return std::make_shared<AlsaDevice>("default", true, true); }
  std::shared_ptr<Device> default_output() override { return std::make_shared<AlsaDevice>("default", true, true); }
  std::expected<std::unique_ptr<Stream>, std::string> build_input(Device& device, const StreamConfig& config,
                                                                  InputData data, StreamErrorCallback error) override {
    return build(device, config, true, std::move(data), {}, std::move(error));
  }
  std::expected<std::unique_ptr<Stream>, std::string> build_output(Device& device, const StreamConfig& config,
                                                                   OutputData data, StreamErrorCallback error) override {
    return build(device, config, false, {}, std::move(data), std::move(error));
  }
};

}  // namespace

std::shared_ptr<AudioHost> make_alsa_host() { return std::make_shared<AlsaHost>(); }

}  // namespace krvn::voice::audio
