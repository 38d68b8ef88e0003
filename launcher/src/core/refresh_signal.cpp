#include "core/refresh_signal.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <list>
#include <mutex>

namespace krvn {
namespace {
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
}

// The permit is a flag. Every waiter parks on a channel of its own, which a wake closes: a
// channel is never used again after a wait on it lost a race (Asio 1.22's channels do not
// always take a send after a cancelled receive).
struct RefreshSignal::State {
  std::atomic<bool> permit{false};
  std::mutex mutex;
  std::list<std::shared_ptr<Channel>> waiters;
};

RefreshSignal::RefreshSignal() : state_(std::make_shared<State>()) {}

void RefreshSignal::wake() const {
  std::list<std::shared_ptr<Channel>> woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->permit.store(true, std::memory_order_release);
    woken.swap(state_->waiters);
  }
  for (auto& channel : woken) channel->close();
}

bool RefreshSignal::try_take() const {
  return state_->permit.exchange(false, std::memory_order_acq_rel);
}

runtime::Task<void> RefreshSignal::wait_rung(std::chrono::steady_clock::duration timeout) const {
  using namespace asio::experimental::awaitable_operators;
  auto state = state_;  // the signal may be a temporary of the caller
  const auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 0);
  {
    std::lock_guard lock(state->mutex);
    if (state->permit.load(std::memory_order_acquire)) co_return;
    state->waiters.push_back(channel);
  }
  asio::steady_timer timer(executor, timeout);
  // Nobody sends: the receive ends when a wake closes the channel.
  co_await (channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  // Still listed when the timer or the caller ended the wait; a wake has taken it off already.
  std::lock_guard lock(state->mutex);
  state->waiters.remove(channel);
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
