// Which game processes run from an install folder.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace krvn::platform {

// Tried in this order; the result lists the first name's matches first.
inline constexpr std::array<std::string_view, 2> kGameExecutables = {"Korvane.exe",
                                                                     "WorldOfTanks.exe"};

// Process ids of the game executables of `install_dir` that run. A process is named by its
// executable link (/proc/<pid>/exe), never by its 15-byte comm name; when the link cannot be
// read, the name comes from its argv[0] and the process counts when the folder's executable is
// busy as a running text (ETXTBSY). Never fails; every failure narrows the result.
std::vector<std::uint32_t> find_running_game(const std::filesystem::path& install_dir);

// Whether `pid` runs one of the game executables of `install_dir` now, by the same rules. A pid
// from an earlier search is asked again once its process is held (a pidfd): by then the pid may
// belong to another program.
bool is_game_process(std::uint32_t pid, const std::filesystem::path& install_dir);

}  // namespace krvn::platform
