// The audio device layer as the device thread uses it: devices enumerated afresh on every call,
// the default input and output, friendly names, each device's default configuration, and capture
// and render streams with a per-format data callback and a classified error callback.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "voice/audio/callbacks.hpp"
#include "voice/audio/samples.hpp"

namespace krvn::voice::audio {

enum class StreamErrorKind : std::uint8_t {
  // Notices: the stream keeps running.
  RouteChanged,
  RealtimeRefused,
  Xrun,
  // The rest reopen the stream.
  DeviceBusy,
  DeviceGone,
  HostUnavailable,
  InvalidArgument,
  PermissionDenied,
  ResourceLimit,
  ConfigInvalid,
  Unsupported,
  Unclassified,
  Other,
};

bool is_notice(StreamErrorKind kind);
std::string_view kind_name(StreamErrorKind kind);

struct StreamConfig {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::Unsupported;
  std::string format_name;  // as the layer writes it, also for formats the engine refuses
};

using StreamErrorCallback = std::function<void(StreamErrorKind kind, std::string message)>;

class Device {
 public:
  virtual ~Device() = default;
  // The friendly name; an error when it cannot be read.
  virtual std::expected<std::string, std::string> name() const = 0;
  virtual bool can_capture() const = 0;
  virtual bool can_render() const = 0;
  virtual std::expected<StreamConfig, std::string> default_input_config() const = 0;
  virtual std::expected<StreamConfig, std::string> default_output_config() const = 0;
};

// A built stream; releasing it stops it.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::expected<void, std::string> start() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual std::expected<std::vector<std::shared_ptr<Device>>, std::string> devices() = 0;
  virtual std::shared_ptr<Device> default_input() = 0;
  virtual std::shared_ptr<Device> default_output() = 0;
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_input(
      Device& device, const StreamConfig& config, InputData data, StreamErrorCallback error) = 0;
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_output(
      Device& device, const StreamConfig& config, OutputData data, StreamErrorCallback error) = 0;
};

// ALSA: the PCM devices that the system's hints list, "default" first; one thread per stream.
std::shared_ptr<AudioHost> make_alsa_host();

}  // namespace krvn::voice::audio
