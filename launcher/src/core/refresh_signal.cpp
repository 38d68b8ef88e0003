#include "core/refresh_signal.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>

namespace krvn {

// The permit is the flag; the channel only rings the waiter. A receive that loses a race to the
// timer may swallow a ring, never the permit.
struct RefreshSignal::State {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  explicit State(const runtime::Executor& executor) : bell(executor, 1) {}
  std::atomic<bool> permit{false};
  Channel bell;
};

RefreshSignal::RefreshSignal() : state_(std::make_shared<State>(runtime::executor())) {}

void RefreshSignal::wake() const {
  state_->permit.store(true, std::memory_order_release);
  state_->bell.try_send(asio::error_code{}, true);
}

bool RefreshSignal::try_take() const {
  return state_->permit.exchange(false, std::memory_order_acq_rel);
}

runtime::Task<void> RefreshSignal::wait_rung(std::chrono::steady_clock::duration timeout) const {
  using namespace asio::experimental::awaitable_operators;
  auto state = state_;  // the signal may be a temporary of the caller
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  co_await (state->bell.async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
}

runtime::Task<bool> RefreshSignal::wait_for(std::chrono::steady_clock::duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto self = *this;
  while (true) {
    if (self.try_take()) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    co_await self.wait_rung(deadline - now);
  }
}

}  // namespace krvn
