// Helpers for tests that talk to the local test server through the HTTP engine.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

#include "api/client.hpp"
#include "http/engine.hpp"
#include "core/runtime.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace krvn::testing {

// Runs a task on a strand of the runtime and waits for its result.
template <class T>
T run_task(runtime::Task<T> task) {
  return asio::co_spawn(asio::make_strand(runtime::io()), std::move(task), asio::use_future).get();
}

// Keeps proxies of the machine out of the way: tests talk to 127.0.0.1 only.
inline void bypass_proxies(TempHome& home) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    home.set_env(name, std::nullopt);
  }
  home.set_env("no_proxy", "*");
}

// The API client's options, trusting the certificate of the test's HTTPS servers.
inline http::ClientOptions test_options(const TestCertificate& certificate) {
  http::ClientOptions options = api::api_http_options();
  options.test_ca_file = certificate.cert;
  return options;
}

// Polls `done` for up to five seconds.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace krvn::testing
