// The "voice-devices" thread: the only owner of the capture and render streams. It opens both
// while the engine is active, follows the game's input choice with a fallback to the default
// device, reopens a failed stream, retries a missing one after 3 s without commands, hands
// each new ring to the capture thread or the mixer, and answers device lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "voice/audio/capture.hpp"
#include "voice/audio/device.hpp"
#include "voice/audio/mixer.hpp"

namespace krvn::voice {
struct DeviceCommand;
struct DeviceList;
}  // namespace krvn::voice

namespace krvn::voice::audio {

using DeviceCommands = Mailbox<DeviceCommand>;

inline constexpr auto kDeviceRetry = std::chrono::seconds(3);

class DeviceThread {
 public:
  DeviceThread(std::shared_ptr<AudioHost> host, std::shared_ptr<AudioShared> audio,
               std::shared_ptr<DeviceCommands> self, std::shared_ptr<CaptureControls> capture,
               std::shared_ptr<MixerControls> mixer);
  ~DeviceThread();

  // False on Exit.
  bool handle(DeviceCommand command);
  // The retry after a quiet period.
  void retry();
  void close_all();

  bool active() const { return active_; }
  bool input_open() const { return input_ != nullptr; }
  bool output_open() const { return output_ != nullptr; }
  bool input_fallback() const;
  bool input_missing() const { return input_missing_; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t input_generation() const;
  std::uint64_t output_generation() const;
  DeviceList list_devices();

 private:
  struct Open;
  void open_input(bool quiet);
  void open_output(bool quiet);
  void close_input();
  void close_output();
  std::shared_ptr<Device> find_input(const std::string& name);
  StreamErrorCallback error_callback(std::uint64_t generation, bool output);
  void device_event();

  std::shared_ptr<AudioHost> host_;
  std::shared_ptr<AudioShared> audio_;
  std::shared_ptr<DeviceCommands> self_;
  std::shared_ptr<CaptureControls> capture_;
  std::shared_ptr<MixerControls> mixer_;
  std::unique_ptr<Open> input_;
  std::unique_ptr<Open> output_;
  std::optional<std::string> selected_;
  std::optional<std::string> last_input_error_;
  std::optional<std::string> last_output_error_;
  std::uint64_t generation_ = 0;
  bool input_missing_ = false;
  bool active_ = false;
};

// The friendly name, "?" when it cannot be read.
std::string device_name(const Device& device);

void device_thread_main(std::shared_ptr<AudioHost> host, std::shared_ptr<AudioShared> audio,
                        std::shared_ptr<DeviceCommands> commands,
                        std::shared_ptr<CaptureControls> capture, std::shared_ptr<MixerControls> mixer,
                        std::chrono::milliseconds retry = kDeviceRetry);

}  // namespace krvn::voice::audio
