// Deployment configuration from the environment, the profile name and the per-user data folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krvn {

// Read once at start-up; immutable afterwards.
struct Config {
  std::string api_base;
  std::string cdn_base;
  std::string game_host;
  std::vector<std::string> game_args;
  std::string discord_app_id;
  std::vector<std::string> mods_pubkeys;
  std::uint16_t game_port = 20014;
  bool mock = false;
  bool mock_cdn = false;
};

inline constexpr std::uint16_t kDefaultGamePort = 20014;

// Raw bytes of an environment variable, nullopt when unset.
using EnvGetter = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// The variable's value, untrimmed, when it is valid UTF-8 and not blank; else `preferred` when it
// is given and not blank; else `fallback`.
std::string env_or(const EnvGetter& get, std::string_view name,
                   std::optional<std::string_view> preferred, std::string_view fallback);
std::string env_or(std::string_view name, std::optional<std::string_view> preferred,
                   std::string_view fallback);

// Comma-separated keys, trimmed and lower-cased; only 64-byte pieces are kept, in order.
std::vector<std::string> parse_key_list(std::string_view text);

// Never fails: anything unreadable falls back to its default silently.
Config config_from_env(const EnvGetter& get);
Config config_from_env();

// The profile rule applied to a raw KRVN_PROFILE value: trimmed, 1 to 16 of [A-Za-z0-9_-].
std::optional<std::string> parse_profile(std::optional<std::string> raw);

// KRVN_PROFILE, evaluated on the first call and fixed for the life of the process.
std::optional<std::string> current_profile();

// "settings.json" -> "settings-<profile>.json"; "session" -> "session-<profile>".
std::string profile_file_name(std::string_view name, const std::optional<std::string>& profile);
std::string profile_file_name(std::string_view name);

// Roaming application data joined with the application id, created with its parents. The error
// is the text to carry in AppError::Io; callers wrap it.
std::expected<std::filesystem::path, std::string> app_data_dir();

}  // namespace krvn
