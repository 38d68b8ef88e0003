#include "core/refresh_signal.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace krvn {

RefreshSignal::RefreshSignal() : permits_(std::make_shared<Channel>(runtime::executor(), 1)) {}

void RefreshSignal::wake() const { permits_->try_send(asio::error_code{}, true); }

bool RefreshSignal::try_take() const {
  return permits_->try_receive([](asio::error_code, bool) {});
}

runtime::Task<bool> RefreshSignal::wait_for(std::chrono::steady_clock::duration timeout) const {
  using namespace asio::experimental::awaitable_operators;
  if (try_take()) co_return true;
  auto permits = permits_;  // the signal may be a temporary of the caller
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto first =
      co_await (permits->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  co_return first.index() == 0;
}

}  // namespace krvn
