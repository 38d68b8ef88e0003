// The update routine of one run, on the worker thread: installed version, update check,
// download, verification, installation, in that order; the first failure ends it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "messages.hpp"
#include "worker_channel.hpp"

namespace krvn::bootstrap {

inline constexpr std::string_view kCheckingStatus = "Проверка обновлений…";
inline constexpr std::string_view kVerifyingStatus = "Проверка подписи…";
// "Загрузка обновления 1.4.0…"
std::string downloading_status(std::string_view version);

struct RoutineOptions {
  std::string api_base;  // empty: the build's web API
  // What update_worker runs in place of run_update when set; lets tests reach the worker's
  // failure handling, which no real input triggers.
  std::function<UpdateOutcome(const std::filesystem::path& program_dir, const WorkerSender&)>
      routine_override;
};

// Sends its status texts and the download's progress on `sender`; logs "current version ..."
// and "update A → B from URL".
UpdateOutcome run_update(const std::filesystem::path& program_dir, const WorkerSender& sender,
                         const RoutineOptions& options = {});

// The worker thread's body: run_update (or the override), then one Done. Whatever that throws
// becomes a failure text, so the window always gets its Done and the launcher still starts.
void update_worker(WorkerSender sender, std::filesystem::path program_dir, RoutineOptions options);

}  // namespace krvn::bootstrap
