// Names of this build's launcher package and files, kept in one place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/platform.hpp"

namespace krvn::bootstrap::update {

// The target, architecture and file names are common::kBootstrapUpdateTarget, kUpdateArch and
// kLauncherExeName (common/platform.hpp).
inline constexpr std::string_view kUpdateChannel = "stable";
inline constexpr std::string_view kBootstrapVersion = "0.1.0";

inline constexpr std::string_view kVersionRecordName = "launcher.version";
inline constexpr std::string_view kPackageTmpName = "update.tmp";

// common::kLauncherExeName: "krvn-launcher" here, "krvn-launcher.exe" on Windows.
std::string launcher_file_name();
// program_dir / launcher_file_name(), and the staged and backup names beside it
// (the whole file name with ".new" / ".old" appended).
std::filesystem::path launcher_path(const std::filesystem::path& program_dir);
std::filesystem::path staged_launcher_path(const std::filesystem::path& program_dir);
std::filesystem::path backup_launcher_path(const std::filesystem::path& program_dir);

// common::kBootstrapUpdateTarget + "-" + common::kUpdateArch: "linux-app-x86_64" on this build.
std::string platform_key();
// "MirqBootstrap/0.1.0 (Linux)".
std::string user_agent();
// The build's web panel + "/launcher/api/v1", without a trailing "/".
std::string default_api_base();

}  // namespace krvn::bootstrap::update
