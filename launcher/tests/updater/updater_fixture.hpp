// An updater handle with a recording event sink, a temporary install folder and fakes for the
// file transfer, the free-space probe and the process scan.
#pragma once

#include <gtest/gtest.h>

#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/record.hpp"
#include "common/sha256.hpp"
#include "testing/temp_home.hpp"
#include "updater/handle.hpp"

namespace krvn::updater_test {

using namespace std::chrono_literals;
using updater::UpdateState;
using Kind = UpdateState::Kind;

struct Event {
  std::string name;
  std::string payload;  // compact JSON
};

// Events may be sent from the runtime's threads while the test thread reads them, so every access
// takes the mutex, and events() hands out a copy that stays valid after the lock is gone.
class RecordingSink final : public updater::EventSink {
 public:
  void emit(std::string_view name, const common::OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    // The payload is only borrowed for the call, so it is turned into text here.
    events_.push_back({std::string(name), payload.dump()});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    // Loops over the copy, so the lock is not held meanwhile; the events keep the order in which
    // they were sent.
    for (const auto& e : events()) {
      if (e.name == "update://state") out.push_back(e.payload);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

template <class T>
T run_task(runtime::Task<T> task, std::chrono::seconds limit = 30s) {
  // The task runs on the strand while the calling thread blocks. Calling this from the strand
  // itself, or while holding a lock the task needs, would leave it waiting until the limit.
  auto future = asio::co_spawn(runtime::strand(), std::move(task), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not end";
    // There is no T to return, and the task may still use locals of the test, so the process ends
    // here instead of unwinding under it.
    std::abort();
  }
  return future.get();
}

inline std::string sha256_hex(std::string_view bytes) {
  common::Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

inline api::ManifestFile manifest_file(std::string path, std::string_view content) {
  // Size and hash come from the same bytes, so an entry made with "r" matches a file written with
  // "r" and has size 1.
  return {std::move(path), content.size(), sha256_hex(content), "http://127.0.0.1:9/x"};
}

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    install_dir = home.path() / "client";
    sink = std::make_shared<RecordingSink>();
    updater::UpdaterShared shared;
    shared.install_dir = install_dir;
    up = updater::make_updater(sink, api::ApiClient{}, std::move(shared), 0);
    hooks = std::make_shared<updater::JobHooks>();
    // No game is found by default, whatever processes the machine is running.
    hooks->find_running_game = [](const std::filesystem::path&) {
      return std::vector<std::uint32_t>{};
    };
    // The fixture keeps its own pointer to the hooks, so a test can replace a function later and
    // every copy of the updater handle sees it.
    up.hooks = hooks;
  }

  // Runs fn on the locked record.
  template <class F>
  auto with_shared(F fn) {
    auto guard = up.shared->lock();
    EXPECT_TRUE(guard.has_value());
    // The guard lives until the result has been built, so fn must not call with_shared again. The
    // auto return type yields a copy, never a reference into the record.
    return fn(**guard);
  }
  UpdateState state() { return updater::current_update_state(*up.shared); }

  void write(const std::string& rel, std::string_view content) {
    const auto path = install_dir / rel;
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(common::atomic_write(path, content).has_value());
  }
  std::string read(const std::string& rel) {
    auto bytes = common::read_file(install_dir / rel);
    // The marker keeps a missing file apart from an empty one in a comparison.
    return bytes ? *bytes : std::string("<missing>");
  }
  bool exists(const std::string& rel) { return std::filesystem::exists(install_dir / rel); }

  // Waits until the state leaves the busy ones.
  void wait_idle(std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (state().busy()) {
      // Past the limit the assertion leaves this helper, not the test, which goes on with the
      // failure recorded.
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "still " << state().debug();
      std::this_thread::sleep_for(5ms);
    }
  }

  // Waits for one state; the gap between a verification and the download it starts is idle.
  void wait_for_state(const UpdateState& wanted, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!(state() == wanted)) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "still " << state().debug();
      std::this_thread::sleep_for(5ms);
    }
  }

  // Members are destroyed in reverse order, so the temporary folder, declared first, outlives the
  // updater handle that works in it.
  testing::TempHome home;
  std::filesystem::path install_dir;
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<updater::JobHooks> hooks;
  updater::Updater up;
};

}  // namespace krvn::updater_test
