// The checked sender of events to the page: every event for the page goes out here, and only the
// names the page listens for.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace krvn {

// True for the events the page listens for; no other name is sent to it.
bool page_event(std::string_view name);

// A name the page does not listen for is refused ("unknown event") and logged as
// "emit {name}: unknown event"; the send is posted.
std::expected<void, std::string> emit_page_event(const shell::AppHandle& app,
                                                 std::string_view name,
                                                 shell::OrderedJson payload);

}  // namespace krvn
