/*
 * Checks the path from a game log to sent error reports: which sessions are chosen, which exit
 * facts go with them, how the server's answer is judged and what is remembered. The selection
 * tests work on hand-made sessions without any network. The upload tests send real requests to a
 * local server and keep the list of reported sessions in a store in a temporary home. That list is
 * the state shared between runs: a session whose key is in it is not chosen again, so several
 * tests call the check repeatedly and count requests.
 */
#include "game/log_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "game/exit_watch.hpp"
#include "launcher/tests/api/http_test_util.hpp"
#include "logging/log_capture.hpp"
#include "shell/store.hpp"

namespace krvn::game {
namespace {

using krvn::testing::run_task;

// The start line doubles as the session's key: day 3 gives "01/03/24 10:00:00", which tests repeat
// literally when they name a session. Without the error line a session has nothing to report by
// itself, so a failed exit is what gets it chosen.
std::string session_text(int day, bool with_error) {
  std::string text = fmt::format("BigWorld 0.9.7 starting on 01/{:02}/24 10:00:00\n", day);
  if (with_error) text += "ERROR: boom\n";
  return text;
}

// Sets just the key and the error count, which is enough for the selection rules tested here.
LogSession keyed(const char* key, std::uint32_t errors) {
  LogSession session;
  session.started_raw = key;
  session.total_errors = errors;
  return session;
}

TEST(SelectSessions, Rules) {
  // The third session has neither key nor errors and is not chosen in any row. It still takes up
  // index 2, so "c" is 3 and "d" is 4 in the expected lists.
  const std::vector<LogSession> sessions = {keyed("a", 1), keyed("b", 0), LogSession{},
                                            keyed("c", 1), keyed("d", 0)};
  struct Case {
    bool running;
    bool nonzero;
    std::vector<std::string> reported;
    // Positions in the session list, oldest first, not keys.
    std::vector<std::size_t> chosen;
  } cases[] = {
      {false, false, {}, {0, 3}},
      {false, true, {}, {0, 3, 4}},  // the last session through its failed exit
      {true, true, {}, {0, 3}},      // the newest is left alone while the game runs
      {false, false, {"a"}, {3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_sessions(sessions, c.running, c.nonzero, c.reported), c.chosen);
  }
  // A single run takes at most five sessions, and the newest win: of seven, indexes 0 and 1 are
  // left out. Equal keys do not matter here because nothing has been reported yet.
  std::vector<LogSession> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(keyed("k", 1));
  EXPECT_EQ(select_sessions(seven, false, false, {}), (std::vector<std::size_t>{2, 3, 4, 5, 6}));
}

// The facts of ended runs that a check holds: a session one of them names has ended, whatever
// runs now, and its run's failed exit selects it wherever it stands in the log.
TEST(SelectSessions, ForTheEndedRunsHeld) {
  const std::vector<LogSession> sessions = {keyed("a", 1), keyed("b", 0), keyed("c", 0)};
  // The duration is fixed at 5, as these rows vary only the key and the exit code.
  const auto ran = [](const char* key, std::optional<std::int32_t> code) {
    return ExitFacts{code, 5, std::string(key)};
  };
  // "a" has an error and is unreported in each row, so index 0 is always expected; what varies is
  // whether "b" and "c" join it. A code of 0 or a missing code does not count as a failure, while
  // a negative code such as -11 does.
  struct Case {
    const char* name;
    bool running;
    std::vector<ExitFacts> exits;
    std::vector<std::string> reported;
    std::vector<std::size_t> chosen;
  } cases[] = {
      {"nothing held, the newest is the running game's", true, {}, {}, {0}},
      // The next game has not written its session yet.
      {"the newest ended with a failure, the next game starts", true, {ran("c", 3)}, {}, {0, 2}},
      {"the newest ended well", true, {ran("c", 0)}, {}, {0}},
      {"an older run failed", false, {ran("b", -11)}, {}, {0, 1}},
      {"an older run's wait failed", false, {ran("b", std::nullopt)}, {}, {0}},
      {"two runs failed", true, {ran("b", 1), ran("c", 2)}, {}, {0, 1, 2}},
      {"reported already", false, {ran("b", 1)}, {"b"}, {0}},
      {"a run whose session left the log", false, {ran("z", 1)}, {}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_for_run(sessions, c.running, c.exits, c.reported), c.chosen);
  }
  // A later run with the same key (started within the second): only the newest is its.
  const std::vector<LogSession> twice = {keyed("k", 0), keyed("k", 0)};
  EXPECT_EQ(select_for_run(twice, false, {ran("k", 3)}, {}), std::vector<std::size_t>{1});
  // The result has one slot for each session. Both facts name the key "k", so both aim at the
  // newest session with it, and the later fact (code 4) replaces the earlier one (code 3).
  const auto facts = facts_by_session(twice, {ran("k", 3), ran("k", 4)});
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0], std::nullopt);
  EXPECT_EQ(facts[1], ran("k", 4));
}

// Held facts are let go of once their session no longer waits for a report, and only then; a
// run's facts kept while a check looked at an older log stay.
TEST(HeldExitFacts, SettleOnlyWhatNoLongerWaits) {
  const std::vector<LogSession> sessions = {keyed("a", 1), keyed("b", 0), keyed("c", 0)};
  // The four facts cover the ways to stand: "a" waits through its errors although it exited with
  // 0, "b" through its exit code, "c" has neither, and "z" names no session in the log.
  const ExitFacts errors{0, 5, "a"}, failed{3, 5, "b"}, fine{0, 5, "c"}, gone{3, 5, "z"};
  struct Case {
    const char* name;
    ExitFacts facts;
    std::vector<std::string> reported;
    bool waits;
  } cases[] = {
      {"errors", errors, {}, true},
      {"errors, reported", errors, {"a"}, false},
      {"a failed exit", failed, {}, true},
      {"nothing to report", fine, {}, false},
      {"gone from the log", gone, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(awaits_report(sessions, c.facts, c.reported), c.waits);
    HeldExitFacts held;
    held.keep(c.facts);
    // The copy must be taken before the next fact is kept. Settling goes by this copy, so "d"
    // survives even though the log that was read has no such session. If settling went by
    // everything held, "d" would be dropped like "z", and the report for its run would be lost.
    const auto seen = held.all();
    const ExitFacts later{1, 5, "d"};  // its run ended after the check read the log
    held.keep(later);
    held.keep(ExitFacts{1, 5, std::nullopt});  // the run wrote no session: nothing to hold
    held.settle(seen, sessions, c.reported);
    std::vector<ExitFacts> left;
    // Facts that still wait keep their place ahead of the later ones, as the comparison is by
    // order too.
    if (c.waits) left.push_back(c.facts);
    left.push_back(later);
    EXPECT_EQ(held.all(), left);
  }
}

// Fixture with a fresh home, server and store for each test. The client points at the local
// server, and the store is a file in the home, so a test can open it a second time to see what was
// really saved.
class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    krvn::testing::bypass_proxies(home_);
    api_.api_base = server_.base_url() + "/api";
    store_ = *shell::Store::open(home_.path(), "settings.json");
  }

  // Multipart posts get `status`/`body`; the report-alone retry gets 201.
  void answer(int status, std::string body) {
    // Both kinds of post go to the same address, so the handler tells them apart by their content
    // type. Tests call this again to change the answer midway.
    server_.on("POST", "/api/telemetry/client-errors",
               [status, body](const httplib::Request& request, httplib::Response& response) {
                 if (request.is_multipart_form_data()) {
                   response.status = status;
                   response.set_content(body, "application/json");
                 } else {
                   response.status = 201;
                   response.set_content("{}", "application/json");
                 }
               });
  }

  UploadOutcome upload(std::optional<std::string> token = std::nullopt) {
    BuiltReport report;
    // The keys are put in out of order on purpose: the expected body has "a" first, which shows
    // that the report is written with sorted keys.
    report.report = {{"b", 1}, {"a", 2}};
    // The length is given because the bytes contain a zero; without it the string would end after
    // two bytes and the test would not notice a log cut at a zero.
    report.log_gz = std::string("\x1f\x8b\0x", 4);
    return run_task(upload_report(api_, std::move(token), report));
  }

  krvn::testing::TempHome home_;
  krvn::testing::TestServer server_;
  api::ApiClient api_;
  std::shared_ptr<shell::Store> store_;
};

TEST_F(UploadTest, MultipartParts) {
  answer(200, "{}");
  auto outcome = upload("tok");
  ASSERT_TRUE(outcome.result) << outcome.result.error().display();
  EXPECT_FALSE(outcome.log_refused);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& files = requests[0].files;
  ASSERT_EQ(files.count("report"), 1u);
  ASSERT_EQ(files.count("log"), 1u);
  const auto& report = files.find("report")->second;
  EXPECT_EQ(report.content, R"({"a":2,"b":1})");
  EXPECT_EQ(report.content_type, "application/json");
  // An empty file name marks the report as a plain form field, in contrast to the log, which is
  // sent as a file.
  EXPECT_EQ(report.filename, "");
  const auto& log = files.find("log")->second;
  EXPECT_EQ(log.content, std::string("\x1f\x8b\0x", 4));
  EXPECT_EQ(log.filename, "python.log.gz");
  EXPECT_EQ(log.content_type, "application/gzip");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  // Searching backwards from position 0 is a test for a prefix; the boundary after it is left
  // open.
  EXPECT_EQ(requests[0].header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
}

TEST_F(UploadTest, AnswersTable) {
  // Reported means success, Rejected an error that is_rejection accepts, and Retry an error that
  // it does not, so the session may be sent later. The rows with two requests are those where the
  // log was refused (400, 413, 415): the report goes again alone and its 201 makes the outcome a
  // success. For 401 the body decides: "invalid_credentials" is a rejection, "expired" is not. A
  // 200 whose body is not JSON counts as a failure that may pass.
  enum class Then { Reported, Rejected, Retry };
  struct Case {
    int status;
    std::string body;
    Then then;
    bool refused;
    std::size_t requests;
  } cases[] = {
      {200, "{}", Then::Reported, false, 1},
      {204, "", Then::Reported, false, 1},
      {400, "{}", Then::Reported, true, 2},
      {413, "", Then::Reported, true, 2},
      {415, "", Then::Reported, true, 2},
      {422, R"({"error":"bad"})", Then::Rejected, false, 1},
      {401, R"({"error":"invalid_credentials"})", Then::Rejected, false, 1},
      {401, R"({"error":"expired"})", Then::Retry, false, 1},
      {408, "", Then::Retry, false, 1},
      {429, "", Then::Retry, false, 1},
      {500, "", Then::Retry, false, 1},
      {200, "<html>", Then::Retry, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Recorded requests pile up across rows, so they are cleared for the count to belong to this
    // row alone.
    server_.clear_requests();
    answer(c.status, c.body);
    auto outcome = upload();
    EXPECT_EQ(outcome.log_refused, c.refused);
    EXPECT_EQ(server_.requests().size(), c.requests);
    switch (c.then) {
      case Then::Reported:
        EXPECT_TRUE(outcome.result);
        break;
      case Then::Rejected:
        ASSERT_FALSE(outcome.result);
        EXPECT_TRUE(is_rejection(outcome.result.error()));
        break;
      case Then::Retry:
        ASSERT_FALSE(outcome.result);
        EXPECT_FALSE(is_rejection(outcome.result.error())) << outcome.result.error().display();
        break;
    }
  }
  // The report-alone retry carries the report as JSON.
  server_.clear_requests();
  answer(413, "");
  upload();
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[1].body, R"({"a":2,"b":1})");
  EXPECT_EQ(server_.requests()[1].header("Content-Type"), "application/json");
}

// The first run takes days 3 to 7 because five is the limit and the newest go first in choice. The
// second finds those keys reported and takes days 1 and 2, bringing the total to seven.
TEST_F(UploadTest, SevenSessionsTakeTwoRunsAndTheListIsSaved) {
  answer(200, "{}");
  std::string log;
  for (int day = 1; day <= 7; ++day) log += session_text(day, true);
  logging::CaptureForTest capture;
  run_task(report_sessions(api_, CheckRun{log, false, {}, {}, {}, {}}, store_));
  EXPECT_EQ(server_.requests().size(), 5u);
  EXPECT_TRUE(capture.contains("game log: session 01/03/24 10:00:00 reported (1 errors, 1 kinds"));
  // A second store opened on the same folder reads the file, so this proves that the list reached
  // the disk and not just the memory of store_.
  auto saved = *shell::Store::open(home_.path(), "settings.json");
  EXPECT_EQ(read_reported(saved.get()).size(), 5u);
  run_task(report_sessions(api_, CheckRun{log, false, {}, {}, {}, {}}, store_));
  EXPECT_EQ(server_.requests().size(), 7u);
  // Keys are appended in the order of sending, oldest chosen session first: day 3 led the first
  // run, and days 1 and 2 came after day 7.
  EXPECT_EQ(read_reported(store_.get()).front(), "01/03/24 10:00:00");
  // Nothing left: no request, the store untouched.
  run_task(report_sessions(api_, CheckRun{log, false, {}, {}, {}, {}}, store_));
  EXPECT_EQ(server_.requests().size(), 7u);
}

TEST_F(UploadTest, ExitFactsOnlyForTheLastSessionAndFailuresStopTheRun) {
  answer(200, "{}");
  // Day 2 has no errors and is sent only because its run exited with -11. Day 1 is sent for its
  // error and must show a null exit code, not the one of the other run.
  const std::string log = session_text(1, true) + session_text(2, false);
  run_task(report_sessions(
      api_, CheckRun{log, false, {ExitFacts{-11, 42, "01/02/24 10:00:00"}}, {}, {}, {}}, store_));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto report_of = [](const krvn::testing::RecordedRequest& r) {
    return common::Json::parse(r.files.find("report")->second.content);
  };
  EXPECT_EQ(report_of(requests[0])["session"]["exit_code"], nullptr);
  EXPECT_EQ(report_of(requests[1])["session"]["exit_code"], -11);
  EXPECT_EQ(report_of(requests[1])["session"]["duration_s"], 42);

  // A failure that may pass keeps the session for later.
  server_.clear_requests();
  answer(500, "");
  // Days 1 and 2 are already reported, so days 3 and 4 are due. The 500 for day 3 ends the run
  // before day 4 is tried: one request, and the list stays at two keys.
  const std::string more = log + session_text(3, true) + session_text(4, true);
  run_task(report_sessions(api_, CheckRun{more, false, {}, {}, {}, {}}, store_));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(read_reported(store_.get()).size(), 2u);
}

// A game started again before the check wrote a newer session: the facts stay with the session
// of their own run.
TEST_F(UploadTest, ExitFactsFollowTheSessionOfTheirRun) {
  answer(200, "{}");
  // Day 3 is the newest session but has no errors and no facts, so two requests are expected, and
  // the facts of day 1 must not slide to a later one.
  const std::string log = session_text(1, true) + session_text(2, true) + session_text(3, false);
  run_task(report_sessions(
      api_, CheckRun{log, false, {ExitFacts{7, 30, "01/01/24 10:00:00"}}, {}, {}, {}}, store_));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto session_of = [](const krvn::testing::RecordedRequest& r) {
    return common::Json::parse(r.files.find("report")->second.content)["session"];
  };
  EXPECT_EQ(session_of(requests[0])["started_raw"], "01/01/24 10:00:00");
  EXPECT_EQ(session_of(requests[0])["exit_code"], 7);
  EXPECT_EQ(session_of(requests[0])["duration_s"], 30);
  EXPECT_EQ(session_of(requests[1])["exit_code"], nullptr);
  EXPECT_EQ(session_of(requests[1])["duration_s"], nullptr);

  // Facts without a session of their run (the game wrote no log) go nowhere.
  server_.clear_requests();
  // Days 1 and 2 were reported above and day 3 has nothing to report, which leaves day 4 as the
  // single request.
  const std::string next = log + session_text(4, true);
  run_task(report_sessions(api_, CheckRun{next, false, {ExitFacts{9, 5, std::nullopt}}, {}, {}, {}},
                           store_));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(session_of(server_.requests()[0])["exit_code"], nullptr);

  // Two ended runs held at once, the older one's session without errors: each run's facts go
  // to its own session.
  server_.clear_requests();
  // Day 5 is chosen through its exit code -6, day 6 through its error although it exited with 0. A
  // zero code is still written to the report and is distinct from null, which stands for no facts.
  const std::string two = next + session_text(5, false) + session_text(6, true);
  run_task(report_sessions(api_,
                           CheckRun{two, false,
                                    {ExitFacts{-6, 11, "01/05/24 10:00:00"},
                                     ExitFacts{0, 12, "01/06/24 10:00:00"}},
                                    {}, {}, {}},
                           store_));
  const auto both = server_.requests();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(session_of(both[0])["started_raw"], "01/05/24 10:00:00");
  EXPECT_EQ(session_of(both[0])["exit_code"], -6);
  EXPECT_EQ(session_of(both[0])["duration_s"], 11);
  EXPECT_EQ(session_of(both[1])["started_raw"], "01/06/24 10:00:00");
  EXPECT_EQ(session_of(both[1])["exit_code"], 0);
  EXPECT_EQ(session_of(both[1])["duration_s"], 12);
}

TEST_F(UploadTest, MockModeSendsNothingButRecords) {
  // In mock mode the session is recorded as reported although nothing was sent, so a later run
  // would skip it as well.
  api_.mock = true;
  run_task(report_sessions(api_, CheckRun{session_text(1, true), false, {}, {}, {}, {}},
                           store_));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(read_reported(store_.get()), std::vector<std::string>{"01/01/24 10:00:00"});
}

TEST(ReportedList, KeepsTheNewestHundred) {
  krvn::testing::TempHome home;
  auto store = *shell::Store::open(home.path(), "settings.json");
  std::vector<std::string> keys;
  // The list is filled to its limit of 100 before the run. The new key pushes out "old0", so the
  // list starts at "old1" and its length stays the same.
  for (int i = 0; i < 100; ++i) keys.push_back("old" + std::to_string(i));
  store->set(std::string(kReportedKey), common::Json(keys));
  api::ApiClient api;
  // Mock mode lets the run record its key without a server.
  api.mock = true;
  run_task(report_sessions(api, CheckRun{session_text(1, true), false, {}, {}, {}, {}},
                           store));
  const auto kept = read_reported(store.get());
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front(), "old1");
  EXPECT_EQ(kept.back(), "01/01/24 10:00:00");
  // One entry that is not a string makes the whole stored list read as empty, rather than keeping
  // the good entries.
  store->set(std::string(kReportedKey), common::Json({"a", 1}));
  EXPECT_TRUE(read_reported(store.get()).empty());
}

}  // namespace
}  // namespace krvn::game
