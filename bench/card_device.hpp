// A device of a benchmark's stand-in sound card: a name, one direction and its stream format.
#pragma once

#include <expected>
#include <string>

#include "voice/audio/device.hpp"

namespace krvn::bench {

struct CardDevice final : voice::audio::Device {
  CardDevice(std::string n, bool in, voice::audio::StreamConfig c)
      : label(std::move(n)), input(in), config(std::move(c)) {}
  std::expected<std::string, std::string> name() const override { return label; }
  bool can_capture() const override { return input; }
  bool can_render() const override { return !input; }
  std::expected<voice::audio::StreamConfig, std::string> default_input_config() const override {
    return config;
  }
  std::expected<voice::audio::StreamConfig, std::string> default_output_config() const override {
    return config;
  }
  std::string label;
  bool input;
  voice::audio::StreamConfig config;
};

}  // namespace krvn::bench
