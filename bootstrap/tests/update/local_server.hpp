// A cpp-httplib server on 127.0.0.1 for the update tests, and the environment they run in.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "testing/temp_home.hpp"

namespace krvn::bootstrap::update::test {

class LocalServer {
 public:
  // Routes are set up before the server listens; handlers run on the server's threads.
  explicit LocalServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and the join would hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A temporary folder as program folder, with no proxy variable of the machine in the way.
class UpdateEnv {
 public:
  UpdateEnv() {
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                             "http_proxy", "NO_PROXY", "no_proxy"}) {
      home_.set_env(name, std::nullopt);
    }
    dir_ = home_.path() / "app";
    std::filesystem::create_directories(dir_);
  }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& root() const { return home_.path(); }
  void set_env(const std::string& name, std::optional<std::string> value) {
    home_.set_env(name, std::move(value));
  }

 private:
  krvn::testing::TempHome home_;
  std::filesystem::path dir_;
};

}  // namespace krvn::bootstrap::update::test
