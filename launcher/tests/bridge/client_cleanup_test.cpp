// The clean-up at the end of an install, an update and a verification, through the page bridge
// against a local content server: an older index's spelling of a path or an unselected
// overlay's path never costs a listed file, and Ready means every listed file is in place.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "testing/http_server.hpp"
#include "updater/index.hpp"

namespace krvn::bridge_test {
namespace {

using namespace std::chrono_literals;
using Files = std::vector<std::pair<std::string, std::string>>;

std::string sha256_of(std::string_view bytes) {
  common::Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

class ClientCleanUp : public LauncherBridge {
 protected:
  ~ClientCleanUp() override { stop_launcher(); }  // before the server goes

  Json call(const std::string& command, Json args = Json::object()) {
    auto reply = app->invoke(command, std::move(args));
    EXPECT_TRUE(reply.has_value()) << command << ": " << reply.error().dump();
    return reply ? *reply : Json();
  }
  void wait_ready() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const Json info = call("get_client_info");
      if (info.value("state", "") == "Ready") return;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << info.dump();
      std::this_thread::sleep_for(20ms);
    }
  }
  // Version 2 of the client: `files`, and an optional overlay "dxvk" of `overlay`.
  void publish(const Files& files, const Files& overlay) {
    int served = 0;
    auto list = [&](const Files& of) {
      Json out = Json::array();
      for (const auto& [path, content] : of) {
        const std::string url = "/files/" + std::to_string(served++);
        server.answer("GET", url, 200, content, {}, "application/octet-stream");
        out.push_back({{"path", path}, {"size", content.size()}, {"sha256", sha256_of(content)},
                       {"url", url}});
      }
      return out;
    };
    Json manifest = {{"version", "2"}, {"total_size", 0}, {"files", list(files)}};
    manifest["overlays"] = Json::array(
        {{{"id", "dxvk"}, {"name", "DXVK"}, {"total_size", 0}, {"files", list(overlay)}}});
    server.answer("GET", "/client/manifest.json", 200, manifest.dump());
  }

  testing::TestServer server;
};

TEST_F(ClientCleanUp, ReadyWithEveryListedFileInPlace) {
  struct Case {
    const char* name;
    std::string recorded;  // the older index's spelling of the file on disk, or none
    Files files;
    Files overlay;  // not selected
    bool verify;
  };
  const Case cases[] = {
      {"an older index with a backslash, then an update", "res\\a.pkg",
       {{"res/a.pkg", "package bytes"}}, {}, false},
      {"the same index, then a verification", "res\\a.pkg", {{"res/a.pkg", "package bytes"}}, {},
       true},
      {"a base file that is an unselected overlay's partial file, installed", "",
       {{"d/a.part", "base bytes"}}, {{"d/a", "overlay bytes"}}, false},
  };
  home.set_env("KRVN_CDN_BASE", server.base_url());
  start_launcher(/*mock=*/false, api_base_of("http://127.0.0.1:" + std::to_string(closed_port())));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path dir = home.path() / ("client" + std::to_string(n++));
    if (!c.recorded.empty()) {
      const auto& [path, content] = c.files[0];
      std::filesystem::create_directories((dir / path).parent_path());
      ASSERT_TRUE(common::atomic_write(dir / path, content).has_value());
      updater::LocalIndex index;
      index.version = "1";
      index.files[c.recorded] = {content.size(), sha256_of(content)};
      ASSERT_TRUE(updater::save_index(index, dir).has_value());
    }
    publish(c.files, c.overlay);
    Json settings = call("get_settings");
    settings["install_dir"] = dir.string();
    call("set_settings", Json{{"settings", settings}});
    call("check_update");
    call(c.verify ? "verify_files" : "start_update");
    wait_ready();
    for (const auto& [path, content] : c.files) {
      auto bytes = common::read_file(dir / path);
      EXPECT_EQ(bytes.value_or("<missing>"), content) << path;
    }
    const auto index = updater::load_index(dir);
    EXPECT_EQ(index.version, std::optional<std::string>("2"));
    EXPECT_EQ(index.files.size(), c.files.size());
    // A second look finds the client whole.
    const Json again = call("check_update");
    EXPECT_EQ(again.value("state", ""), "Ready") << again.dump();
    EXPECT_EQ(again.value("pending_files", -1), 0) << again.dump();
  }
}

}  // namespace
}  // namespace krvn::bridge_test
