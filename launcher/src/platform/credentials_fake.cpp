/*
 * Keeps secrets in a map and lets a test steer and watch the calls made on it. Each store
 * operation passes through begin(), touches the entry, and then passes through end(); an injected
 * failure returns right after begin(), with the entry untouched and no After hook. One mutex
 * guards the shared state and is released while a hook runs, so a hook may use the fake itself.
 */
#include "platform/credentials_fake.hpp"

#include <utility>

namespace krvn::platform {

std::optional<std::string> FakeCredentials::begin(Op op) {
  std::function<void(Op, Phase)> hook;
  {
    std::lock_guard lock(mutex_);
    ++calls_[op];
    // Runs with the mutex held, which is not recursive, so the check must not call back into the
    // fake.
    if (on_expected_thread_ && !on_expected_thread_()) off_thread_ = true;
    hook = hook_;
  }
  // Outside the lock: the hook may wait for the test while other calls go on.
  if (hook) hook(op, Phase::Before);
  // Failures are looked up after the hook, so one set while the call was held there already
  // applies to this call.
  std::lock_guard lock(mutex_);
  if (auto it = failures_.find(op); it != failures_.end()) return it->second;
  return std::nullopt;
}

void FakeCredentials::end(Op op) {
  std::function<void(Op, Phase)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(op, Phase::After);
}

std::expected<std::optional<std::string>, std::string> FakeCredentials::read(
    std::string_view user) {
  if (auto failure = begin(Op::Read)) return std::unexpected(std::move(*failure));
  // Taken before the After hook, so a change made while the call is held there does not alter the
  // answer. secret() takes the lock itself.
  std::optional<std::string> secret = this->secret(user);
  end(Op::Read);
  return secret;
}

std::expected<void, std::string> FakeCredentials::store(std::string_view user,
                                                        std::string_view secret) {
  if (auto failure = begin(Op::Store)) return std::unexpected(std::move(*failure));
  put(user, std::string(secret));
  end(Op::Store);
  return {};
}

std::expected<Removal, std::string> FakeCredentials::remove(std::string_view user) {
  if (auto failure = begin(Op::Remove)) return std::unexpected(std::move(*failure));
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    removed = entries_.erase(std::string(user)) > 0;
  }
  end(Op::Remove);
  return removed ? Removal::Removed : Removal::Missing;
}

void FakeCredentials::fail(Op op, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  if (text) {
    failures_.insert_or_assign(op, std::move(*text));
  } else {
    failures_.erase(op);
  }
}

void FakeCredentials::on_call(std::function<void(Op, Phase)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// Looks at the entry directly, without counting a call or running hooks.
std::optional<std::string> FakeCredentials::secret(std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(user);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void FakeCredentials::put(std::string_view user, std::string secret) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(user), std::move(secret));
}

int FakeCredentials::calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

void FakeCredentials::check_threads(std::function<bool()> on_expected_thread) {
  std::lock_guard lock(mutex_);
  // Only the check is replaced: off_thread_ stays set once a call has failed one.
  on_expected_thread_ = std::move(on_expected_thread);
}

bool FakeCredentials::all_on_expected_thread() const {
  std::lock_guard lock(mutex_);
  return !off_thread_;
}

}  // namespace krvn::platform
