/*
 * Turns locale names into language tags, dropping unusable names and duplicates while keeping the
 * order.
 */
#include "shell/languages.hpp"

#include <algorithm>
#include <cctype>

namespace krvn::shell {

std::vector<std::string> preferred_languages(std::span<const std::string> locale_names) {
  std::vector<std::string> tags;
  for (const auto& name : locale_names) {
    // Without a dot or at sign the whole name is kept; "de_DE@euro" is cut to "de_DE" and ends as
    // "de-DE".
    std::string tag = name.substr(0, name.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    const bool plain = std::all_of(tag.begin(), tag.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '_' || c == '-';
    });
    if (!plain) continue;
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
  }
  return tags;
}

}  // namespace krvn::shell
