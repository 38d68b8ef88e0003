// Pause, resume and cancel of the running job, and the client check behind `check_update`.
#pragma once

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "updater/handle.hpp"
#include "updater/status.hpp"

namespace krvn::updater {

// Fires the running job's signal and waits for the job, which sets the final state itself.
runtime::Task<Result<void>> stop_job(Updater updater, StopReason reason);
runtime::Task<Result<void>> pause_update(Updater updater);
runtime::Task<Result<void>> resume_update(Updater updater);
runtime::Task<Result<void>> cancel_update(Updater updater);

// Refreshes and plans the manifest, starts a language or overlay switch of the current version
// by itself, and answers the status record.
runtime::Task<Result<UpdateStatus>> check_and_autostart(Updater updater);
// The same as a task of its own; nothing waits for it.
void spawn_recheck(const Updater& updater);

}  // namespace krvn::updater
