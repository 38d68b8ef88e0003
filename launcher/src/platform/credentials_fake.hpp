// An in-memory credential store for tests, with failures to inject and hooks that run inside
// every call (on the caller's thread), so a test can hold a call in flight before or after it
// touched the entry.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credentials.hpp"

namespace krvn::platform {

class FakeCredentials final : public Credentials {
 public:
  enum class Op : std::uint8_t { Read, Store, Remove };
  enum class Phase : std::uint8_t { Before, After };

  std::expected<std::optional<std::string>, std::string> read(std::string_view user) override;
  std::expected<void, std::string> store(std::string_view user, std::string_view secret) override;
  std::expected<Removal, std::string> remove(std::string_view user) override;

  // Every later call of `op` fails with `text` until cleared with nullopt.
  void fail(Op op, std::optional<std::string> text);
  // Runs twice in each call: before the entry is touched and after, just before the answer. A
  // hook that throws ends the call with that exception.
  void on_call(std::function<void(Op, Phase)> hook);

  std::optional<std::string> secret(std::string_view user) const;
  void put(std::string_view user, std::string secret);
  int calls(Op op) const;
  // Every later call asks `on_expected_thread` (under the fake's lock) whether it runs where
  // it should; all_on_expected_thread() is false once one did not.
  void check_threads(std::function<bool()> on_expected_thread);
  bool all_on_expected_thread() const;

 private:
  // Counts the call, runs the Before hook and gives the injected failure, if any.
  std::optional<std::string> begin(Op op);
  void end(Op op);

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::map<Op, std::string> failures_;
  std::map<Op, int> calls_;
  std::function<void(Op, Phase)> hook_;
  std::function<bool()> on_expected_thread_;
  bool off_thread_ = false;
};

}  // namespace krvn::platform
