// The world of an account test: a temporary home, the local web server as the API, a private
// HTTP engine, fake credentials behind a real SessionStore, and the store's change log.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "common/fs.hpp"
#include "core/config.hpp"
#include "http/engine.hpp"
#include "platform/credentials_fake.hpp"
#include "core/runtime.hpp"
#include "session/store.hpp"
#include "session/state.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace krvn::account_test {

inline constexpr std::string_view kPrefix = "/launcher/api/v1";

template <class T>
std::future<T> start(runtime::Task<T> task) {
  return asio::co_spawn(asio::make_strand(runtime::io()), std::move(task), asio::use_future);
}

template <class T>
T run(runtime::Task<T> task) {
  return start(std::move(task)).get();
}

// Polls `done` for up to ten seconds.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A loopback port nothing listens on (bound for a moment, then closed).
inline std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

inline std::string api_path(std::string_view path) {
  return std::string(kPrefix) + std::string(path);
}

class AccountTest : public ::testing::Test {
 protected:
  explicit AccountTest(bool mock = false) {
    // Tests talk to 127.0.0.1 only, whatever proxies the machine names.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      home.set_env(name, std::nullopt);
    }
    home.set_env("no_proxy", "*");
    home.set_env("KRVN_PROFILE", std::nullopt);

    use_api_base(mock ? "http://127.0.0.1:9" : server.base_url() + std::string(kPrefix), mock);
  }

  // Builds the state and the store over `base`; the credential entry and "user.json" stay.
  void use_api_base(const std::string& base, bool mock = false) {
    api::ApiClient client;
    client.api_base = base;
    client.cdn_base = client.api_base;
    client.http = http::HttpClient(api::api_http_options(), engine);
    client.mock = mock;
    client.mock_cdn = mock;
    Config config;
    config.api_base = client.api_base;
    config.cdn_base = client.api_base;
    config.mock = mock;
    state = std::make_shared<AppState>(std::move(config), std::move(client), nullptr);
    store = session::make_session_store(state, fake, [this](session::SessionChange change) {
      std::lock_guard lock(changes_mutex);
      changes.push_back(change);
    });
  }

  std::vector<session::SessionChange> seen_changes() {
    std::lock_guard lock(changes_mutex);
    return changes;
  }

  // A session stored by an earlier run: in the credential entry, not yet in memory.
  void stored_session(const api::TokenPair& pair) {
    fake->put(store->entry_user(), session::token_secret(pair));
  }
  std::optional<std::string> stored_secret() { return fake->secret(store->entry_user()); }

  std::filesystem::path user_file() { return *store->user_file_path(); }
  void write_user_file(std::string_view text) {
    ASSERT_TRUE(common::atomic_write(user_file(), text, ".tmp"));
  }
  std::optional<std::string> user_file_text() { return store->load_user_json(); }

  std::vector<testing::RecordedRequest> requests_to(std::string_view path) {
    return server.requests_to(api_path(path));
  }

  testing::TempHome home;
  testing::TestServer server;
  // Declared after the server: closing the engine first ends its kept-alive connections.
  std::shared_ptr<http::Engine> engine = http::Engine::create().value();
  std::shared_ptr<platform::FakeCredentials> fake = std::make_shared<platform::FakeCredentials>();
  std::shared_ptr<AppState> state;
  std::shared_ptr<session::SessionStore> store;
  std::mutex changes_mutex;
  std::vector<session::SessionChange> changes;
};

// A profile answer of the web API.
inline std::string profile_body(std::string_view nick, std::uint64_t id = 7) {
  return R"({"id":)" + std::to_string(id) + R"(,"nickname":")" + std::string(nick) +
         R"(","login":")" + std::string(nick) + R"(@example.org"})";
}

}  // namespace krvn::account_test
