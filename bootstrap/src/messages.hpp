// What the worker thread tells the main thread, and the result of one update run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace krvn::bootstrap {

// true: a newer launcher was installed; false: already up to date; error: the failure text of
// the first step that failed.
using UpdateOutcome = std::expected<bool, std::string>;

// A text for the status label.
struct Status {
  std::string text;
};

// Download progress: package bytes written so far and the expected size, when known.
struct Progress {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
};

// The worker's last message.
struct Done {
  UpdateOutcome outcome;
};

using WorkerMessage = std::variant<Status, Progress, Done>;

}  // namespace krvn::bootstrap
