// The download phase: the checks before a job, the job with one task per pending file behind a
// first-come-first-served limit of parallel transfers, and its final state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "updater/handle.hpp"

namespace krvn::updater {

// Kept free beyond the pending bytes.
inline constexpr std::uint64_t kDiskMargin = 536870912;

// 0 gives 1, above 8 gives 8.
unsigned parallel_transfers(unsigned download_threads);

// The free bytes of the volume holding `path` (statvfs), none when the query fails.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// "not enough disk space: need {} MB, free {} MB" when pending + 512 MiB does not fit.
std::optional<std::string> disk_space_refusal(std::uint64_t pending_bytes, std::uint64_t free);

// Checks and starts a download job; returns once it runs.
runtime::Task<Result<void>> start_download(Updater updater);

}  // namespace krvn::updater
