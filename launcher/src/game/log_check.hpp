// One run of the game-log check once its inputs are gathered: choosing the sessions to report,
// building and uploading each report, and remembering what was reported in the store.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "game/log_parser.hpp"
#include "game/report.hpp"

namespace krvn::shell {
class Store;
}

namespace krvn::game {

inline constexpr std::size_t kReportsPerRun = 5;
inline constexpr std::size_t kReportedKept = 100;
inline constexpr std::string_view kReportedKey = "python_log_reported";

// Indexes of the sessions to report, oldest first: at most the newest five that have a key not
// yet reported and errors (or, for the last one, a failed exit); the newest is left alone while
// the game runs.
std::vector<std::size_t> select_sessions(const std::vector<LogSession>& sessions, bool running,
                                         bool nonzero_exit,
                                         const std::vector<std::string>& reported);

// The index of the session a run's facts belong to: the newest one with the run's key (a game
// started again before the check has written a newer session that is not this run's).
std::optional<std::size_t> run_session_index(const std::vector<LogSession>& sessions,
                                             const std::optional<ExitFacts>& exit);
// The facts of the ended run that wrote each session, by index; none for the others. Of two
// runs with one key, the later one's.
std::vector<std::optional<ExitFacts>> facts_by_session(const std::vector<LogSession>& sessions,
                                                       const std::vector<ExitFacts>& exits);
// select_sessions for one check, given the facts of every ended run not yet settled: a session
// one of them names has ended, so it is not left alone as the running game's even when it is
// the newest (the next game may not have written its own yet), and its run's failed exit
// counts for it wherever it stands.
std::vector<std::size_t> select_for_run(const std::vector<LogSession>& sessions, bool running,
                                        const std::vector<ExitFacts>& exits,
                                        const std::vector<std::string>& reported);
// Whether a run's session may still be reported: it is in the log, has errors or a failed
// exit, and is not in `reported`.
bool awaits_report(const std::vector<LogSession>& sessions, const ExitFacts& facts,
                   const std::vector<std::string>& reported);

struct UploadOutcome {
  Result<void> result;
  bool log_refused = false;
};

// POST /telemetry/client-errors as multipart (report JSON, then python.log.gz); after a 400,
// 413 or 415 the report alone as JSON. Nothing is sent in mock mode.
runtime::Task<UploadOutcome> upload_report(const api::ApiClient& api,
                                           std::optional<std::string> access_token,
                                           const BuiltReport& report);

// A refusal that sending again cannot mend: the session is recorded and never sent again.
bool is_rejection(const AppError& error);

// The "python_log_reported" list; empty when missing or not a list of texts.
std::vector<std::string> read_reported(const shell::Store* store);

struct CheckRun {
  std::string log_text;
  bool running = false;
  // Of the runs whose sessions may still wait for a report: each for the session it names, and
  // no other.
  std::vector<ExitFacts> exits;
  ReportContext context;
  Redactor redactor;
  std::optional<std::string> access_token;
  // The parse of `log_text` when the caller made it; else it is parsed on the blocking pool.
  std::optional<std::vector<LogSession>> sessions{};
};

// Steps after reading the log: selection, reports, uploads and the save of the reported list.
// `store` is reopened by the caller; none skips reading and saving.
runtime::Task<void> report_sessions(const api::ApiClient& api, CheckRun run,
                                    std::shared_ptr<shell::Store> store);

}  // namespace krvn::game
