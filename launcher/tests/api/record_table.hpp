// A table of answer texts read by a record reader: each row expects "ok " + the JSON written
// back, "ok~ " + a part of it, or a part of the reader's error text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/record.hpp"

namespace krvn::testing {

using Reader = std::function<std::string(std::string_view)>;

// "ok " and the value written back, or the reader's error text.
template <class T>
Reader reader() {
  return [](std::string_view text) {
    auto value = common::parse<T>(text);
    return value ? "ok " + common::to_json(*value).dump() : value.error();
  };
}

struct Case {
  const char* label;
  Reader read;
  std::string text;
  // "ok " + the whole page JSON, "ok~ " + a part of it, or a part of the error text.
  std::string expected;
};

inline void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = c.read(c.text);
    if (c.expected.starts_with("ok ")) {
      EXPECT_EQ(got, c.expected);
    } else if (c.expected.starts_with("ok~ ")) {
      EXPECT_TRUE(got.starts_with("ok ")) << got;
      EXPECT_THAT(got, ::testing::HasSubstr(c.expected.substr(4)));
    } else {
      EXPECT_FALSE(got.starts_with("ok ")) << got;
      EXPECT_THAT(got, ::testing::HasSubstr(c.expected));
    }
  }
}

}  // namespace krvn::testing
