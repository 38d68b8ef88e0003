/*
 * Tests that the version switch is found at any position in the argument list, but only as a
 * whole, case-sensitive match.
 */
#include "app/entry.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace krvn {
namespace {

TEST(VersionSwitch, MatchesOnlyTheExactWholeArgument) {
  struct Case {
    std::vector<std::string_view> args;
    bool version;
  };
  const Case cases[] = {
      {{"krvn-launcher", "--version"}, true},
      {{"krvn-launcher", "-V"}, true},
      {{"krvn-launcher", "a", "b", "--version"}, true},
      {{"--version"}, true},  // the program's own path counts too
      {{"krvn-launcher", "-v"}, false},
      {{"krvn-launcher", "--Version"}, false},
      {{"krvn-launcher", "--version=1"}, false},
      {{"krvn-launcher", " --version"}, false},
      {{"krvn-launcher"}, false},
  };
  for (const auto& c : cases) {
    // The last argument labels a failure, so each row needs at least one argument; back() on an
    // empty vector is undefined.
    EXPECT_EQ(is_version_request(c.args), c.version) << c.args.back();
  }
}

}  // namespace
}  // namespace krvn
