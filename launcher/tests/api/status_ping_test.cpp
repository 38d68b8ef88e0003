// Server status (the remembered values, the offline answer, the mock, the event form) and the
// game address choice with the ping, against local sockets only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/ping.hpp"
#include "api/server_status.hpp"
#include "session/server_status.hpp"
#include "build_config.hpp"
#include "commands/status.hpp"
#include "http_test_util.hpp"
#include "logging/log_capture.hpp"
#include "core/settings.hpp"
#include "state_fixture.hpp"

namespace krvn {
namespace {

using api::LauncherPolicy;
using api::RelayInfo;
using krvn::testing::run_task;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The three remembered values as one comparable snapshot, so each check also catches a value that
// changed when it should have stayed.
struct Remembered {
  std::optional<std::string> login_address;
  std::optional<LauncherPolicy> policy;
  std::optional<RelayInfo> relay;
  bool operator==(const Remembered&) const = default;
};

// Goes through the session's own accessors instead of the state's fields, so a test sees what the
// rest of the launcher would be given.
Remembered remembered(const AppState& state) {
  return {session::cached_login_address(state), session::cached_launcher_policy(state),
          session::cached_relay_info(state)};
}

// The state talks to a test server on a real local socket, so the HTTP handling is exercised along
// with the parsing. Both home_ and server_ must exist before the constructor body runs, because
// the state is built from the server's address.
class StatusTest : public ::testing::Test {
 protected:
  StatusTest() {
    krvn::testing::bypass_proxies(home_);
    state_ = krvn::testing::make_state(server_.base_url());
  }
  // Sets the reply for the status request. A later call takes the place of the earlier one, which
  // lets a test walk one state through a series of answers.
  void answer(int status, std::string body) {
    server_.answer("GET", "/server/status", status, std::move(body));
  }
  // Runs the session-level request to its end. A good answer also updates the remembered values, a
  // side effect that fetch() shares.
  Result<api::ServerStatus> status() { return run_task(session::server_status(*state_)); }
  // Returns the command's reply as text so that member order is compared too. The check is EXPECT
  // because ASSERT macros cannot be used in a function that returns a value.
  std::string fetch() {
    auto reply = run_task(commands::fetch_status(*state_));
    EXPECT_TRUE(reply.has_value());
    return reply ? reply->dump() : "";
  }

  // Declaration order matters: the state comes last, so it is built after the home and server and
  // destroyed before them.
  krvn::testing::TempHome home_;
  krvn::testing::TestServer server_;
  std::unique_ptr<AppState> state_;
};

// The fields are positional: latest, min_version, mandatory, channel. This must stay equal to the
// launcher part of kFull, where min_version is absent.
const LauncherPolicy kPolicy{"0.2.0", std::nullopt, true, "beta"};
// The blanks around the address are deliberate: the status keeps them as received, and trimming
// happens only when a game address is chosen.
const RelayInfo kRelay{"NL", " 10.0.0.9:20015 ", std::nullopt};
const char* kFull = R"({"game_available": true, "online": 5, "login_address": "10.0.0.5:20014",
    "launcher": {"latest": "0.2.0", "mandatory": true, "channel": "beta"},
    "relay": {"name": "NL", "login_address": " 10.0.0.9:20015 "}})";

// All steps share one state, so their order is part of the test: each expected snapshot depends on
// what the earlier steps left behind.
TEST_F(StatusTest, OnlyAGoodStatusChangesTheRememberedValues) {
  struct Step {
    const char* label;
    int status;
    std::string body;
    bool ok;
    // What must be remembered once this step is done, not what the answer itself contained.
    Remembered after;
  };
  const Remembered full{"10.0.0.5:20014", kPolicy, kRelay};
  const std::vector<Step> steps = {
      {"first status fails", 500, "", false, {}},
      {"full status", 200, kFull, true, full},
      {"server error", 503, R"({"error": "down"})", false, full},
      {"not a status", 200, R"({"online": -1})", false, full},
      {"repeated member", 200, R"({"online": 1, "online": 2})", false, full},
      {"empty body", 200, "", false, full},
      {"null login address keeps it",
       200,
       R"({"login_address": null, "relay": null})",
       true,
       {"10.0.0.5:20014", std::nullopt, std::nullopt}},
      {"full again", 200, kFull, true, full},
      {"empty status", 200, "{}", true, {"10.0.0.5:20014", std::nullopt, std::nullopt}},
      {"full once more", 200, kFull, true, full},
      {"unusable relay is dropped, not fatal",
       200,
       R"({"relay": {"name": "NL", "login_address": "  "}, "login_address": ""})",
       true,
       {"", std::nullopt, std::nullopt}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    answer(step.status, step.body);
    EXPECT_EQ(status().has_value(), step.ok);
    EXPECT_EQ(remembered(*state_), step.after);
  }
}

TEST_F(StatusTest, FailuresKeepTheirMappingAndBadAnswersSayWhy) {
  // The 503 row shows the server's error text used as both code and message. The 429 row has no
  // waiting time and takes its code and message from the standard reason phrase.
  const std::vector<std::tuple<int, std::string, AppError>> cases = {
      {401, "", AppError::unauthorized()},
      {503, R"({"error": "maintenance"})", AppError::api(503, "maintenance", "maintenance")},
      {429, "", AppError::rate_limited(std::nullopt, "too_many_requests", "Too Many Requests")},
  };
  for (const auto& [code, body, error] : cases) {
    answer(code, body);
    EXPECT_EQ(status(), std::unexpected(error));
  }
  // Each body arrives with status 200, so the failure has to come from reading it. The second
  // member is a piece of the parser's text that must survive into the message, after the common
  // prefix.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "struct RawServerStatus"},
      {"[1]", "invalid type"},
      {"\"up\"", "struct RawServerStatus"},
      {"<html>", ""},
      {R"({"launcher": {"mandatory": "yes"}})", ""},
      {R"({"game_available": null})", ""},
      {R"({} x)", "trailing characters"},
  };
  for (const auto& [body, mention] : bad) {
    SCOPED_TRACE(body);
    answer(200, body);
    auto result = status();
    // Stops the test here on an unexpected success, since the following lines read error(), which
    // is only valid on a failed result.
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), AppError::Kind::Other);
    EXPECT_THAT(result.error().display(), StartsWith("bad response: "));
    EXPECT_THAT(result.error().display(), HasSubstr(mention));
  }
  // The status is asked for without credentials; the first request recorded by the server stands
  // for the rest.
  EXPECT_FALSE(server_.requests_to("/server/status").front().has_header("Authorization"));
}

TEST_F(StatusTest, CommandAnswersTheStatusOrTheOfflineOneInDeclaredOrder) {
  // Must exist before the first fetch, so that the log lines written during it are recorded.
  logging::CaptureForTest capture("trace");
  answer(500, "boom");
  // A failed request is still a successful command: the page gets a complete offline status with
  // each member present, and the cause goes to the log alone. The string also fixes the member
  // order, which is not alphabetical.
  EXPECT_EQ(fetch(), R"({"online":false,"players":0,"in_battle":0,"login_address":null,)"
                     R"("registration_open":true,"version":null,"launcher":null,"relay":null})");
  EXPECT_TRUE(capture.contains("status unavailable: boom"));

  answer(200, kFull);
  // The names shift between server and page: game_available becomes online, and the server's
  // online count of 5 becomes players. The relay address keeps its blanks.
  EXPECT_EQ(fetch(),
            R"({"online":true,"players":5,"in_battle":0,"login_address":"10.0.0.5:20014",)"
            R"("registration_open":true,"version":null,"launcher":{"latest":"0.2.0",)"
            R"("min_version":null,"mandatory":true,"channel":"beta"},"relay":{"name":"NL",)"
            R"("login_address":" 10.0.0.9:20015 ","voice_host":null}})");

  // A fresh state on a closed port fails at the connection instead of with an HTTP answer. It
  // starts with nothing remembered, so the values are set by hand below.
  state_ =
      krvn::testing::make_state(fmt::format("http://127.0.0.1:{}", krvn::testing::closed_port()));
  state_->login_address.set("10.0.0.5:20014");
  state_->relay.set(kRelay);
  state_->launcher_policy.set(kPolicy);
  // The offline answer carries over the remembered login address and relay, but launcher stays
  // null although a policy is remembered.
  EXPECT_EQ(fetch(),
            R"({"online":false,"players":0,"in_battle":0,"login_address":"10.0.0.5:20014",)"
            R"("registration_open":true,"version":null,"launcher":null,"relay":{"name":"NL",)"
            R"("login_address":" 10.0.0.9:20015 ","voice_host":null}})");
  EXPECT_TRUE(capture.contains("status unavailable: network error: "));
}

TEST_F(StatusTest, EventFormSortsMembersByName) {
  api::ServerStatus status;
  status.launcher = LauncherPolicy{};
  status.relay = RelayInfo{"", "r:1", std::nullopt};
  // Same data as the command's reply, but here the members are in alphabetical order at both
  // levels, and absent values appear as null instead of being left out.
  EXPECT_EQ(api::server_status_event_json(status).dump(),
            R"({"in_battle":0,"launcher":{"channel":null,"latest":null,"mandatory":false,)"
            R"("min_version":null},"login_address":null,"online":false,"players":0,)"
            R"("registration_open":true,"relay":{"login_address":"r:1","name":"",)"
            R"("voice_host":null},"version":null})");
  EXPECT_EQ(api::server_status_event_json(api::ServerStatus{})["relay"], nullptr);
  EXPECT_EQ(api::server_status_event_json(api::ServerStatus{})["launcher"], nullptr);
}

TEST_F(StatusTest, MockStatusComesFromTheClockAndTheSampleRelay) {
  // Unset means the sample relay is on. The switch-off words are matched after trimming but with
  // case: " off " disables it, while OFF does not, and false is not one of the words.
  const std::vector<std::pair<std::optional<std::string>, bool>> relays = {
      {std::nullopt, true}, {" off ", false}, {"null", false}, {"0", false},
      {"OFF", true},        {"false", true},  {"", true},
  };
  for (const auto& [value, has_relay] : relays) {
    home_.set_env("MOCK_RELAY", value);
    const auto relay = api::mock_relay();
    EXPECT_EQ(relay.has_value(), has_relay) << value.value_or("(unset)");
    if (relay) {
      EXPECT_EQ(relay->name, "NL");
      EXPECT_THAT(relay->login_address, ::testing::EndsWith(":20014"));
      // The voice host is always filled in for the sample relay, and the login address is that
      // same host with the port added.
      EXPECT_EQ(relay->login_address, *relay->voice_host + ":20014");
    }
  }
  // Removes the value left by the last row, so the rest of the test runs with the default relay.
  home_.set_env("MOCK_RELAY", std::nullopt);
  home_.set_env("MOCK_CLIENT_VERSION", " 1.0 ");

  // The clock value is passed in, which makes the result repeatable. 37 * 11 * 5 is 2035; at 2036
  // both counts are one higher, so the figures move with the clock.
  const api::ServerStatus at = api::mock_server_status(37 * 11 * 5);
  EXPECT_EQ(at.players, 1240u);
  EXPECT_EQ(at.in_battle, 380u);
  EXPECT_EQ(api::mock_server_status(37 * 11 * 5 + 1).players, 1241u);
  EXPECT_EQ(api::mock_server_status(37 * 11 * 5 + 1).in_battle, 381u);
  EXPECT_EQ(at.login_address, std::string(build::kGameHost) + ":20014");
  // The version is taken from the environment as it stands, blanks included, and the client
  // description below repeats it.
  EXPECT_EQ(at.version, " 1.0 ");
  EXPECT_EQ(at.client->dump(),
            R"({"file_count":11,"overlays":[{"id":"lang.en"},{"file_count":2,"id":"lang.ru"},)"
            R"({"file_count":2,"id":"dxvk"}],"version":" 1.0 "})");

  // The state points at the live test server on purpose: a request that slipped past the mock
  // would be recorded there and fail the check below.
  state_ = krvn::testing::make_state(server_.base_url(), /*mock=*/true);
  // Set beforehand so the test can see it cleared: the mock status has no launcher part, and a
  // good status without one forgets the policy.
  state_->launcher_policy.set(kPolicy);
  ASSERT_TRUE(status().has_value());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(session::cached_login_address(*state_), at.login_address);
  EXPECT_EQ(session::cached_launcher_policy(*state_), std::nullopt);
  EXPECT_EQ(session::cached_relay_info(*state_), api::mock_relay());
}

// The relay wins only if it is preferred and its address is not blank after trimming; otherwise
// the login address is used, trimmed as well. When relays are not preferred, a usable one is
// ignored even if there is no login address, and the result is nothing.
TEST(GameAddressTest, RelayWhenPreferredAndUsableElseTheLoginAddress) {
  const RelayInfo relay{"NL", "  10.0.0.9:20015 ", std::nullopt};
  const RelayInfo blank{"NL", " \t", std::nullopt};
  const std::optional<std::string> login = " 10.0.0.5:20014";
  EXPECT_EQ(api::choose_game_address(true, relay, login), "10.0.0.9:20015");
  EXPECT_EQ(api::choose_game_address(false, relay, login), "10.0.0.5:20014");
  EXPECT_EQ(api::choose_game_address(true, blank, login), "10.0.0.5:20014");
  EXPECT_EQ(api::choose_game_address(true, std::nullopt, login), "10.0.0.5:20014");
  EXPECT_EQ(api::choose_game_address(true, blank, "  "), std::nullopt);
  EXPECT_EQ(api::choose_game_address(false, relay, std::nullopt), std::nullopt);
  EXPECT_EQ(api::trimmed_relay_address(blank), std::nullopt);

  // The split is at the last colon, so a:b:1 gives host a:b and port 1. The port may have a plus
  // sign but no blank or minus, and must fit in 16 bits: 65535 passes, 70000 does not. An empty
  // host is accepted here and left for name resolution to reject.
  const std::vector<std::pair<std::string, std::optional<api::GameEndpoint>>> splits = {
      {"10.0.0.5:20014", api::GameEndpoint{"10.0.0.5", 20014}},
      {"10.0.0.5:+20015", api::GameEndpoint{"10.0.0.5", 20015}},
      {"a:b:1", api::GameEndpoint{"a:b", 1}},
      {":20014", api::GameEndpoint{"", 20014}},
      {"h:65535", api::GameEndpoint{"h", 65535}},
      {"10.0.0.5", std::nullopt},
      {"10.0.0.5:", std::nullopt},
      {"10.0.0.5:70000", std::nullopt},
      {"10.0.0.5:-1", std::nullopt},
      {"10.0.0.5:+", std::nullopt},
      {"10.0.0.5: 1", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& [address, endpoint] : splits) {
    EXPECT_EQ(api::split_game_address(address), endpoint) << address;
  }
}

// A listening loopback socket; connections complete in the kernel without being accepted.
class Listener {
 public:
  // Port 0 lets the kernel pick a free one, which port() then reports. The backlog limits how many
  // connections can wait unaccepted, and this class never accepts any.
  explicit Listener(int backlog = 16) : acceptor_(io_) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(backlog);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Fills the accept queue so that the kernel drops further connection attempts silently.
  void fill() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The socket call takes port and address in network byte order, hence htons and htonl.
    address.sin_port = htons(port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Four attempts overflow the queue only when the backlog is very small, as with Listener(0).
    // With the default of 16 they would all fit and the listener would go on answering.
    for (int i = 0; i < 4; ++i) {
      // Plain non-blocking connects: asio's own connect would wait for the dropped ones.
      auto socket = std::make_unique<asio::ip::tcp::socket>(io_);
      socket->open(asio::ip::tcp::v4());
      socket->non_blocking(true);
      (void)::connect(socket->native_handle(), reinterpret_cast<const sockaddr*>(&address),
                      sizeof address);
      // Keeps the sockets open as long as the listener, so that the attempts are not withdrawn
      // when the loop moves on.
      queued_.push_back(std::move(socket));
    }
    // Gives the kernel time to finish the handshakes. Without the pause, a ping could still find
    // room in the queue and succeed.
    std::this_thread::sleep_for(50ms);
  }

 private:
  // Declared first because the acceptor and the queued sockets refer to it and must be destroyed
  // before it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> queued_;
};

class PingTest : public ::testing::Test {
 protected:
  // The configured fallback port is closed by default, so a ping that succeeds must have used a
  // remembered address.
  PingTest() { state_ = state_with_game_port(closed_); }

  // make_state has no port parameter, so this copies its config, changes the port and builds a
  // second state with the same API client.
  std::unique_ptr<AppState> state_with_game_port(std::uint16_t port, bool mock = false) {
    auto state = krvn::testing::make_state("http://127.0.0.1:9", mock);
    Config config = state->config;
    config.game_port = port;
    return std::make_unique<AppState>(config, state->api, nullptr);
  }
  // Saves to the settings file instead of changing the state. The ping command loads the settings
  // at each call, so the choice applies from the next ping.
  void use_relay(bool on) {
    Settings settings = Settings::defaults();
    settings.use_relay = on;
    ASSERT_TRUE(save_settings(settings).has_value());
  }
  // There are two levels of result: an error from the command itself fails the test here, while an
  // unreachable host is a good result with no value inside.
  std::optional<std::uint32_t> ping(std::chrono::milliseconds bound = 3s) {
    auto millis = run_task(commands::ping_game(*state_, bound));
    EXPECT_TRUE(millis.has_value());
    return millis.value_or(std::nullopt);
  }
  std::string at(std::uint16_t port) const { return fmt::format("127.0.0.1:{}", port); }

  krvn::testing::TempHome home_;
  // Already bound when closed_ is chosen on the next line, so the two ports cannot be the same.
  Listener open_;
  std::uint16_t closed_ = krvn::testing::closed_port();
  std::unique_ptr<AppState> state_;
};

TEST_F(PingTest, MeasuresTheChosenAddress) {
  // Login address closed, relay open: whether the ping succeeds tells which of the two was chosen.
  state_->login_address.set(at(closed_));
  state_->relay.set(RelayInfo{"NL", "  " + at(open_.port()) + " ", std::nullopt});
  EXPECT_EQ(ping(), std::nullopt);  // relay not preferred: the closed login address
  use_relay(true);
  EXPECT_TRUE(ping().has_value());

  state_->relay.set(std::nullopt);
  state_->login_address.set(at(open_.port()));
  EXPECT_TRUE(ping().has_value());  // preferred, but no relay: the login address

  // The page's form of the reply is a bare unsigned number, not an object.
  const common::OrderedJson reply = *run_task(commands::measure_ping(*state_));
  EXPECT_TRUE(reply.is_number_unsigned());
}

TEST_F(PingTest, UnusableAddressesFallBackToTheConfiguredPair) {
  // Now the configured pair is the one that answers, so a success shows that the unusable login
  // address was passed over.
  state_ = state_with_game_port(open_.port());
  EXPECT_TRUE(ping().has_value());  // no status yet
  for (const char* address : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "-1"}) {
    state_->login_address.set(address);
    EXPECT_TRUE(ping().has_value()) << address;
  }
  // An empty host is still a host: it goes to resolution, and fails there.
  state_->login_address.set(fmt::format(":{}", open_.port()));
  EXPECT_EQ(ping(), std::nullopt);
}

TEST_F(PingTest, RefusedAndSilentHostsGiveNull) {
  logging::CaptureForTest capture("trace");
  state_->login_address.set(at(closed_));
  const common::OrderedJson reply = *run_task(commands::measure_ping(*state_));
  EXPECT_TRUE(reply.is_null());
  // A refused connection is logged with its address, although the page only sees null.
  EXPECT_TRUE(capture.contains(fmt::format("ping 127.0.0.1:{} failed: ", closed_)));

  // Backlog 0 makes the queue small enough for fill() to use up, after which further connection
  // attempts get neither an acceptance nor a refusal.
  Listener silent(0);
  silent.fill();
  // Drops the refused ping's line, so the last check looks only at the two time-outs.
  capture.clear();
  // Calls the lower level directly because the command turns both kinds of failure into null; only
  // here can timed_out be seen.
  auto result = run_task(api::tcp_ping("127.0.0.1", silent.port(), 300ms));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().timed_out);
  state_->login_address.set(at(silent.port()));
  EXPECT_EQ(ping(300ms), std::nullopt);
  EXPECT_FALSE(capture.contains("failed"));  // a time-out is not logged
}

TEST_F(PingTest, SettingsThatCannotBeLoadedAreTheOnlyError) {
  auto folder = app_data_dir();
  ASSERT_TRUE(folder.has_value());
  // A folder in place of the settings file makes reading it fail. A missing file is no error: the
  // other tests ping without ever saving settings.
  std::filesystem::create_directories(*folder / profile_file_name("settings.json"));
  auto reply = run_task(commands::measure_ping(*state_));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), AppError::Kind::Io);
}

TEST_F(PingTest, MockPingIsANumberWithoutAConnection) {
  // The configured port is closed, so a real attempt would give no value.
  state_ = state_with_game_port(closed_, /*mock=*/true);
  const std::optional<std::uint32_t> millis = ping();
  ASSERT_TRUE(millis.has_value());
  EXPECT_GE(*millis, 35u);
  EXPECT_LE(*millis, 59u);
}

}  // namespace
}  // namespace krvn
