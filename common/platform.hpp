// Names that differ between the platforms, kept in one place.
#pragma once

#include <string_view>

namespace krvn::common {

// The programs' names without the executable suffix, as in "--version" lines and folder names.
inline constexpr std::string_view kLauncherStem = "krvn-launcher";
inline constexpr std::string_view kBootstrapStem = "krvn-bootstrap";

// Both update roads share the architecture segment of the update address and platform key.
inline constexpr std::string_view kUpdateArch = "x86_64";

#if defined(_WIN32)
// The operating system's name in texts such as user agents.
inline constexpr std::string_view kOsName = "Windows";
inline constexpr std::string_view kExeSuffix = ".exe";
// The package the bootstrap installs: a ZIP holding the launcher executable.
inline constexpr std::string_view kBootstrapUpdateTarget = "windows-app";
// The package of the launcher's own (shell) updater: the launcher executable itself.
inline constexpr std::string_view kShellUpdateTarget = "windows";
inline constexpr std::string_view kLauncherExeName = "krvn-launcher.exe";
inline constexpr std::string_view kBootstrapExeName = "krvn-bootstrap.exe";
#else
inline constexpr std::string_view kOsName = "Linux";
inline constexpr std::string_view kExeSuffix = "";
inline constexpr std::string_view kBootstrapUpdateTarget = "linux-app";
inline constexpr std::string_view kShellUpdateTarget = "linux";
inline constexpr std::string_view kLauncherExeName = "krvn-launcher";
inline constexpr std::string_view kBootstrapExeName = "krvn-bootstrap";
#endif

// The file names are the stems with the platform's suffix.
static_assert(kLauncherExeName.size() == kLauncherStem.size() + kExeSuffix.size() &&
              kLauncherExeName.starts_with(kLauncherStem) &&
              kLauncherExeName.ends_with(kExeSuffix));
static_assert(kBootstrapExeName.size() == kBootstrapStem.size() + kExeSuffix.size() &&
              kBootstrapExeName.starts_with(kBootstrapStem) &&
              kBootstrapExeName.ends_with(kExeSuffix));

}  // namespace krvn::common
