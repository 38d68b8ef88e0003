// The client state the page shows, its debug form for log lines and its event form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/record.hpp"

namespace krvn::updater {

struct UpdateState {
  enum class Kind : std::uint8_t {
    NotInstalled,
    UpdateAvailable,  // text: the remote version
    Downloading,
    Paused,
    Verifying,
    Ready,
    Running,
    Error,  // text: the message
  };
  Kind kind = Kind::NotInstalled;
  std::string text;

  static UpdateState of(Kind kind) { return {kind, {}}; }
  static UpdateState available(std::string version) {
    return {Kind::UpdateAvailable, std::move(version)};
  }
  static UpdateState error(std::string message) { return {Kind::Error, std::move(message)}; }

  bool busy() const {
    return kind == Kind::Downloading || kind == Kind::Verifying || kind == Kind::Running;
  }
  std::string_view name() const;
  // Ready, UpdateAvailable { version: "1.2" }, Error { message: "x" }.
  std::string debug() const;
  // The "update://state" payload, members in name order.
  common::Json to_json() const;
  // Texts only count for the two variants that carry one.
  bool operator==(const UpdateState& other) const;
};

}  // namespace krvn::updater
