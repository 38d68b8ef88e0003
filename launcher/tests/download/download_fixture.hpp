// A game file served by the local test server, an install folder, and a download context
// on a private HTTP engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "core/runtime.hpp"
#include "http/engine.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"
#include "updater/download_file.hpp"

namespace krvn::updater::test {

template <class T>
T run_task(runtime::Task<T> task) {
  return asio::co_spawn(asio::make_strand(runtime::io()), std::move(task), asio::use_future).get();
}

inline double millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Polls `done` for up to ten seconds.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Bytes that differ from one position to the next, so a misplaced piece shows.
inline std::string pattern(std::size_t size, unsigned salt = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + 7 + salt) % 251);
  return out;
}

inline std::string sha256_hex(std::string_view bytes) {
  common::Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

inline std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  auto bytes = common::read_file(path);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// Sends `bytes` as a chunked body in pieces of `piece` bytes, so the server never applies a
// Range itself; `complete` false breaks the connection off after the bytes instead of ending
// the body.
inline void send_body(httplib::Response& res, int status, std::string bytes, bool complete = true,
                      std::size_t piece = 16384) {
  res.status = status;
  auto shared = std::make_shared<std::string>(std::move(bytes));
  res.set_chunked_content_provider(
      "application/octet-stream",
      [shared, complete, piece](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= shared->size()) {
          if (!complete) return false;
          sink.done();
          return true;
        }
        const std::size_t n = std::min(piece, shared->size() - offset);
        return sink.write(shared->data() + offset, n);
      });
}

// The first byte a "Range: bytes=N-" header asks for; 0 without one.
inline std::uint64_t range_start(const httplib::Request& req) {
  const std::string value = req.get_header_value("Range");
  if (!value.starts_with("bytes=")) return 0;
  return std::stoull(value.substr(6));
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      home_.set_env(name, std::nullopt);
    }
    home_.set_env("no_proxy", "*");
    auto made = http::Engine::create();
    EXPECT_TRUE(made.has_value());
    engine_ = *made;
    context_ = make_context();
    install_ = home_.path() / "client";
  }

  std::shared_ptr<FileContext> make_context(std::uint64_t rate_bps = 0) {
    auto context = std::make_shared<FileContext>(FileContext{
        .http = http::HttpClient(api::download_http_options(), engine_),
        .progress = std::make_shared<UpdateProgress>(),
        .limiter = std::make_shared<BandwidthLimiter>(rate_bps),
        .cancel = std::make_shared<CancelSignal>(),
        .retry_pause = std::chrono::milliseconds(5),
    });
    return context;
  }

  api::ManifestFile manifest_file(const std::string& path, const std::string& content,
                                  const std::string& url_path = "/f") const {
    return api::ManifestFile{.path = path,
                             .size = content.size(),
                             .sha256 = sha256_hex(content),
                             .url = server_.base_url() + url_path};
  }

  Result<void> download(const api::ManifestFile& file) {
    return run_task(download_file(install_, context_, file));
  }

  std::uint64_t downloaded() const { return context_->progress->downloaded.load(); }

  // Declared first: destroyed after the engine, once no client is left.
  krvn::testing::TempHome home_;
  krvn::testing::TestServer server_;
  std::shared_ptr<http::Engine> engine_;
  std::shared_ptr<FileContext> context_;
  std::filesystem::path install_;
};

}  // namespace krvn::updater::test
