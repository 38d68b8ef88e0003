// The game-log parser and the report built from its sessions, on any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.hpp"
#include "game/log_check.hpp"
#include "game/log_parser.hpp"
#include "game/report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The launcher reads the log through a lossy UTF-8 decoding; the parser only sees valid text.
  const std::string text =
      krvn::common::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto sessions = krvn::game::parse_game_log(text);
  // The same for every input, and its login pattern is compiled to machine code (PCRE2's JIT,
  // executable pages mapped and freed): made once, not per input.
  static const krvn::game::Redactor redactor = krvn::game::make_redactor(std::string("player"));
  // The newest sessions, as many as one check reports: each report splits the whole log and
  // compresses its session, so a report per session made a log of many short ones quadratic.
  const std::size_t first = sessions.size() > krvn::game::kReportsPerRun
                                ? sessions.size() - krvn::game::kReportsPerRun
                                : 0;
  for (std::size_t i = first; i < sessions.size(); ++i) {
    const auto built = krvn::game::build_report(text, sessions[i], {}, std::nullopt, redactor);
    (void)built.report.dump();
  }
  return 0;
}
