/*
 * Drives the HTTP client and its shared engine against local test servers, checking both what the
 * caller gets back and what arrived on the wire. A typical test sets answers or handlers on one of
 * the fixture's servers, sends a Request through a client built on the fixture's engine, and
 * blocks in run_task until the coroutine has finished. The cancellation tests spawn the send
 * themselves instead, because they have to act while it is still in flight. Bodies can come back
 * in the response, as a stream, through a sink or through a receiver, and the later tests cover
 * how each of these stops. The last test reads /proc, so it needs Linux.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/engine.hpp"
#include "http_test_util.hpp"
#include "logging/log_capture.hpp"

namespace krvn::http {
namespace {

using krvn::testing::run_task;
using krvn::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Bytes that differ from one position to the next, so a misplaced piece shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // 251 is prime, so a value returns only after 251 positions: positions 0, 1 and 2 hold 7, 38 and
  // 69. A shift by a power of two does not line up with that period. Position 1024, for example,
  // holds (1024 * 31 + 7) % 251 = 125 and not 7, so swapped blocks are noticed.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + 7) % 251);
  return out;
}

// GoogleTest builds a new fixture for every test, so servers, recorded requests and the engine's
// connections start fresh each time, and counts such as requests_to(...).size() need no baseline.
class HttpEngineTest : public ::testing::Test {
 protected:
  HttpEngineTest()
      : certificate_(krvn::testing::make_test_certificate(home_.path() / "tls")),
        tls_(certificate_) {
    // Comes before Engine::create(), so the engine is not created until the bypass is in place.
    krvn::testing::bypass_proxies(home_);
    auto made = Engine::create();
    EXPECT_TRUE(made.has_value());
    engine_ = *made;
  }

  // Every call makes a new client, but all of them share engine_, so its connections and its
  // active() count span them. Given timeouts replace the whole set from test_options, not single
  // limits. Callers use the result as a temporary, and the cancellation tests let it die while the
  // request is still running, so the task from send() has to keep what it needs without this
  // object.
  HttpClient client(std::optional<Timeouts> timeouts = std::nullopt) const {
    ClientOptions options = krvn::testing::test_options(certificate_);
    if (timeouts) options.timeouts = *timeouts;
    return HttpClient(options, engine_);
  }

  // Blocks the test thread until the exchange is over, so a following requests_to() sees a
  // finished request. It cannot be used where a test must act during the transfer.
  HttpResult<Response> get(const std::string& url, std::vector<Header> headers = {}) const {
    Request request = Request::get(url);
    request.headers = std::move(headers);
    return run_task(client().send(std::move(request)));
  }

  // The order of these members matters: certificate_ is written below home_, and tls_ is built
  // from certificate_. Destruction runs backwards, so the fixture lets go of the engine first,
  // then the servers, and the directory goes last.
  krvn::testing::TempHome home_;
  krvn::testing::TestCertificate certificate_;
  TestServer plain_;
  TestServer other_;  // a second host: same address, another port
  TestServer tls_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(HttpEngineTest, RequestArrivesAsDescribedAndAnswerComesBack) {
  // The blanks around the value are there to be stripped: the check below expects "yes", and it
  // looks the header up in lower case to show that the case of names does not count.
  plain_.answer("POST", "/echo", 201, R"({"ok":true})", {{"X-Reply", "  yes  "}});
  Request request = Request::post(plain_.base_url() + "/echo");
  // The query has to be form-encoded: the blank in "a b&c" becomes "+" and the "&" becomes "%26".
  // Left as it is, the "&" would end q and start a parameter named c.
  request.add_query("limit", "10").add_query("q", "a b&c").json(R"({"n":1})");
  request.add_header("X-Trace", "t-1");
  auto response = run_task(client().send(std::move(request)));

  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->header("x-reply"), "yes");
  const auto seen = plain_.requests_to("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/echo?limit=10&q=a+b%26c");
  // Nothing in the test sets this header by hand; json() has to bring it along with the body.
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Trace"), "t-1");
  // The request names no User-Agent, so the client side adds it. The literal holds a version
  // number and has to change together with the string that is sent.
  EXPECT_EQ(seen[0].header("User-Agent"), "MirqLauncher/0.1.25 (Linux)");
  EXPECT_EQ(seen[0].body, R"({"n":1})");
}

TEST_F(HttpEngineTest, MultipartBodyKeepsItsParts) {
  plain_.answer("POST", "/upload", 204, "");
  Request request = Request::post(plain_.base_url() + "/upload");
  // The first part has no file name and the second has one, so both forms are written. The line
  // break inside the log text must arrive unchanged.
  request.body = MultipartBody{{FormPart{"meta", R"({"a":1})", std::nullopt, "application/json"},
                                FormPart{"log", "line 1\nline 2", "game.log", "text/plain"}}};
  auto response = run_task(client().send(std::move(request)));

  ASSERT_TRUE(response.has_value()) << response.error().text;
  const auto seen = plain_.requests_to("/upload");
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].files.count("log"), 1u);
  EXPECT_EQ(seen[0].files.find("log")->second.content, "line 1\nline 2");
  EXPECT_EQ(seen[0].files.find("log")->second.filename, "game.log");
  EXPECT_EQ(seen[0].files.find("meta")->second.content, R"({"a":1})");
}

TEST_F(HttpEngineTest, OnlyHttpAndHttpsUrlsAreRequested) {
  const std::string port = std::to_string(plain_.port());
  // Several entries carry the port of a running server, so a client that ignored the scheme would
  // reach plain_ and show up in its request list. An address without a scheme is refused too, not
  // taken for http.
  const std::vector<std::string> urls = {
      "ftp://127.0.0.1:" + port + "/x", "file:///etc/passwd",
      "mock://0123456789abcdef/a.pkg",  "gopher://127.0.0.1:" + port + "/",
      "127.0.0.1:" + port + "/x",       ""};
  for (const std::string& url : urls) {
    auto response = get(url);
    ASSERT_FALSE(response.has_value()) << url;
    EXPECT_EQ(response.error().kind, Error::Kind::InvalidRequest) << url;
  }
  // The refusal has to come before any connection is made, not from a failed exchange.
  EXPECT_TRUE(plain_.requests().empty());
}

TEST_F(HttpEngineTest, HeaderValuesCannotAddLines) {
  // Sent as it stands, the CR LF would end the X-Note line and make X-Injected a header of its
  // own. The whole request is refused; the value is not trimmed and sent.
  auto response = get(plain_.base_url() + "/x", {{"X-Note", "a\r\nX-Injected: 1", true}});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Error::Kind::InvalidRequest);
  // The error text must not repeat the refused value, or the added line would travel on into
  // wherever errors are shown.
  EXPECT_THAT(response.error().text, Not(HasSubstr("Injected")));
  EXPECT_TRUE(plain_.requests().empty());
}

TEST_F(HttpEngineTest, RedirectsGoOnlyWhereTheyMay) {
  struct Case {
    std::string name;
    TestServer* from;
    std::string location;
    TestServer* to;  // where the request should land; nullptr: refused
  };
  // Both refused kinds have a target that would otherwise work or be tempting: the step down from
  // https points at the running other_, and the ftp address uses its real port. A client that
  // followed them would leave a trace there or return something other than a Redirect error.
  const std::vector<Case> cases = {
      {"relative, same host", &plain_, "/landing", &plain_},
      {"another host", &plain_, other_.base_url() + "/landing", &other_},
      {"up from http to https", &plain_, tls_.base_url() + "/landing", &tls_},
      {"down from https to http", &tls_, other_.base_url() + "/landing", nullptr},
      {"to ftp", &plain_, "ftp://127.0.0.1:" + std::to_string(other_.port()) + "/landing", nullptr},
      {"to a file", &plain_, "file:///etc/passwd", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rounds share the three servers, so old requests are cleared first; otherwise the count
    // of one landing would fail from the second round that ends on the same server.
    for (TestServer* s : {&plain_, &other_, &tls_}) {
      s->clear_requests();
      s->answer("GET", "/landing", 200, "landed");
    }
    // Most rounds set /start on plain_ again with a new Location, so a later answer() for the same
    // method and path has to replace the earlier one.
    c.from->answer("GET", "/start", 302, "moved", {{"Location", c.location}});
    auto response = get(c.from->base_url() + "/start");
    if (c.to != nullptr) {
      ASSERT_TRUE(response.has_value()) << response.error().text;
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "landed");
      // The response carries the address that answered last, not the one asked for; callers can
      // tell from it where they ended up.
      EXPECT_EQ(response->url, c.to->base_url() + "/landing");
      EXPECT_EQ(c.to->requests_to("/landing").size(), 1u);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().kind, Error::Kind::Redirect);
      // All three servers are checked, since a redirect that is refused must not be requested
      // anywhere, not even at a server the case does not name.
      for (TestServer* s : {&plain_, &other_, &tls_})
        EXPECT_TRUE(s->requests_to("/landing").empty());
    }
  }
}

TEST_F(HttpEngineTest, CredentialsStayWithTheirHost) {
  plain_.answer("GET", "/landing", 200, "here");
  other_.answer("GET", "/landing", 200, "there");
  plain_.answer("GET", "/same", 302, "", {{"Location", "/landing"}});
  plain_.answer("GET", "/away", 307, "", {{"Location", other_.base_url() + "/landing"}});
  // Back to the first host after leaving it: what was dropped stays dropped.
  other_.answer("GET", "/bounce", 302, "", {{"Location", plain_.base_url() + "/landing"}});
  plain_.answer("GET", "/round", 302, "", {{"Location", other_.base_url() + "/bounce"}});
  // The third field alone does not decide what is dropped: Cookie has false and is still held back
  // from the other host, while X-Trace has false and goes along. X-Api-Key, with true, is held
  // back like Authorization.
  const std::vector<Header> headers = {{"Authorization", "Bearer secret-1", true},
                                       {"Cookie", "sid=2", false},
                                       {"X-Api-Key", "k-3", true},
                                       {"X-Trace", "t-4", false}};

  ASSERT_TRUE(get(plain_.base_url() + "/same", headers).has_value());
  auto same = plain_.requests_to("/landing");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].header("Authorization"), "Bearer secret-1");
  EXPECT_EQ(same[0].header("X-Api-Key"), "k-3");

  // plain_ and other_ differ only in their port, so this also fixes that another port counts as
  // another host for credentials.
  ASSERT_TRUE(get(plain_.base_url() + "/away", headers).has_value());
  auto away = other_.requests_to("/landing");
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(away[0].has_header("Authorization"));
  EXPECT_FALSE(away[0].has_header("Cookie"));
  EXPECT_FALSE(away[0].has_header("X-Api-Key"));
  EXPECT_EQ(away[0].header("X-Trace"), "t-4");

  // plain_ already recorded the /landing request of the first part; without clearing, the count
  // below would be 2.
  plain_.clear_requests();
  ASSERT_TRUE(get(plain_.base_url() + "/round", headers).has_value());
  auto back = plain_.requests_to("/landing");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_FALSE(back[0].has_header("Authorization"));
}

TEST_F(HttpEngineTest, RedirectKeepsOrDropsTheBodyByStatus) {
  // The handler is registered for any method because the redirect may change it, and it echoes
  // method and body so that one string shows both.
  plain_.on("*", "/landing", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  // 301, 302 and 303 turn the POST into a GET without a body, hence "GET:" with nothing after the
  // colon. 307 and 308 repeat the method and the body, hence "POST:{}".
  for (auto [status, expected] : std::vector<std::pair<int, std::string>>{
           {301, "GET:"}, {302, "GET:"}, {303, "GET:"}, {307, "POST:{}"}, {308, "POST:{}"}}) {
    plain_.answer("POST", "/form", status, "", {{"Location", "/landing"}});
    auto response = run_task(client().send(Request::post(plain_.base_url() + "/form").json("{}")));
    ASSERT_TRUE(response.has_value()) << status;
    EXPECT_EQ(response->body, expected) << status;
  }
}

TEST_F(HttpEngineTest, ABodyNeverFollowsARedirectToAnotherHost) {
  other_.on("*", "/landing", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  const std::string away = other_.base_url() + "/landing";
  // After 302 and 303 the body is gone, so the request may move on to the other host. 307 and 308
  // would need the body sent again, and there the exchange must fail; nullopt stands for that.
  for (auto [status, expected] : std::vector<std::pair<int, std::optional<std::string>>>{
           {302, "GET:"}, {303, "GET:"}, {307, std::nullopt}, {308, std::nullopt}}) {
    SCOPED_TRACE(status);
    // The 302 and 303 rounds do reach /landing on other_, so their requests must be gone before
    // the later rounds check that none arrived.
    other_.clear_requests();
    plain_.answer("POST", "/login", status, "", {{"Location", away}});
    auto response = run_task(client().send(
        Request::post(plain_.base_url() + "/login").json(R"({"password":"hunter2"})")));
    if (expected) {
      ASSERT_TRUE(response.has_value()) << response.error().text;
      EXPECT_EQ(response->body, *expected);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().kind, Error::Kind::Redirect);
      // The text names the address that was asked for, not the redirect's target, and it does not
      // contain the body.
      EXPECT_EQ(response.error().text,
                "error following redirect for url (" + plain_.base_url() +
                    "/login): a request body is not sent on to another origin");
      EXPECT_TRUE(other_.requests_to("/landing").empty());
    }
  }
}

TEST_F(HttpEngineTest, EndlessRedirectsStop) {
  plain_.answer("GET", "/loop", 302, "", {{"Location", "/loop"}});
  auto response = get(plain_.base_url() + "/loop");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Error::Kind::Redirect);
  EXPECT_THAT(response.error().text, HasSubstr("too many redirects"));
  // Eleven requests are the first one plus ten followed redirects. The eleventh answer is again a
  // redirect, and that one is not followed.
  EXPECT_EQ(plain_.requests_to("/loop").size(), 11u);
}

TEST_F(HttpEngineTest, ClientsOnOneEngineShareOneConnection) {
  plain_.answer("GET", "/a", 200, "a");
  ClientOptions download = krvn::testing::test_options(certificate_);
  // The second client differs in its limits on purpose of the check: different timeouts must not
  // split the engine's connections into separate groups.
  download.timeouts = {.connect = 15s, .total = std::nullopt, .read = 60s};
  const HttpClient second(download, engine_);

  // The sends run one after the other, so the connection is idle again when the next one wants it.
  // Run at the same time, they could rightly need more than one.
  ASSERT_TRUE(run_task(client().send(Request::get(plain_.base_url() + "/a"))).has_value());
  ASSERT_TRUE(run_task(client().send(Request::get(plain_.base_url() + "/a"))).has_value());
  ASSERT_TRUE(run_task(second.send(Request::get(plain_.base_url() + "/a"))).has_value());
  std::set<int> ports;
  // The remote port is the client's end of the connection. A new connection to the same server
  // would normally come from a different port, so one port in the set means one connection.
  for (const auto& r : plain_.requests_to("/a")) ports.insert(r.remote_port);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(HttpEngineTest, TlsNeedsATrustedCertificate) {
  tls_.answer("GET", "/secure", 200, "ok");
  auto trusted = get(tls_.base_url() + "/secure");
  ASSERT_TRUE(trusted.has_value()) << trusted.error().text;
  EXPECT_EQ(trusted->body, "ok");

  // The system store does not know the test's certificate.
  ClientOptions plain_options = krvn::testing::test_options(certificate_);
  plain_options.test_ca_file.clear();
  // This client shares engine_ with the one that has just succeeded against the same server. A
  // connection kept from that exchange must not serve it, or the request would go through without
  // its own certificate check.
  auto untrusted =
      run_task(HttpClient(plain_options, engine_).send(Request::get(tls_.base_url() + "/secure")));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, Error::Kind::Tls);
}

TEST_F(HttpEngineTest, RefusedConnectionIsAConnectError) {
  // The port is taken from a server that is destroyed at the end of the inner block. Nothing
  // listens there afterwards, so the connection is refused at once and does not run into a
  // timeout.
  int port = 0;
  {
    TestServer gone;
    port = gone.port();
  }
  auto response = get("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Error::Kind::Connect);
  // No answer was received, so the error must not claim an HTTP status.
  EXPECT_FALSE(response.error().has_status());
}

TEST_F(HttpEngineTest, WholeRequestLimitEndsAnUnansweredRequest) {
  plain_.hold("/slow");
  plain_.answer("GET", "/slow", 200, "late");
  // With no read limit set and a local server that accepts at once, the 200 ms for the whole
  // request are what ends it.
  const Timeouts limits{.connect = 5s, .total = 200ms, .read = std::nullopt};
  auto response = run_task(client(limits).send(Request::get(plain_.base_url() + "/slow")));
  // Released only after the send has returned; earlier, the answer "late" could get through before
  // the limit.
  plain_.release("/slow");
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().is_timeout());
  EXPECT_THAT(response.error().text, HasSubstr("timed out"));
}

TEST_F(HttpEngineTest, ReadLimitEndsAStalledBodyButNotASlowOne) {
  plain_.hold("gate");
  plain_.on("GET", "/stall", [this](const httplib::Request&, httplib::Response& res) {
    // The provider is called again with the number of bytes written so far. At offset 0 it sends
    // "first"; at offset 5 it waits at the gate. Headers and some body have therefore arrived
    // before the silence, which is the case the read limit has to catch.
    res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("first", 5);
      plain_.wait_at("gate");
      sink.done();
      return true;
    });
  });
  plain_.on("GET", "/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // Offsets 0 to 5 send one "x" each, which makes the six expected below, and the call at
      // offset 6 ends the body.
      if (offset >= 6) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(50ms);
      return sink.write("x", 1);
    });
  });
  // The read limit measures silence between pieces: the 50 ms gaps of /trickle stay below 400 ms,
  // while the closed gate of /stall exceeds it. The total limit is off so that it cannot be the
  // one that strikes.
  const Timeouts limits{.connect = 5s, .total = std::nullopt, .read = 400ms};

  auto stalled = run_task(client(limits).send(Request::get(plain_.base_url() + "/stall")));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().is_timeout());
  EXPECT_THAT(stalled.error().text, HasSubstr("timed out"));

  auto slow = run_task(client(limits).send(Request::get(plain_.base_url() + "/trickle")));
  ASSERT_TRUE(slow.has_value()) << slow.error().text;
  EXPECT_EQ(slow->body, "xxxxxx");
  // The /stall handler has been waiting since the first half, also while /trickle was served.
  // Opening the gate lets it finish.
  plain_.release("gate");
}

TEST_F(HttpEngineTest, CancelledRequestLeavesTheEngine) {
  plain_.hold("/slow");
  plain_.answer("GET", "/slow", 200, "late");
  asio::cancellation_signal signal;
  // A cancellation_signal is not thread-safe, so the emit must not overlap with the coroutine's
  // use of the slot. Running the send and the emit on one strand keeps them apart.
  auto strand = asio::make_strand(runtime::io());
  auto outcome = asio::co_spawn(strand, client().send(Request::get(plain_.base_url() + "/slow")),
                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // Waits until the request is held at the server. Cancelling before that might hit a request that
  // never left, and active() could not be relied on to be 1.
  ASSERT_TRUE(plain_.wait_held("/slow", 1));
  EXPECT_EQ(engine_->active(), 1u);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });

  // Cancellation has to come back as an ordinary error value. An exception out of the coroutine
  // would be rethrown here and fail the test.
  auto response = outcome.get();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Error::Kind::Cancelled);
  // The caller may get its result a little before the engine has let go of the transfer, so the
  // count is polled, not read once.
  EXPECT_TRUE(krvn::testing::eventually([&] { return engine_->active() == 0; }));
  plain_.release("/slow");
}

TEST_F(HttpEngineTest, DownloadsStreamInPieces) {
  // The extra 17 bytes keep the size from being a multiple of a round buffer size, so the last
  // piece is a short one.
  const std::string data = pattern(3 * 1024 * 1024 + 17);
  plain_.on("GET", "/big", [&data](const httplib::Request&, httplib::Response& res) {
    res.set_content(data, "application/octet-stream");
  });

  // The coroutine reads `this` from the closure, and the closure is a temporary that lives until
  // the end of this full expression. That is long enough because run_task blocks; keeping the task
  // and running it later would leave it with a dangling closure.
  auto streamed = run_task([this]() -> runtime::Task<HttpResult<std::pair<int, std::string>>> {
    auto response = co_await client().send_streaming(Request::get(plain_.base_url() + "/big"));
    if (!response) co_return std::unexpected(response.error());
    std::pair<int, std::string> out{0, {}};
    for (;;) {
      // next() has two layers: the outer one holds a transfer error, the inner one is empty at the
      // regular end of the body. Both must be checked before the piece itself is read with
      // **chunk.
      auto chunk = co_await response->body.next();
      if (!chunk) co_return std::unexpected(chunk.error());
      if (!*chunk) break;
      ++out.first;
      out.second += **chunk;
      // A slow reader: the transfer waits for it instead of piling up memory.
      if (out.first % 8 == 0) co_await runtime::sleep_for(1ms);
    }
    co_return out;
  }());
  ASSERT_TRUE(streamed.has_value()) << streamed.error().text;
  EXPECT_GT(streamed->first, 1);
  // Compared with == inside EXPECT_TRUE, as EXPECT_EQ would print megabytes of binary data on a
  // mismatch.
  EXPECT_TRUE(streamed->second == data);

  // A resumed download asks for the rest only.
  Request ranged = Request::get(plain_.base_url() + "/big");
  // An open end means "up to the last byte" and goes out as "bytes=100-". Of the 3,145,745 bytes,
  // 3,145,645 are left to come, with status 206.
  ranged.range = ByteRange{100, std::nullopt};
  auto rest = run_task(client().send(std::move(ranged)));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(plain_.requests_to("/big").back().header("Range"), "bytes=100-");
  EXPECT_EQ(rest->status, 206);
  EXPECT_TRUE(rest->body == data.substr(100));

  // The push form: every byte reaches the sink, none the answer.
  std::string sunk;
  Request pushed = Request::get(plain_.base_url() + "/big");
  pushed.sink = [&sunk](std::string_view piece) {
    sunk.append(piece);
    return true;
  };
  auto sink_response = run_task(client().send(std::move(pushed)));
  ASSERT_TRUE(sink_response.has_value());
  EXPECT_TRUE(sink_response->body.empty());
  EXPECT_TRUE(sunk == data);

  Request refused = Request::get(plain_.base_url() + "/big");
  // A sink that returns false ends the transfer with an error, so a cut-off body cannot be
  // mistaken for a complete answer.
  refused.sink = [](std::string_view) { return false; };
  auto stopped = run_task(client().send(std::move(refused)));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, Error::Kind::Aborted);
}

TEST_F(HttpEngineTest, DroppedStreamStopsItsTransfer) {
  const std::string data = pattern(8 * 1024 * 1024);
  plain_.on("GET", "/big", [&data](const httplib::Request&, httplib::Response& res) {
    res.set_content(data, "application/octet-stream");
  });
  auto first = run_task([this]() -> runtime::Task<HttpResult<std::size_t>> {
    // Only one piece of the 8 MiB is read. When the coroutine ends, the response and its body
    // stream are destroyed with the transfer unfinished, and that alone must make the engine drop
    // it.
    auto response = co_await client().send_streaming(Request::get(plain_.base_url() + "/big"));
    if (!response) co_return std::unexpected(response.error());
    auto chunk = co_await response->body.next();
    if (!chunk) co_return std::unexpected(chunk.error());
    co_return (*chunk)->size();
  }());  // the stream goes out of scope here
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_GT(*first, 0u);
  EXPECT_TRUE(krvn::testing::eventually([&] { return engine_->active() == 0; }));
}

// Records what the engine hands it; `pause_after_first` holds the transfer after the first
// piece, `stop_at` refuses the piece that would pass so many bytes.
class RecordingReceiver final : public BodyReceiver {
 public:
  // The head is recorded before it is judged, so a refused one still shows up in heads. The result
  // says whether the body is wanted.
  bool accept(std::uint16_t status, const HeaderList& headers) override {
    std::lock_guard lock(mutex);
    heads.emplace_back(status, std::string(find_header(headers, "x-hop").value_or("")));
    return status == wanted_status;
  }
  // Returns nullopt to refuse the piece and stop the transfer, or the time to wait before the next
  // piece is handed over, zero for none.
  std::optional<std::chrono::nanoseconds> take(std::string_view piece) override {
    std::lock_guard lock(mutex);
    // Tested before anything is appended, so body never grows past stop_at. With a limit of 1024,
    // a first piece of 1024 fits (1024 > 1024 is false), and a second one is refused (2048 > 1024)
    // as a whole.
    if (stop_at && body.size() + piece.size() > *stop_at) return std::nullopt;
    body.append(piece);
    arrivals.push_back(std::chrono::steady_clock::now());
    // The arrival has just been added, so a size of 1 means the first accepted piece.
    if (arrivals.size() == 1) return pause_after_first;
    return std::chrono::nanoseconds::zero();
  }
  // For reading while a transfer is running, hence the lock. The tests read the fields directly
  // only once the send has returned.
  std::size_t received() {
    std::lock_guard lock(mutex);
    return body.size();
  }

  std::uint16_t wanted_status = 200;
  std::chrono::nanoseconds pause_after_first{0};
  std::optional<std::size_t> stop_at;
  std::mutex mutex;
  std::vector<std::pair<std::uint16_t, std::string>> heads;
  std::string body;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
};

TEST_F(HttpEngineTest, ReceiverTakesTheFinalAnswerWhereItArrives) {
  const std::string data = pattern(2 * 1024 * 1024 + 5);
  plain_.on("GET", "/big", [&data](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Hop", "final");
    res.set_content(data, "application/octet-stream");
  });
  // The redirect carries an X-Hop of its own, so if its head were offered to the receiver, heads
  // would hold an entry {302, "redirect"} as well.
  plain_.answer("GET", "/moved", 302, "", {{"Location", "/big"}, {"X-Hop", "redirect"}});

  auto receiver = std::make_shared<RecordingReceiver>();
  Request request = Request::get(plain_.base_url() + "/moved");
  request.receiver = receiver;
  auto response = run_task(client().send(std::move(request)));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->body.empty());
  // Only the answer after the redirect is offered, and all of its body.
  EXPECT_EQ(receiver->heads, (std::vector<std::pair<std::uint16_t, std::string>>{{200, "final"}}));
  EXPECT_TRUE(receiver->body == data);

  // A refused head ends the exchange with that answer; its body goes nowhere.
  auto refusing = std::make_shared<RecordingReceiver>();
  // The server is asked for the whole file and answers 200, while the receiver wants 206. This is
  // not an error for the caller: it gets the status and the headers and can decide for itself.
  refusing->wanted_status = 206;
  Request refused = Request::get(plain_.base_url() + "/big");
  refused.receiver = refusing;
  auto head_only = run_task(client().send(std::move(refused)));
  ASSERT_TRUE(head_only.has_value()) << head_only.error().text;
  EXPECT_EQ(head_only->status, 200);
  EXPECT_EQ(head_only->header("x-hop"), "final");
  EXPECT_TRUE(refusing->body.empty());

  // A refused piece stops the transfer; nothing past it arrives.
  auto stopping = std::make_shared<RecordingReceiver>();
  stopping->stop_at = 100'000;
  Request stopped = Request::get(plain_.base_url() + "/big");
  stopped.receiver = stopping;
  auto aborted = run_task(client().send(std::move(stopped)));
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().kind, Error::Kind::Aborted);
  EXPECT_LE(stopping->body.size(), 100'000u);
  // Read once without polling: by the time the aborted send returns, its transfer must already
  // have left the engine.
  EXPECT_EQ(engine_->active(), 0u);
}

TEST_F(HttpEngineTest, ReceiverPauseHoldsBackTheNextPiece) {
  const std::string data = pattern(64 * 1024);
  plain_.on("GET", "/two", [&data](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&data](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= data.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       // The offset moves in steps of 1024 and the data is 64 *
                                       // 1024 bytes long, so 64 writes end exactly at its end and
                                       // none reads past it.
                                       return sink.write(data.data() + offset, 1024);
                                     });
  });
  auto receiver = std::make_shared<RecordingReceiver>();
  receiver->pause_after_first = 300ms;
  Request request = Request::get(plain_.base_url() + "/two");
  request.receiver = receiver;
  auto response = run_task(client().send(std::move(request)));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_TRUE(receiver->body == data);
  ASSERT_GE(receiver->arrivals.size(), 2u);
  // The first time stamp is taken before the pause is returned to the engine, so the gap between
  // the two covers the whole pause.
  EXPECT_GE(receiver->arrivals[1] - receiver->arrivals[0], 300ms);

  // The piece held back during the pause is refused when it is handed over at last: that
  // still stops the transfer, although nothing follows it.
  plain_.on("GET", "/pair", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= 2048) {
                                         sink.done();
                                         return true;
                                       }
                                       // The delay keeps the two halves from arriving as one piece
                                       // of 2048 bytes, which would be refused at once and leave
                                       // the body empty. 50 ms is also well inside the pause of
                                       // 300 ms, so the second half arrives while the transfer is
                                       // held.
                                       if (offset > 0) std::this_thread::sleep_for(50ms);
                                       return sink.write(std::string(1024, 'p').data(), 1024);
                                     });
  });
  auto refusing = std::make_shared<RecordingReceiver>();
  refusing->pause_after_first = 300ms;
  // Exactly the first half fits. The second would make 2048 bytes and is refused when the pause is
  // over.
  refusing->stop_at = 1024;
  Request pair = Request::get(plain_.base_url() + "/pair");
  pair.receiver = refusing;
  auto stopped = run_task(client().send(std::move(pair)));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, Error::Kind::Aborted);
  EXPECT_EQ(refusing->body.size(), 1024u);
}

TEST_F(HttpEngineTest, NoPieceReachesAReceiverAfterItsSendStopped) {
  plain_.on("GET", "/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t, httplib::DataSink& sink) {
                                       std::this_thread::sleep_for(1ms);
                                       // The body has no end of its own. The provider stops when
                                       // write() fails because the client has closed the
                                       // connection.
                                       return sink.write("0123456789abcdef", 16);
                                     });
  });
  auto receiver = std::make_shared<RecordingReceiver>();
  Request request = Request::get(plain_.base_url() + "/endless");
  request.receiver = receiver;
  asio::cancellation_signal signal;
  auto strand = asio::make_strand(runtime::io());
  auto outcome = asio::co_spawn(strand, client().send(std::move(request)),
                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // Makes sure that pieces are already flowing, so the cancellation hits a transfer in the middle
  // of its body.
  ASSERT_TRUE(krvn::testing::eventually([&] { return receiver->received() > 0; }));
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });

  auto response = outcome.get();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Error::Kind::Cancelled);
  // Taken after the send has returned. The server goes on writing 16 bytes about every
  // millisecond, so a receiver that was still being fed would grow visibly during the next 100 ms.
  const std::size_t at_cancel = receiver->received();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(receiver->received(), at_cancel);
  EXPECT_TRUE(krvn::testing::eventually([&] { return engine_->active() == 0; }));
}

TEST_F(HttpEngineTest, AnswersHeldInMemoryStopAtTheCapStreamsDoNot) {
  // The cap is inclusive: a body of 65,536 bytes is returned whole, and one of 65,537 is refused.
  constexpr std::size_t kCap = 64 * 1024;
  const std::string over = pattern(kCap + 1);
  const std::string exact = pattern(kCap);
  plain_.on("GET", "/declared", [&over](const httplib::Request&, httplib::Response& res) {
    res.set_content(over, "application/octet-stream");
  });
  plain_.on("GET", "/exact", [&exact](const httplib::Request&, httplib::Response& res) {
    res.set_content(exact, "application/octet-stream");
  });
  // No length declared, and no end: only the cap stops it (the server gives up at 64 MiB).
  plain_.on("GET", "/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 64u * 1024 * 1024) {
        sink.done();
        return true;
      }
      static const std::string piece(16 * 1024, 'x');
      return sink.write(piece.data(), piece.size());
    });
  });
  ClientOptions options = krvn::testing::test_options(certificate_);
  // Set on this client alone; the engine it shares with others knows other limits too, so the cap
  // belongs to the client's requests.
  options.max_body_bytes = kCap;
  const HttpClient capped(options, engine_);
  // The number in the text is kCap written out, 64 * 1024, and has to follow if kCap changes. The
  // text is the same whether the length was declared or only found out while reading.
  const std::string text =
      "error reading a body from connection: the answer is larger than "
      "65536 bytes";

  for (const char* path : {"/declared", "/endless"}) {
    auto answer = run_task(capped.send(Request::get(plain_.base_url() + path)));
    ASSERT_FALSE(answer.has_value()) << path;
    EXPECT_EQ(answer.error().kind, Error::Kind::Body) << path;
    EXPECT_EQ(answer.error().text, text) << path;
  }
  auto whole = run_task(capped.send(Request::get(plain_.base_url() + "/exact")));
  ASSERT_TRUE(whole.has_value()) << whole.error().text;
  EXPECT_TRUE(whole->body == exact);
  // A HEAD answer declares the length of a body it does not carry.
  Request head = Request::get(plain_.base_url() + "/declared");
  // The head of /declared announces 65,537 bytes, one more than the cap. A check of the declared
  // length alone would refuse it, although no body follows.
  head.method = Method::Head;
  EXPECT_TRUE(run_task(capped.send(std::move(head))).has_value());

  // Streams and sinks keep nothing in memory: the cap is not theirs.
  auto streamed = run_task([&]() -> runtime::Task<HttpResult<std::size_t>> {
    auto response = co_await capped.send_streaming(Request::get(plain_.base_url() + "/declared"));
    if (!response) co_return std::unexpected(response.error());
    std::size_t size = 0;
    for (;;) {
      auto chunk = co_await response->body.next();
      if (!chunk) co_return std::unexpected(chunk.error());
      if (!*chunk) break;
      // Only the sizes are added up; each piece is dropped before the next is fetched.
      size += (*chunk)->size();
    }
    co_return size;
  }());
  ASSERT_TRUE(streamed.has_value()) << streamed.error().text;
  EXPECT_EQ(*streamed, over.size());
  std::size_t sunk = 0;
  Request pushed = Request::get(plain_.base_url() + "/declared");
  pushed.sink = [&sunk](std::string_view piece) {
    sunk += piece.size();
    return true;
  };
  ASSERT_TRUE(run_task(capped.send(std::move(pushed))).has_value());
  EXPECT_EQ(sunk, over.size());
}

TEST_F(HttpEngineTest, BearerTokenNeverReachesTheLog) {
  const std::string token = "tok-SECRET-4711";
  // The requests take different paths through the client: a redirect to another host that ends in
  // 401, a 500 with an HTML body, and below an address that is refused before sending. The token
  // must stay out of the log on each of them.
  plain_.answer("GET", "/away", 302, "", {{"Location", other_.base_url() + "/denied"}});
  other_.answer("GET", "/denied", 401, R"({"error":"nope"})");
  plain_.answer("GET", "/broken", 500, "<html>oops</html>", {}, "text/html");

  // Captures down to trace level, where the most detail is written, and starts before the first
  // request.
  logging::CaptureForTest capture("trace");
  for (const char* path : {"/away", "/broken"}) {
    Request request = Request::get(plain_.base_url() + path);
    request.bearer(token);
    // An error status such as 401 or 500 is still an answer, so the result holds a response and
    // not an error.
    ASSERT_TRUE(run_task(client().send(std::move(request))).has_value());
  }
  Request refused = Request::get("ftp://127.0.0.1/x");
  refused.bearer(token);
  ASSERT_FALSE(run_task(client().send(std::move(refused))).has_value());

  EXPECT_TRUE(capture.contains(plain_.base_url() + "/away"));  // the exchange was logged
  // Shows that a masked value was really written. Without this check, the missing token below
  // could simply mean that nothing of the kind had been logged.
  EXPECT_TRUE(capture.contains("<sensitive>"));
  EXPECT_FALSE(capture.contains(token));
}

std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  // Linux keeps one directory for each thread of the process here, named after the thread's id.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// How often the thread has given up the processor of its own accord: every wake-up from a
// wait counts one.
long voluntary_switches(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is 24 characters long, and stol skips the blank space after it. Matching at the
    // start of the line matters, because the file also has a line "nonvoluntary_ctxt_switches:".
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  // Reached when the file cannot be opened, for instance because the thread has ended, or when it
  // has no such line.
  return -1;
}

TEST_F(HttpEngineTest, IdleEngineThreadSleepsUntilThereIsWork) {
  // Taken before the new engine is made, so the thread of the fixture's engine_ is already in the
  // set and is not picked by its name.
  const auto before = thread_ids();
  auto made = Engine::create();
  ASSERT_TRUE(made.has_value());
  // Other tests' threads come and go meanwhile: the new one that names itself "krvn-http".
  std::string tid;
  // A thread is listed before it has given itself a name, so the search is repeated until the name
  // appears. A thread that ends between the listing and the read merely fails the getline and is
  // skipped.
  ASSERT_TRUE(krvn::testing::eventually([&] {
    for (const auto& id : thread_ids()) {
      if (before.contains(id)) continue;
      std::ifstream comm("/proc/self/task/" + id + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "krvn-http") tid = id;
    }
    return !tid.empty();
  }));
  // Built on the new engine and not on engine_, so that its request is the work of the thread
  // being watched.
  const HttpClient idle_client(krvn::testing::test_options(certificate_), *made);
  plain_.answer("GET", "/a", 200, "a");

  for (int round = 0; round < 2; ++round) {
    // Fresh, then with a finished transfer's connection kept in the pool.
    std::this_thread::sleep_for(100ms);
    // Counted only after the 100 ms above, so that wake-ups left over from starting the thread or
    // from the last request are not included.
    const long start = voluntary_switches(tid);
    std::this_thread::sleep_for(2500ms);
    // One stray wake-up is tolerated. A loop that woke even once a second would reach at least two
    // in 2.5 seconds and fail.
    EXPECT_LE(voluntary_switches(tid) - start, 1) << "round " << round;
    // Shows that the sleeping thread still wakes for work, and in the first round leaves behind
    // the connection that the second round idles with.
    auto response = run_task(idle_client.send(Request::get(plain_.base_url() + "/a")));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->body, "a");
  }
}

}  // namespace
}  // namespace krvn::http
