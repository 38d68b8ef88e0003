// What a launcher started by an end-to-end test leaves in its home: the daily log files.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace krvn::e2e {

// Where the launcher logs, with XDG_DATA_HOME set by the test's TempHome.
inline std::filesystem::path log_folder(const std::filesystem::path& home_root) {
  return home_root / "home/.local/share/pro.korvane.launcher/logs";
}

// "<prefix>.YYYY-MM-DD" for the UTC day of `time`.
inline std::string utc_log_name(std::string_view prefix,
                                std::chrono::system_clock::time_point time) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(time)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return std::string(prefix) + "." + text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The daily log "<prefix>.<UTC day>" in `folder` once it holds `needle` (the day the wait began
// or the current one, so a run across midnight still finds it); else the text seen last.
inline std::string wait_for_log(const std::filesystem::path& folder, std::string_view prefix,
                                std::string_view needle, std::chrono::milliseconds timeout) {
  using namespace std::chrono_literals;
  const auto began = std::chrono::system_clock::now();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  for (;;) {
    for (const auto day : {began, std::chrono::system_clock::now()}) {
      text = read_text(folder / utc_log_name(prefix, day));
      if (text.find(needle) != std::string::npos) return text;
    }
    if (std::chrono::steady_clock::now() >= deadline) return text;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace krvn::e2e
