/*
 * Runs the commands of one mailbox against two streams, input and output, which share one
 * generation counter. Opening a stream makes a ring, gives one end to the stream's callback and
 * posts the other to the capture thread or the mixer; closing releases the stream and then tells
 * that thread. Errors raised inside a stream come back as commands on the same mailbox with the
 * stream's number, so the callback itself closes nothing and an error of a replaced stream can be
 * told apart. When the mailbox stays quiet, the loop calls retry() to open what is missing.
 */
#include "voice/audio/device_thread.hpp"

#include <algorithm>

#include "logging/logging.hpp"
#include "voice/audio_threads.hpp"

namespace krvn::voice::audio {
namespace {
constexpr std::string_view kDeviceThreadTarget = "krvn_launcher_lib::voice::audio";
constexpr std::string_view kNoDevice = "no_device";

using Fields = std::vector<logging::LogField>;
std::string yes_no(bool b) { return b ? "true" : "false"; }

// The engine's refusals of a configuration before any stream is built.
std::optional<std::string> refuse(const StreamConfig& config) {
  if (config.rate == 0) return std::string("unsupported sample rate 0");
  if (config.format == SampleFormat::Unsupported) return "unsupported sample format " + config.format_name;
  return std::nullopt;
}
}  // namespace

bool is_notice(StreamErrorKind kind) {
  return kind == StreamErrorKind::RouteChanged || kind == StreamErrorKind::RealtimeRefused ||
         kind == StreamErrorKind::Xrun;
}

std::string_view kind_name(StreamErrorKind kind) {
  // There is no default case: handle() casts the kind back from a byte, and a value outside the
  // enumerators leaves the switch and reads "other", as Other does.
  switch (kind) {
    case StreamErrorKind::RouteChanged: return "route_changed";
    case StreamErrorKind::RealtimeRefused: return "realtime_refused";
    case StreamErrorKind::Xrun: return "xrun";
    case StreamErrorKind::DeviceBusy: return "device_busy";
    case StreamErrorKind::DeviceGone: return "device_not_available";
    case StreamErrorKind::HostUnavailable: return "host_unavailable";
    case StreamErrorKind::InvalidArgument: return "invalid_argument";
    case StreamErrorKind::PermissionDenied: return "permission_denied";
    case StreamErrorKind::ResourceLimit: return "resource_limit";
    case StreamErrorKind::ConfigInvalid: return "config_invalid";
    case StreamErrorKind::Unsupported: return "unsupported";
    case StreamErrorKind::Unclassified: return "unclassified";
    case StreamErrorKind::Other: break;
  }
  return "other";
}

std::string device_name(const Device& device) {
  auto name = device.name();
  return name ? *name : std::string("?");
}

// An open stream and the number its error callback reports. The fallback flag is true when a
// chosen input was absent and the default took its place; it keeps retry() looking for the choice.
struct DeviceThread::Open {
  std::unique_ptr<Stream> stream;
  std::uint64_t generation = 0;
  bool fallback = false;
};

DeviceThread::DeviceThread(std::shared_ptr<AudioHost> host, std::shared_ptr<AudioShared> audio,
                           std::shared_ptr<DeviceCommands> self,
                           std::shared_ptr<CaptureControls> capture,
                           std::shared_ptr<MixerControls> mixer)
    : host_(std::move(host)), audio_(std::move(audio)), self_(std::move(self)),
      capture_(std::move(capture)), mixer_(std::move(mixer)) {}

// Goes through close_all() because destroying the members alone would stop the streams without
// sending Detach and OutputClosed.
DeviceThread::~DeviceThread() { close_all(); }

bool DeviceThread::input_fallback() const { return input_ && input_->fallback; }
// Numbering starts at 1, so 0 means no open stream and matches no real one.
std::uint64_t DeviceThread::input_generation() const { return input_ ? input_->generation : 0; }
std::uint64_t DeviceThread::output_generation() const { return output_ ? output_->generation : 0; }

void DeviceThread::device_event() { (void)audio_->audio_events->send(2); }

void DeviceThread::close_all() {
  close_input();
  close_output();
}

// Returns the first capture device whose name matches exactly. A device with an unreadable name is
// passed over, and a failed enumeration counts as "not found", so the caller falls back to the
// default in that case too.
std::shared_ptr<Device> DeviceThread::find_input(const std::string& name) {
  auto all = host_->devices();
  if (!all) return nullptr;
  for (auto& device : *all) {
    if (!device->can_capture()) continue;
    auto got = device->name();
    if (got && *got == name) return device;
  }
  return nullptr;
}

// Captures the mailbox and plain values, not this object, so the callback touches no member and
// may outlast the DeviceThread. The stream is closed later, in handle(), not from inside its own
// callback.
StreamErrorCallback DeviceThread::error_callback(std::uint64_t generation, bool output) {
  return [self = self_, generation, output](StreamErrorKind kind, std::string message) {
    DeviceCommand cmd;
    cmd.kind = DeviceCommand::Kind::StreamError;
    cmd.message = std::move(message);
    cmd.generation = generation;
    cmd.output = output;
    cmd.error_kind = static_cast<std::uint8_t>(kind);
    (void)self->send(std::move(cmd));
  };
}

void DeviceThread::close_input() {
  // Makes a repeated close harmless: Detach is sent once for each stream that was open.
  if (!input_) return;
  input_.reset();
  (void)capture_->send(CaptureControl{CaptureControl::Kind::Detach, {}, 0});
}

void DeviceThread::close_output() {
  if (!output_) return;
  output_.reset();
  (void)mixer_->send(MixerControl{MixerControl::Kind::OutputClosed, 0, 0, {}});
}

void DeviceThread::open_input(bool quiet) {
  std::shared_ptr<Device> found;
  if (selected_) found = find_input(*selected_);
  if (quiet && input_ && !found) return;  // stays on the default while the choice is absent
  // True only when a device was chosen and not found; with no choice made, using the default is
  // not a fallback.
  const bool missing = selected_.has_value() && !found;
  std::shared_ptr<Device> device = found ? found : host_->default_input();
  if (!device) {
    // On a quiet retry any remembered error silences this warning, whereas the open failure below
    // is logged again when its text changes.
    if (!(quiet && last_input_error_)) KRVN_WARN(kDeviceThreadTarget, "voice: no microphone");
    close_input();
    last_input_error_ = std::string(kNoDevice);
  } else {
    // The old stream goes first, so the capture thread sees Detach before the new Attach. If the
    // attempt then fails, no input is left open and retry() tries again.
    close_input();
    // Taken before the stream is built because the error callback needs it. A failed attempt uses
    // up a number too, so numbers may skip but do not repeat.
    const std::uint64_t g = ++generation_;
    // Each early return drops the ring and any stream already built. Attach is posted only after
    // start() succeeds, so the capture thread is not handed the ring of a failed attempt.
    auto attempt = [&]() -> std::expected<std::pair<std::unique_ptr<Stream>, std::uint32_t>, std::string> {
      if (!device->can_capture()) return std::unexpected(device_name(*device) + " cannot capture");
      auto config = device->default_input_config();
      if (!config) return std::unexpected(config.error());
      if (auto refused = refuse(*config)) return std::unexpected(*refused);
      auto [producer, consumer] = make_ring(config->rate);
      if (!audio_->capture_thread_set.load()) return std::unexpected(std::string("capture thread missing"));
      // Points at the parker but shares ownership of the whole AudioShared, so the parker stays
      // valid as long as the callback holds it.
      auto wake = std::shared_ptr<Parker>(audio_, &audio_->capture_parker);
      auto data = make_input_callback(config->format, std::move(producer), wake, config->channels);
      if (!data) return std::unexpected("unsupported sample format " + config->format_name);
      StreamConfig used = *config;
      // A device that reports zero channels is opened with one.
      used.channels = std::max<std::uint16_t>(used.channels, 1);
      auto stream = host_->build_input(*device, used, std::move(*data), error_callback(g, false));
      if (!stream) return std::unexpected(stream.error());
      if (auto started = (*stream)->start(); !started) return std::unexpected(started.error());
      if (!capture_->send(CaptureControl{CaptureControl::Kind::Attach, std::move(consumer), config->rate})) {
        // The stream runs on a ring nobody reads.
      }
      return std::pair{std::move(*stream), config->rate};
    };
    auto opened = attempt();
    if (opened) {
      KRVN_EVENT(logging::Level::Info, kDeviceThreadTarget,
                 (Fields{{"rate", std::to_string(opened->second)}, {"fallback", yes_no(missing)}}),
                 "voice: microphone opened: {}", device_name(*device));
      input_ = std::make_unique<Open>(Open{std::move(opened->first), g, missing});
      last_input_error_.reset();
    } else {
      if (!(quiet && last_input_error_ == opened.error())) {
        KRVN_WARN(kDeviceThreadTarget, "voice: cannot open microphone: {}", opened.error());
      }
      last_input_error_ = opened.error();
    }
  }
  // The event marks a change, so repeated retries with the choice still absent stay silent.
  if (missing != input_missing_) {
    input_missing_ = missing;
    device_event();
  }
}

// Works like open_input() without a choice of device: it takes whatever the host calls the default
// at this moment, so there is no fallback to track.
void DeviceThread::open_output(bool quiet) {
  auto device = host_->default_output();
  if (!device) {
    if (!(quiet && last_output_error_)) KRVN_WARN(kDeviceThreadTarget, "voice: no output device");
    close_output();
    last_output_error_ = std::string(kNoDevice);
    return;
  }
  close_output();
  const std::uint64_t g = ++generation_;
  auto attempt = [&]() -> std::expected<std::pair<std::unique_ptr<Stream>, std::uint32_t>, std::string> {
    if (!device->can_render()) return std::unexpected(device_name(*device) + " cannot render");
    auto config = device->default_output_config();
    if (!config) return std::unexpected(config.error());
    if (auto refused = refuse(*config)) return std::unexpected(*refused);
    const std::uint32_t rate = config->rate;
    // 30 ms of samples: 1440 at 48000 Hz, 1323 at 44100 Hz. The product is formed in 64 bits so
    // that a large rate cannot overflow it.
    const auto prefill = static_cast<std::uint32_t>(std::uint64_t{rate} * 30 / 1000);
    auto [producer, consumer] = make_ring(rate);
    std::vector<float> quiet_fill(prefill, 0.0f);
    // The silence must be in the ring before the stream starts: the mixer receives the producer
    // end only after start(), and until then the callback has just this to play. The mixer is told
    // the same count.
    producer.ring->push(quiet_fill.data(), quiet_fill.size());
    if (!audio_->mixer_thread_set.load()) return std::unexpected(std::string("mixer thread missing"));
    auto wake = std::shared_ptr<Parker>(audio_, &audio_->mixer_parker);
    auto underruns = std::shared_ptr<std::atomic<std::uint32_t>>(audio_, &audio_->underruns);
    auto data = make_output_callback(config->format, std::move(consumer), underruns, wake, config->channels);
    if (!data) return std::unexpected("unsupported sample format " + config->format_name);
    StreamConfig used = *config;
    used.channels = std::max<std::uint16_t>(used.channels, 1);
    auto stream = host_->build_output(*device, used, std::move(*data), error_callback(g, true));
    if (!stream) return std::unexpected(stream.error());
    if (auto started = (*stream)->start(); !started) return std::unexpected(started.error());
    (void)mixer_->send(MixerControl{MixerControl::Kind::NewOutput, rate, prefill, std::move(producer)});
    return std::pair{std::move(*stream), rate};
  };
  auto opened = attempt();
  if (opened) {
    KRVN_EVENT(logging::Level::Info, kDeviceThreadTarget, (Fields{{"rate", std::to_string(opened->second)}}),
               "voice: output opened: {}", device_name(*device));
    output_ = std::make_unique<Open>(Open{std::move(opened->first), g, false});
    last_output_error_.reset();
  } else {
    if (!(quiet && last_output_error_ == opened.error())) {
      KRVN_WARN(kDeviceThreadTarget, "voice: cannot open output: {}", opened.error());
    }
    last_output_error_ = opened.error();
  }
}

DeviceList DeviceThread::list_devices() {
  DeviceList list;
  if (auto all = host_->devices()) {
    for (auto& device : *all) {
      if (device->can_capture()) list.input.push_back(device_name(*device));
    }
  }
  // Reports the choice only while it is in the fresh list, otherwise the default device. This is
  // worked out from the enumeration, not from the stream that is open.
  if (selected_ && std::find(list.input.begin(), list.input.end(), *selected_) != list.input.end()) {
    list.current = *selected_;
  } else if (auto fallback = host_->default_input()) {
    list.current = device_name(*fallback);
  }
  return list;
}

bool DeviceThread::handle(DeviceCommand cmd) {
  using Kind = DeviceCommand::Kind;
  switch (cmd.kind) {
    case Kind::SetActive:
      active_ = cmd.active;
      if (cmd.active) {
        // Activating while already active closes and reopens both streams, since a call that is
        // not quiet does not keep the current one.
        open_input(false);
        open_output(false);
      } else {
        close_input();
        close_output();
        last_input_error_.reset();
        last_output_error_.reset();
      }
      return true;
    case Kind::SelectInput: {
      std::optional<std::string> name;
      // An empty name leaves the optional unset, which stands for the default device.
      if (!cmd.input.empty()) name = std::move(cmd.input);
      if (name == selected_) {
        // Choosing the same absent device again opens nothing but repeats the event, so the
        // request still gets an answer.
        if (input_missing_) device_event();
        return true;
      }
      selected_ = std::move(name);
      // Cleared so that a new choice that is also absent counts as a change. Going from absent A
      // to absent B would otherwise leave the flag true and send no event.
      input_missing_ = false;
      if (active_) {
        close_input();
        // While inactive the choice is only looked up; no stream is opened until SetActive.
        open_input(false);
      } else if (selected_ && !find_input(*selected_)) {
        input_missing_ = true;
        device_event();
      }
      return true;
    }
    case Kind::ListDevices:
      if (cmd.reply) cmd.reply(list_devices());
      return true;
    case Kind::StreamError: {
      auto& open = cmd.output ? output_ : input_;
      // If stream 4 posts two errors, the first reopens it as 5 and the second, still carrying 4,
      // ends here instead of closing the new stream.
      if (!open || open->generation != cmd.generation) return true;  // a stream since replaced
      const auto kind = static_cast<StreamErrorKind>(cmd.error_kind);
      if (is_notice(kind)) {
        KRVN_EVENT(logging::Level::Debug, kDeviceThreadTarget, (Fields{{"output", yes_no(cmd.output)}}),
                   "voice: stream notice: {}", cmd.message);
        return true;
      }
      KRVN_EVENT(logging::Level::Warn, kDeviceThreadTarget,
                 (Fields{{"output", yes_no(cmd.output)}, {"kind", std::string(kind_name(kind))}}),
                 "voice: stream failed, reopening: {}", cmd.message);
      if (cmd.output) {
        close_output();
        open_output(false);
      } else {
        close_input();
        open_input(false);
      }
      return true;
    }
    case Kind::Exit:
      close_all();
      return false;
  }
  return true;
}

void DeviceThread::retry() {
  if (!active_) return;
  // A fallback input is retried although it works, so that the chosen device takes over once it
  // appears; open_input(true) leaves the stream alone until then.
  if (!input_ || input_->fallback) open_input(true);
  if (!output_) open_output(true);
}

void device_thread_main(std::shared_ptr<AudioHost> host, std::shared_ptr<AudioShared> audio,
                        std::shared_ptr<DeviceCommands> commands,
                        std::shared_ptr<CaptureControls> capture, std::shared_ptr<MixerControls> mixer,
                        std::chrono::milliseconds retry) {
  DeviceThread devices(std::move(host), audio, commands, std::move(capture), std::move(mixer));
  for (;;) {
    // Inactive, a quiet period has nothing to retry: wait for a command without a deadline.
    auto cmd = devices.active() ? commands->receive_for(retry) : commands->receive_open();
    if (!cmd) {
      // An empty result means either that the wait ran out or that the mailbox has ended;
      // drained() tells them apart.
      if (commands->drained()) break;
      devices.retry();
      continue;
    }
    // Exit has already closed both streams inside handle(), so this return skips the close_all()
    // below.
    if (!devices.handle(std::move(*cmd))) return;
  }
  devices.close_all();
}

}  // namespace krvn::voice::audio
