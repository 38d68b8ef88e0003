/*
 * Checks the registry that holds one shared value per C++ type. The tests cover lookup by type,
 * the rule that the first registration wins even between threads, and clear(), which empties the
 * registry and closes it to new values. Values are handed out as shared pointers, so a caller can
 * outlive the registry's own hold on them.
 */
#include "shell/state.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace krvn::shell {
namespace {

struct Counter {
  int value = 0;
};
struct Other {
  std::string name;
};

TEST(StateRegistry, OneValuePerTypeLookedUpByType) {
  StateRegistry registry;
  EXPECT_EQ(registry.try_get<Counter>(), nullptr);
  auto missing = registry.get<Counter>();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("state not managed for type"), std::string::npos);
  EXPECT_NE(missing.error().find("Counter"), std::string::npos) << missing.error();

  EXPECT_TRUE(registry.emplace<Counter>(Counter{1}));
  EXPECT_FALSE(registry.emplace<Counter>(Counter{2}));  // the first registration stays
  EXPECT_TRUE(registry.manage(std::make_shared<Other>(Other{"x"})));
  // A null pointer is refused.
  EXPECT_FALSE(registry.manage(std::shared_ptr<Other>()));

  EXPECT_EQ(registry.try_get<Counter>()->value, 1);
  EXPECT_EQ((*registry.get<Other>())->name, "x");
  // Lookups share the one value.
  registry.try_get<Counter>()->value = 5;
  EXPECT_EQ(registry.try_get<Counter>()->value, 5);
}

TEST(StateRegistry, ConcurrentRegistrationsHaveOneWinner) {
  StateRegistry registry;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (registry.emplace<Counter>(Counter{i})) ++winners;
      // Winner or loser, each thread must find a value as soon as its own emplace has returned.
      EXPECT_NE(registry.try_get<Counter>(), nullptr);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST(StateRegistry, ClearDropsValuesButNotThoseStillHeld) {
  StateRegistry registry;
  registry.emplace<Counter>(Counter{3});
  auto held = registry.try_get<Counter>();
  registry.clear();
  EXPECT_EQ(registry.try_get<Counter>(), nullptr);
  // The pointer taken before clear() owns the value too, so it stays readable.
  EXPECT_EQ(held->value, 3);
  EXPECT_FALSE(registry.emplace<Counter>(Counter{4}));  // closed for good
}

}  // namespace
}  // namespace krvn::shell
