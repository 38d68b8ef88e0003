// File verification: every file of the plan read and hashed (several at once on the blocking
// pool, one thread of it left free), the index rebuilt from what is intact, the broken files made
// pending and downloaded.
#pragma once

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "updater/handle.hpp"

namespace krvn::updater {

// Files hashed at the same time: all but one thread of the blocking pool, so the other
// blocking work (the credential store's calls above all) never waits behind whole-file
// digests. One file at a time would leave most of the disk's and the processor's speed unused.
inline constexpr unsigned kVerifyParallel = runtime::kBlockingThreads - 1;

// The body of `verify_files`: returns once the verification runs.
runtime::Task<Result<void>> verify_command(Updater updater);

}  // namespace krvn::updater
