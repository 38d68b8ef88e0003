// The user's preferred languages for the web view, from the locale names of the environment.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace krvn::shell {

// "ru_RU.UTF-8", "ru_RU", "ru" … in order of preference (as GLib lists them) become "ru-RU",
// "ru": encoding and modifier dropped, "C" and "POSIX" left out, each tag once. WebKit would
// otherwise read the languages from the process locale, which falls back to "C" (English) on a
// system where the user's locale is not generated.
std::vector<std::string> preferred_languages(std::span<const std::string> locale_names);

}  // namespace krvn::shell
