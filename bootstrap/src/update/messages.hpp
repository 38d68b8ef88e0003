// How the update stages report to whoever runs them (the worker forwards to its channel).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace krvn::bootstrap::update {

// A status text for the window ("Установка…"). May be empty: then nothing is sent.
using StatusFn = std::function<void(std::string text)>;

// Package bytes written so far and the expected size when known. May be empty.
using ProgressFn = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// Texts from the reply or the network end up in log lines: line breaks (and other control
// characters) are shown escaped so that one entry stays one line.
std::string escape_for_log(std::string_view text);

}  // namespace krvn::bootstrap::update
