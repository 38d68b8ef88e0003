/*
 * Carries out one update on the worker thread and reports it through the sender. Each step of
 * run_update feeds the next: the installed version goes into the check, the check's platform data
 * into download and verification, and the downloaded file into the installation, which needs a
 * permit the main thread can refuse. Failures travel back as text in the outcome, and
 * update_worker sends that outcome as the last message.
 */
#include "routine.hpp"

#include <exception>
#include <utility>

#include "log.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/messages.hpp"
#include "update/verify.hpp"
#include "update/version.hpp"

namespace krvn::bootstrap {
namespace {

// Holds the swap permission for as long as the installation runs, exceptions included.
class InstallPermit {
 public:
  // Keeps a reference to the sender, which must therefore outlive the permit.
  explicit InstallPermit(const WorkerSender& sender) : sender_(sender) {
    granted_ = sender_.begin_install();
  }
  ~InstallPermit() {
    // A refused permit has nothing to give back, so end_install pairs only with a granted
    // begin_install.
    if (granted_) sender_.end_install();
  }
  InstallPermit(const InstallPermit&) = delete;
  InstallPermit& operator=(const InstallPermit&) = delete;
  bool granted() const { return granted_; }

 private:
  const WorkerSender& sender_;
  bool granted_ = false;
};

}  // namespace

std::string downloading_status(std::string_view version) {
  return "Загрузка обновления " + std::string(version) + "…";
}

UpdateOutcome run_update(const std::filesystem::path& program_dir, const WorkerSender& sender,
                         const RoutineOptions& options) {
  send_status(sender, kCheckingStatus);

  const auto current = update::current_launcher_version(program_dir);
  // Without an installed version there is nothing to compare, so the run ends before the check.
  if (!current) return std::unexpected("launcher missing");
  append_log(program_dir, "current version " + *current);

  update::CheckOptions check_options;
  check_options.api_base = options.api_base;
  auto checked = update::check_for_update(*current, check_options);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto* available = std::get_if<update::UpdateAvailable>(&*checked);
  // A check that succeeds without an UpdateAvailable means up to date, which is a result and not
  // an error.
  if (available == nullptr) return false;
  const update::Platform& platform = available->platform;

  append_log(program_dir, "update " + *current + " → " + available->version + " from " +
                              update::escape_for_log(platform.url));
  send_status(sender, downloading_status(available->version));

  // The callback ignores what send returns, so a receiver that has gone away does not stop the
  // download from here.
  auto downloaded =
      update::download_package(program_dir, platform, *available->agent,
                               [&sender](std::uint64_t done, std::optional<std::uint64_t> total) {
                                 (void)sender.send(Progress{done, total});
                               });
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));

  send_status(sender, kVerifyingStatus);
  // Only digest and prehash are moved out; downloaded->file is still needed for the installation.
  auto verified = update::verify_package(program_dir, std::move(downloaded->digest),
                                         std::move(downloaded->prehash), platform);
  if (!verified) return std::unexpected(std::move(verified.error()));

  // The main thread, ending the run early, refuses the swap instead of cutting it off.
  InstallPermit permit(sender);
  // The permit is released when this function returns, so end_install has already run by the time
  // update_worker sends Done.
  if (!permit.granted()) return std::unexpected("run ended before installation");
  auto installed =
      update::install_package(program_dir, downloaded->file, available->version,
                              [&sender](std::string text) { send_status(sender, text); });
  if (!installed) return std::unexpected(std::move(installed.error()));
  return true;
}

void update_worker(WorkerSender sender, std::filesystem::path program_dir, RoutineOptions options) {
  // This first value is the outcome for a throw that is not a std::exception, which is why the
  // last catch can stay empty.
  UpdateOutcome outcome = std::unexpected("update failed: unknown error");
  try {
    outcome = options.routine_override ? options.routine_override(program_dir, sender)
                                       : run_update(program_dir, sender, options);
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string("update failed: ") + e.what());
  } catch (...) {
  }
  (void)sender.send(Done{std::move(outcome)});
}

}  // namespace krvn::bootstrap
