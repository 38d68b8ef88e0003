// The folder every file of a run lies in.
#pragma once

#include <filesystem>

namespace krvn::bootstrap {

// The folder of the running executable, else ".".
std::filesystem::path program_dir();

}  // namespace krvn::bootstrap
