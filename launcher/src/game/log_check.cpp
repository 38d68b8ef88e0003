/*
 * Decides which game sessions of a parsed log deserve an error report, sends the reports one after
 * another and remembers the keys of those settled. report_sessions drives the work: it parses the
 * log if needed, pairs exit facts with sessions, selects through select_for_run, then builds and
 * uploads each report. A success or a final refusal adds the session's key to the reported list,
 * while another failure ends the loop so that a later check can try again. The list is read from
 * the store before the selection and saved after the uploads.
 */
#include "game/log_check.hpp"

#include <algorithm>

#include "logging/logging.hpp"
#include "shell/store.hpp"

namespace krvn::game {
namespace {

constexpr std::string_view kLogCheckTarget = "krvn_launcher_lib::gamelog";

// The rules of select_sessions, with the ended runs' sessions known: `ended(i)` keeps the newest
// from being taken for the running game's, `failed(i)` selects a session without errors.
template <class Ended, class Failed>
std::vector<std::size_t> choose_sessions(const std::vector<LogSession>& sessions, bool running,
                                         Ended ended, Failed failed,
                                         const std::vector<std::string>& reported) {
  std::vector<std::size_t> chosen;
  // With no sessions the loop below does not run; the 0 only keeps size() - 1 from wrapping.
  const std::size_t last = sessions.empty() ? 0 : sessions.size() - 1;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto& session = sessions[i];
    // The running game may still be writing the last session, so it waits unless an ended run's
    // facts name it.
    if (running && i == last && !ended(i)) continue;
    if (session.total_errors == 0 && !failed(i)) continue;
    // Without a start line there is no key to record, so nothing could keep such a session from
    // being sent again.
    if (!session.started_raw) continue;
    if (std::find(reported.begin(), reported.end(), *session.started_raw) != reported.end()) {
      continue;
    }
    chosen.push_back(i);
  }
  // The list runs from old to new, so the surplus goes from the front: of 7 chosen sessions the
  // first 2 are dropped. They are not marked as reported, so a later check can still pick them.
  if (chosen.size() > kReportsPerRun) {
    chosen.erase(chosen.begin(), chosen.end() - static_cast<std::ptrdiff_t>(kReportsPerRun));
  }
  return chosen;
}

// An unknown exit code does not count as a failure.
bool failed_exit(const ExitFacts& facts) { return facts.exit_code && *facts.exit_code != 0; }

}  // namespace

// Knows no ended runs by key, so a nonzero exit is credited to the last session, and while the
// game runs that session is skipped in any case.
std::vector<std::size_t> select_sessions(const std::vector<LogSession>& sessions, bool running,
                                         bool nonzero_exit,
                                         const std::vector<std::string>& reported) {
  const std::size_t last = sessions.empty() ? 0 : sessions.size() - 1;
  return choose_sessions(
      sessions, running, [](std::size_t) { return false; },
      [&](std::size_t i) { return nonzero_exit && i == last; }, reported);
}

std::optional<std::size_t> run_session_index(const std::vector<LogSession>& sessions,
                                             const std::optional<ExitFacts>& exit) {
  // An exit without a key must stop here: two empty optionals compare equal, so the loop would
  // match a session that has no start line.
  if (!exit || !exit->session) return std::nullopt;
  for (std::size_t i = sessions.size(); i-- > 0;) {
    if (sessions[i].started_raw == exit->session) return i;
  }
  return std::nullopt;
}

std::vector<std::optional<ExitFacts>> facts_by_session(const std::vector<LogSession>& sessions,
                                                       const std::vector<ExitFacts>& exits) {
  // One slot for each session, so the indexes used by choose_sessions fit this list too.
  std::vector<std::optional<ExitFacts>> facts(sessions.size());
  for (const auto& exit : exits) {
    if (const auto index = run_session_index(sessions, exit)) facts[*index] = exit;
  }
  return facts;
}

std::vector<std::size_t> select_for_run(const std::vector<LogSession>& sessions, bool running,
                                        const std::vector<ExitFacts>& exits,
                                        const std::vector<std::string>& reported) {
  const auto facts = facts_by_session(sessions, exits);
  return choose_sessions(
      sessions, running, [&](std::size_t i) { return facts[i].has_value(); },
      [&](std::size_t i) { return facts[i] && failed_exit(*facts[i]); }, reported);
}

bool awaits_report(const std::vector<LogSession>& sessions, const ExitFacts& facts,
                   const std::vector<std::string>& reported) {
  const auto index = run_session_index(sessions, facts);
  if (!index) return false;
  if (sessions[*index].total_errors == 0 && !failed_exit(facts)) return false;
  // An index was found, so facts.session holds a value here.
  return std::find(reported.begin(), reported.end(), *facts.session) == reported.end();
}

// A validation error or a 4xx answer other than 408 is final: 404 gives true, 408 and 503 give
// false. On true report_sessions records the key, on false it stops and leaves the session for a
// later check.
bool is_rejection(const AppError& error) {
  if (error.get_if<AppError::Validation>() != nullptr) return true;
  if (const auto* api = error.get_if<AppError::Api>()) {
    return api->status >= 400 && api->status <= 499 && api->status != 408;
  }
  return false;
}

runtime::Task<UploadOutcome> upload_report(const api::ApiClient& api,
                                           std::optional<std::string> access_token,
                                           const BuiltReport& report) {
  // Mock mode counts as success, so report_sessions marks the session as reported without a
  // request.
  if (api.mock) co_return UploadOutcome{{}, false};
  const std::string url = api.url("/telemetry/client-errors");
  const std::string report_text = report.report.dump();

  auto first = http::Request::post(url);
  if (access_token) first.bearer(*access_token);
  first.body = http::MultipartBody{{
      {"report", report_text, std::nullopt, "application/json"},
      {"log", report.log_gz, "python.log.gz", "application/gzip"},
  }};
  auto answer = co_await api::api_send<common::Json>(api, std::move(first));
  if (answer) co_return UploadOutcome{{}, false};
  const auto* refused = answer.error().get_if<AppError::Api>();
  // Only these three statuses lead to a second attempt without the log; a 500, or an error that is
  // not an Api error, is returned as it is.
  if (refused == nullptr ||
      (refused->status != 400 && refused->status != 413 && refused->status != 415)) {
    co_return UploadOutcome{std::unexpected(answer.error()), false};
  }
  KRVN_INFO(kLogCheckTarget, "game log: server refused the log file ({}), sending the report alone",
            refused->status);
  // The first request was moved into its send, so the second is built anew.
  auto second = http::Request::post(url);
  if (access_token) second.bearer(*access_token);
  second.json(report_text);
  auto alone = co_await api::api_send<common::Json>(api, std::move(second));
  // log_refused stays true when the lone report fails too, and the error returned is that of the
  // second attempt.
  if (!alone) co_return UploadOutcome{std::unexpected(alone.error()), true};
  co_return UploadOutcome{{}, true};
}

std::vector<std::string> read_reported(const shell::Store* store) {
  if (store == nullptr) return {};
  auto value = store->get(kReportedKey);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> keys;
  for (const auto& item : *value) {
    // One entry that is not a string voids the whole list, and the sessions it named count as
    // unreported again.
    if (!item.is_string()) return {};
    keys.push_back(item.get<std::string>());
  }
  return keys;
}

runtime::Task<void> report_sessions(const api::ApiClient& api, CheckRun run,
                                    std::shared_ptr<shell::Store> store) {
  if (!run.sessions) {
    // The reference stays valid because run lives in this coroutine's frame, which waits here for
    // the parse to end.
    auto parse = [&text = run.log_text] { return parse_game_log(text); };
    run.sessions = co_await runtime::run_blocking(std::move(parse));
  }
  const auto& sessions = *run.sessions;
  const auto facts_of = facts_by_session(sessions, run.exits);
  auto reported = read_reported(store.get());
  const auto chosen = select_for_run(sessions, run.running, run.exits, reported);
  if (chosen.empty()) co_return;

  for (std::size_t index : chosen) {
    const auto& session = sessions[index];
    const std::string& key = *session.started_raw;
    const std::optional<ExitFacts>& facts = facts_of[index];
    // Redacting and compressing up to 16 MiB of log: not on a runtime worker.
    auto build = [&run, &session, &facts] {
      return build_report(run.log_text, session, run.context, facts, run.redactor);
    };
    const auto built = co_await runtime::run_blocking(std::move(build));
    const auto outcome = co_await upload_report(api, run.access_token, built);
    if (outcome.result) {
      KRVN_INFO(kLogCheckTarget, "game log: session {} reported ({} errors, {} kinds, log {} bytes / {} gz{})",
                key, session.total_errors, session.errors.size(), built.log_bytes,
                built.log_gz.size(), outcome.log_refused ? ", log refused" : "");
      reported.push_back(key);
    } else if (is_rejection(outcome.result.error())) {
      KRVN_WARN(kLogCheckTarget, "game log: session {} rejected: {}", key, outcome.result.error());
      reported.push_back(key);
    } else {
      KRVN_WARN(kLogCheckTarget, "game log: report failed, will retry later: {}", outcome.result.error());
      // The remaining sessions stay unrecorded, but the keys added so far are still saved below.
      break;
    }
  }

  // New keys are at the back, so the oldest go first: 98 stored and 5 new make 103, and the first
  // 3 are erased.
  if (reported.size() > kReportedKept) {
    reported.erase(reported.begin(),
                   reported.end() - static_cast<std::ptrdiff_t>(kReportedKept));
  }
  if (!store) co_return;
  // The save writes and flushes the file: on the blocking pool, never on a runtime worker.
  auto save = [store, reported = std::move(reported)] {
    store->set(std::string(kReportedKey), common::Json(reported));
    return store->save();
  };
  const auto saved = co_await runtime::run_blocking(std::move(save));
  // The reports are already sent by now, so a failed save is only logged.
  if (!saved) {
    KRVN_WARN(kLogCheckTarget, "game log: cannot save reported sessions: {}", saved.error());
  }
}

}  // namespace krvn::game
