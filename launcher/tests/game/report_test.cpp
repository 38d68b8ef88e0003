#include "game/report.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/text.hpp"
#include "shell/store.hpp"
#include "testing/temp_home.hpp"

namespace krvn::game {
namespace {

std::string gunzip(const std::string& gz) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 16 + 15), Z_OK);
  std::string out(1 << 20, '\0');
  std::string result;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  stream.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    result.append(out.data(), out.size() - stream.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&stream);
  return result;
}

TEST(Redaction, Table) {
  const Redactor login = make_redactor(std::string("  a.b "));
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"player A.B joined, axb did not", "player <login> joined, axb did not"},
      {"mail jane.doe+x@example.co.uk now", "mail <email> now"},
      {"C:/Users/Jane Doe/AppData", "C:/Users/<user>/AppData"},
      {"d:\\Documents and Settings\\bob\\x", "d:\\Documents and Settings\\<user>\\x"},
      {"t=eyJhbGc.eyJzdWIi.sig_-1 end", "t=<token> end"},
      {std::string(31, 'a'), std::string(31, 'a')},
      {std::string(32, 'F'), "<hex>"},
      {"g" + std::string(40, 'a'), "g" + std::string(40, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log(login, c.in), c.out) << c.in;
  // A long run of name characters before an address: one pass, not one rescan per position.
  const std::string run(4 << 20, 'x');
  EXPECT_EQ(redact_log(Redactor{}, run + " a@b.cd " + run + "@"), run + " <email> " + run + "@");
  EXPECT_EQ(redact_log(Redactor{}, "x@y@z.com q.r@s"), "x@<email> q.r@s");
  // Two characters are too short to redact.
  EXPECT_EQ(redact_log(make_redactor(std::string("ab")), "ab cd"), "ab cd");
  // Case folding is Unicode-aware.
  EXPECT_EQ(redact_log(make_redactor(std::string("Игрок")), "ИГРОК вошёл"), "<login> вошёл");
}

TEST(Redaction, SecretsValuesAndHomeFolders) {
  const Redactor held =
      make_redactor(std::string("tanker"), {"voice-pass-77", "gtok-1", "gtok-1-longer", "short"});
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"voice voice-pass-77 ok", "voice <token> ok"},
      {"a gtok-1-longer b gtok-1 c", "a <token> b <token> c"},  // the longer one whole
      {"short stays", "short stays"},                           // too short to be hidden
      {"password=hunter2&next=1", "password=<secret>&next=1"},
      {"db_passwd: s3cr3t", "db_passwd: <secret>"},
      {"client_secret=abc def", "client_secret=<secret> def"},
      {R"({"refresh_token":"r.1-2"})", R"({"refresh_token":"<secret>"})"},
      {"auth: Bearer eyJx.y-z", "auth: Bearer <token>"},
      {"bearer QWE+/=", "bearer <token>"},
      {R"(z:\home\jane doe\.wine)", R"(z:\home\<user>\.wine)"},
      {"open /home/jane/x.txt", "open /home/<user>/x.txt"},
      {"file:///home/jane/x", "file:///home/<user>/x"},
      {"/srv/home/jane", "/srv/home/jane"},
      {"no secrets here: ERROR boom", "no secrets here: ERROR boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log(held, c.in), c.out) << c.in;
  // A long run of key characters: one bounded attempt per position, not a rescan.
  const std::string run(4 << 20, 'k');
  EXPECT_EQ(redact_log(Redactor{}, run + " token=x"), run + " token=<secret>");
}

// The address check is ASCII whatever the C library's locale: in a single-byte locale the
// bytes of a non-ASCII letter before an address count as letters to isalnum.
TEST(Redaction, EmailsAfterNonAsciiLettersInASingleByteLocale) {
  krvn::testing::TempHome home;
  const auto locales = home.path() / "locales";
  std::filesystem::create_directories(locales);
  const std::string made = "localedef -i en_US -f ISO-8859-1 " +
                           (locales / "en_US.ISO-8859-1").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(made.c_str()), 0) << "localedef could not make the locale";
  home.set_env("LOCPATH", locales.string());
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, "en_US.ISO-8859-1"), nullptr);
  // ê is C3 AA in UTF-8, and both bytes are letters in Latin-1.
  const std::string out = redact_log(Redactor{},
                                     "user \xC3\xAA"
                                     "jane@example.com end");
  std::setlocale(LC_CTYPE, before.c_str());
  EXPECT_EQ(out, "user \xC3\xAA<email> end");
}

TEST(StartedLocal, Table) {
  struct Case {
    const char* raw;
    std::optional<std::string> local;
  } cases[] = {
      {"03/15/24 12:34:56", "2024-03-15T12:34:56"},
      {"+3/5/7/9 x", "2007-03-05Tx"},
      {"13/01/24 10:00:00", std::nullopt},
      {"00/01/24 10:00:00", std::nullopt},
      {"01/32/24 10:00:00", std::nullopt},
      {"03/15/24", std::nullopt},
      {"03//24 1", std::nullopt},
      {"03/15 1", std::nullopt},
      {"03/1a/24 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(started_local(c.raw), c.local) << c.raw;
}

TEST(Gzip, FixedHeaderAndRoundTrip) {
  const std::string data = "hello hello hello\n";
  const std::string gz = gzip_member(data);
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(gunzip(gz), data);
  EXPECT_EQ(gunzip(gzip_member("")), "");
}

LogSession session_of(std::size_t start, std::size_t end) {
  LogSession session;
  session.started_raw = "03/15/24 12:34:56";
  session.build = "b";
  session.start_line = start;
  session.end_line = end;
  session.total_errors = 1;
  session.mods = {"dxvk", "mod_a"};
  return session;
}

TEST(BuildReport, SessionTextAndMembers) {
  const std::string log = "zero\none user@mail.org\r\ntwo\nthree\n";
  LogSession session = session_of(1, 3);
  session.errors.push_back({"0123456789abcdef", "C:/Users/bob/x", std::nullopt, 2, "t", 1});
  ReportContext context{"id", "0.1.25", {"dxvk", "extra"}, std::nullopt, "ru"};
  auto built =
      build_report(log, session, context, ExitFacts{std::nullopt, 12, std::nullopt}, Redactor{});
  EXPECT_EQ(gunzip(built.log_gz), "one <email>\ntwo\n");
  EXPECT_EQ(built.log_bytes, 16u);
  EXPECT_EQ(built.log_lines, 2u);
  const auto& r = built.report;
  EXPECT_EQ(r["mods"], common::Json({"dxvk", "mod_a", "extra"}));
  EXPECT_EQ(r["session"]["exit_code"], nullptr);
  EXPECT_EQ(r["session"]["duration_s"], 12);
  EXPECT_EQ(r["session"]["started_local"], "2024-03-15T12:34:56");
  EXPECT_EQ(r["errors"][0]["title"], "C:/Users/<user>/x");
  EXPECT_EQ(r["errors"][0]["location"], nullptr);
  EXPECT_EQ(r["client_version"], nullptr);
  EXPECT_EQ(r["log"]["truncated"], false);
  // Members in byte order of their names, as the server expects.
  EXPECT_EQ(r.dump().substr(0, 21), R"({"build":"b","client_)");

  // Line indexes past the end are clamped; an empty range is one line feed.
  auto empty = build_report(log, session_of(9, 12), context, std::nullopt, Redactor{});
  EXPECT_EQ(empty.log_bytes, 1u);
  EXPECT_EQ(empty.report["session"]["duration_s"], nullptr);
}

TEST(BuildReport, Exactly8MiBIsWholeOneMoreIsCut) {
  const std::size_t limit = kWholeSessionLimit;
  // One line of limit-1 bytes plus its line feed: exactly the limit.
  const std::string whole(limit - 1, 'x');
  auto built = build_report(whole, session_of(0, 1), {}, std::nullopt, Redactor{});
  EXPECT_EQ(built.report["log"]["skipped_bytes"], 0);
  EXPECT_EQ(built.log_bytes, limit);

  auto cut = build_report(whole + "y", session_of(0, 1), {}, std::nullopt, Redactor{});
  EXPECT_EQ(cut.report["log"]["truncated"], true);
  // No line feed in the first MiB: the head is exactly 1 MiB.
  const std::string text = gunzip(cut.log_gz);
  // The tail starts after the first line feed at L - 7 MiB: the final one, so it is empty.
  EXPECT_EQ(text.substr(kHeadBytes), "----- krvn: 7340033 bytes skipped -----\n");
  EXPECT_EQ(cut.report["log"]["skipped_bytes"], limit + 1 - kHeadBytes);
}

TEST(BuildReport, ShortenedLogRenumbersLines) {
  // 1 MiB of short lines, 7 MiB + of filler lines, then a tail.
  const std::string line(1023, 'x');  // 1024 bytes with its line feed
  std::string log;
  const std::size_t total_lines = 9 * 1024;  // 9 MiB
  for (std::size_t i = 0; i < total_lines; ++i) log += line + "\n";
  LogSession session = session_of(0, total_lines);
  session.errors = {{"f1", "head", std::nullopt, 1, "t", 5},
                    {"f2", "middle", std::nullopt, 1, "t", 2000},
                    {"f3", "tail", std::nullopt, 1, "t", total_lines}};
  auto built = build_report(log, session, {}, std::nullopt, Redactor{});
  const auto& r = built.report;
  const std::uint64_t head_lines = 1024;
  // L - 7 MiB falls on a line start; the tail begins after the line feed that ends that line.
  const std::uint64_t skipped_lines = total_lines - head_lines - 7 * 1024 + 1;
  EXPECT_EQ(r["log"]["skipped_bytes"], skipped_lines * 1024);
  EXPECT_EQ(r["errors"][0]["first_line"], 5);
  EXPECT_EQ(r["errors"][1]["first_line"], nullptr);
  EXPECT_EQ(r["errors"][2]["first_line"], total_lines - skipped_lines + 1);
  // The renumbered line is the same line of the shortened text.
  const std::string text = gunzip(built.log_gz);
  const auto lines = split_log_lines(text);
  EXPECT_EQ(lines.size(), total_lines - skipped_lines + 1);
  EXPECT_EQ(lines[head_lines], "----- krvn: " + std::to_string(skipped_lines * 1024) +
                                   " bytes skipped -----");
}

TEST(ClientId, MadeOnceReplacesUnusableValues) {
  testing::TempHome home;
  auto store = shell::Store::open(home.path(), "settings.json");
  ASSERT_TRUE(store);
  for (auto bad : {common::Json(""), common::Json(5)}) {
    (*store)->set("client_id", bad);
    auto id = load_client_id(**store);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4');
    EXPECT_EQ(*id, common::ascii_lower(*id));
    EXPECT_EQ(load_client_id(**store), id);  // kept from then on
  }
}

}  // namespace
}  // namespace krvn::game
