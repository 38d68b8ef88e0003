// "bootstrap.log" beside the programs: one time-stamped line per call, nothing held between
// calls, deleted once it grows past 512 KiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace krvn::bootstrap {

inline constexpr std::string_view kLogFileName = "bootstrap.log";
inline constexpr std::uintmax_t kLogSizeCap = 524288;

// Appends "[<unix seconds>] <message>\n". Never reports a failure; any thread may call it.
void append_log(const std::filesystem::path& program_dir, std::string_view message);

// Whole seconds since 1970 (0 for earlier clocks).
std::uint64_t log_timestamp(std::chrono::system_clock::time_point now);
std::string format_log_line(std::uint64_t timestamp, std::string_view message);

}  // namespace krvn::bootstrap
