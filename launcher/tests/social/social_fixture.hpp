// What the player-data tests share: a local web API, an AppState pointed at it (or at the
// offline mock), a session store over an in-memory credential store, and a way to run a task.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/tokens.hpp"
#include "common/record.hpp"
#include "core/config.hpp"
#include "platform/credentials_fake.hpp"
#include "core/runtime.hpp"
#include "session/store.hpp"
#include "session/state.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace krvn::testing {

template <class T>
T run_task(runtime::Task<T> task) {
  return asio::co_spawn(asio::make_strand(runtime::io()), std::move(task), asio::use_future).get();
}

inline std::shared_ptr<AppState> make_social_state(const std::string& api_base, bool mock) {
  Config config;
  config.api_base = api_base;
  config.cdn_base = api_base;
  config.mock = mock;
  api::ApiClient client;
  client.api_base = api_base;
  client.cdn_base = api_base;
  client.mock = mock;
  return std::make_shared<AppState>(std::move(config), std::move(client), nullptr);
}

// The page's form of a record: compact JSON in declared member order.
template <class T>
std::string page_text(const T& value) {
  return common::to_json(value).dump();
}

class SocialTest : public ::testing::Test {
 protected:
  explicit SocialTest(bool mock = false) {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      home_.set_env(name, std::nullopt);
    }
    home_.set_env("no_proxy", "*");
    home_.set_env("KRVN_PROFILE", std::nullopt);
    state_ = make_social_state(server_.base_url(), mock);
    store_ = session::make_session_store(state_, credentials_);
  }

  void sign_in(std::string access, std::string refresh = "R1") {
    auto saved =
        run_task(store_->save_tokens(api::TokenPair{std::move(access), std::move(refresh)}));
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
  }

  // Answers /auth/refresh with a new pair, as the server does for a good refresh token.
  void serve_refresh(const std::string& access, const std::string& refresh) {
    server_.answer("POST", "/auth/refresh", 200,
                   R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"("})");
  }

  TempHome home_;
  TestServer server_;
  std::shared_ptr<platform::FakeCredentials> credentials_ =
      std::make_shared<platform::FakeCredentials>();
  std::shared_ptr<AppState> state_;
  std::shared_ptr<session::SessionStore> store_;
};

class MockSocialTest : public SocialTest {
 protected:
  MockSocialTest() : SocialTest(true) {}
};

}  // namespace krvn::testing
