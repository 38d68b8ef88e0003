/*
 * Turns one call of set() into a lasting signal: an atomic flag answers quick checks, and a closed
 * channel wakes the waiting coroutines.
 */
#include "game/launch_cancel.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace krvn::game {

LaunchCancel::LaunchCancel() : closed_(runtime::executor(), 0) {}

void LaunchCancel::set() {
  // The flag goes up before the close, so a receiver woken by the close already finds is_set()
  // true.
  set_.store(true, std::memory_order_release);
  closed_.close();
}

runtime::Task<void> LaunchCancel::wait() {
  if (is_set()) co_return;
  co_await closed_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

runtime::Task<bool> LaunchCancel::wait_for(std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (is_set()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // as_tuple hands the close over as a value; thrown as an error, it would not win the || below.
  auto closed = closed_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  auto expired = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(closed) || std::move(expired));
  // The flag check also counts a signal that lands beside the timeout.
  co_return first.index() == 0 || is_set();
}

}  // namespace krvn::game
