// The client manifest request and the profile call, against a local content base and web API,
// and through the mock.
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client_manifest.hpp"
#include "api/profile.hpp"
#include "http_test_util.hpp"

namespace krvn::api {
namespace {

using krvn::testing::run_task;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Both bases point at one server under different prefixes, so the path of a recorded request shows
// which base was used.
class ApiCallsTest : public ::testing::Test {
 protected:
  ApiCallsTest() {
    krvn::testing::bypass_proxies(home_);
    client_.api_base = server_.base_url() + "/api";
    client_.cdn_base = server_.base_url() + "/cdn";
  }
  // Reads client_ as it stands at the time of the call, so a test can change its fields between
  // two requests.
  Result<Manifest> manifest() { return run_task(api_manifest(client_)); }

  krvn::testing::TempHome home_;
  krvn::testing::TestServer server_;
  ApiClient client_;
};

TEST_F(ApiCallsTest, ManifestIsFetchedAndResolved) {
  // The stated total_size of 0 is wrong on purpose for the check below. The three addresses cover
  // the forms to resolve: leading slashes, a full URL and a bare name.
  server_.answer("GET", "/cdn/client/manifest.json", 200, R"({
      "version": "1.0", "total_size": 0, "published": "2026-09-01",
      "files": [{"path": "a", "size": 100, "sha256": "aa", "url": "//files/a"},
                {"path": "b", "size": 50, "sha256": "bb", "url": "https://other.test/b"}],
      "overlays": [{"id": "lang.ru", "group": "lang",
                    "files": [{"path": "c", "size": 30, "sha256": "cc", "url": "c"}]}]})");
  auto got = manifest();
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // Recomputed from the main files, 100 + 50; the overlay's 30 bytes are not part of it.
  EXPECT_EQ(got->total_size, 150u);
  // Both leading slashes collapse into the single one after the content base, while a bare name
  // such as c gets a slash added. The full URL is kept as it is.
  EXPECT_EQ(got->files[0].url, client_.cdn_base + "/files/a");
  EXPECT_EQ(got->files[1].url, "https://other.test/b");
  EXPECT_EQ(got->overlays[0].files[0].url, client_.cdn_base + "/c");
  const auto requests = server_.requests_to("/cdn/client/manifest.json");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/cdn/client/manifest.json");
  // The content base must not be sent the account's token.
  EXPECT_FALSE(requests[0].has_header("Authorization"));
}

TEST_F(ApiCallsTest, ManifestFailuresAreMappedLikeEveryApiAnswer) {
  // Each row is a status, a body and the start of the expected error. Empty and blank bodies fail
  // with the json prefix, whereas null, a missing member and text after the object fail as a bad
  // response. An empty 404 falls back to its reason phrase.
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {200, "", "json: "},
      {200, " \n", "json: "},
      {200, "null", "bad response: "},
      {200, R"({"version": "1", "files": []})", "bad response: missing field `total_size`"},
      {200, R"({"version": "1", "total_size": 0, "files": []} x)", "bad response: "},
      {404, "", "Not Found"},
      {401, "", "unauthorized"},
  };
  for (const auto& [status, body, error] : cases) {
    SCOPED_TRACE(fmt::format("{} {}", status, body));
    server_.answer("GET", "/cdn/client/manifest.json", status, body);
    auto got = manifest();
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().display(), StartsWith(error));
  }
  server_.answer("GET", "/cdn/client/manifest.json", 401, "");
  // The loop compares only the start of the text; this compares the whole error, its kind
  // included.
  EXPECT_EQ(manifest(), std::unexpected(AppError::unauthorized()));
}

TEST_F(ApiCallsTest, MockManifestIsBuiltOncePerVersionAndSendsNothing) {
  client_.mock_cdn = true;
  // Unset and empty both give the default version, but spaces count as a value and are not
  // trimmed.
  home_.set_env("MOCK_CLIENT_VERSION", std::nullopt);
  EXPECT_EQ(mock_client_version(), "0.9.22");
  home_.set_env("MOCK_CLIENT_VERSION", "");
  EXPECT_EQ(mock_client_version(), "0.9.22");
  home_.set_env("MOCK_CLIENT_VERSION", " 7.7 ");
  EXPECT_EQ(mock_client_version(), " 7.7 ");

  auto first = manifest();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->version, " 7.7 ");
  EXPECT_THAT(first->files[0].url, StartsWith("mock://"));
  EXPECT_EQ(first->total_size, 22750233u);

  // Started after the first call, so the pause is measured on the repeat, where the manifest for
  // this version has been built already.
  const auto start = std::chrono::steady_clock::now();
  auto second = manifest();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);  // the pause is kept
  EXPECT_EQ(second, first);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ApiCallsTest, ProfileComesFromTheApiOrTheMockRegistry) {
  server_.answer("GET", "/api/me", 200,
                 R"({"user": {"nick": "Tanker", "id": "5", "dbid": 9, "profile": {"gold": "3"}}})");
  auto user = run_task(api_get_profile(client_, "tok"));
  ASSERT_TRUE(user.has_value()) << user.error().display();
  // The server's nick becomes the nickname, and numbers sent as text are accepted: id "5" reads as
  // 5 and the nested gold "3" as 3. The id is not taken from dbid.
  EXPECT_EQ(user->nickname, "Tanker");
  EXPECT_EQ(user->id, 5u);
  EXPECT_EQ(user->gold, 3);
  EXPECT_EQ(server_.requests_to("/api/me").at(0).header("Authorization"), "Bearer tok");

  // A readable object is not enough: without a nickname the answer is an error rather than a user
  // with an empty name.
  server_.answer("GET", "/api/me", 200, R"({"id": 5})");
  EXPECT_EQ(run_task(api_get_profile(client_, "tok")),
            std::unexpected(AppError::other("profile response has no nickname")));
  server_.answer("GET", "/api/me", 401, "");
  EXPECT_EQ(run_task(api_get_profile(client_, "tok")), std::unexpected(AppError::unauthorized()));

  client_.mock = true;
  // Drops the requests made above, so the final check speaks only for the mocked calls.
  server_.clear_requests();
  // The mock decides by the token: this one belongs to its ready-made account, while tok is
  // unknown there and gives the same error as a real 401.
  auto seed = run_task(api_get_profile(client_, "mock-access-1"));
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(seed->nickname, "Commander");
  EXPECT_EQ(run_task(api_get_profile(client_, "tok")), std::unexpected(AppError::unauthorized()));
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace krvn::api
