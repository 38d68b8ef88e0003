// The launcher version installed in the program folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace krvn::bootstrap::update {

// How long the launcher's "--version" answer may take before the child is killed.
inline constexpr std::chrono::milliseconds kVersionChildBound{10'000};

// "launcher.version" (trimmed, a valid semantic version), else the last output token of
// "<launcher> --version" (waited for at most `child_bound`, then killed), else "0.0.0" when the
// executable is a file, else nothing (the routine's "launcher missing").
std::optional<std::string> current_launcher_version(
    const std::filesystem::path& program_dir,
    std::chrono::milliseconds child_bound = kVersionChildBound);

// The single sources, for callers that want to tell them apart.
std::optional<std::string> read_version_record(const std::filesystem::path& program_dir);
std::optional<std::string> ask_launcher_version(const std::filesystem::path& executable,
                                                std::chrono::milliseconds child_bound);

}  // namespace krvn::bootstrap::update
