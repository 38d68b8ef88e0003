/*
 * Checks which proxy and which exclusion list are taken from the environment, first with a table
 * of variable sets, then with real requests between two local servers. An UpdateEnv comes first in
 * each test because it clears the proxy variables of the machine; the test then sets its own. In
 * the request test the answer tells the route: the proxy replies 204, the API server 500.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "local_server.hpp"
#include "update/agent.hpp"
#include "update/check.hpp"

namespace krvn::bootstrap::update {
namespace {

using test::LocalServer;
using test::UpdateEnv;

struct ProxyCase {
  const char* name;
  // Set in this order, which has no bearing on precedence: AllBeforeHttps sets HTTPS_PROXY first
  // and still expects the ALL_PROXY value.
  std::vector<std::pair<const char*, const char*>> env;
  std::string proxy;
  std::string no_proxy;
};

// The row's name in the test names and in failure messages.
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyOrder : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyOrder, PicksTheFirstValid) {
  UpdateEnv env;
  for (const auto& [name, value] : GetParam().env) env.set_env(name, value);
  const ProxyChoice choice = proxy_from_environment();
  EXPECT_EQ(choice.proxy, GetParam().proxy);
  EXPECT_EQ(choice.no_proxy, GetParam().no_proxy);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyOrder,
    ::testing::Values(
        ProxyCase{"None", {}, "", ""},
        ProxyCase{"AllBeforeHttps",
                  {{"HTTPS_PROXY", "http://b:2"}, {"ALL_PROXY", "http://a:1"}},
                  "http://a:1/",
                  ""},
        ProxyCase{"LowerCaseAll",
                  {{"http_proxy", "http://c:3"}, {"all_proxy", "http://a:1"}},
                  "http://a:1/",
                  ""},
        ProxyCase{"HttpsBeforeHttp",
                  {{"http_proxy", "http://c:3"}, {"https_proxy", "socks5h://b:2"}},
                  "socks5h://b:2/",
                  ""},
        ProxyCase{
            "InvalidPassedOver",
            {{"ALL_PROXY", "not a proxy"}, {"HTTPS_PROXY", "ftp://x:1"}, {"HTTP_PROXY", "p:8080"}},
            "http://p:8080/",
            ""},
        ProxyCase{"NoProxyUpperFirst",
                  {{"NO_PROXY", "a.example,127.0.0.1"}, {"no_proxy", "b.example"}},
                  "",
                  "a.example,127.0.0.1"},
        ProxyCase{"NoProxyLower", {{"no_proxy", "b.example"}}, "", "b.example"},
        ProxyCase{"EmptyNoProxyStillWins", {{"NO_PROXY", ""}, {"no_proxy", "b.example"}}, "", ""}),
    [](const ::testing::TestParamInfo<ProxyCase>& info) { return std::string(info.param.name); });

TEST(Proxy, RequestGoesThroughTheProxyUnlessExcluded) {
  UpdateEnv env;
  // Atomic because the handler counts on a server thread while the test reads it; declared before
  // the server so that it outlives that thread.
  std::atomic<int> proxied{0};
  LocalServer proxy([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
      ++proxied;
      res.status = 204;
    });
  });
  LocalServer api([&](httplib::Server& s) {
    s.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  });
  CheckOptions options;
  options.api_base = api.base() + "/launcher/api/v1";

  env.set_env("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  // The 204 makes this a successful check, which the API server's 500 could not.
  auto via_proxy = check_for_update("1.0.0", options);
  ASSERT_TRUE(via_proxy.has_value()) << via_proxy.error();
  EXPECT_EQ(proxied.load(), 1);

  // http_proxy stays set, so only the exclusion can explain the 500 and the count still at 1.
  env.set_env("NO_PROXY", "127.0.0.1");
  auto direct = check_for_update("1.0.0", options);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error(), "check: http status: 500");
  EXPECT_EQ(proxied.load(), 1);
}

}  // namespace
}  // namespace krvn::bootstrap::update
