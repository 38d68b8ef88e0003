// The built krvn-bootstrap against a loopback web API: a package made with `zip`, signed with
// `minisign` by the test build's trusted key, and a fake launcher that records its starts.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "bootstrap_fixture.hpp"
#include "common/base64.hpp"
#include "testing/package_fixture.hpp"
#include "testing/temp_home.hpp"

namespace krvn::bootstrap {
namespace {

namespace fs = std::filesystem;
using test::launcher_runs;
using test::log_messages;
using test::read_text;
namespace kt = krvn::testing;

// Both versions come from the build, which also supplies the matching fake launchers, so the
// expected texts follow the binaries.
constexpr const char* kOld = KRVN_FAKE_LAUNCHER_OLD_VERSION;
constexpr const char* kNew = KRVN_FAKE_LAUNCHER_NEW_VERSION;
// The bootstrap appends its current version to this, so the full path also shows which version it
// believed to be installed.
constexpr const char* kCheckPath = "/launcher/api/v1/launcher/update/linux-app/x86_64/";

// The web API and the package host on 127.0.0.1.
class LoopbackApi {
 public:
  // Handlers are registered before the port is bound, and the constructor returns only once the
  // server is running, so a test can start the bootstrap right away. The system picks the port,
  // which keeps parallel runs from colliding.
  LoopbackApi() {
    server_.Get(R"(/launcher/api/v1/launcher/update/([^/]+)/([^/]+)/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  // Handlers run on the server's threads while the test thread sets replies and
                  // reads the records, so both sides take the same mutex.
                  std::lock_guard lock(mutex_);
                  requests_.push_back(req.path + "?channel=" + req.get_param_value("channel"));
                  agents_.push_back(req.get_header_value("User-Agent"));
                  res.status = reply_status_;
                  if (reply_status_ == 200) res.set_content(reply_body_, "application/json");
                });
    server_.Get(R"(/pkg/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Recorded before the lookup, so a request for a package that is not served shows up as
      // well.
      requests_.push_back(req.path);
      const auto it = files_.find(req.matches[1]);
      res.status = it == files_.end() ? 404 : 200;
      if (it != files_.end()) res.set_content(it->second, "application/zip");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop() makes the listening call return, and only then can the join finish. Destroying a thread
  // that is still joinable would end the whole test program.
  ~LoopbackApi() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Holds for every later check until changed, so it has to be set before the bootstrap runs. The
  // body is sent only with status 200.
  void reply(int status, std::string body = {}) {
    std::lock_guard lock(mutex_);
    reply_status_ = status;
    reply_body_ = std::move(body);
  }
  void serve(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(bytes);
  }
  // Returns a copy made under the lock, so the caller can compare it while the server keeps
  // running.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> agents() const {
    std::lock_guard lock(mutex_);
    return agents_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  // Until a test sets a reply, a check is answered with no content, which the bootstrap logs as up
  // to date.
  int reply_status_ = 204;
  std::string reply_body_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requests_;
  std::vector<std::string> agents_;
};

// Packages and signatures, made once: the good package, one without a launcher entry, and
// signatures that must be refused.
struct Packages {
  std::string good, no_entry, link_entry;  // ZIP bytes
  std::string good_sha256;
  // Each signature is the whole minisign file in base64, the form in which the reply carries it.
  std::string signature, no_entry_signature, link_entry_signature;
  std::string other_key_signature, legacy_signature, edited_comment_signature, truncated_signature;
};

// A reply offering `version` with one entry for this build.
std::string offer(const std::string& version, const std::string& url, const std::string& signature,
                  std::optional<std::string> sha256 = std::nullopt) {
  // Without a `sha256` argument the field is left out altogether instead of being sent as null,
  // which lets a case reach the signature check without a digest in play.
  nlohmann::json entry{{"url", url}, {"signature", signature}};
  if (sha256) entry["sha256"] = *sha256;
  return nlohmann::json{{"version", version}, {"platforms", {{"linux-app-x86_64", entry}}}}.dump();
}

class BootstrapEndToEnd : public ::testing::Test {
 protected:
  // Runs at the start of each suite built on this fixture, the derived ones included, and fills
  // packages_ anew. The process id in the folder name keeps test programs running side by side
  // apart, and the removal at the end lets the next suite copy its files into an empty folder.
  static void SetUpTestSuite() {
    const fs::path dir = fs::temp_directory_path() / ("krvn-packages-" + std::to_string(getpid()));
    fs::create_directories(dir / "stage/bin");
    fs::copy_file(KRVN_FAKE_LAUNCHER_NEW, dir / "stage/bin/krvn-launcher");
    std::ofstream(dir / "stage/readme.txt") << "no launcher here\n";
    // The launcher sits in a subfolder behind another file, so an install succeeds only if the
    // entry is found without being first or at the top level.
    kt::make_zip(dir / "stage", dir / "good.zip", {"readme.txt", "bin/krvn-launcher"});
    kt::make_zip(dir / "stage", dir / "no-entry.zip", {"readme.txt"});
    // Signed all the same, with the launcher entry a symbolic link: no launcher of ours.
    fs::create_directories(dir / "link-stage");
    fs::create_symlink(KRVN_FAKE_LAUNCHER_NEW, dir / "link-stage/krvn-launcher");
    // `-y` stores the link itself; without it zip would follow the link and pack a regular
    // launcher, and the case would test nothing. Running inside the folder keeps the entry name
    // down to `krvn-launcher`.
    if (kt::run_tool({"zip", "-q", "-X", "-y", (dir / "link-entry.zip").string(), "krvn-launcher"},
                     dir / "link-stage")
            .exit_code != 0) {
      throw std::runtime_error("zip failed");
    }

    // The key whose signatures the tested build accepts. The refused packages below use it too
    // where something other than the key has to be the reason.
    const fs::path trusted = fs::path(KRVN_TEST_KEY_DIR) / "update.key";
    const fs::path good_sig = kt::minisign_sign(trusted, dir / "good.zip");
    packages_.good = read_text(dir / "good.zip");
    packages_.no_entry = read_text(dir / "no-entry.zip");
    packages_.good_sha256 = kt::sha256_of_file(dir / "good.zip");
    packages_.signature = kt::base64_of_file(good_sig);
    packages_.no_entry_signature =
        kt::base64_of_file(kt::minisign_sign(trusted, dir / "no-entry.zip"));
    packages_.link_entry = read_text(dir / "link-entry.zip");
    packages_.link_entry_signature =
        kt::base64_of_file(kt::minisign_sign(trusted, dir / "link-entry.zip"));

    // The same bytes as good.zip, so the key is the one thing that differs.
    const auto other = kt::make_minisign_keys(dir, "other");
    fs::copy_file(dir / "good.zip", dir / "other.zip");
    packages_.other_key_signature =
        kt::base64_of_file(kt::minisign_sign(other.secret_key, dir / "other.zip"));
    // Right key and right bytes again, but signed in minisign's older format.
    fs::copy_file(dir / "good.zip", dir / "legacy.zip");
    packages_.legacy_signature =
        kt::base64_of_file(kt::minisign_sign(trusted, dir / "legacy.zip", /*legacy=*/true));

    // A minisign file has four lines: untrusted comment, signature, trusted comment, and a global
    // signature that covers the trusted comment. Keeping the first two makes it incomplete.
    // Changing index 2 leaves the package's own signature intact but breaks the global one.
    auto lines = test::lines_of(read_text(good_sig));
    packages_.truncated_signature = common::encode_base64(lines[0] + "\n" + lines[1] + "\n");
    lines[2] = "trusted comment: edited after signing";
    std::string edited;
    for (const auto& l : lines) edited += l + "\n";
    packages_.edited_comment_signature = common::encode_base64(edited);
    // Everything the tests need is in memory by now, so the files can go.
    fs::remove_all(dir);
  }

  // Each test gets a folder of its own with the old launcher and no `launcher.version`, so the
  // current version has to come from asking the launcher.
  void SetUp() override {
    fs::create_directories(app_);
    fs::copy_file(KRVN_BOOTSTRAP_EXE, app_ / "krvn-bootstrap");
    test::install_fake_launcher(app_, KRVN_FAKE_LAUNCHER_OLD);
  }

  std::string package_url(const std::string& name) const { return api_.base() + "/pkg/" + name; }

  // Runs the copied bootstrap to its end; without `display` it takes the road without a window.
  int run_bootstrap(const std::vector<std::string>& args, bool display = false) {
    // The copy inside the app folder is started, not the build's own file, so the launcher, log
    // and record the tests look at are the ones beside it.
    std::vector<std::string> argv{(app_ / "krvn-bootstrap").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::optional<std::string>> env{
        {"KRVN_BOOTSTRAP_TEST_API_BASE", api_.base() + "/launcher/api/v1"}, {"NO_AT_BRIDGE", "1"}};
    // DISPLAY is withheld for the headless run and WAYLAND_DISPLAY for both, which leaves X11 as
    // the one way to a window.
    if (!display) env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    return kt::run_tool(argv, home_.path(), env).exit_code;
  }

  // Gives the raw output, so comparisons have to include the program name and the final newline.
  std::string installed_launcher_version() const {
    return kt::run_tool({(app_ / "krvn-launcher").string(), "--version"}).out;
  }

  inline static Packages packages_;
  // The order matters: members are initialized as declared, and `app_` is built from `home_`.
  kt::TempHome home_;
  fs::path app_ = home_.path() / "Korvane Launcher";
  LoopbackApi api_;
};

// The parameter says whether the run may open a window; both roads have to give the same log,
// files and launcher start.
class InstallRoad : public BootstrapEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(InstallRoad, InstallsTheNewLauncherAndStartsItWithThePassedArguments) {
  const bool display = GetParam();
  if (display && std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  const std::string url = package_url("krvn-launcher-0.2.0.zip");
  api_.serve("krvn-launcher-0.2.0.zip", packages_.good);
  api_.reply(200, offer(kNew, url, packages_.signature, packages_.good_sha256));

  // The first `--` ends the bootstrap's options and is dropped, so the `--no-update` after it goes
  // to the launcher and the update still runs. The log then shows skip_update=false and the
  // launcher records `--profile`, `a b`, `--no-update`.
  ASSERT_EQ(run_bootstrap({"--profile", "a b", "--", "--no-update"}, display), 0);

  // The whole log is compared, so an extra line fails as surely as a missing one.
  EXPECT_EQ(log_messages(app_),
            (std::vector<std::string>{"bootstrap start (wait_pid=None, skip_update=false)",
                                      std::string("current version ") + kOld,
                                      std::string("update ") + kOld + " → " + kNew + " from " + url,
                                      "update installed"}));
  // The record must match exactly, without even a trailing newline, and the installed program has
  // to give the same version when asked.
  EXPECT_EQ(read_text(app_ / "launcher.version"), kNew);
  EXPECT_EQ(installed_launcher_version(), std::string("krvn-launcher ") + kNew + "\n");
  const auto runs = launcher_runs(app_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["version"], kNew);
  EXPECT_EQ(runs[0]["args"], nlohmann::json::array({"--profile", "a b", "--no-update"}));
  EXPECT_EQ(fs::path(runs[0]["cwd"].get<std::string>()), app_);
  // Working files of the download and the swap must not outlive a successful update.
  for (const char* leftover : {"update.tmp", "krvn-launcher.old", "krvn-launcher.new"}) {
    EXPECT_FALSE(fs::exists(app_ / leftover)) << leftover;
  }
  // Exactly two requests in this order: one check that names the old version, then one download.
  EXPECT_EQ(api_.requests(),
            (std::vector<std::string>{std::string(kCheckPath) + kOld + "?channel=stable",
                                      "/pkg/krvn-launcher-0.2.0.zip"}));
  EXPECT_EQ(api_.agents(), std::vector<std::string>{"MirqBootstrap/0.1.0 (Linux)"});
}

INSTANTIATE_TEST_SUITE_P(Roads, InstallRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Window" : "Headless"; });

// One way for an update not to happen, with the log line it must end in. A null `reply` means an
// empty body.
struct Refusal {
  const char* name;
  int check_status;
  // The reply, given the package base URL and the fixtures.
  std::function<std::string(const std::string& base, const Packages&)> reply;
  std::string outcome_line;   // the last log line, or its beginning when it ends with "…"
  bool package_left = false;  // "update.tmp" stays (failures before verification or after it)
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class Refusals : public BootstrapEndToEnd, public ::testing::WithParamInterface<Refusal> {};

// Whatever the reason, the outcome is the same: the exit code stays 0, the old launcher is
// untouched, no version record appears, and the launcher starts once with its arguments.
TEST_P(Refusals, KeepTheOldLauncherAndStartIt) {
  const Refusal& c = GetParam();
  // All packages are served in every case, so only the reply decides which one is fetched and how
  // it fails.
  api_.serve("good.zip", packages_.good);
  api_.serve("no-entry.zip", packages_.no_entry);
  api_.serve("link-entry.zip", packages_.link_entry);
  api_.reply(c.check_status, c.reply ? c.reply(api_.base() + "/pkg/", packages_) : "");

  ASSERT_EQ(run_bootstrap({"--after"}), 0);

  const auto messages = log_messages(app_);
  ASSERT_FALSE(messages.empty());
  if (c.outcome_line.ends_with("…")) {
    // The ellipsis takes three bytes in UTF-8, so strlen is needed to cut off all of it; removing
    // one character would leave a broken prefix that matches nothing.
    const std::string prefix = c.outcome_line.substr(0, c.outcome_line.size() - strlen("…"));
    EXPECT_TRUE(messages.back().starts_with(prefix)) << messages.back();
  } else {
    EXPECT_EQ(messages.back(), c.outcome_line);
  }
  EXPECT_EQ(installed_launcher_version(), std::string("krvn-launcher ") + kOld + "\n");
  EXPECT_FALSE(fs::exists(app_ / "launcher.version"));
  EXPECT_EQ(fs::exists(app_ / "update.tmp"), c.package_left);
  const auto runs = launcher_runs(app_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["version"], kOld);
  EXPECT_EQ(runs[0]["args"], nlohmann::json::array({"--after"}));
}

// The fully valid reply. Tests use it where an update must be on offer, or as the base for a
// damaged body.
std::string good_offer(const std::string& base, const Packages& p) {
  return offer(kNew, base + "good.zip", p.signature, p.good_sha256);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        Refusal{"check_404", 404, nullptr, "update skipped: check: http status: 404"},
        Refusal{"check_500", 500, nullptr, "update skipped: check: http status: 500"},
        Refusal{"no_content", 204, nullptr, "up to date"},
        Refusal{"same_version", 200,
                [](const std::string& base, const Packages& p) {
                  // Everything but the version is in order, so the equal version alone has to stop
                  // the update.
                  return offer(kOld, base + "good.zip", p.signature);
                },
                "up to date"},
        Refusal{"duplicate_field", 200,
                [](const std::string& base, const Packages& p) {
                  std::string body = good_offer(base, p);
                  // Position 1 is just behind the opening brace, so the body starts with
                  // `{\"version\":\"9.9.9\",` and the real version follows later. A parser that
                  // quietly kept one of the two would miss the error.
                  return body.insert(1, "\"version\":\"9.9.9\",");
                },
                "update skipped: check json: duplicate field `version`…"},
        Refusal{"no_entry_for_this_build", 200,
                [](const std::string&, const Packages&) {
                  return std::string(R"({"version":"0.2.0","platforms":{}})");
                },
                "update skipped: no linux-app-x86_64 asset"},
        Refusal{"package_404", 200,
                [](const std::string& base, const Packages& p) {
                  // This name is never served, so the check succeeds and the download is what gets
                  // the 404.
                  return offer(kNew, base + "missing.zip", p.signature);
                },
                "update skipped: download: http status: 404"},
        Refusal{"url_with_line_break", 200,
                [](const std::string& base, const Packages& p) {
                  // The JSON writer escapes the line break, so the reply itself is valid and the
                  // break only appears once it is parsed. Written raw to the log, the rest would
                  // form a line of its own, which log_messages() would report as lacking a time
                  // stamp.
                  return offer(kNew, base + "good.zip\nforged line", p.signature);
                },
                "update skipped: check: package url is not http or https: …"},
        Refusal{"wrong_sha256", 200,
                [](const std::string& base, const Packages& p) {
                  // A digest of the right length that does not belong to good.zip. The signature
                  // is correct, so only the digest can cause the refusal.
                  return offer(kNew, base + "good.zip", p.signature, std::string(64, '0'));
                },
                "update skipped: sha256 mismatch"},
        Refusal{"other_key", 200,
                [](const std::string& base, const Packages& p) {
                  // No digest is sent in this and the following signature cases, so the refusal
                  // has to come from the signature.
                  return offer(kNew, base + "good.zip", p.other_key_signature);
                },
                "update skipped: signature: The signature was created with a different key "
                "than the one provided"},
        Refusal{"legacy_signature", 200,
                [](const std::string& base, const Packages& p) {
                  return offer(kNew, base + "good.zip", p.legacy_signature);
                },
                "update skipped: signature: Unexpected signature algorithm"},
        Refusal{"edited_trusted_comment", 200,
                [](const std::string& base, const Packages& p) {
                  return offer(kNew, base + "good.zip", p.edited_comment_signature);
                },
                "update skipped: signature: The signature verification failed"},
        Refusal{"truncated_signature", 200,
                [](const std::string& base, const Packages& p) {
                  return offer(kNew, base + "good.zip", p.truncated_signature);
                },
                "update skipped: signature: Invalid encoding in minisign data"},
        Refusal{"zip_without_launcher", 200,
                [](const std::string& base, const Packages& p) {
                  // The signature fits this package, so it passes verification and fails only when
                  // the launcher entry is looked for; that is why `update.tmp` is still there
                  // afterwards.
                  return offer(kNew, base + "no-entry.zip", p.no_entry_signature);
                },
                "update skipped: zip has no krvn-launcher", /*package_left=*/true},
        Refusal{"launcher_entry_is_a_link", 200,
                [](const std::string& base, const Packages& p) {
                  return offer(kNew, base + "link-entry.zip", p.link_entry_signature);
                },
                "update skipped: zip entry: not a regular file", /*package_left=*/true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BootstrapEndToEnd, NoUpdateStartsTheLauncherAtOnce) {
  // A valid update is on offer, so the empty request list at the end shows that the check was
  // skipped, not that there was nothing to find.
  api_.reply(200, good_offer(api_.base() + "/pkg/", packages_));
  ASSERT_EQ(run_bootstrap({"--no-update", "x"}), 0);
  EXPECT_EQ(log_messages(app_),
            std::vector<std::string>{"bootstrap start (wait_pid=None, skip_update=true)"});
  const auto runs = launcher_runs(app_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["version"], kOld);
  EXPECT_EQ(runs[0]["args"], nlohmann::json::array({"x"}));
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(BootstrapEndToEnd, WaitsForTheOldLauncherToEnd) {
  const pid_t old_launcher = ::fork();
  // _exit leaves without running the exit handlers or flushing the buffers copied from the test
  // program.
  if (old_launcher == 0) {
    ::usleep(500 * 1000);
    ::_exit(0);
  }
  ASSERT_GT(old_launcher, 0);
  ASSERT_EQ(run_bootstrap({"--wait-pid", std::to_string(old_launcher), "--no-update"}), 0);
  int status = 0;
  // With WNOHANG the call returns the id only if the child has already ended, and 0 if it still
  // runs, so a bootstrap that did not wait is caught here.
  EXPECT_EQ(::waitpid(old_launcher, &status, WNOHANG), old_launcher)
      << "the bootstrap went on while the old launcher still ran";
  EXPECT_EQ(log_messages(app_),
            std::vector<std::string>{"bootstrap start (wait_pid=Some(" +
                                     std::to_string(old_launcher) + "), skip_update=true)"});
  EXPECT_EQ(launcher_runs(app_).size(), 1u);
}

TEST_F(BootstrapEndToEnd, WithoutALauncherTheRunEndsAtOnce) {
  // With neither a record nor an executable there is no current version, not even `0.0.0`, so the
  // run stops before any request although an update is on offer.
  fs::remove(app_ / "krvn-launcher");
  api_.reply(200, good_offer(api_.base() + "/pkg/", packages_));
  ASSERT_EQ(run_bootstrap({}), 0);
  EXPECT_EQ(log_messages(app_),
            (std::vector<std::string>{"bootstrap start (wait_pid=None, skip_update=false)",
                                      "update skipped: launcher missing",
                                      "launcher not found: " + (app_ / "krvn-launcher").string()}));
  EXPECT_TRUE(api_.requests().empty());
}

}  // namespace
}  // namespace krvn::bootstrap
