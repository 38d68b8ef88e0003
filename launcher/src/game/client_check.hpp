// The watch's re-plan of the game client: fetch the manifest while the updater is idle and
// plan it, without ever holding the status lock across the fetch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "updater/handle.hpp"

namespace krvn::game {

struct ClientCheckResult {
  enum class Kind : std::uint8_t { Deferred, FetchFailed, Planned };
  Kind kind = Kind::Planned;
  // Planned: the remote version and the bytes to download, when a new version awaits.
  std::optional<std::pair<std::string, std::uint64_t>> offer;
};

// A busy updater (before or after the fetch) gives Deferred and asks it for an idle wake-up.
// Fails only on a poisoned status lock.
runtime::Task<Result<ClientCheckResult>> background_client_check(updater::Updater updater);

}  // namespace krvn::game
