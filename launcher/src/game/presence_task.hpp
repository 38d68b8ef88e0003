// The Discord presence task of one started game: follows the game's log, connects to the local
// Discord client at most every 20 s and sends the activity whenever it changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "core/cancel_signal.hpp"

namespace krvn::game {

struct PresenceTimings {
  std::chrono::steady_clock::duration pass{std::chrono::seconds(3)};
  std::chrono::steady_clock::duration reconnect{std::chrono::seconds(20)};
  std::chrono::steady_clock::duration frame_timeout{std::chrono::seconds(5)};
};

struct PresenceInputs {
  std::string app_id;
  std::filesystem::path install_dir;
  std::string language;
  std::uint32_t pid = 0;
  std::string site_url;
  PresenceTimings timings;
  // The sockets tried in order; the system's Discord sockets when empty.
  std::function<std::vector<std::filesystem::path>()> socket_paths;
};

// The web site the presence button leads to.
std::string presence_site_url();

runtime::Task<void> presence_task(PresenceInputs inputs, std::shared_ptr<CancelSignal> cancel);

}  // namespace krvn::game
