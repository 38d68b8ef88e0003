// Quitting the real launcher while it waits for something, by the tray's Exit and by SIGTERM:
// each row holds a different wait when the quit comes, and each is checked the same way. The
// launcher's processes are gone while the held thing still holds, a game that runs goes on,
// no sign-in token or voice bridge file is left, the files the player's data lives in are not
// written after the exit began, and no sanitizer reported anything. The time from the quit to
// the last process gone is printed per row.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "launcher_files.hpp"
#include "mock_launcher.hpp"
#include "testing/game_peer.hpp"
#include "testing/http_server.hpp"
#include "testing/murmur_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/webdriver_session.hpp"
#include "tray_host.hpp"

namespace krvn {
// Named: in the folder's unity build the other files' helpers share the unit.
namespace quit_rows {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::webdriver::wait_for;

constexpr const char* kMockClientVersion = "0.9.22";
constexpr const char* kLogin = "commander@korvane.pro";
constexpr const char* kPassword = "tanks2026go";

enum class Road { TrayExit, Sigterm };
enum class Held {
  FolderPicker,
  SignInAnswer,
  KeyringCall,
  GameRun,
  Download,
  Verification,
  VoiceSession
};

const char* name_of(Held held) {
  switch (held) {
    case Held::FolderPicker: return "the folder picker open";
    case Held::SignInAnswer: return "a sign-in whose answer is held";
    case Held::KeyringCall: return "a keyring call never answered";
    case Held::GameRun: return "a game run";
    case Held::Download: return "a download with transfers in flight";
    case Held::Verification: return "a verification";
    case Held::VoiceSession: return "a voice session";
  }
  return "?";
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string sha256_hex(std::string_view bytes) {
  common::Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

// Bytes that differ from one position to the next.
std::string pattern(std::size_t size, unsigned salt) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + 7 + salt) % 251);
  return out;
}

class Quit : public ::testing::Test, protected e2e::LauncherHome {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    fs::create_directories(reports());
    // Whatever a sanitizer says in the launcher lands in files of this test.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* now = std::getenv(name);
      home_.set_env(name, std::string(now ? now : "") + (now && *now ? ":" : "") +
                              "log_path=" + (reports() / "sanitizer").string());
    }
  }

  void TearDown() override {
    if (!home_.path().empty()) web_.stop(home_.path() / "home");
  }

  // The bus with its tray; the real keyring, or a stand-in that holds every call.
  void start_bus(bool held_keyring) {
    ASSERT_TRUE(tray_.start(!held_keyring)) << "no private bus with a tray watcher";
    if (held_keyring) {
      ASSERT_TRUE(tray_.hold_secrets()) << "no keyring stand-in";
    }
    e2e::set_mock_launcher_env(home_, tray_.address(), "en_GB");
    home_.set_env("MOCK_CLIENT_VERSION", std::nullopt);
  }

  fs::path reports() const { return home_.path() / "reports"; }
  fs::path user_file() const {
    return home_.path() / "home/.config/pro.korvane.launcher/user.json";
  }
  std::vector<fs::path> bridge_files() const {
    return {client() / "krvn_voice.json",
            home_.path() / "home/.config/Wargaming.net/WorldOfTanks/krvn_voice.json"};
  }

  Json invoke(const std::string& command, const Json& args = Json::object(),
              const std::string& shown = "v") {
    return web_.invoke(command, args, shown);
  }
  // Starts a command in the page without waiting for its answer.
  void fire(const std::string& command, const Json& args = Json::object()) {
    const Json started = web_.execute("window.__KRVN__.invoke(" + Json(command).dump() + ", " +
                                      args.dump() + ").catch(() => {}); return true;");
    ASSERT_EQ(started, Json(true)) << command;
  }
  Json client_state() { return invoke("get_client_info", Json::object(), "v.state"); }
  Json wait_state(const std::string& state, std::chrono::seconds timeout) {
    return wait_for([&] { return client_state(); },
                    [&](const Json& v) { return v == Json({{"ok", state}}); }, timeout);
  }
  // The player's files as they stand.
  std::vector<std::string> player_files() const {
    return {e2e::read_text(store_file()), e2e::read_text(user_file()),
            e2e::read_text(client() / "installed.json")};
  }

  // Quits by `road` and checks what every row checks; `holding` says whether the held thing
  // still holds. Gives the milliseconds from the quit to the last process gone.
  long long quit_and_check(Road road, Held held, const std::function<bool()>& holding,
                           std::optional<pid_t> game = std::nullopt) {
    const auto pids = launchers();
    EXPECT_FALSE(pids.empty());
    auto before = player_files();
    const auto quit = std::chrono::steady_clock::now();
    if (road == Road::TrayExit) {
      EXPECT_TRUE(tray_.item(20s)) << "no tray icon";
      EXPECT_TRUE(tray_.click("Exit"));
    } else {
      for (pid_t pid : pids) ::kill(pid, SIGTERM);
    }
    const long long took = launchers_gone_ms(quit, 60s, 20ms);
    std::fprintf(stderr, "[ quit ] %s, %s: last process gone %lld ms after the quit\n",
                 name_of(held), road == Road::TrayExit ? "tray Exit" : "SIGTERM",
                 static_cast<long long>(took));
    EXPECT_TRUE(launchers().empty()) << name_of(held) << " held the exit";
    EXPECT_TRUE(holding()) << "the held thing let go before the launcher was gone";
    if (game) {
      EXPECT_FALSE(process_gone(*game)) << "the game was ended with the launcher";
    }
    std::this_thread::sleep_for(1s);  // what a task left behind would write now
    EXPECT_FALSE(fs::exists(client() / "krvn_autologin.json")) << "the token outlived the launcher";
    for (const auto& bridge : bridge_files()) {
      EXPECT_FALSE(fs::exists(bridge)) << bridge << " outlived the launcher";
    }
    if (held == Held::Download) {
      // Files landed until the exit; the index saved last, if one was, is whole and true to
      // the disk.
      std::error_code ec;
      std::size_t landed = 0;
      for (const auto& entry : fs::recursive_directory_iterator(client(), ec)) {
        landed += entry.is_regular_file() ? 1 : 0;
      }
      std::fprintf(stderr, "[ quit ] %zu files in the client folder\n", landed);
      const bool saved = fs::exists(client() / "installed.json");
      const Json index = Json::parse(e2e::read_text(client() / "installed.json"), nullptr, false);
      EXPECT_TRUE(!saved || (index.is_object() && index["files"].is_object()))
          << e2e::read_text(client() / "installed.json");
      if (saved && index.is_object() && index["files"].is_object()) {
        for (const auto& [path, file] : index["files"].items()) {
          EXPECT_EQ(fs::file_size(client() / path, ec), file["size"].get<std::uint64_t>()) << path;
        }
      }
      const auto after = player_files();
      EXPECT_EQ(after[0], before[0]);
      EXPECT_EQ(after[1], before[1]);
    } else {
      auto after = player_files();
      // The installation's id is made by the first report that needs it, whenever that is.
      for (auto* store : {&after[0], &before[0]}) {
        Json parsed = Json::parse(*store, nullptr, false);
        if (parsed.is_object()) parsed.erase("client_id");
        *store = parsed.dump();
      }
      EXPECT_EQ(after, before) << "written after the exit began";
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(reports(), ec)) {
      ADD_FAILURE() << "sanitizer report " << entry.path() << ":\n" << e2e::read_text(entry.path());
    }
    return took;
  }

  void run_row(Road road, Held held);

  e2e::TrayHost tray_;
  testing::webdriver::Session web_;
};

// A content base of this test: a few large files sent slowly and many small ones.
class SlowContent {
 public:
  SlowContent() {
    Json files = Json::array();
    for (int i = 0; i < 4; ++i) add(files, "big/" + std::to_string(i) + ".pkg", 8 << 20, true);
    for (int i = 0; i < 300; ++i) add(files, "small/" + std::to_string(i) + ".xml", 2000, false);
    server_.answer("GET", "/client/manifest.json", 200,
                   Json({{"version", kMockClientVersion}, {"total_size", 0}, {"files", files},
                         {"overlays", Json::array()}})
                       .dump());
  }
  std::string base() const { return server_.base_url(); }

 private:
  void add(Json& files, const std::string& path, std::size_t size, bool slow) {
    auto bytes = std::make_shared<std::string>(pattern(size, static_cast<unsigned>(files.size())));
    files.push_back({{"path", path}, {"size", size}, {"sha256", sha256_hex(*bytes)},
                     {"url", "/files/" + path}});
    server_.on("GET", "/files/" + path, [bytes, slow](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [bytes, slow](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= bytes->size()) {
              sink.done();
              return true;
            }
            if (slow) std::this_thread::sleep_for(20ms);
            const std::size_t n = std::min<std::size_t>(32768, bytes->size() - offset);
            return sink.write(bytes->data() + offset, n);
          });
    });
  }
  testing::TestServer server_;
};

void Quit::run_row(Road road, Held held) {
  std::optional<testing::TestServer> api;
  std::optional<SlowContent> content;
  std::optional<testing::MurmurServer> voice;
  std::optional<testing::GamePeer> peer;
  start_bus(held == Held::KeyringCall);
  if (held == Held::SignInAnswer) {
    api.emplace();
    api->hold("sign-in");
    api->on("POST", "/auth/login", [&](const httplib::Request&, httplib::Response& res) {
      api->wait_at("sign-in");
      res.status = 500;
    });
    // Every request of this launcher goes to the test's own server.
    home_.set_env("MOCK_API", std::nullopt);
    home_.set_env("KRVN_API_BASE", api->base_url());
    home_.set_env("KRVN_CDN_BASE", api->base_url());
  }
  if (held == Held::Download) {
    // The mock would serve the client itself: the web API and the content base are the test's.
    content.emplace();
    home_.set_env("MOCK_API", std::nullopt);
    home_.set_env("KRVN_API_BASE", content->base());
    home_.set_env("KRVN_CDN_BASE", content->base());
  }
  std::optional<testing::TestServer> manifest;
  if (held == Held::VoiceSession) {
    voice.emplace("sesame", 50000);
    home_.set_env("KRVN_VOICE_DEV",
                  Json({{"host", "127.0.0.1"}, {"port", voice->port()}, {"username", "kilo"},
                        {"password", "sesame"}, {"cert_sha256", voice->certificate().sha256_hex}})
                      .dump());
  }
  if (held == Held::GameRun || held == Held::Verification || held == Held::FolderPicker ||
      held == Held::KeyringCall || held == Held::SignInAnswer || held == Held::VoiceSession) {
    Json files = Json::object();
    if (held == Held::Verification) {
      // Enough bytes that the check is still reading them when the quit comes; sparse, so
      // they cost no disk.
      constexpr std::uint64_t kSize = 512ull << 20;
      common::Sha256 digest;
      const std::string zeros(1 << 20, '\0');
      for (std::uint64_t done = 0; done < kSize; done += zeros.size()) digest.update(zeros);
      const std::string sha = digest.finish_hex();
      for (int i = 0; i < 6; ++i) {
        const std::string path = "res/pack" + std::to_string(i) + ".pkg";
        fs::create_directories((client() / path).parent_path());
        std::ofstream(client() / path, std::ios::binary).close();
        fs::resize_file(client() / path, kSize);
        files[path] = {{"size", kSize}, {"sha256", sha}};
      }
      // The client as the content base lists it, so the check has all of it to read.
      Json listed = Json::array();
      for (const auto& [path, file] : files.items()) {
        listed.push_back({{"path", path}, {"size", file["size"]}, {"sha256", file["sha256"]},
                          {"url", "/files/" + path}});
      }
      manifest.emplace();
      manifest->answer("GET", "/client/manifest.json", 200,
                       Json({{"version", kMockClientVersion}, {"total_size", 0},
                             {"files", listed}, {"overlays", Json::array()}})
                           .dump());
      home_.set_env("MOCK_API", std::nullopt);
      home_.set_env("KRVN_API_BASE", manifest->base_url());
      home_.set_env("KRVN_CDN_BASE", manifest->base_url());
    }
    installed_client(kMockClientVersion, files);
  }
  if (held == Held::GameRun) {
    fs::copy_file(KRVN_FAKEGAME_BIN, client() / "Korvane.exe");
    std::ofstream(client() / "fakegame.script") << "sleep 62000\nexit 0\n";
  }
  write_settings();
  ASSERT_NO_FATAL_FAILURE(web_.start(KRVN_LAUNCHER_BIN));
  ASSERT_TRUE(tray_.item(60s)) << "no tray icon";
  // The page stores the settings it opened with once; the quit comes after that.
  ASSERT_EQ(wait_for([&] { return Json(e2e::read_text(store_file()).find("game_language") !=
                                       std::string::npos); },
                     [](const Json& v) { return v == Json(true); }, 30s),
            Json(true));
  std::function<bool()> holding = [] { return true; };
  std::optional<pid_t> game;
  switch (held) {
    case Held::FolderPicker:
      ASSERT_EQ(wait_state("Ready", 90s), Json({{"ok", "Ready"}}));
      fire("pick_install_dir");
      std::this_thread::sleep_for(2s);  // the dialog up on the screen
      break;
    case Held::SignInAnswer:
      fire("login", {{"login", kLogin}, {"password", kPassword}});
      ASSERT_TRUE(wait_for([&] { return Json(!api->requests_to("/auth/login").empty()); },
                           [](const Json& v) { return v == Json(true); }, 30s) == Json(true));
      break;
    case Held::KeyringCall:
      fire("login", {{"login", kLogin}, {"password", kPassword}});
      ASSERT_TRUE(wait_for([&] { return Json(tray_.held_secret_calls() > 0); },
                           [](const Json& v) { return v == Json(true); }, 30s) == Json(true));
      // libsecret's calls give up after 25 s without an answer: until then the stand-in holds.
      holding = [&] {
        const auto first = tray_.first_held_call();
        return first && std::chrono::steady_clock::now() - *first < 25s;
      };
      break;
    case Held::GameRun: {
      ASSERT_EQ(wait_state("Ready", 90s), Json({{"ok", "Ready"}}));
      ASSERT_EQ(invoke("login", {{"login", kLogin}, {"password", kPassword}}, "null"),
                Json({{"ok", nullptr}}));
      ASSERT_EQ(invoke("launch_game"), Json({{"ok", nullptr}}));
      const Json record = wait_for(
          [&] { return Json::parse(e2e::read_text(client() / "fakegame.json"), nullptr, false); },
          [](const Json& v) { return v.is_object(); }, 20s);
      ASSERT_TRUE(record.is_object());
      game = static_cast<pid_t>(record["pid"].get<long>());
      break;
    }
    case Held::Download:
      ASSERT_TRUE(invoke("check_update").contains("ok"));
      fire("start_update");
      ASSERT_EQ(wait_state("Downloading", 30s), Json({{"ok", "Downloading"}}));
      std::this_thread::sleep_for(std::chrono::milliseconds(2000 + std::rand() % 3000));
      break;
    case Held::Verification:
      ASSERT_EQ(wait_state("Ready", 90s), Json({{"ok", "Ready"}}));
      fire("verify_files");
      ASSERT_EQ(wait_state("Verifying", 30s), Json({{"ok", "Verifying"}}));
      break;
    case Held::VoiceSession: {
      ASSERT_EQ(wait_state("Ready", 90s), Json({{"ok", "Ready"}}));
      ASSERT_EQ(invoke("login", {{"login", kLogin}, {"password", kPassword}}, "null"),
                Json({{"ok", nullptr}}));
      // The game's side of the bridge: it switches voice on and is told once the launcher sits
      // in the server's root channel.
      const Json bridge = wait_for(
          [&] { return Json::parse(e2e::read_text(bridge_files()[1]), nullptr, false); },
          [](const Json& v) { return v.is_object(); }, 20s);
      ASSERT_TRUE(bridge.is_object()) << "no voice bridge file";
      peer.emplace(bridge["port"].get<std::uint16_t>());
      ASSERT_TRUE(peer->send_line(Json({{"t", "hello"}, {"v", 2},
                                        {"secret", bridge["secret"]}, {"dbid", 1},
                                        {"nick", "Commander"}})
                                      .dump()));
      ASSERT_EQ(peer->read_line(), R"({"t":"welcome","v":2})");
      ASSERT_TRUE(peer->send_line(R"({"t":"settings","enabled":true})"));
      bool joined = false;
      while (auto line = peer->read_line(15s)) {
        const Json state = Json::parse(*line, nullptr, false);
        if (state.is_object() && state.value("connected", false) &&
            state.value("channel", "") == "Root") {
          joined = true;
          break;
        }
      }
      ASSERT_TRUE(joined) << voice->log();
      std::this_thread::sleep_for(1s);  // audio flowing both ways
      // The server still stands when the launcher is gone; the game is told the bridge closed.
      holding = [&] { return testing::accepts(voice->port()); };
      break;
    }
  }
  if (held == Held::SignInAnswer) holding = [&] { return api->requests_to("/auth/login").size() == 1; };
  quit_and_check(road, held, holding, game);
  if (peer) {
    EXPECT_TRUE(peer->closed_within(5s)) << "the game's bridge connection outlived the launcher";
  }
  if (game) ::kill(*game, SIGTERM);
  if (api) api->release("sign-in");
}

struct Row {
  Held held;
  Road road;
};

class QuitRow : public Quit, public ::testing::WithParamInterface<Row> {};

TEST_P(QuitRow, EndsTheLauncherWhileTheWaitHolds) { run_row(GetParam().road, GetParam().held); }

std::vector<Row> rows() {
  std::vector<Row> out;
  for (Held held : {Held::FolderPicker, Held::SignInAnswer, Held::KeyringCall, Held::GameRun,
                    Held::Download, Held::Verification, Held::VoiceSession}) {
    for (Road road : {Road::TrayExit, Road::Sigterm}) out.push_back({held, road});
  }
  return out;
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  static const char* const held[] = {"FolderPicker", "SignInAnswer", "KeyringCall", "GameRun",
                                     "Download",     "Verification", "VoiceSession"};
  return std::string(held[static_cast<int>(info.param.held)]) +
         (info.param.road == Road::TrayExit ? "_TrayExit" : "_Sigterm");
}

INSTANTIATE_TEST_SUITE_P(Waits, QuitRow, ::testing::ValuesIn(rows()), row_name);

// Quits during a download again and again, at a different moment each time.
class QuitDuringDownload : public Quit, public ::testing::WithParamInterface<Road> {};

TEST_P(QuitDuringDownload, NeverCrashesAndLeavesTheIndexWhole) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    run_row(GetParam(), Held::Download);
    if (HasFatalFailure()) return;
    web_.stop(home_.path() / "home");
    tray_.stop();
    web_ = testing::webdriver::Session();
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, QuitDuringDownload, ::testing::Values(Road::TrayExit, Road::Sigterm),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return std::string(info.param == Road::TrayExit ? "TrayExit" : "Sigterm");
                         });

}  // namespace quit_rows
}  // namespace krvn
