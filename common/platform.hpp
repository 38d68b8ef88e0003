// Names that differ between the platforms, kept in one place.
#pragma once

#include <string_view>

namespace krvn::common {

// The operating system's name in texts such as user agents.
#if defined(_WIN32)
inline constexpr std::string_view kOsName = "Windows";
inline constexpr std::string_view kExeSuffix = ".exe";
#else
inline constexpr std::string_view kOsName = "Linux";
inline constexpr std::string_view kExeSuffix = "";
#endif

}  // namespace krvn::common
