/*
 * Follows a log line from the filter through formatting and the queue to the dated file, and then
 * the pruning of old files. init_logging installs a process-wide logger and returns a guard; when
 * the guard goes out of scope the queued lines are written out and the logger is removed, so tests
 * close that scope before reading files or starting another logger. Time comes from a clock the
 * tests move, and files go to a temporary home, so names and contents can be compared exactly. The
 * writer's queue and the pruning are also tested directly, without a logger.
 */
#include "logging/logging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "build_config.hpp"
#include "common/fs.hpp"
#include "logging/log_capture.hpp"
#include "logging/log_file.hpp"
#include "logging/log_filter.hpp"
#include "app/log_setup.hpp"
#include "logging/log_writer.hpp"
#include "testing/temp_home.hpp"

namespace krvn::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// Builds the moment from calendar parts through sys_days, so neither the local time zone nor the C
// library's time functions take part.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                             std::chrono::microseconds us = {}) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + std::chrono::hours{h} +
         std::chrono::minutes{mi} + std::chrono::seconds{s} + us;
}

// A clock the test moves; read from the logging threads too.
class FakeClock {
 public:
  explicit FakeClock(system_clock::time_point t) { set(t); }
  void set(system_clock::time_point t) { micros_->store(since_epoch(t)); }
  Clock clock() const {
    // The lambda holds its own reference to the counter, so it sees later calls to set() and stays
    // valid even if the FakeClock is gone first.
    return [m = micros_] { return system_clock::time_point{std::chrono::microseconds{m->load()}}; };
  }

 private:
  static std::int64_t since_epoch(system_clock::time_point t) {
    // Anything finer than a microsecond is cut off here, so the nanosecond case in the format test
    // passes its time directly.
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  }
  // Atomic because the test sets the time while logging threads may be reading it.
  std::shared_ptr<std::atomic<std::int64_t>> micros_ =
      std::make_shared<std::atomic<std::int64_t>>();
};

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// The default "trace" lets every level through, so tests about files do not depend on the filter.
// Setting it here also keeps KRVN_LOG out of play.
LogOptions options_with(const FakeClock& clock, std::string_view filter = "trace") {
  LogOptions options;
  options.clock = clock.clock();
  options.filter = parse_filter(filter);
  return options;
}

// Local time far from UTC, so a date taken from local time would be a day off.
class ScopedTimeZone {
 public:
  // The saved value is read by a member initializer, which runs before this body changes TZ. The C
  // library caches the zone, hence the tzset() after each change.
  ScopedTimeZone(testing::TempHome& home, const char* tz) : home_(home) {
    home_.set_env("TZ", tz);
    ::tzset();
  }
  // Uses the home by reference, so the TempHome must be declared before this object and outlive
  // it.
  ~ScopedTimeZone() {
    home_.set_env("TZ", saved_);
    ::tzset();
  }

 private:
  testing::TempHome& home_;
  // Distinguishes an unset TZ from an empty one, so that the destructor can put back exactly what
  // was there.
  std::optional<std::string> saved_ = [] {
    const char* tz = std::getenv("TZ");
    return tz ? std::optional<std::string>(tz) : std::nullopt;
  }();
};

// Each row is one question to the filter: does a line of this level and target pass under this
// KRVN_LOG value? Unset and empty differ: the first gives the default, the second turns logging
// off. Rows for malformed values ask about a level that the well-formed piece would let through:
// "trace,foo=bogus" must refuse a trace line from our own module, which shows that the default is
// in force and not "trace".
TEST(LogFilterTest, Directives) {
  struct Case {
    std::optional<std::string> env;
    Level level;
    std::string target;
    bool passes;
  };
  const std::string own = "krvn_launcher_lib::settings";
  const std::string voice = "krvn_launcher_lib::voice";
  for (const Case& c : std::vector<Case>{
           // Default: info, debug for our own modules, warn for the HTTP layers.
           {std::nullopt, Level::Info, "other", true},
           {std::nullopt, Level::Debug, "other", false},
           {std::nullopt, Level::Debug, own, true},
           {std::nullopt, Level::Debug, "krvn_launcher_lib", true},
           {std::nullopt, Level::Trace, own, false},
           {std::nullopt, Level::Warn, "libcurl", true},
           {std::nullopt, Level::Info, "libcurl", false},
           {std::nullopt, Level::Info, "libcurl::protocol", false},
           {std::nullopt, Level::Error, "libcurl::protocol", true},
           {"debug", Level::Debug, "libcurl", true},
           {"debug", Level::Debug, "other", true},
           {"debug", Level::Trace, own, false},
           {"WARN", Level::Info, "other", false},
           {"WARN", Level::Warn, "other", true},
           {"info,krvn_launcher_lib::voice=trace", Level::Trace, voice, true},
           {"info,krvn_launcher_lib::voice=trace", Level::Trace, voice + "::mixer", true},
           {"info,krvn_launcher_lib::voice=trace", Level::Debug, own, false},
           {"info,krvn_launcher_lib::voice=trace", Level::Info, own, true},
           {" info , krvn_launcher_lib=debug ,", Level::Debug, own, true},
           // Longest prefix decides, whatever the order.
           {"a=debug,a::b=error", Level::Warn, "a::b::c", false},
           {"a::b=error,a=debug", Level::Warn, "a::b::c", false},
           {"a::b=error,a=debug", Level::Debug, "a::c", true},
           {"krvn_launcher_lib=off,krvn_launcher_lib::api=warn", Level::Error, own, false},
           {"krvn_launcher_lib=off,krvn_launcher_lib::api=warn", Level::Warn,
            "krvn_launcher_lib::api", true},
           // No directive matches: nothing passes.
           {"krvn_launcher_lib=trace", Level::Error, "other", false},
           // Set but empty: off.
           {"", Level::Error, "other", false},
           {",", Level::Error, own, false},
           // One malformed piece: the whole value is ignored and the default applies.
           {"trace,foo=bogus", Level::Debug, own, true},
           {"trace,foo=bogus", Level::Trace, own, false},
           {"trace,foo=bogus", Level::Info, "libcurl", false},
           {"trace,=info", Level::Trace, "other", false},
           {"trace,krvn_launcher_lib", Level::Trace, own, false},
           {"trace,a[span]=info", Level::Trace, "other", false},
           {"trace\xff", Level::Trace, "other", false},
       }) {
    // Under "a=debug,a::b=error" the target a::b::c matches both prefixes; the longer a::b
    // decides, so a warning is refused, while a::c falls back to `a` and passes at debug.
    EXPECT_EQ(filter_from_env_value(c.env).allows(c.level, c.target), c.passes)
        << "KRVN_LOG=" << c.env.value_or("<unset>") << " " << level_name(c.level) << " "
        << c.target;
  }
}

TEST(LogFormatTest, Lines) {
  struct Case {
    system_clock::time_point time;
    Level level;
    std::vector<LogField> fields;
    std::string message;
    std::string line;
  };
  // The level is padded on the left to five characters, which is why INFO and WARN have two spaces
  // before them and ERROR and DEBUG one.
  const auto t = utc(2026, 12, 14, 10, 0, 0, 123456us);
  for (const Case& c : std::vector<Case>{
           {t,
            Level::Info,
            {{"k", "v"}},
            "message",
            "2026-12-14T10:00:00.123456Z  INFO krvn_launcher_lib::settings: message k=v\n"},
           {t,
            Level::Error,
            {},
            "boom",
            "2026-12-14T10:00:00.123456Z ERROR krvn_launcher_lib::settings: boom\n"},
           {t,
            Level::Warn,
            {{"a", "1"}, {"b", "two words"}},
            "m",
            "2026-12-14T10:00:00.123456Z  WARN krvn_launcher_lib::settings: m a=1 b=two words\n"},
           {t,
            Level::Debug,
            {{"a", "1"}},
            "",
            "2026-12-14T10:00:00.123456Z DEBUG krvn_launcher_lib::settings: a=1\n"},
           // Text from outside cannot start a line of its own.
           {t,
            Level::Info,
            {{"reason", "bad\r\n2026-12-14T10:00:01.000000Z ERROR x: y"}, {"k\n", "\x1b[2J\x7f\t"}},
            "login failed\n2026-12-14T10:00:01.000000Z  INFO forged: ok\x01",
            "2026-12-14T10:00:00.123456Z  INFO krvn_launcher_lib::settings: login "
            "failed\\n2026-12-14T10:00:01.000000Z  INFO forged: ok\\u{1} "
            "reason=bad\\r\\n2026-12-14T10:00:01.000000Z ERROR x: y k\\n=\\u{1b}[2J\\u{7f}\\t\n"},
           // Multi-byte UTF-8 passes unchanged.
           {t,
            Level::Info,
            {{"name", "Ключ"}},
            "Установка…",
            "2026-12-14T10:00:00.123456Z  INFO krvn_launcher_lib::settings: Установка… "
            "name=Ключ\n"},
           // Zero padding, and nanoseconds cut to microseconds.
           {utc(2026, 1, 2, 3, 4, 5) + 7999ns,
            Level::Trace,
            {},
            "t",
            "2026-01-02T03:04:05.000007Z TRACE krvn_launcher_lib::settings: t\n"},
       }) {
    // An empty message leaves no extra space before the first field. Escaping covers keys as well
    // as values and the message, and field values with spaces are not quoted. In the last row 7999
    // ns is cut, not rounded, to .000007.
    EXPECT_EQ(format_line(c.time, c.level, "krvn_launcher_lib::settings", c.message, c.fields),
              c.line);
  }
}

// Relies on no other test leaving a logger installed. The direct call and the macro must both do
// nothing rather than fail.
TEST(LoggingTest, WithoutLoggerEverythingIsDropped) {
  EXPECT_FALSE(enabled(Level::Error, "krvn_launcher_lib"));
  write(Level::Error, "krvn_launcher_lib", "nobody listens");
  KRVN_ERROR("krvn_launcher_lib", "nor here {}", 1);
}

TEST(LoggingTest, CaptureAppliesItsFilterAndRestoresThePreviousLogger) {
  FakeClock clock(utc(2026, 12, 14, 10, 0, 0, 123456us));
  // The outer capture gets the fixed clock because its lines are compared with their time; the
  // inner one is only asked for levels and messages.
  CaptureForTest outer("info", clock.clock());
  {
    // While this capture lives it takes the place of the outer one. Its warning therefore must not
    // show up in `outer`, which holds a single event at the end.
    CaptureForTest inner("warn");
    KRVN_INFO("krvn_launcher_lib::settings", "dropped {}", 1);
    KRVN_WARN("krvn_launcher_lib::settings", "settings.json is corrupted ({}), using defaults",
              "x");
    ASSERT_EQ(inner.events().size(), 1u);
    EXPECT_EQ(inner.events()[0].level, Level::Warn);
    EXPECT_EQ(inner.events()[0].message, "settings.json is corrupted (x), using defaults");
    EXPECT_TRUE(inner.contains("settings.json is corrupted (x), using defaults"));
  }
  // The parentheses are needed: the preprocessor does not treat braces as grouping, so the comma
  // in the initializer would split the macro argument.
  KRVN_EVENT(Level::Info, "krvn_launcher_lib::settings", (std::vector<LogField>{{"k", "v"}}),
             "message");
  KRVN_DEBUG("krvn_launcher_lib::settings", "below info");
  // Captured lines come without the trailing line break that format_line puts at the end.
  EXPECT_EQ(outer.lines(), std::vector<std::string>{
                               "2026-12-14T10:00:00.123456Z  INFO krvn_launcher_lib::settings: "
                               "message k=v"});
  ASSERT_EQ(outer.events().size(), 1u);
  ASSERT_EQ(outer.events()[0].fields.size(), 1u);
  EXPECT_EQ(outer.events()[0].fields[0].value, "v");
}

TEST(LogFileTest, NamesFollowTheUtcDateWhateverTheLocalZone) {
  testing::TempHome home;
  // POSIX writes zones with the sign reversed, so KIT-14 is fourteen hours ahead of UTC. At 12:00
  // UTC on the 14th it is 02:00 on the 15th there, and a name taken from local time would carry
  // the wrong date.
  ScopedTimeZone zone(home, "KIT-14");
  struct Case {
    system_clock::time_point time;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{
           {utc(2026, 12, 14, 12, 0, 0), "launcher.log.2026-12-14"},
           {utc(2026, 12, 14, 23, 59, 59, 999999us), "launcher.log.2026-12-14"},
           {utc(2026, 12, 15, 0, 0, 0), "launcher.log.2026-12-15"},
           {utc(2027, 1, 1, 0, 0, 0), "launcher.log.2027-01-01"},
       }) {
    EXPECT_EQ(log_file_name("launcher.log", c.time), c.name);
  }
  FakeClock clock(utc(2026, 12, 14, 12, 0, 0));
  {
    // Nothing is logged in this scope, yet the file is expected afterwards: setting up logging
    // already creates the day's file.
    auto guard = init_logging(home.path() / "logs", "launcher-work.log", options_with(clock));
    ASSERT_TRUE(guard.has_value()) << guard.error();
  }
  EXPECT_EQ(names_in(home.path() / "logs"), std::set<std::string>{"launcher-work.log.2026-12-14"});
}

TEST(LogFileTest, StartsOnOneDayAppendToOneFile) {
  testing::TempHome home;
  const fs::path folder = home.path() / "logs";
  FakeClock clock(utc(2026, 12, 14, 8, 0, 0));
  for (const char* text : {"first start", "second start"}) {
    // The guard ends with each pass of the loop, which frees the process-wide logger for the
    // second start. That start must add to the existing file and not truncate it.
    auto guard = init_logging(folder, "launcher.log", options_with(clock));
    ASSERT_TRUE(guard.has_value()) << guard.error();
    KRVN_INFO("krvn_launcher_lib", "{}", text);
    // Moves the clock right after the first line is logged, without a flush. The line is still
    // expected to show 08:00, so its time must be taken when it is logged and not when it reaches
    // the file.
    clock.set(utc(2026, 12, 14, 20, 0, 0));
  }
  EXPECT_EQ(read_all(folder / "launcher.log.2026-12-14"),
            "2026-12-14T08:00:00.000000Z  INFO krvn_launcher_lib: first start\n"
            "2026-12-14T20:00:00.000000Z  INFO krvn_launcher_lib: second start\n");
}

TEST(LogFileTest, RollsOverOnTheFirstLineAfterUtcMidnight) {
  testing::TempHome home;
  const fs::path folder = home.path() / "logs";
  FakeClock clock(utc(2026, 12, 14, 23, 59, 59, 500000us));
  {
    auto guard = init_logging(folder, "launcher.log", options_with(clock));
    ASSERT_TRUE(guard.has_value()) << guard.error();
    KRVN_INFO("krvn_launcher_lib", "before");
    // The logging threads read the clock too, so the first line has to be in its file before the
    // clock passes midnight; left in the queue, it could be filed under the next day.
    guard->flush();
    clock.set(utc(2026, 12, 15, 0, 0, 0, 1us));
    // No flush is needed here: the end of the scope destroys the guard, and the remaining line is
    // written before the files are read.
    KRVN_INFO("krvn_launcher_lib", "after");
  }
  EXPECT_EQ(read_all(folder / "launcher.log.2026-12-14"),
            "2026-12-14T23:59:59.500000Z  INFO krvn_launcher_lib: before\n");
  EXPECT_EQ(read_all(folder / "launcher.log.2026-12-15"),
            "2026-12-15T00:00:00.000001Z  INFO krvn_launcher_lib: after\n");
}

TEST(LogSetupTest, FilterComesFromKrvnLog) {
  struct Case {
    std::optional<std::string> env;
    std::string contents;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt,
            "2026-12-14T08:00:00.000000Z DEBUG krvn_launcher_lib::x: own\n"
            "2026-12-14T08:00:00.000000Z  INFO other: other\n"},
           {"", ""},
           {"other=trace", "2026-12-14T08:00:00.000000Z  INFO other: other\n"},
       }) {
    testing::TempHome home;
    home.set_env("KRVN_LOG", c.env);
    FakeClock clock(utc(2026, 12, 14, 8, 0, 0));
    {
      // The filter is left unset, so init_logging takes it from KRVN_LOG. The three lines below
      // probe our own module at debug, a foreign target at info and an HTTP layer at info; the
      // default passes the first two and drops the third.
      LogOptions options;
      options.clock = clock.clock();
      auto guard = init_logging(home.path(), "launcher.log", options);
      ASSERT_TRUE(guard.has_value()) << guard.error();
      KRVN_DEBUG("krvn_launcher_lib::x", "own");
      KRVN_INFO("other", "other");
      KRVN_INFO("libcurl", "noise");
    }
    EXPECT_EQ(read_all(home.path() / "launcher.log.2026-12-14"), c.contents)
        << "KRVN_LOG=" << c.env.value_or("<unset>");
  }
}

TEST(LogSetupTest, FailuresEndSetUpWithTheirText) {
  testing::TempHome home;
  // A regular file in the middle of the path makes creating the folder fail even for root, which
  // missing permissions would not.
  std::ofstream(home.path() / "file") << "x";
  FakeClock clock(utc(2026, 12, 14, 8, 0, 0));
  auto bad = init_logging(home.path() / "file" / "logs", "launcher.log", options_with(clock));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("initializing rolling file appender failed: "))
      << bad.error();
  // A failed set-up must leave no logger behind, or the next init_logging would be refused.
  EXPECT_FALSE(enabled(Level::Error, "x"));

  auto first = init_logging(home.path() / "a", "launcher.log", options_with(clock));
  ASSERT_TRUE(first.has_value()) << first.error();
  // `first` is still alive and holds the process-wide slot, so this second set-up has to be
  // refused.
  auto second = init_logging(home.path() / "b", "launcher.log", options_with(clock));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().starts_with("installing the process-wide logger failed"))
      << second.error();
  KRVN_INFO("krvn_launcher_lib", "still the first");
  // The guard is still alive and lines are written in the background, so the flush is what makes
  // the text readable now. Finding it proves the refused set-up did not displace the first logger.
  first->flush();
  EXPECT_NE(read_all(home.path() / "a/launcher.log.2026-12-14").find("still the first"),
            std::string::npos);
}

TEST(LogFolderTest, LocalAppDataLogsFolderIsCreated) {
  testing::TempHome home;
  const fs::path expected = home.path() / "home/.local/share" / build::kAppId / "logs";
  // Asking for the folder is also what creates it; the next check finds it without any other call.
  EXPECT_EQ(log_folder(), expected);
  EXPECT_TRUE(fs::is_directory(expected));
}

TEST(LogFolderTest, CreationFailureIsReportedOnStandardError) {
  testing::TempHome home;
  const fs::path app = home.path() / "home/.local/share" / build::kAppId;
  // Only the parent is created, so that a plain file can take the place of the application's own
  // folder.
  fs::create_directories(app.parent_path());
  std::ofstream(app) << "a file where the folder belongs";
  ::testing::internal::CaptureStderr();
  // The failure goes to standard error and the path is returned all the same, so the caller gets
  // no other sign that the folder is missing. The reason is ENOTDIR because a component of the
  // path is a file.
  fs::path folder = log_folder();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(folder, app / "logs");
  EXPECT_EQ(err, "cannot create log dir " + (app / "logs").string() + ": " +
                     common::os_error_text(ENOTDIR) + "\n");
}

// A target whose first write blocks until released, so the queue behind it can fill up.
class GatedTarget final : public LineTarget {
 public:
  // Kept apart from the target because the writer takes ownership of the target, while the test
  // still needs the lock, the flags and the lines.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    std::vector<std::string> lines;
  };
  explicit GatedTarget(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Runs on the writer's thread. The line is recorded before the wait, so it counts as written
  // even while blocked, and waiting gives up the mutex so that the test can look at the state.
  // Once `released` is set, later lines pass without stopping.
  void write(std::string_view line) override {
    std::unique_lock lock(shared_->mutex);
    shared_->lines.emplace_back(line);
    shared_->entered = true;
    shared_->cv.notify_all();
    shared_->cv.wait(lock, [&] { return shared_->released; });
  }

 private:
  std::shared_ptr<Shared> shared_;
};

TEST(LogWriterTest, FullQueueDropsTheNewLines) {
  auto shared = std::make_shared<GatedTarget::Shared>();
  auto writer = AsyncWriter::start(std::make_unique<GatedTarget>(shared), 4);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  ASSERT_TRUE((*writer)->enqueue("line 0"));
  {
    std::unique_lock lock(shared->mutex);
    shared->cv.wait(lock, [&] { return shared->entered; });
  }
  std::vector<bool> accepted;
  for (int i = 1; i <= 7; ++i) accepted.push_back((*writer)->enqueue(fmt::format("line {}", i)));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true, false, false, false}));
  {
    std::lock_guard lock(shared->mutex);
    // Set under the mutex, so the change cannot fall between the target's check of the flag and
    // its going to sleep, where the wake-up would be lost.
    shared->released = true;
  }
  shared->cv.notify_all();
  (*writer)->stop();
  // stop() must write out what was accepted before it returns; the lines are read without the lock
  // because the writer is done by then.
  EXPECT_EQ(shared->lines,
            (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4"}));
  EXPECT_FALSE((*writer)->enqueue("after stop"));
}

// Works on a folder of files with made-up ages, since pruning goes by last-write time and not by
// the date in a name.
class PruneTest : public ::testing::Test {
 protected:
  // Creates `name` with a last-write time `age_hours` before a fixed moment.
  void make(const std::string& name, int age_hours, bool folder = false) {
    fs::path path = dir() / name;
    if (folder)
      fs::create_directory(path);
    else
      std::ofstream(path) << name;
    // Set after the file is written, because writing would reset it. A larger `age_hours` means
    // older. The base is taken anew at each call, but that drift is tiny next to the whole hours
    // between files.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30) -
                                  std::chrono::hours(age_hours));
  }
  fs::path dir() const { return home_.path() / "logs"; }
  void SetUp() override { fs::create_directories(dir()); }

  testing::TempHome home_;
};

TEST_F(PruneTest, KeepsTheSevenNewestOfItsPrefix) {
  // Ten log files, newest first; whatever follows the prefix counts.
  const std::vector<std::string> logs = {
      "launcher.log.2026-12-10", "launcher.log.2026-12-09", "launcher.log",
      "launcher.log.2026-12-08", "launcher.log.bak",        "launcher.log.2026-12-07",
      "launcher.logs",           "launcher.log.2026-12-06", "launcher.log.2026-12-05",
      "launcher.log.2026-12-04"};
  // Ages run from 0 to 90 hours in steps of ten. The first seven, up to "launcher.logs" at 60,
  // stay and the last three go. Names without a date sit among them to show that age decides.
  for (std::size_t i = 0; i < logs.size(); ++i) make(logs[i], static_cast<int>(i) * 10);
  // Never touched by this prefix, though older than all of the above.
  const std::vector<std::string> others = {"Launcher.log.2026-01-01", "LAUNCHER.LOG.2026-01-02",
                                           "launcher-work.log.2026-01-01", "other.txt",
                                           "xlauncher.log"};
  // At 1000 hours these would be the first to go if the prefix were matched without regard to case
  // or anywhere in the name.
  for (const auto& name : others) make(name, 1000);

  prune_old_logs(dir(), "launcher.log");

  std::set<std::string> expected(logs.begin(), logs.begin() + 7);
  expected.insert(others.begin(), others.end());
  EXPECT_EQ(names_in(dir()), expected);
}

TEST_F(PruneTest, ProfilePrefixTouchesOnlyItsOwnFiles) {
  // The ages fall from 9 hours for 12-01 to 1 hour for 12-09, so of nine files the two oldest,
  // 12-01 and 12-02, are removed.
  for (int i = 0; i < 9; ++i) make(fmt::format("launcher-work.log.2026-12-0{}", i + 1), 9 - i);
  // Older than all the work-profile files, and nine in number, so they would be deleted if the two
  // prefixes shared one limit.
  for (int i = 0; i < 9; ++i) make(fmt::format("launcher.log.2026-12-0{}", i + 1), 100 + i);

  prune_old_logs(dir(), "launcher-work.log");

  std::set<std::string> names = names_in(dir());
  EXPECT_FALSE(names.contains("launcher-work.log.2026-12-01"));
  EXPECT_FALSE(names.contains("launcher-work.log.2026-12-02"));
  EXPECT_TRUE(names.contains("launcher-work.log.2026-12-03"));
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("launcher.log"); }),
            9);
}

TEST_F(PruneTest, WhatCannotBeDeletedOrListedIsLeftAlone) {
  for (int i = 0; i < 7; ++i) make(fmt::format("launcher.log.2026-12-1{}", i), i);
  // Matches the prefix and is older than the seven newest files, but it is a folder and has to
  // stay.
  make("launcher.log.d", 50, /*folder=*/true);
  make("launcher.log.2026-11-01", 60);
  prune_old_logs(dir(), "launcher.log");
  std::set<std::string> names = names_in(dir());
  EXPECT_TRUE(names.contains("launcher.log.d"));
  EXPECT_FALSE(names.contains("launcher.log.2026-11-01"));
  // Seven files and the folder. The older log file behind the folder is gone, so the folder did
  // not end the pass early.
  EXPECT_EQ(names.size(), 8u);

  // There is nothing to compare afterwards: the call only has to return, as an exception would
  // fail the test.
  prune_old_logs(dir() / "missing", "launcher.log");
}

}  // namespace
}  // namespace krvn::logging
