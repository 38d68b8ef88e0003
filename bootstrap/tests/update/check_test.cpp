/*
 * Runs check_for_update against a local HTTP server and checks the way from the request to one of
 * three results: an error text, UpToDate or UpdateAvailable. A table covers the reply's status,
 * body and versions; separate tests cover the request as sent, the size limit, redirects and the
 * overall timeout. The server gets its handlers first, then api_base is pointed at it, and
 * check_for_update appends the rest of the path. redirect_target is checked alone, without a
 * server.
 */
#include "update/check.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "local_server.hpp"
#include "update/agent.hpp"
#include "update/names.hpp"

namespace krvn::bootstrap::update {
namespace {

using test::LocalServer;
using test::UpdateEnv;

// The group at the end takes the current version, whatever it is, so one route serves the whole
// table.
constexpr const char* kUpdatePath = R"(/launcher/api/v1/launcher/update/linux-app/x86_64/(.+))";

// platforms is put between the braces as it is, so a row can pass entries under any key.
std::string reply(const std::string& version, const std::string& platforms) {
  return R"({"version":")" + version + R"(","platforms":{)" + platforms + "}}";
}
// Nothing in these tests serves the default url: the check reads it without fetching the package.
// Size 12 is what the table's test expects to find again in the offer.
std::string entry(const std::string& key, const std::string& url = "http://127.0.0.1:1/p.zip") {
  return "\"" + key + R"(":{"url":")" + url + R"(","signature":"c2ln","size":12})";
}

struct Case {
  const char* name;
  int status;
  std::string body;
  std::string content_type;
  std::string current;
  // Expected: an error text, else the offered version, else (both empty) up to date.
  std::string error;
  std::string offered;
};

// The row's name in the test names and in failure messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CheckTable : public ::testing::TestWithParam<Case> {};

TEST_P(CheckTable, Decides) {
  const Case& c = GetParam();
  UpdateEnv env;
  LocalServer server([&](httplib::Server& s) {
    s.Get(kUpdatePath, [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!c.body.empty()) res.set_content(c.body, c.content_type.c_str());
    });
  });
  CheckOptions options;
  options.api_base = server.base() + "/launcher/api/v1";
  auto result = check_for_update(c.current, options);
  if (!c.error.empty()) {
    ASSERT_FALSE(result.has_value());
    // Compared as a prefix, so a row can leave out the parser's own words after "check json: ".
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error();
  if (c.offered.empty()) {
    EXPECT_TRUE(std::holds_alternative<UpToDate>(*result));
    return;
  }
  auto* available = std::get_if<UpdateAvailable>(&*result);
  ASSERT_NE(available, nullptr);
  EXPECT_EQ(available->version, c.offered);
  EXPECT_EQ(available->platform.size, 12u);
  EXPECT_NE(available->agent, nullptr);
}

const std::string kJson = "application/json";
const std::string kKey = "linux-app-x86_64";

// An offer needs a higher version: rc.10 beats rc.9 because numeric parts compare as numbers, and
// 1.4.0+2 beats 1.4.0 although semantic versioning gives build data no rank. A version that
// doesn't parse, on either side, means up to date, not an error. The platform entry matters after
// that, in exact case: 1.3.0 without entries passes, 1.4.0 without them fails. A bad UTF-8 byte
// fails the reply under the JSON type but gets through under text/plain, where 1.0.0 is then just
// older than 1.3.9.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckTable,
    ::testing::Values(
        Case{"NoContent", 204, "", kJson, "1.3.9", "", ""},
        Case{"Newer", 200, reply("1.4.0", entry(kKey)), kJson, "1.3.9", "", "1.4.0"},
        Case{"NewerPreRelease", 200, reply("1.4.0-rc.10", entry(kKey)), kJson, "1.4.0-rc.9", "",
             "1.4.0-rc.10"},
        Case{"SameReleaseNewBuild", 200, reply("1.4.0+2", entry(kKey)), kJson, "1.4.0", "",
             "1.4.0+2"},
        Case{"Equal", 200, reply("1.4.0", entry(kKey)), kJson, "1.4.0", "", ""},
        Case{"Lower", 200, reply("1.3.0", entry(kKey)), kJson, "1.4.0", "", ""},
        Case{"ReleaseOverPreRelease", 200, reply("1.4.0-rc.1", entry(kKey)), kJson, "1.4.0", "",
             ""},
        Case{"OfferedWithBlank", 200, reply(" 1.4.0", entry(kKey)), kJson, "1.3.9", "", ""},
        Case{"OfferedWithV", 200, reply("v1.4.0", entry(kKey)), kJson, "1.3.9", "", ""},
        Case{"OfferedTwoNumbers", 200, reply("1.4", entry(kKey)), kJson, "1.3.9", "", ""},
        Case{"CurrentInvalid", 200, reply("1.4.0", entry(kKey)), kJson, "1.3", "", ""},
        Case{"NewerWithoutEntry", 200, reply("1.4.0", entry("windows-app-x86_64")), kJson, "1.3.9",
             "no linux-app-x86_64 asset", ""},
        Case{"EntryInOtherCase", 200, reply("1.4.0", entry("Linux-App-x86_64")), kJson, "1.3.9",
             "no linux-app-x86_64 asset", ""},
        Case{"NoPlatforms", 200, R"({"version":"1.4.0"})", kJson, "1.3.9",
             "no linux-app-x86_64 asset", ""},
        Case{"NotNewerWithoutEntry", 200, R"({"version":"1.3.0"})", kJson, "1.3.9", "", ""},
        Case{"NotFound", 404, "gone", "text/plain", "1.3.9", "check: http status: 404", ""},
        Case{"ServerError", 500, "", kJson, "1.3.9", "check: http status: 500", ""},
        Case{"Created", 201, "{}", kJson, "1.3.9", "check: HTTP 201 Created", ""},
        Case{"NotModified", 304, "", kJson, "1.3.9", "check: HTTP 304 Not Modified", ""},
        Case{"DuplicateField", 200, R"({"version":"1.4.0","version":"1.5.0"})", kJson, "1.3.9",
             "check json: duplicate field `version`", ""},
        Case{"NotJson", 200, "<html>", "text/html", "1.3.9", "check json: ", ""},
        Case{"FileUrl", 200, reply("1.4.0", entry(kKey, "file:///etc/passwd")), kJson, "1.3.9",
             "check: package url is not http or https: file:///etc/passwd", ""},
        Case{"FtpUrl", 200, reply("1.4.0", entry(kKey, "ftp://127.0.0.1/p.zip")), kJson, "1.3.9",
             "check: package url is not http or https: ", ""},
        Case{"InvalidUtf8Json", 200, "{\"version\":\"1.0.0\",\"x\":\"\xff\"}", kJson, "1.3.9",
             "check body: ", ""},
        Case{"InvalidUtf8Text", 200, "{\"version\":\"1.0.0\",\"x\":\"\xff\"}", "text/plain",
             "1.3.9", "", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Check, SendsTheAgreedRequest) {
  UpdateEnv env;
  // The handler runs on a thread of the server, so what it saw is written and read under one lock.
  std::mutex mutex;
  std::string path, channel, agent, accept;
  LocalServer server([&](httplib::Server& s) {
    s.Get(kUpdatePath, [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      path = req.path;
      channel = req.get_param_value("channel");
      agent = req.get_header_value("User-Agent");
      accept = req.get_header_value("Accept");
      res.status = 204;
    });
  });
  CheckOptions options;
  options.api_base = server.base() + "/launcher/api/v1";
  auto result = check_for_update("1.3.9+build.7", options);
  ASSERT_TRUE(result.has_value()) << result.error();
  std::lock_guard lock(mutex);
  // The plus sign of the build part has to arrive as a plus, not as a blank.
  EXPECT_EQ(path, "/launcher/api/v1/launcher/update/linux-app/x86_64/1.3.9+build.7");
  EXPECT_EQ(channel, "stable");
  EXPECT_EQ(agent, "MirqBootstrap/0.1.0 (Linux)");
  EXPECT_EQ(accept, "*/*");
}

TEST(Check, BodyLimitIsInclusive) {
  UpdateEnv env;
  const std::string head = R"({"version":"1.0.0","pad":")";
  const std::string tail = R"("})";
  // Fills up to exactly n bytes, quotes and braces included. n must not be below the length of
  // head and tail together, or the unsigned subtraction would wrap.
  const auto sized = [&](std::size_t n) {
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  for (const auto& [size, ok] : {std::pair{kMaxReplyBytes, true}, {kMaxReplyBytes + 1, false}}) {
    // Declared before the server, so it outlives the handler that refers to it.
    const std::string body = sized(size);
    LocalServer server([&](httplib::Server& s) {
      s.Get(kUpdatePath, [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
      });
    });
    CheckOptions options;
    options.api_base = server.base() + "/launcher/api/v1";
    auto result = check_for_update("1.3.9", options);
    if (ok) {
      // 1.0.0 is below 1.3.9, so the reply needs no platforms to pass.
      ASSERT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().starts_with("check body: ")) << result.error();
    }
  }
}

TEST(Check, RedirectsAreFollowedWithinBounds) {
  UpdateEnv env;
  LocalServer server([&](httplib::Server& s) {
    s.Get("/moved/launcher/update/linux-app/x86_64/1.3.9", [](const httplib::Request&,
                                                              httplib::Response& res) {
      // The location has no host, so it must be resolved against the address just asked; it leads
      // to the usual route and its 204.
      res.set_redirect("/launcher/api/v1/launcher/update/linux-app/x86_64/1.3.9?channel=stable");
    });
    s.Get(kUpdatePath, [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/loop/launcher/update/linux-app/x86_64/1.3.9",
          [](const httplib::Request& req, httplib::Response& res) {
            // Sends the request back to itself, so that the limit on redirects has to end it.
            res.set_redirect(req.path + "?channel=stable", 307);
          });
    s.Get("/elsewhere/launcher/update/linux-app/x86_64/1.3.9",
          [](const httplib::Request&, httplib::Response& res) {
            // The first url was plain http, so the refusal shows that a redirect's target is
            // checked as well.
            res.set_redirect("file:///etc/passwd");
          });
  });
  CheckOptions options;
  // api_base picks the route: the same tail is appended to /moved, /loop and /elsewhere.
  options.api_base = server.base() + "/moved";
  EXPECT_TRUE(check_for_update("1.3.9", options).has_value());

  options.api_base = server.base() + "/loop";
  auto looped = check_for_update("1.3.9", options);
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error(), "check: too many redirects (more than 10)");

  options.api_base = server.base() + "/elsewhere";
  auto refused = check_for_update("1.3.9", options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "check: url is not http or https: file:///etc/passwd");
}

// A relative location replaces the last path segment: z against /x/y gives /x/z. Going from http
// to https is allowed, the way back is not, and the case of the scheme makes no difference: HTTPS
// to HTTP is refused too. An unclosed bracket makes the location invalid, which is reported as
// such and not as a step down, though it starts with http.
TEST(Redirect, TargetsResolveAndNeverStepDownFromHttps) {
  const struct {
    std::string current, location;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"http://a.test/x/y", "/z?q=1", "http://a.test/z?q=1"},
      {"http://a.test/x/y", "https://b.test/p", "https://b.test/p"},
      {"https://a.test/x/y", "z", "https://a.test/x/z"},
      {"https://a.test/x", "https://b.test/p", "https://b.test/p"},
      {"https://a.test/x", "http://b.test/p",
       std::unexpected("redirect from https to http refused: http://b.test/p")},
      {"HTTPS://a.test/x", "HTTP://a.test/p",
       std::unexpected("redirect from https to http refused: http://a.test/p")},
      {"https://a.test/x", "http://[nope",
       std::unexpected("invalid redirect location: http://[nope")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redirect_target(c.current, c.location), c.expected)
        << c.current << " -> " << c.location;
  }
}

TEST(Check, SilentServerRunsIntoTheOverallLimit) {
  UpdateEnv env;
  LocalServer server([&](httplib::Server& s) {
    s.Get(kUpdatePath, [](const httplib::Request&, httplib::Response& res) {
      // Far longer than the 200 ms limit, so the client gives up first, yet finite, so the
      // handler's thread ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.status = 204;
    });
  });
  CheckOptions options;
  options.api_base = server.base() + "/launcher/api/v1";
  options.agent.overall_timeout = std::chrono::milliseconds(200);
  auto result = check_for_update("1.3.9", options);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("check: ")) << result.error();
  EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace krvn::bootstrap::update
