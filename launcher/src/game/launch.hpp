// Starting the installed game client signed in, and following it until it ends: client state,
// auto-login file, presence, window, play time and the game-log check after the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/status.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "shell/app.hpp"

namespace krvn {
struct AppState;
}
namespace krvn::updater {
struct Updater;
}

namespace krvn::game {

inline constexpr std::string_view kAutologinFile = "krvn_autologin.json";

// "Korvane.exe" when present, else "WorldOfTanks.exe"; nothing when neither exists.
std::optional<std::filesystem::path> game_executable(const std::filesystem::path& install_dir);

enum class HostSource : std::uint8_t { Main, Relay, RelayMissing };
struct ChosenHost {
  std::string host;
  HostSource source = HostSource::Main;
};
ChosenHost choose_autologin_host(const std::optional<std::string>& cached_login,
                                 const std::optional<api::RelayInfo>& cached_relay,
                                 const api::GameToken& token, bool use_relay);

// {"expires_at":N,"host":"…","login":"…","token":"…"}, compact.
std::string autologin_text(const api::GameToken& token, const std::string& host);
// Written owner-only (0600): it holds a sign-in token. The system's error text on failure.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view text);

// "ru", "uk", "pl" or "en"; anything else is "ru".
std::string presence_language(std::string_view setting);
// "game started (pid Some(1)) with args [\"-a\"]" and the Vulkan suffix.
std::string launch_log_line(std::uint32_t pid, const std::vector<std::string>& args, bool vulkan);

// "play_seconds." + login, or "play_seconds.*".
std::string play_seconds_key(const std::optional<std::string>& login);

// The mock server's game token for an access token of the mock form.
Result<api::GameToken> mock_game_token(std::string_view access_token);

void set_client_error(const updater::Updater& updater, std::string message);

// Refused as not ready while a game runs from the install folder, also one this launcher did
// not start: that one is then followed as Running until it ends.
runtime::Task<Result<void>> launch_game(shell::AppHandle app, std::shared_ptr<AppState> state);

// At start-up: a game that runs from the install folder makes a ready client Running and is
// followed by an exit watch until it ends. Returns at once: the search reads all of /proc, so
// it runs on the blocking pool, and what it finds is followed from the runtime.
void follow_running_game(const shell::AppHandle& app, const updater::Updater& up);

// {"local_seconds": N} for the saved login.
common::OrderedJson get_play_time(shell::AppHandle app);

}  // namespace krvn::game
