/*
 * Stores the flag before closing the channel, so a waiter woken by the close already finds
 * is_set() true.
 */
#include "core/cancel.hpp"

namespace krvn {

CancelSignal::CancelSignal() : closed_(runtime::executor(), 0) {}

void CancelSignal::set() {
  set_.store(true, std::memory_order_release);
  closed_.close();
}

runtime::Task<void> CancelSignal::wait() {
  if (is_set()) co_return;
  co_await closed_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace krvn
