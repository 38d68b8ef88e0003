// The application's folders on this platform, from the XDG variables (HOME as their fallback).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace krvn::shell {

// $XDG_CONFIG_HOME/<identifier>, else ~/.config/<identifier>.
std::expected<std::filesystem::path, std::string> roaming_data_dir(std::string_view identifier);
// $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>.
std::expected<std::filesystem::path, std::string> local_data_dir(std::string_view identifier);
// $XDG_CACHE_HOME/<identifier>, else ~/.cache/<identifier>.
std::expected<std::filesystem::path, std::string> cache_dir(std::string_view identifier);
// local_data_dir / "logs".
std::expected<std::filesystem::path, std::string> log_dir(std::string_view identifier);

}  // namespace krvn::shell
