/*
 * Pins the three texts an AppError yields: the JSON object for the page, the display text for
 * people and the diagnostic for developers. The tests build errors through the named factories and
 * compare whole strings, so an added, renamed or dropped member shows up as a failure. The last
 * test carries an error across a thread boundary as an exception and expects both its text and its
 * value to arrive intact.
 */
#include "core/error.hpp"

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace krvn {
namespace {

using Json = nlohmann::json;

struct PageCase {
  const char* label;
  AppError error;
  const char* page;  // the exact text the page receives
};

TEST(AppErrorTest, PageObjectHasExactlyTheMembersOfItsVariant) {
  // nlohmann::json sorts object keys, so the expected members are in alphabetical order. An empty
  // code is left out for `api` but kept for `rate_limited` and `validation`; `retry_after` appears
  // only when it has a value.
  const std::vector<PageCase> cases = {
      {"network", AppError::network("timed out"),
       R"({"kind":"network","message":"network error: timed out"})"},
      {"api without code", AppError::api(500, "", "server exploded"),
       R"({"kind":"api","message":"server exploded","status":500})"},
      {"api with code", AppError::api(401, "invalid_credentials", "wrong password"),
       R"({"code":"invalid_credentials","kind":"api","message":"wrong password","status":401})"},
      {"rate limited, no retry", AppError::rate_limited(std::nullopt, "", "slow down"),
       R"({"code":"","kind":"rate_limited","message":"slow down","status":429})"},
      {"rate limited, retry", AppError::rate_limited(30, "too_many", "slow down"),
       R"({"code":"too_many","kind":"rate_limited","message":"slow down","retry_after":30,"status":429})"},
      {"unauthorized", AppError::unauthorized(),
       R"({"kind":"unauthorized","message":"unauthorized"})"},
      {"validation", AppError::validation("credentials_required"),
       R"({"code":"credentials_required","kind":"validation","message":"credentials_required"})"},
      {"empty validation", AppError::validation(""),
       R"({"code":"","kind":"validation","message":""})"},
      {"io", AppError::io("disk full"), R"({"kind":"io","message":"io error: disk full"})"},
      {"keyring", AppError::keyring("locked"),
       R"({"kind":"keyring","message":"credential storage error: locked"})"},
      {"invalid state", AppError::invalid_state("busy"),
       R"({"kind":"invalid_state","message":"invalid state: busy"})"},
      {"hash mismatch", AppError::hash_mismatch("res/a.pkg"),
       R"({"kind":"hash_mismatch","message":"hash mismatch for res/a.pkg"})"},
      {"cancelled", AppError::cancelled(),
       R"({"kind":"cancelled","message":"operation cancelled"})"},
      {"other", AppError::other("Already worded: no prefix"),
       R"({"kind":"other","message":"Already worded: no prefix"})"},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.to_page_json().dump(), c.page);
    // Ties the page to the display text: `message` must be the same string, prefix such as "io
    // error: " included.
    EXPECT_EQ(c.error.to_page_json()["message"], c.error.display());
  }
}

TEST(AppErrorTest, PageObjectSurvivesInvalidUtf8FromOutside) {
  // 0xff cannot occur in UTF-8, and 0xc3 opens a two-byte sequence that is cut off here. By
  // default dump() throws on such bytes, so they must already be replaced by U+FFFD when the page
  // object is built.
  const AppError error = AppError::api(502, "bad\xff", "proxy said \xc3");
  const Json page = error.to_page_json();
  EXPECT_EQ(page.dump(), R"({"code":"bad�","kind":"api","message":"proxy said �","status":502})");
}

TEST(AppErrorTest, DiagnosticNamesVariantAndFields) {
  // Quotes, backslashes and line breaks inside a field are escaped, which keeps a diagnostic on
  // one line. The expected "line\nbreak" is a raw string, so it holds a backslash and an n, not a
  // line break.
  const std::vector<std::pair<AppError, std::string>> cases = {
      {AppError::network("timed out"), R"(Network("timed out"))"},
      {AppError::api(401, "c", R"(say "hi" \ bye)"),
       R"(Api { status: 401, code: "c", message: "say \"hi\" \\ bye" })"},
      {AppError::rate_limited(std::nullopt, "", "m"),
       R"(RateLimited { retry_after: none, code: "", message: "m" })"},
      {AppError::rate_limited(30, "x", "m"),
       R"(RateLimited { retry_after: 30, code: "x", message: "m" })"},
      {AppError::unauthorized(), "Unauthorized"},
      {AppError::cancelled(), "Cancelled"},
      {AppError::invalid_state("line\nbreak"), R"(InvalidState("line\nbreak"))"},
      {AppError::other("done"), R"(Other("done"))"},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(error.diagnostic(), expected);
  }
}

TEST(AppErrorTest, FormatsAsDisplayText) {
  EXPECT_EQ(fmt::format("failed: {}", AppError::io("nope")), "failed: io error: nope");
}

TEST(AppErrorTest, BoxedErrorCrossesThreadsWithDisplayText) {
  std::exception_ptr boxed;
  // Joining before the rethrow makes the write to `boxed` visible here; the exception_ptr keeps
  // the exception alive after its thread has ended.
  std::thread([&] { boxed = box(AppError::io("store: denied")); }).join();
  try {
    std::rethrow_exception(boxed);
  } catch (const AppErrorException& e) {
    // Only the first colon comes from the variant's prefix; the one in "store: denied" belongs to
    // the message and passes through unchanged.
    EXPECT_STREQ(e.what(), "io error: store: denied");
    EXPECT_EQ(e.error(), AppError::io("store: denied"));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception " << e.what();
  }
}

}  // namespace
}  // namespace krvn
