/*
 * Reduces a windowless run to one blocking wait that maps a missing outcome to an error.
 */
#include "ui_headless.hpp"

#include <string>

namespace krvn::bootstrap {

UpdateOutcome wait_headless(WorkerReceiver& receiver) {
  if (auto outcome = receiver.recv_outcome()) return std::move(*outcome);
  return std::unexpected(std::string(kUiInitFailedText));
}

}  // namespace krvn::bootstrap
