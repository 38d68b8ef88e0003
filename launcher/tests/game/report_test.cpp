#include "game/report.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/text.hpp"
#include "session/store.hpp"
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
  // Encoded at-signs are name characters themselves: a name or a domain stops at the next one.
  std::string encoded;
  while (encoded.size() < (4u << 20)) encoded += "x%40y\\u0040x%2540y";
  EXPECT_EQ(redact_log(Redactor{}, encoded), encoded);
  // Two characters are too short to redact.
  EXPECT_EQ(redact_log(make_redactor(std::string("ab")), "ab cd"), "ab cd");
  // Case folding is Unicode-aware.
  EXPECT_EQ(redact_log(make_redactor(std::string("Игрок")), "ИГРОК вошёл"), "<login> вошёл");
}

TEST(Redaction, SecretsValuesAndHomeFolders) {
  const Redactor held = make_redactor(
      std::string("tanker"),
      {"voice-pass-77", "gtok-1", "gtok-1-longer", "short", "gt/ok+live=0001", "xtanker-held-99",
       "er-abc-123"});
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      // Held secrets, in the clear and in the forms a log writes them in.
      {"voice voice-pass-77 ok", "voice <token> ok"},
      {"a gtok-1-longer b gtok-1 c", "a <token> b <token> c"},  // the longer one whole
      {"short stays", "short stays"},                           // too short to be hidden
      {"t=gt%2Fok%2Blive%3D0001&x", "t=<token>&x"},             // percent-encoded
      {"t=gt%2fok%2blive%3d0001&x", "t=<token>&x"},
      {R"({"t":"gt\/ok+live=0001"})", R"({"t":"<token>"})"},  // JSON-escaped
      {R"("{\"t\":\"gt\\\/ok+live=0001\"}")", R"("{\"t\":\"<token>\"}")"},  // escaped twice
      {R"(\u0067tok-1-longer)", "<token>"},
      {"a gtok-1-lo\n    nger b", "a <token>\n b"},  // broken across a wrapped line
      {"held xtanker-held-99 end", "held <token> end"},  // holds the login, hidden whole
      {"id tanker-abc-123 ok", "id <token> ok"},  // shares the login's tail: no piece stays
      {"id TANKER tanker ok", "id <login> <login> ok"},
      // Keys and values: every separator and quoting, the value to its closing quote.
      {"password=hunter2&next=1", "password=<secret>&next=1"},
      {"db_passwd: s3cr3t", "db_passwd: <secret>"},
      {"client_secret=abc def", "client_secret=<secret> def"},
      {R"({"refresh_token":"r.1-2"})", R"({"refresh_token":"<secret>"})"},
      {"cfg {'password': 'hunter2'}", "cfg {'password': '<secret>'}"},
      {R"(s = "{\"password\":\"x y\"}")", R"(s = "{\"password\":\"<secret>\"}")"},
      {R"("password": "correct horse battery staple")", R"("password": "<secret>")"},
      {R"("password": "ab\"cd, &e" next)", R"("password": "<secret>" next)"},
      {"login(password='a b', user=x)", "login(password='<secret>', user=x)"},
      // A value closed by a quote with fewer backslashes than the opening one: the value ends
      // at those backslashes, never inside its last character.
      {R"(token: \\"abcÿ\" x)", R"(token: \\"<secret>\" x)"},
      {R"(token: \\\\"abcÿ\\\" x)", R"(token: \\\\"<secret>\\\" x)"},
      {R"(token: \\"abcÿ\\\\\" x)", R"(token: \\"<secret>\\" x)"},
      {"pass=qwerty", "pass=<secret>"},
      {"PWD => hunter2", "PWD => <secret>"},
      {"run --password hunter2 --fast", "run --password <secret> --fast"},
      {"run --token=abc --key k9", "run --token=<secret> --key <secret>"},
      // The next flag or key is no value of the one before it (found by the fuzz target).
      {"token:  --sid Z60865 x", "token:  --sid <secret> x"},
      {"password csrftoken => CW78Z6, y", "password csrftoken => <secret>, y"},
      // A value that is a key itself, with its own value after it: both are hidden.
      {"password= access_token LGLJUS x", "password= <secret> <secret> x"},
      {"password= 'access_token'='DDDDDD' x", "password= '<secret>'='<secret>' x"},
      {R"(password= \"access_token\"=\"LL\\\"DFNDEV D\\\"\" x)",
       R"(password= \"<secret>\"=\"<secret>\" x)"},
      {R"(token:  \"session\"=\"333333,3&3 3 \" x)", R"(token:  \"<secret>\"=\"<secret>\" x)"},
      {"password: mytoken hunter2 x", "password: <secret> <secret> x"},
      {"auth: 'session': 'AAA111' x", "auth: '<token>': '<secret>' x"},
      {"form password%3Dhunter2%26next%3D1", "form password%3D<secret>%26next%3D1"},
      {"GET /v1?api_key=k123&page=2", "GET /v1?api_key=<secret>&page=2"},
      {"X-Api-Key: k-123", "X-Api-Key: <secret>"},
      {"apikey=abc", "apikey=<secret>"},
      {"session_id=s-1 user=x", "session_id=<secret> user=x"},
      {"sid: 42", "sid: <secret>"},
      {"PHPSESSID=abc123; path=/", "PHPSESSID=<secret>; path=/"},
      {"csrftoken=abc", "csrftoken=<secret>"},
      // Authorization with any scheme, cookies whole.
      {"auth: Bearer eyJx.y-z", "auth: Bearer <token>"},
      {"bearer QWE+/=", "bearer <token>"},
      // A bearer at a line's end takes no key of the next line for its token.
      {"bearer\nAuthorization: Basic abc123", "bearer\nAuthorization: Basic <token>"},
      {"bearer\n  Authorization: Basic abc123", "bearer\n  Authorization: Basic <token>"},
      {"Bearer\n    abc123 x", "Bearer\n    <token> x"},
      // A bearer's token that is a key with its value after it is that pair (found by the fuzz
      // target): the key hides its value.
      {"bearer access_token%3DID93CW%26 x", "bearer access_token%3D<secret>%26 x"},
      {"bearer password hunter2 x", "bearer password <secret> x"},
      {"Bearer --password hunter2", "Bearer --password <secret>"},
      {"bearer access_token => hunter2, x", "bearer access_token => <secret>, x"},
      {"Bearer token= hunter2 x", "Bearer token= <secret> x"},
      {"Bearer token=abc x", "Bearer <token> x"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic <token>"},
      {"authorization: Token abc123", "authorization: Token <token>"},
      {R"(Proxy-Authorization: Digest username="u", response="r")",
       "Proxy-Authorization: Digest <token>"},
      {R"({"Authorization": "Basic abc=", "x": 1})", R"({"Authorization": "Basic <token>", "x": 1})"},
      {"Authorization: hunter2", "Authorization: <token>"},
      {"Cookie: sessionid=abc; csrftoken=def", "Cookie: <secret>"},
      {"Set-Cookie: sid=abc; Path=/; HttpOnly", "Set-Cookie: <secret>"},
      // URL credentials.
      {"http://user:pw@127.0.0.1:8080/x", "http://<user>:<secret>@127.0.0.1:8080/x"},
      {"ftp://bob@localhost/", "ftp://<user>@localhost/"},
      {"ws://u:p@ss@localhost", "ws://<user>:<secret>@localhost"},
      // Home folders in every layout, case-insensitive where Windows is.
      {R"(z:\home\jane doe\.wine)", R"(z:\home\<user>\.wine)"},
      {R"(Z:\var\home\jane\x)", R"(Z:\var\home\<user>\x)"},
      {R"(c:\users\JANE\x)", R"(c:\users\<user>\x)"},
      // A name ends before the next path's drive: ':' is no character of a Windows name.
      {R"(copy C:\Users\Jane Doe to c:/users/bob/x)", R"(copy C:\Users\<user>/users/<user>/x)"},
      {R"({"path": "C:\\Users\\jane\\x"})", R"({"path": "C:\\Users\\<user>\\x"})"},
      {"file:///C:/Users/J%C3%B6rg%20K/x", "file:///C:/Users/<user>/x"},
      {"C%3A%5CUsers%5Cjane%5Cx", "C%3A%5CUsers%5C<user>%5Cx"},
      {"open /home/jane/x.txt", "open /home/<user>/x.txt"},
      {"file:///home/jane/x", "file:///home/<user>/x"},
      {"file%3A%2F%2F%2Fhome%2Fjane%2Fx", "file%3A%2F%2F%2Fhome%2F<user>%2Fx"},
      {"/var/home/jane/x", "/var/home/<user>/x"},
      {"/Users/jane/Library", "/Users/<user>/Library"},
      {"/mnt/c/Users/Jane/x", "/mnt/c/Users/<user>/x"},
      {"/MNT/D/users/jane", "/MNT/D/users/<user>"},
      {"/cygdrive/c/Users/jane/x", "/cygdrive/c/Users/<user>/x"},
      {"/srv/home/jane", "/srv/home/jane"},
      // International addresses.
      {"mail jörg.müller@exämple.de ok", "mail <email> ok"},
      {"почта@пример.рф", "<email>"},
      // An address with its at-sign (and the rest) percent-encoded, escaped or a character
      // reference, as URLs, JSON, Python and HTML write it.
      {"mail jane%40example.com ok", "mail <email> ok"},
      {"u?to=jane%2540example.com&x", "u?to=<email>&x"},
      {"j%C3%B6rg%40ex%C3%A4mple.de", "<email>"},
      {"jane%40%D0%BF%D1%80.%D1%80%D1%84", "<email>"},
      {R"({"mail":"jane\u0040example.com"})", R"({"mail":"<email>"})"},
      {R"("{\"mail\":\"jane\\u0040example.com\"}")", R"("{\"mail\":\"<email>\"}")"},
      {R"({"mail":"j\u00f6rg\u0040ex\u00e4mple.de"})", R"({"mail":"<email>"})"},
      {R"(b'jane\x40example.com')", "b'<email>'"},
      {"jane&#64;example.com and jane&#x40;example.com", "<email> and <email>"},
      {"100%40 done, a\\\\b, 50&#64; x", "100%40 done, a\\\\b, 50&#64; x"},
      // What is not a secret stays.
      {"no secrets here: ERROR boom", "no secrets here: ERROR boom"},
      {"keyboard monkey passed a token_count", "keyboard monkey passed a token_count"},
      {"KeyError: 'slot'", "KeyError: 'slot'"},
      {"player <token> joined", "player <token> joined"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log(held, c.in), c.out) << c.in;
  // A long run of key characters: one bounded attempt per position, not a rescan.
  const std::string run(4 << 20, 'k');
  EXPECT_EQ(redact_log(Redactor{}, run + " token=x"), run + " token=<secret>");
}

// A held secret or the login found across a line break (the wrapped-line view) is taken only
// where it begins and ends at a word's edge: it never takes the head of the next line's key or
// the tail of the key before it, which then hide their own values. Every held kind: a token or
// password, a game token known by its mark, the login.
TEST(Redaction, AWrappedMatchTakesNoPieceOfAKeyAroundIt) {
  struct Case {
    std::string held;  // found in the text with its line breaks taken out
    std::string in;
    std::string out;  // "<held>" for the kind's own placeholder
  } cases[] = {
      // The next line's key.
      {"QWERTYA", "id QWERTY\nAuthorization: Basic dXNlcjpw",
       "id QWERTY\nAuthorization: Basic <token>"},
      {"QWERTYp", "id QWERTY\npassword=hunter22 x", "id QWERTY\npassword=<secret> x"},
      {"QWERTYC", "id QWERTY\nCookie: sid=abc123", "id QWERTY\nCookie: <secret>"},
      {"QWERTY-", "id QWERTY\n--password hunter22", "id QWERTY\n--password <secret>"},
      {"QWERTYX", "id QWERTY\n    X-Api-Key: k-12345", "id QWERTY\n    X-Api-Key: <secret>"},
      {"QWERTY\"to", "id QWERTY\n\"token\": \"abc123\"", "id QWERTY\n\"token\": \"<secret>\""},
      {"QWERTYB", "id QWERTY\r\n  Bearer abc123def", "id QWERTY\r\n  Bearer <token>"},
      {"QWERTYA", R"(id QWERTY\nAuthorization: Basic dXNl)",
       R"(id QWERTY\nAuthorization: Basic <token>)"},
      // The key on the line before.
      {"rabc123def", "curl Bearer\n  abc123def x", "curl Bearer\n  <token> x"},
      {"erabc123def", "curl Bearer\n  abc123def x", "curl Bearer\n  <token> x"},
      // Wrapped between words, it is hidden.
      {"QWERTYAB", "id QWERTY\n  AB end", "id <held>\n end"},
      {"QWERTYAB", "id QWERTY\\nAB end", "id <held> end"},
      {"QWERTYAB", "id QWERTY\n\nAB\n", "id <held>\n\n\n"},
      {"QW/ERTY+AB", "(QW/ERTY\n +AB)", "(<held>\n)"},
  };
  for (const auto& c : cases) {
    struct Kind {
      std::string_view name;
      Redactor redactor;
      std::string_view placeholder;
    } kinds[] = {
        {"held", make_redactor(std::nullopt, {c.held}), "<token>"},
        {"mark", make_redactor(std::nullopt, {}, {make_token_mark(c.held)}), "<token>"},
        {"login", make_redactor(c.held), "<login>"},
    };
    for (const auto& kind : kinds) {
      std::string want = c.out;
      if (const auto at = want.find("<held>"); at != std::string::npos) {
        want.replace(at, 6, kind.placeholder);
      }
      EXPECT_EQ(redact_log(kind.redactor, c.in), want) << kind.name << ": " << c.in;
    }
  }
  // A held secret ending with the login's head, the login then running into the next line's
  // key: the secret is hidden, and the key still hides its value.
  EXPECT_EQ(redact_log(make_redactor(std::string("QWERTYA"), {"ZZQWERTY"}),
                       "id ZZQWERTY\nAuthorization: Basic dXNlcjpw"),
            "id <token>\nAuthorization: Basic <token>");
}

// A later launcher never held the run's game token: the mark the launch kept recognises it in
// every form, and the mark itself holds nothing of the token.
TEST(Redaction, AGameTokenKnownByItsMark) {
  const std::string token = "gtok/Later+7Q=x9";
  const TokenMark mark = make_token_mark(token);
  const Redactor later = make_redactor(std::nullopt, {}, {mark});
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"t " + token + " end", "t <token> end"},
      {"t=gtok%2FLater%2B7Q%3Dx9&x", "t=<token>&x"},
      {R"({"t":"gtok\/Later+7Q=x9"})", R"({"t":"<token>"})"},
      {"gtok/Later\n  +7Q=x9 end", "<token>\n end"},
      {"gtok/Later+7Q=x8 differs", "gtok/Later+7Q=x8 differs"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log(later, c.in), c.out) << c.in;

  const std::string stored = token_mark_json(mark).dump();
  for (std::size_t i = 0; i + 6 <= token.size(); ++i)
    EXPECT_EQ(stored.find(token.substr(i, 6)), std::string::npos) << stored;
  EXPECT_EQ(read_token_mark(common::Json::parse(stored)), mark);
  EXPECT_EQ(read_token_mark(common::Json::parse(R"({"length":3})")), std::nullopt);

  testing::TempHome home;
  auto store = shell::Store::open(home.path(), "settings.json");
  ASSERT_TRUE(store);
  (*store)->set(std::string(kTokenMarksKey), common::Json::array({5, "x"}));  // unusable entries go
  for (std::size_t i = 0; i < kTokenMarksKept + 3; ++i)
    ASSERT_TRUE(keep_token_mark(**store, "game-token-" + std::to_string(i)));
  const auto kept = read_token_marks(**store);
  ASSERT_EQ(kept.size(), kTokenMarksKept);
  const Redactor from_store = make_redactor(std::nullopt, {}, kept);
  EXPECT_EQ(redact_log(from_store, "game-token-2 game-token-34"), "game-token-2 <token>");
}

// Voice passwords are fetched again and again; the running game's token must stay known.
TEST(Redaction, VoicePasswordsNeverPushOutAGameToken) {
  session::forget_remembered_secrets();
  session::remember_game_token("game-token-live");
  for (int i = 0; i < 40; ++i) session::remember_secret("voice-password-" + std::to_string(i));
  const auto held = session::remembered_secrets();
  EXPECT_NE(std::find(held.begin(), held.end(), "game-token-live"), held.end());
  EXPECT_NE(std::find(held.begin(), held.end(), "voice-password-39"), held.end());
  session::forget_remembered_secrets();
}

// A text the engine gives up on is never passed on as it was: the line it gave up on is
// withheld, the others are searched.
TEST(Redaction, ALineThePatternCannotSearchIsWithheld) {
  const auto runaway = Regex::compile("(a+)+$");
  ASSERT_TRUE(runaway);
  const std::string text = "ok aa\n" + std::string(40, 'a') + "b\nlast";
  EXPECT_EQ(runaway->try_replace_all(text, "<x>"), std::nullopt);
  EXPECT_EQ(replace_or_withhold(*runaway, text, "<x>"),
            "ok <x>\n" + std::string(kWithheldLine) + "\nlast");
  EXPECT_EQ(replace_or_withhold(*runaway, "aa b", "<x>"), "aa b");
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
  // The letter belongs to the address (international addresses are hidden whole).
  EXPECT_EQ(out, "user <email> end");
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

// The session's build comes from its "starting on" line, which carries the player's address
// and folders too: every text of the report passes the redaction, not only the log's.
TEST(BuildReport, EveryTextOfTheReportIsRedacted) {
  LogSession session = session_of(0, 1);
  session.build = R"(0.9.22 jane@mail.org C:\Users\Jane\Games tanker)";
  session.mods = {"C:/Users/Jane/mods/a.wotmod"};
  session.errors.push_back({"0123456789abcdef", "token=s3cr3t", "/home/jane/x.py:3", 1, "t", 1});
  ReportContext context{"id", "0.1.25 tanker", {"dxvk"}, "1.0 tanker", "ru"};
  const Redactor redactor = make_redactor(std::string("tanker"));
  const auto r = build_report("line\n", session, context, std::nullopt, redactor).report;
  EXPECT_EQ(r["build"], R"(0.9.22 <email> C:\Users\<user>\Games <login>)");
  EXPECT_EQ(r["mods"], common::Json({"C:/Users/<user>/mods/a.wotmod", "dxvk"}));
  EXPECT_EQ(r["errors"][0]["title"], "token=<secret>");
  EXPECT_EQ(r["errors"][0]["location"], "/home/<user>/x.py:3");
  EXPECT_EQ(r["errors"][0]["fingerprint"], "0123456789abcdef");
  EXPECT_EQ(r["launcher_version"], "0.1.25 <login>");
  EXPECT_EQ(r["client_version"], "1.0 <login>");
  const std::string dumped = r.dump();
  for (const char* secret : {"jane", "Jane", "tanker", "s3cr3t"})
    EXPECT_EQ(dumped.find(secret), std::string::npos) << secret << " in " << dumped;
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
