/*
 * Builds the launcher's configuration from environment variables with built-in defaults, and works
 * out the profile and the data folder. Values pass through env_or, which picks the text, and then
 * through a small parser or trimmer where the field needs one. Variables are read through an
 * EnvGetter, so config_from_env can run on any source; the overload without arguments uses the
 * process environment. The profile is read separately, once per process.
 */
#include "core/config.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "build_config.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "platform/folders.hpp"

namespace krvn {

namespace {

using common::trim;

bool is_blank(std::string_view s) { return trim(s).empty(); }

// Exactly "1", "on", "yes" or "true" after trimming; case matters.
bool parse_switch(std::string_view value) {
  std::string_view v = trim(value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Optional "+", then decimal digits, at most 65535; no blanks allowed.
std::optional<std::uint16_t> parse_port(std::string_view value) {
  const auto port = common::parse_decimal_u64(value);
  if (!port || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::string without_trailing_slashes(std::string value) {
  return std::string(common::strip_trailing_slashes(value));
}

bool is_profile_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy. The result is copied as well, since a later change to the environment may invalidate the
  // pointer.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Tries the environment, then `preferred`, then `fallback`. A value that is blank or not valid
// UTF-8 counts as unset. The chosen text comes back untrimmed, so callers that care about blanks
// trim it themselves.
std::string env_or(const EnvGetter& get, std::string_view name,
                   std::optional<std::string_view> preferred, std::string_view fallback) {
  if (std::optional<std::string> value = get(name);
      value && common::is_valid_utf8(*value) && !is_blank(*value)) {
    return std::move(*value);
  }
  if (preferred && !is_blank(*preferred)) return std::string(*preferred);
  return std::string(fallback);
}

std::string env_or(std::string_view name, std::optional<std::string_view> preferred,
                   std::string_view fallback) {
  return env_or(process_env, name, preferred, fallback);
}

std::vector<std::string> parse_key_list(std::string_view text) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string key = common::to_lower(trim(piece));
    // Only pieces of exactly 64 bytes after trimming are kept, so the empty ones from a doubled or
    // trailing comma drop out.
    if (key.size() == 64) keys.push_back(std::move(key));
    // Tested after the piece is handled, because the last piece has no comma behind it.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return keys;
}

Config config_from_env(const EnvGetter& get) {
  const std::string default_api = std::string(build::kWebPanel) + "/launcher/api/v1";
  const std::string default_cdn = std::string(build::kWebPanel) + "/launcher";

  Config config;
  config.mock = parse_switch(env_or(get, "MOCK_API", "0", "0"));
  config.mock_cdn = parse_switch(env_or(get, "MOCK_CDN", "0", "0"));
  // Two defaults are at work: the text "20014" stands in for an unset or blank variable, and
  // kDefaultGamePort for one that does not parse, such as "70000".
  config.game_port =
      parse_port(env_or(get, "KRVN_GAME_PORT", "20014", "20014")).value_or(kDefaultGamePort);
  const std::string game_args = env_or(get, "KRVN_GAME_ARGS", "", "");
  for (std::string_view arg : common::split_white_space(game_args)) {
    config.game_args.emplace_back(arg);
  }
  // API paths such as "/players/search" bring their own leading slash, so the base must not end in
  // one.
  config.api_base =
      without_trailing_slashes(env_or(get, "KRVN_API_BASE", default_api, default_api));
  config.cdn_base =
      without_trailing_slashes(env_or(get, "KRVN_CDN_BASE", default_cdn, default_cdn));
  config.game_host = env_or(get, "KRVN_GAME_HOST", build::kGameHost, build::kGameHost);
  config.discord_app_id = std::string(
      trim(env_or(get, "KRVN_DISCORD_APP_ID", build::kDiscordAppId, build::kDiscordAppId)));
  // No preferred value is given, so an unset variable goes straight to the built-in keys.
  config.mods_pubkeys =
      parse_key_list(env_or(get, "KRVN_MODS_PUBKEY", std::nullopt, build::kModsPubkey));
  return config;
}

Config config_from_env() { return config_from_env(process_env); }

// The result becomes part of file names, so dots, slashes and inner blanks are refused: " dev "
// gives "dev", while "a.b" gives none. Accepted characters are single bytes, so the limit of 16
// bytes is also 16 characters.
std::optional<std::string> parse_profile(std::optional<std::string> raw) {
  if (!raw || !common::is_valid_utf8(*raw)) return std::nullopt;
  std::string_view name = trim(*raw);
  if (name.empty() || name.size() > 16) return std::nullopt;
  for (char c : name) {
    if (!is_profile_char(c)) return std::nullopt;
  }
  return std::string(name);
}

std::optional<std::string> current_profile() {
  static std::once_flag once;
  static std::optional<std::string> profile;
  // call_once makes the first call safe from several threads. Later changes to the variable are
  // not seen, so file names stay the same for the whole run.
  std::call_once(once, [] { profile = parse_profile(process_env("KRVN_PROFILE")); });
  return profile;
}

// Inserts the profile before the last dot: with "dev", "settings.json" becomes "settings-dev.json"
// and "a.tar.gz" becomes "a.tar-dev.gz". A name without a dot gets it at the end. Expects a bare
// file name, since a dot in a folder name would count too.
std::string profile_file_name(std::string_view name, const std::optional<std::string>& profile) {
  if (!profile) return std::string(name);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name) + "-" + *profile;
  std::string result(name.substr(0, dot));
  result += '-';
  result += *profile;
  result += name.substr(dot);
  return result;
}

std::string profile_file_name(std::string_view name) {
  return profile_file_name(name, current_profile());
}

std::expected<std::filesystem::path, std::string> app_data_dir() {
  std::optional<std::filesystem::path> roaming = platform::roaming_app_data();
  if (!roaming) {
    return std::unexpected(
        std::string("cannot determine the roaming application data folder (HOME is not set)"));
  }
  std::filesystem::path dir = *roaming / build::kAppId;
  std::error_code ec;
  // A folder that already exists is no error, so each call may repeat this and a returned path has
  // been created.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(common::os_error_text(ec));
  return dir;
}

}  // namespace krvn
