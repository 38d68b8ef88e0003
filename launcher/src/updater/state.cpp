/*
 * Turns a client state into a bare name, a debug form and a JSON object. to_json takes its
 * spelling from name, as debug does for the kinds without a text; debug writes out UpdateAvailable
 * and Error itself, so a renamed kind may need a change in both places.
 */
#include "updater/state.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace krvn::updater {

std::string_view UpdateState::name() const {
  switch (kind) {
    case Kind::NotInstalled:
      return "NotInstalled";
    case Kind::UpdateAvailable:
      return "UpdateAvailable";
    case Kind::Downloading:
      return "Downloading";
    case Kind::Paused:
      return "Paused";
    case Kind::Verifying:
      return "Verifying";
    case Kind::Ready:
      return "Ready";
    case Kind::Running:
      return "Running";
    case Kind::Error:
      return "Error";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast, which then reads
  // as an error.
  return "Error";
}

std::string UpdateState::debug() const {
  if (kind == Kind::UpdateAvailable) {
    return fmt::format("UpdateAvailable {{ version: {} }}", common::debug_quoted(text));
  }
  if (kind == Kind::Error) return fmt::format("Error {{ message: {} }}", common::debug_quoted(text));
  return std::string(name());
}

common::Json UpdateState::to_json() const {
  common::Json out = common::Json::object();
  out["state"] = std::string(name());
  if (kind == Kind::UpdateAvailable) out["version"] = common::lossy_utf8(text);
  if (kind == Kind::Error) out["message"] = common::lossy_utf8(text);
  return out;
}

bool UpdateState::operator==(const UpdateState& other) const {
  if (kind != other.kind) return false;
  if (kind == Kind::UpdateAvailable || kind == Kind::Error) return text == other.text;
  return true;
}

}  // namespace krvn::updater
