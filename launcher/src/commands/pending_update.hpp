// What the launcher update commands keep between a check and an install. The start-up hook
// registers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/record.hpp"
#include "common/sync.hpp"

namespace krvn {

// The last launcher update found and the state of a launcher install.
struct PendingUpdate {
  enum class Install : std::uint8_t { Idle, Running };
  common::Poisonable<std::optional<common::Json>> found;
  // The version the last check reported as available; the install takes only its description.
  common::Poisonable<std::optional<std::string>> offered;
  common::Poisonable<Install> install{Install::Idle};
};

}  // namespace krvn
