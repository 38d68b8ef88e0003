/*
 * Checks how catalog text becomes a list of mods or one error, and how that text is fetched. The
 * parser cases pass strings straight to parse_catalog and compare fields or parts of the error
 * message. The fetch cases register an answer on a local server, build an AppState that points to
 * it, run the coroutine to its end and then look at the result and at the requests the server
 * recorded. Errors about the content or the HTTP status share the prefix "mods catalog: ", while a
 * failed connection keeps its own kind.
 */
#include <gtest/gtest.h>

#include "session/state.hpp"
#include "launcher/tests/api/http_test_util.hpp"
#include "mods/catalog.hpp"

namespace krvn::mods {
namespace {

// About the smallest entry that is accepted: dropping the name is an error in the cases below,
// while the author, the icon and the file list may be absent.
const char* kMod = R"({"slug":"s","name":"N","version":{"version":"1"}})";

std::string with_mod(std::string_view inner) {
  return std::string(R"({"mods":[)") + std::string(inner) + "]}";
}

TEST(ParseCatalog, DefaultsNullsAndUnknownMembers) {
  EXPECT_EQ(parse_catalog("{}"), Catalog{});
  EXPECT_EQ(parse_catalog(R"({"mods":[]})"), Catalog{});
  // Unknown members appear in the mod, in its version and in its file entry, so all three levels
  // must skip them, nested values included. The size is the largest 64-bit number, which a detour
  // through a double would round up to 2^64.
  auto read = parse_catalog(with_mod(
      R"({"slug":"s","name":"N","x":{"deep":[1,{"y":null}]},"icon_url":null,)"
      R"("version":{"version":"1","signature":null,"z":[[]],)"
      R"("files":[{"path":"p","size":18446744073709551615,"sha256":"h","more":{}}]}})"));
  ASSERT_TRUE(read) << read.error().display();
  const CatalogMod& mod = read->mods.at(0);
  // An absent author becomes an empty text, but the next test shows that an explicit null for it
  // is refused. Null is accepted for icon_url and signature, which are optional values.
  EXPECT_EQ(mod.author, "");
  EXPECT_FALSE(mod.icon_url);
  EXPECT_FALSE(mod.version.signature);
  EXPECT_EQ(mod.version.files.at(0).size, UINT64_MAX);
  EXPECT_EQ(mod.version.files.at(0).url, "");
  EXPECT_TRUE(parse_catalog(with_mod(kMod))->mods.at(0).version.files.empty());
}

TEST(ParseCatalog, OneFaultRejectsTheWholeCatalog) {
  // Each row pairs a text with a part its error must contain. An empty part is found in any
  // string, so those rows check only the prefix and the position. A size must be written as an
  // integer: 1.0 is refused although its value is whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {with_mod(R"({"slug":"s","name":"N","author":null,"version":{"version":"1"}})"), "null"},
      {with_mod(R"({"slug":"s","slug":"t","name":"N","version":{"version":"1"}})"),
       "duplicate field `slug`"},
      {with_mod(R"({"slug":"s","version":{"version":"1"}})"), "missing field `name`"},
      {R"({"mods":null})", "null"},
      {with_mod(R"({"slug":"s","name":"N","version":{"version":"1","files":[)"
                R"({"path":"p","size":1.0,"sha256":"h"}]}})"),
       "floating point"},
      {with_mod(R"({"slug":"s","name":"N","version":{"version":"1","files":[)"
                R"({"path":"p","size":1e2,"sha256":"h"}]}})"),
       ""},
      {with_mod(R"({"slug":"s","name":"N","version":{"version":"1","files":[)"
                R"({"path":"p","size":"1","sha256":"h"}]}})"),
       "string"},
      {with_mod(R"({"slug":"s","name":"N","version":{"version":"1","files":[)"
                R"({"path":"p","size":-1,"sha256":"h"}]}})"),
       ""},
      {"", ""},
      {R"("text")", "string"},
      {"{} x", "trailing"},
  };
  for (const auto& [text, part] : cases) {
    auto read = parse_catalog(text);
    ASSERT_FALSE(read) << text;
    const auto* other = read.error().get_if<AppError::Other>();
    ASSERT_NE(other, nullptr) << text;
    EXPECT_TRUE(other->text.starts_with("mods catalog: ")) << other->text;
    EXPECT_NE(other->text.find(part), std::string::npos) << other->text;
    // The position is part of the message even for an empty input, so a broken catalog can be
    // traced to its place.
    EXPECT_NE(other->text.find(" line "), std::string::npos) << other->text;
  }
}

TEST(ParseCatalog, InvalidUtf8InsideATextBecomesTheReplacementCharacter) {
  // The middle piece is an ordinary literal because raw strings do not process escapes. It puts
  // the single byte FF after the a, and that byte must come out as the three bytes EF BF BD
  // without failing the catalog.
  auto read = parse_catalog(with_mod(R"({"slug":"s","name":"a)" "\xff" R"(","version":{"version":"1"}})"));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->mods.at(0).name, "a\xEF\xBF\xBD");
}

TEST(TotalSize, SaturatesInsteadOfWrapping) {
  // Plain addition would wrap: 2^64 - 2 plus 5 gives 3. The sum has to stay at the maximum, or a
  // huge catalog entry would look tiny.
  EXPECT_EQ(total_size({{"a", UINT64_MAX - 1, "", ""}, {"b", 5, "", ""}}), UINT64_MAX);
  EXPECT_EQ(total_size({{"a", 2, "", ""}, {"b", 5, "", ""}}), 7u);
}

// Provides a state whose API base is the local server. Its updater is null, so only code that does
// without one may run on it.
class FetchCatalog : public ::testing::Test {
 protected:
  FetchCatalog() { krvn::testing::bypass_proxies(home_); }
  AppState state(bool mock) {
    api::ApiClient client;
    client.api_base = server_.base_url() + "/api";
    client.mock = mock;
    return AppState(Config{}, client, nullptr);
  }
  krvn::testing::TempHome home_;
  krvn::testing::TestServer server_;
};

TEST_F(FetchCatalog, AsksWithoutAuthorizationEvenInMockMode) {
  // Status 299 shows that success is not limited to 200.
  server_.answer("GET", "/api/mods", 299, with_mod(kMod));
  auto s = state(true);
  auto read = krvn::testing::run_task(fetch_mod_catalog(s));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->mods.at(0).slug, "s");
  // Exactly one request, sent to the bare path without a query. It carries no Authorization
  // header, although the client is in mock mode.
  const auto requests = server_.requests_to("/api/mods");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[0].target, "/api/mods");
}

TEST_F(FetchCatalog, StatusAndTransportFailures) {
  auto s = state(false);
  server_.answer("GET", "/api/mods", 404, "{}");
  EXPECT_EQ(krvn::testing::run_task(fetch_mod_catalog(s)),
            std::unexpected(AppError::other("mods catalog: HTTP 404 Not Found")));
  // A status without a registered reason phrase still gives a complete message, with a fixed text
  // in place of the phrase.
  server_.answer("GET", "/api/mods", 599, "{}");
  EXPECT_EQ(krvn::testing::run_task(fetch_mod_catalog(s)),
            std::unexpected(AppError::other("mods catalog: HTTP 599 <unknown status code>")));
  api::ApiClient closed;
  // The case expects no listener on port 1, so the connection itself fails. That must be reported
  // as a network error and not as a catalog error.
  closed.api_base = "http://127.0.0.1:1/api";
  AppState unreachable(Config{}, closed, nullptr);
  auto failed = krvn::testing::run_task(fetch_mod_catalog(unreachable));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Network);
}

}  // namespace
}  // namespace krvn::mods
