// The run without a window, when the toolkit cannot be initialised.
#pragma once

#include "messages.hpp"
#include "worker_channel.hpp"

namespace krvn::bootstrap {

inline constexpr std::string_view kUiInitFailedText = "ui init failed";

// Blocks until the worker's Done and gives its outcome; "ui init failed" when the worker ends
// without one. Status and progress are dropped.
UpdateOutcome wait_headless(WorkerReceiver& receiver);

}  // namespace krvn::bootstrap
