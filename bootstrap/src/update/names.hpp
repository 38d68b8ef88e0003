// Names of this build's launcher package and files, kept in one place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/platform.hpp"

namespace krvn::bootstrap::update {

#if defined(_WIN32)
inline constexpr std::string_view kUpdateTarget = "windows-app";
#else
// The bootstrap's road on Linux; "linux" is the shell updater's package.
inline constexpr std::string_view kUpdateTarget = "linux-app";
#endif
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kUpdateChannel = "stable";
inline constexpr std::string_view kLauncherStem = "krvn-launcher";
inline constexpr std::string_view kBootstrapVersion = "0.1.0";

inline constexpr std::string_view kVersionRecordName = "launcher.version";
inline constexpr std::string_view kPackageTmpName = "update.tmp";

// "krvn-launcher" plus the executable suffix of the platform ("" here, ".exe" on Windows).
std::string launcher_file_name();
// program_dir / launcher_file_name(), and the staged and backup names beside it
// (the whole file name with ".new" / ".old" appended).
std::filesystem::path launcher_path(const std::filesystem::path& program_dir);
std::filesystem::path staged_launcher_path(const std::filesystem::path& program_dir);
std::filesystem::path backup_launcher_path(const std::filesystem::path& program_dir);

// kUpdateTarget + "-" + kUpdateArch: "linux-app-x86_64" on this build.
std::string platform_key();
// "MirqBootstrap/0.1.0 (Linux)".
std::string user_agent();
// The build's web panel + "/launcher/api/v1", without a trailing "/".
std::string default_api_base();

}  // namespace krvn::bootstrap::update
