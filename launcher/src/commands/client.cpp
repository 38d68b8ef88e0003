/*
 * Connects the page's update commands to the updater. kClientCommands pairs each command name with
 * a handler that clones the updater held in the app state, awaits one updater operation and turns
 * its result into an Answer. The check and get_client_info both reply with the status record,
 * built by status_answer; the other handlers pass their results through the shared answer helper.
 */
#include "commands/client.hpp"

#include "updater/control.hpp"
#include "updater/download_phase.hpp"
#include "updater/handle.hpp"
#include "updater/status.hpp"
#include "updater/verify.hpp"

namespace krvn::commands {
namespace {

// Precondition: the app state already holds its updater, since the pointer is dereferenced here.
updater::Updater handle_of(const shell::Invocation& call) {
  return updater::clone_updater(*state_of(call).updater);
}

// An error becomes a failed Answer, so update_status_json only ever sees a real status.
Answer status_answer(const Result<updater::UpdateStatus>& status) {
  if (!status) return fail(status.error());
  return updater::update_status_json(*status);
}

runtime::Task<Answer> run_check(shell::Invocation& call) {
  co_return status_answer(co_await updater::check_and_autostart(handle_of(call)));
}

runtime::Task<Answer> run_start(shell::Invocation& call) {
  co_return answer(co_await updater::start_download(handle_of(call)));
}

runtime::Task<Answer> run_pause(shell::Invocation& call) {
  co_return answer(co_await updater::pause_update(handle_of(call)));
}

runtime::Task<Answer> run_resume(shell::Invocation& call) {
  co_return answer(co_await updater::resume_update(handle_of(call)));
}

runtime::Task<Answer> run_cancel(shell::Invocation& call) {
  co_return answer(co_await updater::cancel_update(handle_of(call)));
}

runtime::Task<Answer> run_verify(shell::Invocation& call) {
  co_return answer(co_await updater::verify_command(handle_of(call)));
}

constexpr AsyncCommand kClientCommands[] = {
    {"check_update", &run_check},   {"start_update", &run_start},
    {"pause_update", &run_pause},   {"resume_update", &run_resume},
    {"cancel_update", &run_cancel}, {"verify_files", &run_verify},
};

}  // namespace

std::span<const AsyncCommand> updater_commands() { return kClientCommands; }

Answer get_client_info(AppState& state) {
  return status_answer(updater::update_status(*state.updater->shared));
}

}  // namespace krvn::commands
