/*
 * Checks how the API client turns HTTP answers and transport failures into values or errors. The
 * fixture runs a plain and a TLS server, api_for builds a client for either of them, and call
 * sends one GET and decodes the body as the requested type. Tables of answers cover status
 * mapping, body decoding and the strict reading of a record; separate tests provoke a refused
 * connection, a timeout and an endless body. The last tests call the mapping helpers directly,
 * without a server.
 */
#include <atomic>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "http_test_util.hpp"

namespace krvn::api {
namespace {

using krvn::testing::run_task;
using krvn::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Members are built in the order they are declared, whatever the initializer list says: the
// directory, the certificate written into it, the servers, then the engine. Moving certificate_
// below tls_ would hand the server a certificate that does not exist yet.
class ApiMappingTest : public ::testing::Test {
 protected:
  ApiMappingTest()
      : certificate_(krvn::testing::make_test_certificate(home_.path() / "tls")),
        tls_(certificate_),
        engine_(http::Engine::create().value()) {
    krvn::testing::bypass_proxies(home_);
  }

  // Each call makes a new HttpClient with its own options, while the engine is shared by all of
  // them.
  ApiClient api_for(const TestServer& server,
                    std::optional<http::Timeouts> timeouts = std::nullopt) const {
    http::ClientOptions options = krvn::testing::test_options(certificate_);
    if (timeouts) options.timeouts = *timeouts;
    return ApiClient{.api_base = server.base_url(),
                     .cdn_base = server.base_url(),
                     .http = http::HttpClient(options, engine_),
                     .mock = false,
                     .mock_cdn = false};
  }

  template <class T>
  Result<T> call(const ApiClient& api, std::string_view path) const {
    // T decides how a successful body is decoded, so the same path can be asked for as plain JSON
    // or as a record.
    return run_task(api_send<T>(api, http::Request::get(api.url(path))));
  }

  krvn::testing::TempHome home_;
  krvn::testing::TestCertificate certificate_;
  TestServer plain_;
  TestServer tls_;
  std::shared_ptr<http::Engine> engine_;  // after the servers: its connections close first
};

// One scripted answer and the exact error it must become; name appears in the failure message.
struct AnswerCase {
  std::string name;
  int status;
  std::multimap<std::string, std::string> headers;
  std::string body;
  AppError expected;
};

// Longer than the 200 characters kept in an error and partly Cyrillic, so a cut counted in bytes
// would give a different text from one counted in characters.
std::string html_page() {
  std::string page = "<!DOCTYPE html><html><head><title>Ошибка сервера</title></head><body>";
  while (page.size() < 600) page += "<p>Что-то пошло не так — попробуйте позже.</p>";
  return page + "</body></html>";
}

// The first `n` characters of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  // Each round steps over one leading byte and then its continuation bytes, those of the form
  // 10xxxxxx, so the cut cannot split a character. For a text that starts with a two-byte letter
  // and n = 1, end becomes 2. A shorter text is returned whole.
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < n; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

// The message is taken from the first source that fits: the message member, the code, the body's
// own text cut to 200 characters, the status's reason phrase, and finally "request failed", as for
// 599. A message that is present but empty stays empty. A 401 keeps its code only when that is
// exactly invalid_credentials; otherwise it becomes unauthorized. For 429, 18446744073709551615 is
// the largest wait that fits 64 bits, and one more gives no wait at all.
std::vector<AnswerCase> answer_cases() {
  const std::string html = html_page();
  // Null members yield neither a code nor a message, so the body itself becomes the message.
  const std::string nulls = R"({"message": null, "error": null})";
  // A code of the wrong type spoils the whole error record: the valid message beside it is not
  // used either, and the body is shown instead.
  const std::string not_text = R"({"error": 5, "message": "five"})";
  // A repeated member makes the record unreadable; neither value is picked.
  const std::string twice = R"({"error": "a", "error": "b"})";
  return {
      {"401 refused sign-in",
       401,
       {},
       R"({"error":"invalid_credentials","message":"Invalid login or password"})",
       AppError::api(401, "invalid_credentials", "Invalid login or password")},
      {"401 other code",
       401,
       {},
       R"({"error":"token_expired","message":"expired"})",
       AppError::unauthorized()},
      {"401 code in other case",
       401,
       {},
       R"({"error":"Invalid_Credentials"})",
       AppError::unauthorized()},
      {"401 empty", 401, {}, "", AppError::unauthorized()},
      {"429 seconds",
       429,
       {{"Retry-After", "30"}},
       "",
       AppError::rate_limited(30, "too_many_requests", "Too Many Requests")},
      {"429 plus sign",
       429,
       {{"Retry-After", "+7"}},
       "",
       AppError::rate_limited(7, "too_many_requests", "Too Many Requests")},
      {"429 fraction",
       429,
       {{"Retry-After", "1.5"}},
       "",
       AppError::rate_limited(std::nullopt, "too_many_requests", "Too Many Requests")},
      {"429 negative",
       429,
       {{"Retry-After", "-1"}},
       "",
       AppError::rate_limited(std::nullopt, "too_many_requests", "Too Many Requests")},
      {"429 date",
       429,
       {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       "",
       AppError::rate_limited(std::nullopt, "too_many_requests", "Too Many Requests")},
      {"429 overflow, own code",
       429,
       {{"Retry-After", "18446744073709551616"}},
       R"({"error":"slow_down"})",
       AppError::rate_limited(std::nullopt, "slow_down", "slow_down")},
      {"429 largest wait",
       429,
       {{"Retry-After", "18446744073709551615"}},
       "",
       AppError::rate_limited(std::numeric_limits<std::uint64_t>::max(), "too_many_requests",
                              "Too Many Requests")},
      {"500 html page", 500, {}, html, AppError::api(500, "", first_chars(html, 200))},
      {"503 only error",
       503,
       {},
       R"({"error":"maintenance"})",
       AppError::api(503, "maintenance", "maintenance")},
      {"599 empty", 599, {}, "", AppError::api(599, "", "request failed")},
      {"404 blank", 404, {}, " \n ", AppError::api(404, "", "Not Found")},
      {"404 empty", 404, {}, "", AppError::api(404, "", "Not Found")},
      {"400 nulls", 400, {}, nulls, AppError::api(400, "", nulls)},
      {"400 empty message", 400, {}, R"({"error":"e","message":""})", AppError::api(400, "e", "")},
      {"418 code not text", 418, {}, not_text, AppError::api(418, "", not_text)},
      {"409 code twice", 409, {}, twice, AppError::api(409, "", twice)},
      {"422 array form",
       422,
       {},
       R"(["bad_input","Bad input"])",
       AppError::api(422, "bad_input", "Bad input")},
  };
}

TEST_F(ApiMappingTest, ErrorAnswersMapOverHttpAndHttps) {
  const std::vector<AnswerCase> cases = answer_cases();
  // The whole table runs against both servers, because the mapping must not depend on the
  // transport.
  for (TestServer* server : {&plain_, &tls_}) {
    const ApiClient api = api_for(*server);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const AnswerCase& c = cases[i];
      // A path for each case keeps its answer from replacing another one on the same server.
      const std::string path = "/case/" + std::to_string(i);
      // Only the HTML page is labelled as HTML. The empty and blank bodies are sent as JSON, so
      // the mapping has to look at the content and not trust the label.
      server->answer("GET", path, c.status, c.body, c.headers,
                     c.body.starts_with("<") ? "text/html" : "application/json");
      // Plain JSON would accept any well-formed body, so a failure here comes from the status and
      // not from decoding.
      auto result = call<common::Json>(api, path);
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.expected)
          << server->base_url() << " " << c.name << ": " << result.error().diagnostic();
    }
  }
}

TEST_F(ApiMappingTest, SuccessBodiesDecodeAsTheExpectedType) {
  const ApiClient api = api_for(plain_);
  plain_.answer("GET", "/empty", 200, "");
  plain_.answer("GET", "/blank", 200, " \r\n\t ", {}, "text/plain");
  plain_.answer("GET", "/nothing", 204, "");
  plain_.answer("GET", "/html", 200, "<html>hi</html>", {}, "text/html");
  plain_.answer("GET", "/json", 200, R"({"b":[1,2]} )");
  plain_.answer("GET", "/trailing", 200, R"({"b":1} x)");

  // A body that is empty or only whitespace counts as null. That is a valid plain JSON value, but
  // a record cannot be made from it and fails with the json prefix, unlike a literal null body,
  // which the record test expects to be a bad response.
  for (const char* path : {"/empty", "/blank", "/nothing"}) {
    auto value = call<common::Json>(api, path);
    ASSERT_TRUE(value.has_value()) << path << ": " << value.error().display();
    EXPECT_TRUE(value->is_null()) << path;
    auto record = call<GameToken>(api, path);
    ASSERT_FALSE(record.has_value()) << path;
    EXPECT_THAT(record.error().display(), HasSubstr("json: ")) << path;
    EXPECT_EQ(record.error().kind(), AppError::Kind::Other) << path;
  }
  // Whitespace after the value is allowed; other text after it, as in /trailing, is not.
  auto json = call<common::Json>(api, "/json");
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, common::Json::parse(R"({"b":[1,2]})"));
  for (const char* path : {"/html", "/trailing"}) {
    auto value = call<common::Json>(api, path);
    ASSERT_FALSE(value.has_value()) << path;
    const auto* other = value.error().get_if<AppError::Other>();
    // get_if gives a null pointer for any other kind of error, so this must stop the test before
    // the text is read.
    ASSERT_NE(other, nullptr) << path;
    EXPECT_THAT(other->text, StartsWith("bad response: ")) << path;
  }
}

TEST_F(ApiMappingTest, GameTokenRecordIsReadStrictly) {
  const ApiClient api = api_for(plain_);
  struct Case {
    std::string body;
    std::optional<GameToken> expected;  // none: "bad response: "
  };
  // Unknown members are ignored. A missing login_address reads as empty but a null one is refused,
  // while relay_login_address may be null. The array form takes three to five elements in member
  // order, so two or six fail. 9223372036854775808 is one past the signed 64-bit maximum. Repeated
  // names, fractions and names in another case are refused as well.
  const std::vector<Case> cases = {
      {R"({"login":"p","token":"t","expires_at":1700000000,"login_address":"h:1",
           "relay_login_address":"r:2","extra":{"x":1}})",
       GameToken{"p", "t", 1700000000, "h:1", "r:2"}},
      {R"({"login":"p","token":"t","expires_at":-5})", GameToken{"p", "t", -5, "", std::nullopt}},
      {R"({"login":"p","token":"t","expires_at":1,"relay_login_address":null})",
       GameToken{"p", "t", 1, "", std::nullopt}},
      {R"(["p","t",9])", GameToken{"p", "t", 9, "", std::nullopt}},
      {R"(["p","t",9,"h:1","r:2"])", GameToken{"p", "t", 9, "h:1", "r:2"}},
      {R"(["p","t"])", std::nullopt},
      {R"(["p","t",9,"h:1","r:2",0])", std::nullopt},
      {R"({"login":"p","token":"t","expires_at":1.5})", std::nullopt},
      {R"({"login":"p","token":"t","expires_at":9223372036854775808})", std::nullopt},
      {R"({"login":"p","token":"t"})", std::nullopt},
      {R"({"login":"p","login":"q","token":"t","expires_at":1})", std::nullopt},
      {R"({"login":"p","token":"t","expires_at":1,"login_address":null})", std::nullopt},
      {R"({"Login":"p","token":"t","expires_at":1})", std::nullopt},
      {"null", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = "/token/" + std::to_string(i);
    plain_.answer("GET", path, 200, cases[i].body);
    auto token = call<GameToken>(api, path);
    if (cases[i].expected) {
      ASSERT_TRUE(token.has_value()) << cases[i].body << ": " << token.error().display();
      EXPECT_EQ(*token, *cases[i].expected) << cases[i].body;
    } else {
      ASSERT_FALSE(token.has_value()) << cases[i].body;
      EXPECT_THAT(token.error().display(), HasSubstr("bad response: ")) << cases[i].body;
    }
  }
}

TEST_F(ApiMappingTest, TransportFailuresAreNetworkErrors) {
  int port = 0;
  {
    // The server lives only in this block. Its port is noted while it runs, and once it is
    // destroyed nothing listens there, so the connection is refused.
    TestServer gone;
    port = gone.port();
  }
  ApiClient refused = api_for(plain_);
  refused.api_base = "http://127.0.0.1:" + std::to_string(port);
  auto no_server = call<common::Json>(refused, "/news");
  ASSERT_FALSE(no_server.has_value());
  const auto* network = no_server.error().get_if<AppError::Network>();
  ASSERT_NE(network, nullptr) << no_server.error().diagnostic();
  // The error names the full address, which tells the reader which base was unreachable.
  EXPECT_THAT(network->text, HasSubstr(refused.api_base + "/news"));

  // Keeps the answer back until the release below, so the 150 ms total limit runs out first; the 5
  // s connect limit plays no part.
  plain_.hold("/slow");
  plain_.answer("GET", "/slow", 200, "{}");
  const ApiClient impatient =
      api_for(plain_, http::Timeouts{.connect = 5s, .total = 150ms, .read = std::nullopt});
  auto slow = call<common::Json>(impatient, "/slow");
  // Released before the assertions: a failing ASSERT returns at once and would leave the server's
  // handler waiting during teardown.
  plain_.release("/slow");
  ASSERT_FALSE(slow.has_value());
  network = slow.error().get_if<AppError::Network>();
  ASSERT_NE(network, nullptr) << slow.error().diagnostic();
  EXPECT_THAT(network->text, HasSubstr("timed out"));

  // An address the client cannot use at all is reported as a network error too, so callers need no
  // separate case for it.
  ApiClient ftp = api_for(plain_);
  ftp.api_base = "ftp://127.0.0.1";
  auto bad_url = call<common::Json>(ftp, "/news");
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_EQ(bad_url.error().kind(), AppError::Kind::Network);
}

// The process's peak and current memory in KiB, from /proc/self/status (a sanity bound only).
std::uint64_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the field name directly, so a longer name with the same beginning does
    // not match.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      // stoull skips the padding before the number and stops at the unit after it.
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  // Reached when the file cannot be opened or lacks the field. With 0 for both readings the memory
  // check below still holds, so it then proves nothing but does not fail.
  return 0;
}

TEST_F(ApiMappingTest, AnEndlessAnswerIsCutAtTheCapAsANetworkError) {
  // Shared with the server's thread, which may write one more piece after the client has cut
  // the answer and this test has returned.
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Without a cap the client would hold all of it; the server stops at 1 GiB in any case.
  plain_.on("GET", "/news", [sent](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/json", [sent](size_t offset, httplib::DataSink& sink) {
          // offset is the number of bytes written so far. Stopping at 1 GiB ends the test even if
          // the client keeps reading.
          if (offset >= 1024u * 1024 * 1024) {
            sink.done();
            return true;
          }
          // Each 64 KiB piece opens another array and pads it with spaces, so the text is never
          // complete JSON and only the size limit can end the read.
          static const std::string piece = "[" + std::string(64 * 1024 - 1, ' ');
          *sent = offset + piece.size();
          // The write fails once the client has closed the connection, and returning that result
          // ends the provider.
          return sink.write(piece.data(), piece.size());
        });
  });
  // Current memory before the call is compared with the peak after it. Both are in KiB, so 256 *
  // 1024 allows a growth of 256 MiB.
  const std::uint64_t before = status_kib("VmRSS");
  auto answer = call<common::Json>(api_for(plain_), "/news");
  ASSERT_FALSE(answer.has_value());
  // The cap is 8 MiB (8 * 1024 * 1024 = 8388608), and going over it is reported as a network
  // error, not as bad JSON.
  EXPECT_EQ(answer.error(), AppError::network("error reading a body from connection: the answer "
                                              "is larger than 8388608 bytes"));
  // The server counts what it has produced, including bytes still in socket buffers, so the bound
  // is far looser than the cap but well below the 1 GiB stop.
  EXPECT_LT(sent->load(), 256u * 1024 * 1024);
  EXPECT_LT(status_kib("VmHWM"), before + 256 * 1024);
}

TEST(ErrorFromHttpTest, StatusErrorsAndOthers) {
  using Kind = http::Error::Kind;
  // Among status errors 401 becomes unauthorized, while 502 keeps its status with an empty code
  // and the HTTP layer's text as the message.
  EXPECT_EQ(error_from_http({Kind::Status, "HTTP status client error (401)", 401}),
            AppError::unauthorized());
  EXPECT_EQ(error_from_http({Kind::Status, "HTTP status server error (502)", 502}),
            AppError::api(502, "", "HTTP status server error (502)"));
  EXPECT_EQ(error_from_http({Kind::Timeout, "operation timed out", std::nullopt}),
            AppError::network("operation timed out"));
  EXPECT_EQ(error_from_http({Kind::Build, "cannot start", std::nullopt}),
            AppError::network("cannot start"));
  // A cancellation keeps its own kind, so a caller can tell it from a failed connection.
  EXPECT_EQ(error_from_http({Kind::Cancelled, "request cancelled", std::nullopt}),
            AppError::cancelled());
  EXPECT_EQ(error_from_json("invalid type: null, expected struct X"),
            AppError::other("json: invalid type: null, expected struct X"));

  // Goes through error_for_status as real callers would, which checks that the status survives
  // both steps and ends as an API error.
  http::Response gone{.status = 404, .headers = {}, .body = "", .url = "http://127.0.0.1:1/x"};
  auto as_error = http::error_for_status(gone);
  ASSERT_FALSE(as_error.has_value());
  EXPECT_EQ(as_error.error().status, 404);
  EXPECT_EQ(error_from_http(as_error.error()).kind(), AppError::Kind::Api);
}

TEST(RetryAfterTest, OnlyPlainSecondsCount) {
  // One plus sign and leading zeros are accepted, so +7 and 007 both give 7. Surrounding
  // whitespace is not trimmed, and a digit outside ASCII does not count. The long number is 2^64,
  // one more than fits. An empty result means no usable wait, which differs from a wait of 0.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"30", 30},
      {"+7", 7},
      {"007", 7},
      {"", {}},
      {"+", {}},
      {"++7", {}},
      {"-1", {}},
      {"1.5", {}},
      {"1e3", {}},
      {"3 0", {}},
      {"\t5", {}},
      {"5\t", {}},
      {"\xd9\xa3", {}},
      {"0x10", {}},
      {"18446744073709551616", {}},
      {"Wed, 21 Oct 2015 07:28:00 GMT", {}},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(parse_retry_after(value), expected) << "'" << value << "'";
  }
}

TEST(ApiClientTest, BasesLoseEveryTrailingSlash) {
  // The empty third argument means no override. Both trailing slashes have to go, since url()
  // appends a path that starts with its own: one left over would give v1//news.
  auto api = make_api_client("http://127.0.0.1:9/launcher/api/v1//", "http://127.0.0.1:9/c/", "",
                             false, false);
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->api_base, "http://127.0.0.1:9/launcher/api/v1");
  EXPECT_EQ(api->cdn_base, "http://127.0.0.1:9/c");
  EXPECT_EQ(api->url("/news"), "http://127.0.0.1:9/launcher/api/v1/news");
  EXPECT_FALSE(api->mock_cdn);

  // The override replaces the API base alone and loses its slashes in the same way.
  auto overridden =
      make_api_client("http://a.invalid", "http://c.invalid", "http://o.invalid//", true, false);
  ASSERT_TRUE(overridden.has_value());
  EXPECT_EQ(overridden->api_base, "http://o.invalid");
  EXPECT_TRUE(overridden->mock_cdn);  // the mocked API mocks the content base too
}

}  // namespace
}  // namespace krvn::api
