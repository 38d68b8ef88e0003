/*
 * Checks an event name against a fixed table before the payload goes to the app handle, so an
 * unlisted name comes back to the caller as an error; the table is constant, so the check needs no
 * lock.
 */
#include "core/page_events.hpp"

#include <algorithm>
#include <array>

#include "logging/logging.hpp"

namespace krvn {
namespace {

constexpr std::string_view kEmitTarget = "krvn_launcher_lib::updater";

// The count must match the list: set too high, it would add empty names, and page_event("") would
// become true.
constexpr std::array<std::string_view, 9> kPageEvents = {
    "update://state",         "update://progress",         "update://available",
    "launcher-update://info", "launcher-update://progress", "game://session",
    "game://dxvk-failed",     "server://status",            "mods://progress",
};

}  // namespace

bool page_event(std::string_view name) {
  return std::find(kPageEvents.begin(), kPageEvents.end(), name) != kPageEvents.end();
}

std::expected<void, std::string> emit_page_event(const shell::AppHandle& app,
                                                 std::string_view name,
                                                 shell::OrderedJson payload) {
  // A name the page does not listen for is a fault here, not something to send and lose.
  if (!page_event(name)) {
    KRVN_WARN(kEmitTarget, "emit {}: unknown event", name);
    return std::unexpected(std::string("unknown event"));
  }
  return app.emit(std::string(name), std::move(payload));
}

}  // namespace krvn
