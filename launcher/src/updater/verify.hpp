// File verification: every file of the plan read and hashed (several at once on the blocking
// pool), the index rebuilt from what is intact, the broken files made pending and downloaded.
#pragma once

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "updater/handle.hpp"

namespace krvn::updater {

// Files hashed at the same time.
inline constexpr unsigned kVerifyParallel = 4;

// The body of `verify_files`: returns once the verification runs.
runtime::Task<Result<void>> verify_command(Updater updater);

}  // namespace krvn::updater
