// Garage vehicles and medals: the server's answers pass to the page unchanged; the mock's
// sample data.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/mock/registry.hpp"
#include "api/stats.hpp"
#include "commands/garage.hpp"
#include "commands/medals.hpp"
#include "social_fixture.hpp"

namespace krvn::commands {
namespace {

using krvn::testing::page_text;
using krvn::testing::run_task;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Both helpers run their command to the end and return its Result, success or error, without
// asserting anything, so the same call serves the tests of good and of broken answers.
class GarageMedalsTest : public krvn::testing::SocialTest {
 protected:
  Result<api::VehiclesResponse> vehicles() { return run_task(get_vehicles(*state_, *store_)); }
  Result<api::MedalsResponse> medals() { return run_task(get_medals(*state_, *store_)); }
};

// These five fields are enough for a vehicle to be read; the other twelve fall back to defaults.
// The text serves both as a list entry that must pass and as the good neighbour of a broken one.
constexpr const char* kMinimalVehicle =
    R"({"typeCD": 1, "name": "A", "nation": "ussr", "level": 5, "class": "SPG"})";

TEST_F(GarageMedalsTest, VehiclesPassThroughAsTheServerSentThem) {
  sign_in("A1");
  // The std::string around the first literal is needed because two character pointers cannot be
  // joined with +.
  server_.answer("GET", "/me/vehicles", 200,
                 std::string(R"({"dbid": 3, "count": 20, "slots": 4, "unknown": [{"x": 1}],
                   "by_level": {"8": 1, "10": 2, "1": 3}, "vehicles": [)") +
                     kMinimalVehicle + R"(, {"typeCD": 2, "name": "B", "nation": "usa",
                     "level": 1, "class": "lightTank", "shortName": null, "locked": true}]})");
  auto got = vehicles();
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // The keys of by_level come out in text order, so "10" stands between "1" and "8", whatever
  // order the server used. The count stays 20 beside two vehicles, and `unknown` is dropped. An
  // absent has_played is false here, unlike in the friends answer, where it is true.
  EXPECT_EQ(page_text(*got),
            R"({"dbid":3,"has_played":false,"count":20,"slots":4,"by_nation":{},"by_class":{},)"
            R"("by_level":{"1":3,"10":2,"8":1},"mastery_counts":{},"vehicles":[)"
            R"({"invID":0,"typeCD":1,"key":"","name":"A","shortName":null,"nation":"ussr",)"
            R"("nationName":null,"level":5,"class":"SPG","premium":false,"crew":0,)"
            R"("locked":false,"mastery":0,"mastery_icon_url":null,"icon_url":null,)"
            R"("class_icon_url":null,"nation_icon_url":null},)"
            R"({"invID":0,"typeCD":2,"key":"","name":"B","shortName":null,"nation":"usa",)"
            R"("nationName":null,"level":1,"class":"lightTank","premium":false,"crew":0,)"
            R"("locked":true,"mastery":0,"mastery_icon_url":null,"icon_url":null,)"
            R"("class_icon_url":null,"nation_icon_url":null}]})");
  const auto requests = server_.requests_to("/me/vehicles");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/me/vehicles");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer A1");

  // An empty object is a valid garage: numbers become 0, and maps and the list become empty.
  server_.answer("GET", "/me/vehicles", 200, "{}");
  got = vehicles();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(page_text(*got),
            R"({"dbid":0,"has_played":false,"count":0,"slots":0,"by_nation":{},"by_class":{},)"
            R"("by_level":{},"mastery_counts":{},"vehicles":[]})");
}

TEST_F(GarageMedalsTest, OneMalformedVehicleFailsTheWholeGarage) {
  sign_in("A1");
  const std::string good = kMinimalVehicle;
  // The broken vehicle follows a good one, so the case shows that entries already read do not save
  // the answer: the call fails as a whole instead of returning a shorter list.
  auto with = [&](std::string bad) { return R"({"vehicles": [)" + good + ", " + bad + "]}"; };
  // A level must be a JSON integer in range: 256, one more than eight bits can hold, the string
  // "5" and even 5.0 are refused. For "[1, 2]" the error says length 3, not 2: the values fill
  // invID and typeCD, key at index 2 may be absent, and name at index 3 is the first required
  // field without a value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "json: "},
      {"\n\t ", "json: "},
      {with(R"({"typeCD": 1, "name": "A", "level": 5, "class": "SPG"})"),
       "bad response: missing field `nation`"},
      {with(R"({"typeCD": 1, "name": "A", "nation": "x", "level": 256, "class": "SPG"})"),
       "bad response: "},
      {with(R"({"typeCD": 1, "name": "A", "nation": "x", "level": "5", "class": "SPG"})"),
       "bad response: "},
      {with(R"({"typeCD": 1, "name": "A", "nation": "x", "level": 5.0, "class": "SPG"})"),
       "bad response: "},
      {with(R"({"invID": 1, "invID": 2, "typeCD": 1, "name": "A", "nation": "x", "level": 5,
               "class": "SPG"})"),
       "bad response: duplicate field `invID`"},
      {with("[1, 2]"), "bad response: invalid length 3, expected struct Vehicle with 17 elements"},
      {R"({"vehicles": null})", "bad response: "},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    server_.answer("GET", "/me/vehicles", 200, body);
    auto got = vehicles();
    ASSERT_FALSE(got.has_value());
    // The kind is checked before the text, so an API or sign-in error whose text happened to start
    // the same way would not pass.
    ASSERT_EQ(got.error().kind(), AppError::Kind::Other);
    EXPECT_THAT(got.error().display(), StartsWith(error));
  }
}

TEST_F(GarageMedalsTest, MedalsPassThroughWithTheirDefaults) {
  sign_in("A1");
  // The second medal is an array and is read by position: block, record, name. The elements it
  // lacks take the same defaults as the absent keys of the first medal, and a mastery object with
  // only `ace` gets 0 for the other three counts.
  server_.answer("GET", "/me/medals", 200, R"({"dbid": 8, "has_played": true, "total": 2,
      "medals": [{"block": "achievements", "record": "warrior", "name": "Top Gun", "x": 1},
                 ["achievements", "sniper", "Sniper"]],
      "mastery": {"ace": 1}, "mastery_levels": [{"level": 4, "icon_url": null}],
      "mastery_vehicles": [{"typeCD": 5, "level": 3, "name": "T"}]})");
  auto got = medals();
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // An absent `value` is 0 on the page.
  EXPECT_EQ(page_text(*got),
            R"({"dbid":8,"has_played":true,"total":2,"medals":[)"
            R"({"block":"achievements","record":"warrior","name":"Top Gun","descr":"",)"
            R"("single":false,"value":0,"icon_url":null},)"
            R"({"block":"achievements","record":"sniper","name":"Sniper","descr":"",)"
            R"("single":false,"value":0,"icon_url":null}],)"
            R"("mastery":{"ace":1,"first_class":0,"second_class":0,"third_class":0},)"
            R"("mastery_levels":[{"level":4,"name":"","icon_url":null}],)"
            R"("mastery_vehicles":[{"typeCD":5,"level":3,"name":"T","nation":"",)"
            R"("icon_url":null,"mastery_icon_url":null}]})");
  // The at() call throws when no request was recorded, which fails the test, so no size check is
  // needed before it.
  EXPECT_EQ(server_.requests_to("/me/medals").at(0).header("Authorization"), "Bearer A1");

  // A repeated key is refused even when both values agree, as with the two totals of 1. The typeCD
  // of -5 fails because negative numbers are not accepted there.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"", "json: "},
      {R"({"medals": [{"block": "a", "name": "n"}]})", "bad response: missing field `record`"},
      {R"({"mastery_levels": [{"level": 256}]})", "bad response: "},
      {R"({"mastery_vehicles": [{"typeCD": -5, "level": 1, "name": "n"}]})", "bad response: "},
      {R"({"total": 1, "total": 1})", "bad response: duplicate field `total`"},
  };
  for (const auto& [body, error] : failures) {
    SCOPED_TRACE(body);
    server_.answer("GET", "/me/medals", 200, body);
    auto failed = medals();
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().display(), StartsWith(error));
  }
  // An error status with a readable body turns into an API error that keeps the status, the code
  // and the message.
  server_.answer("GET", "/me/medals", 503, R"({"error": "maintenance", "message": "later"})");
  EXPECT_EQ(medals().error(), AppError::api(503, "maintenance", "later"));
}

TEST_F(GarageMedalsTest, NobodySignedInSendsNothing) {
  EXPECT_EQ(vehicles().error(), AppError::unauthorized());
  EXPECT_EQ(medals().error(), AppError::unauthorized());
  EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST(MockGarage, HoldsTheFourteenSampleVehiclesWithTheirTallies) {
  const api::VehiclesResponse garage = mock_garage(1);
  ASSERT_EQ(garage.vehicles.size(), 14u);
  EXPECT_EQ(garage.count, 14u);
  EXPECT_EQ(garage.slots, 16u);
  const auto json = common::to_json(garage);
  // The tallies have to agree with the list: nations give 2+4+1+3+4 = 14, classes 1+1+8+2+2 = 14
  // and levels 2+3+5+1+3 = 14. Adding a sample vehicle means changing all of them.
  EXPECT_EQ(json["by_nation"].dump(), R"({"france":2,"germany":4,"uk":1,"usa":3,"ussr":4})");
  EXPECT_EQ(json["by_class"].dump(),
            R"({"AT-SPG":1,"SPG":1,"heavyTank":8,"lightTank":2,"mediumTank":2})");
  EXPECT_EQ(json["by_level"].dump(), R"({"1":2,"10":3,"5":5,"7":1,"8":3})");
  EXPECT_EQ(json["mastery_counts"].dump(), R"({"1":2,"2":1,"3":2,"4":1})");
  int without_badge = 0;
  for (const api::Vehicle& v : garage.vehicles) {
    SCOPED_TRACE(v.name);
    // Comparing the two conditions checks both directions: the vehicle with inv_id 3 is locked,
    // and no other one is. The premium check for T14 works the same way.
    EXPECT_EQ(v.locked, v.inv_id == 3);
    EXPECT_EQ(v.premium, v.name == "T14");
    EXPECT_EQ(v.crew, 4);
    EXPECT_EQ(v.short_name, v.name);
    EXPECT_THAT(*v.icon_url, StartsWith(api::asset_base() + "/vehicle/"));
    if (v.mastery == 0) {
      ++without_badge;
      EXPECT_EQ(v.mastery_icon_url, std::nullopt);
    }
  }
  // The mastery tallies cover 2+1+2+1 = 6 vehicles, which leaves 14 - 6 = 8 without a badge.
  EXPECT_EQ(without_badge, 8);
  EXPECT_THAT(*garage.vehicles[0].icon_url, EndsWith("/vehicle/ussr-R90_IS_4M.png"));
  EXPECT_THAT(*garage.vehicles[0].mastery_icon_url, EndsWith("/achievement/markOfMastery4.png"));
}

TEST(MockMedals, HoldTheSampleMedalsLevelsAndVehicles) {
  const api::MedalsResponse sample = mock_medals(1);
  EXPECT_EQ(sample.medals.size(), 10u);
  EXPECT_EQ(sample.total, 75u);
  // These are the same numbers as the mock garage's mastery_counts, read from key 4 down to key 1.
  EXPECT_EQ(sample.mastery, (api::MasteryCounts{1, 2, 1, 2}));
  ASSERT_EQ(sample.mastery_levels.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Levels count from 1 while the index counts from 0, so entry 0 is level 1 and its icon is
    // markOfMastery1.png.
    EXPECT_EQ(sample.mastery_levels[i].level, i + 1);
    EXPECT_EQ(sample.mastery_levels[i].icon_url,
              api::asset_base() + "/achievement/markOfMastery" + std::to_string(i + 1) + ".png");
  }
  EXPECT_EQ(sample.mastery_levels[3].name, "99");
  ASSERT_EQ(sample.mastery_vehicles.size(), 3u);
  EXPECT_EQ(sample.mastery_vehicles[2].icon_url,
            api::asset_base() + "/vehicle/germany-G04_PzVI_Tiger_I.png");
  EXPECT_EQ(sample.mastery_vehicles[2].mastery_icon_url,
            api::asset_base() + "/achievement/markOfMastery3.png");
  EXPECT_EQ(sample.medals[8].single, true);
  EXPECT_EQ(sample.medals[7].single, false);
  EXPECT_EQ(sample.medals[0].icon_url, api::asset_base() + "/achievement/warrior.png");
}

// A derived class without members gives these tests a suite name of their own while they keep the
// setup of the shared mock fixture.
class MockGarageMedalsTest : public krvn::testing::MockSocialTest {};

TEST_F(MockGarageMedalsTest, AnAccountThatHasNotPlayedGetsEmptyAnswers) {
  std::string token;
  {
    // The inner block ends the test's hold on the registry before any command runs. The token is
    // declared outside because it is needed afterwards.
    auto registry = api::mock::mock_registry();
    ASSERT_TRUE(registry.has_value());
    api::mock::MockAccount account;
    // Taking the id and advancing next_id in one step keeps accounts added later from getting the
    // same id. The dbid and the nickname are derived from it and so differ as well.
    account.user.id = (*registry)->next_id++;
    account.user.dbid = 9000 + account.user.id;
    account.user.nickname = "Fresh_" + std::to_string(account.user.id);
    account.user.has_played = false;
    // The token is the fixed prefix followed by the account's id, so id 7 would give
    // "mock-access-7". It is built before the account is moved into the list, after which
    // `account` should no longer be read.
    token = "mock-access-" + std::to_string(account.user.id);
    (*registry)->accounts.push_back(std::move(account));
  }
  sign_in(token);
  auto garage = run_task(get_vehicles(*state_, *store_));
  ASSERT_TRUE(garage.has_value()) << garage.error().display();
  // Comparing with a default-constructed response checks each field at once: has_played is false,
  // and no sample data leaks into the answer of an account that has not played.
  EXPECT_EQ(*garage, api::VehiclesResponse{});
  auto medals = run_task(get_medals(*state_, *store_));
  ASSERT_TRUE(medals.has_value()) << medals.error().display();
  EXPECT_EQ(*medals, api::MedalsResponse{});

  // Switching to an account that has played, in the same test, shows that the empty answers depend
  // on the account and not on the mock as a whole.
  sign_in("mock-access-1");
  garage = run_task(get_vehicles(*state_, *store_));
  ASSERT_TRUE(garage.has_value());
  EXPECT_EQ(*garage, mock_garage(1));
  medals = run_task(get_medals(*state_, *store_));
  ASSERT_TRUE(medals.has_value());
  EXPECT_EQ(*medals, mock_medals(1));

  // Neither token belongs to a mock account, so a refresh cannot rescue the call and it ends as
  // unauthorized.
  sign_in("mock-access-x", "no-such-refresh");
  EXPECT_EQ(run_task(get_vehicles(*state_, *store_)).error(), AppError::unauthorized());
  EXPECT_THAT(server_.requests(), IsEmpty());
}

}  // namespace
}  // namespace krvn::commands
