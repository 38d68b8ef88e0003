#include "ui_headless.hpp"

#include <string>

namespace krvn::bootstrap {

UpdateOutcome wait_headless(WorkerReceiver& receiver) {
  while (auto message = receiver.recv()) {
    if (auto* done = std::get_if<Done>(&*message)) return std::move(done->outcome);
  }
  return std::unexpected(std::string(kUiInitFailedText));
}

}  // namespace krvn::bootstrap
