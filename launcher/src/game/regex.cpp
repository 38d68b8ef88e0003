#include "game/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace krvn::game {

struct Regex::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

namespace {

// Far above what any of the patterns needs for one match on a line, and low enough that a
// pattern that backtracks without end gives up within a fraction of a second.
constexpr std::uint32_t kMatchLimit = 5'000'000;

struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

}  // namespace

std::optional<Regex> Regex::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code == nullptr) return std::nullopt;
  auto owned = std::make_shared<Code>();
  owned->code = code;
  // The compiled machine code makes a search several times faster; without it (no JIT on this
  // machine) the interpreter gives the same matches.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  owned->context = pcre2_match_context_create(nullptr);
  if (owned->context != nullptr) pcre2_set_match_limit(owned->context, kMatchLimit);
  return Regex(std::move(owned));
}

Regex Regex::fixed(std::string_view pattern) {
  auto regex = compile(pattern);
  if (!regex) {
    throw std::logic_error("pattern does not compile: " + std::string(pattern));
  }
  return std::move(*regex);
}

std::optional<std::vector<std::optional<std::string_view>>> Regex::search(
    std::string_view subject) const {
  MatchData match(code_->code);
  if (match.data == nullptr) return std::nullopt;
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), 0, 0, match.data, code_->context);
  if (rc < 0) return std::nullopt;
  const std::uint32_t count = pcre2_get_ovector_count(match.data);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
  std::vector<std::optional<std::string_view>> groups(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const PCRE2_SIZE begin = ovector[2 * i];
    const PCRE2_SIZE end = ovector[2 * i + 1];
    if (begin == PCRE2_UNSET || end < begin) continue;
    groups[i] = subject.substr(begin, end - begin);
  }
  return groups;
}

std::optional<std::size_t> Regex::match_end_at(std::string_view subject,
                                              std::size_t offset) const {
  MatchData match(code_->code);
  if (match.data == nullptr) return std::nullopt;
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), offset, PCRE2_ANCHORED, match.data, code_->context);
  if (rc < 0) return std::nullopt;
  return pcre2_get_ovector_pointer(match.data)[1];
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  auto out = try_replace_all(subject, replacement);
  return out ? std::move(*out) : std::string(subject);
}

std::optional<std::string> Regex::try_replace_all(std::string_view subject,
                                                  std::string_view replacement) const {
  std::string out(subject.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(
        code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, code_->context,
        reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    // The first try tells how much room the result needs.
    out.assign(length + 1, '\0');
  }
  return std::nullopt;
}

Regex::Found Regex::find(std::string_view subject, std::size_t offset, Span& span,
                         bool anchored) const {
  // One block per thread for every search: the redaction searches once per '@' of a text.
  struct Freed {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
  };
  thread_local const std::unique_ptr<pcre2_match_data, Freed> data(
      pcre2_match_data_create(16, nullptr));
  if (data == nullptr) return Found::Failed;
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), offset,
                             // Checked once by the caller: a check per call would read the rest
                             // of the subject every time.
                             PCRE2_NO_UTF_CHECK | (anchored ? PCRE2_ANCHORED : 0), data.get(),
                             code_->context);
  if (rc == PCRE2_ERROR_NOMATCH) return Found::None;
  // 0: a match with more groups than the block holds; only the whole match is wanted.
  if (rc < 0) return Found::Failed;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  span = {ovector[0], ovector[1]};
  return Found::Match;
}

std::string regex_escape(std::string_view text) {
  static constexpr std::string_view kMeta = "\\^$.|?*+()[]{}-/#&~ ";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kMeta.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace krvn::game
