// The offline mock's friends list, changed by adding and removing friends. The list lives for
// the whole process, so one test walks through it from its fresh state; no other test of this
// binary touches it.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/mock/registry.hpp"
#include "api/mock/sample_data.hpp"
#include "commands/friends.hpp"
#include "social_fixture.hpp"

namespace krvn::commands {
namespace {

using krvn::testing::page_text;
using krvn::testing::run_task;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> nicks(const std::vector<api::Friend>& friends) {
  std::vector<std::string> out;
  for (const auto& f : friends) out.push_back(f.nick);
  return out;
}

std::vector<std::uint64_t> ids(const std::vector<api::Friend>& friends) {
  std::vector<std::uint64_t> out;
  for (const auto& f : friends) out.push_back(f.dbid);
  return out;
}

std::vector<api::Friend> stored_list() {
  auto list = api::mock::mock_friends_lock();
  EXPECT_FALSE(list.poisoned());
  return *list;
}

// A mock account of its own that has not played yet; its access token.
std::string rookie_token() {
  auto registry = api::mock::mock_registry();
  EXPECT_TRUE(registry.has_value());
  api::mock::MockAccount account;
  account.user.id = (*registry)->next_id++;
  account.user.dbid = 5000 + account.user.id;
  account.user.nickname = "Rookie_" + std::to_string(account.user.id);
  account.user.has_played = false;
  account.login = account.user.nickname + "@example.test";
  account.password = "password123";
  const std::string token = "mock-access-" + std::to_string(account.user.id);
  (*registry)->accounts.push_back(std::move(account));
  return token;
}

class MockFriendsTest : public krvn::testing::MockSocialTest {
 protected:
  Result<api::FriendsResponse> list() { return run_task(get_friends(*state_, *store_)); }
  Result<api::Friend> add(std::string nick) {
    return run_task(add_friend(*state_, *store_, std::move(nick)));
  }
  Result<void> remove(std::uint64_t dbid) {
    return run_task(remove_friend(*state_, *store_, dbid));
  }
};

TEST_F(MockFriendsTest, AddingAndRemovingChangeTheOneListAndNeverRepeatAnId) {
  sign_in("mock-access-1");  // "Commander"

  auto fresh = list();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  EXPECT_THAT(nicks(fresh->friends), ElementsAre("KV1S_Enjoyer", "Sturmtiger", "Panzerfaust",
                                                 "Marder_III", "Olga_T34", "Wolverine"));
  EXPECT_EQ(fresh->dbid, 1u);
  EXPECT_TRUE(fresh->has_played);
  EXPECT_EQ(fresh->count, 6u);
  EXPECT_EQ(fresh->online, 3u);
  EXPECT_EQ(fresh->limit, kMockFriendsLimit);
  // Only the answer is sorted; the stored list keeps its order.
  EXPECT_THAT(ids(stored_list()), ElementsAre(10, 11, 12, 13, 14, 15));

  auto added = add("  Abc_1\u00A0");
  ASSERT_TRUE(added.has_value()) << added.error().display();
  EXPECT_EQ(page_text(*added),
            R"({"dbid":106,"nick":"Abc_1","online":false,"in_battle":false,"vehicle":null,)"
            R"("last_online":null,"clan":null,"global_rating":null,"source":"game",)"
            R"("online_changed_at":null,"since":null})");
  auto seven = list();
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->count, 7u);
  EXPECT_EQ(seven->online, 3u);
  EXPECT_EQ(seven->friends.back().nick, "Abc_1");

  // Refusals leave the list as it is.
  EXPECT_EQ(add("COMMANDER").error(), AppError::api(400, "self_add", "You cannot add yourself"));
  EXPECT_EQ(add("wolverine").error(),
            AppError::api(409, "already_friend", "Already in your friends list"));
  EXPECT_EQ(add("ABC_1").error(),
            AppError::api(409, "already_friend", "Already in your friends list"));
  EXPECT_EQ(remove(999).error(), AppError::api(404, "not_friend", "Not in your friends list"));
  EXPECT_THAT(ids(stored_list()), ElementsAre(10, 11, 12, 13, 14, 15, 106));

  // After a removal the list is shorter again, yet the next friend's id is above every id in
  // it: the old rule (length + 100) gave 106 a second time.
  ASSERT_TRUE(remove(10).has_value());
  EXPECT_EQ(remove(10).error(), AppError::api(404, "not_friend", "Not in your friends list"));
  auto next = add("Second_1");
  ASSERT_TRUE(next.has_value()) << next.error().display();
  EXPECT_EQ(next->dbid, 107u);
  ASSERT_TRUE(remove(106).has_value());
  EXPECT_THAT(ids(stored_list()), ElementsAre(11, 12, 13, 14, 15, 107));

  // An account that has not played sees no friends, whatever the list holds.
  sign_in(rookie_token());
  auto rookie = list();
  ASSERT_TRUE(rookie.has_value());
  EXPECT_FALSE(rookie->has_played);
  EXPECT_EQ(rookie->count, 0u);
  EXPECT_EQ(rookie->limit, std::nullopt);
  EXPECT_THAT(rookie->friends, IsEmpty());

  for (std::uint64_t id : {11, 12, 13, 14, 15, 107}) {
    sign_in("mock-access-1");
    ASSERT_TRUE(remove(id).has_value()) << id;
  }
  auto empty = list();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(page_text(*empty),
            R"({"dbid":1,"has_played":true,"count":0,"online":0,"limit":100,"friends":[]})");
  EXPECT_EQ(remove(11).error(), AppError::api(404, "not_friend", "Not in your friends list"));
  auto after_empty = add("Third_1");
  ASSERT_TRUE(after_empty.has_value());
  EXPECT_EQ(after_empty->dbid, 100u);
}

TEST(NextMockFriendId, IsAboveEveryIdInTheList) {
  auto with_ids = [](std::vector<std::uint64_t> list) {
    std::vector<api::Friend> friends;
    for (auto id : list) {
      api::Friend entry;
      entry.dbid = id;
      friends.push_back(entry);
    }
    return next_mock_friend_id(friends);
  };
  EXPECT_EQ(with_ids({}), 100u);
  EXPECT_EQ(with_ids({10, 11, 12, 13, 14, 15}), 106u);
  EXPECT_EQ(with_ids({11, 12, 13, 14, 15, 106}), 107u);
  EXPECT_EQ(with_ids({500, 1}), 501u);
}

TEST_F(MockFriendsTest, OtherTokensAreRefusedAndSendNothing) {
  sign_in("mock-access-999999", "mock-refresh-unknown");
  EXPECT_EQ(list().error(), AppError::unauthorized());
  sign_in("someone-elses-token", "mock-refresh-unknown");
  EXPECT_EQ(remove(11).error(), AppError::unauthorized());
  EXPECT_EQ(add("Abc_2").error(), AppError::unauthorized());
  EXPECT_THAT(server_.requests(), IsEmpty());
}

}  // namespace
}  // namespace krvn::commands
