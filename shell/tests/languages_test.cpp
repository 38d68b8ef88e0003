/*
 * Checks how preferred_languages turns locale names into language tags: encodings and modifiers
 * are cut off, repeats, C and POSIX drop out, and the order stays.
 */
#include "shell/languages.hpp"

#include <gtest/gtest.h>

namespace krvn::shell {
namespace {

struct Case {
  const char* what;
  std::vector<std::string> names;
  std::vector<std::string> tags;
};

TEST(PreferredLanguages, FollowTheLocaleNamesInOrder) {
  // "ru_RU.UTF-8" and "ru_RU" both become "ru-RU", which is kept once, at its first place.
  const Case cases[] = {
      {"a full locale name and its shorter forms",
       {"ru_RU.UTF-8", "ru_RU", "ru.UTF-8", "ru", "C.UTF-8", "C"},
       {"ru-RU", "ru"}},
      {"a list from LANGUAGE", {"uk_UA", "uk", "en_GB", "en", "C"}, {"uk-UA", "uk", "en-GB", "en"}},
      {"a modifier", {"sr_RS@latin", "sr_RS", "sr"}, {"sr-RS", "sr"}},
      {"only the C locale", {"C.UTF-8", "C", "POSIX"}, {}},
      {"nothing set", {}, {}},
      {"a name that is no language tag", {"../../x", "en US", "pl"}, {"pl"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preferred_languages(c.names), c.tags) << c.what;
  }
}

}  // namespace
}  // namespace krvn::shell
