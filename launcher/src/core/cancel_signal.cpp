#include "core/cancel_signal.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <list>
#include <mutex>

namespace krvn {
namespace {
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
}

// Every waiter owns a channel on its own executor; setting closes them all, which wakes each
// waiter there. A waiter that gives up (the losing branch of a race) takes its channel back.
struct CancelSignal::Waiters {
  std::mutex mutex;
  std::list<std::shared_ptr<Channel>> channels;
};

CancelSignal::CancelSignal() : waiters_(std::make_unique<Waiters>()) {}
CancelSignal::~CancelSignal() = default;

void CancelSignal::set() {
  std::list<std::shared_ptr<Channel>> woken;
  {
    std::lock_guard lock(waiters_->mutex);
    set_.store(true, std::memory_order_release);
    woken.swap(waiters_->channels);
  }
  for (auto& channel : woken) channel->close();
}

runtime::Task<void> CancelSignal::wait() {
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 0);
  std::list<std::shared_ptr<Channel>>::iterator entry;
  {
    std::lock_guard lock(waiters_->mutex);
    if (is_set()) co_return;
    entry = waiters_->channels.insert(waiters_->channels.end(), channel);
  }
  // Nobody sends: the wait ends when set() closes the channel or the waiter is cancelled.
  co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  std::lock_guard lock(waiters_->mutex);
  if (!is_set()) waiters_->channels.erase(entry);
}

runtime::Task<bool> CancelSignal::wait_for(std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (is_set()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto signalled = wait();
  auto expired = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(signalled) || std::move(expired));
  co_return first.index() == 0 || is_set();
}

}  // namespace krvn
