/*
 * Carries values, change signals and outgoing packets between coroutines over asio channels,
 * giving an empty or false result for a closed channel instead of throwing. The notifier keeps its
 * state under a mutex and wakes its waiter outside it. Copies of a sender share one object whose
 * destructor closes the queue.
 */
#include "voice/net/channels.hpp"

namespace krvn::voice {

runtime::Task<std::optional<std::uint8_t>> ByteChannel::receive() {
  auto got1_ = co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  auto& ec = std::get<0>(got1_);
  auto& value = std::get<1>(got1_);
  if (ec) co_return std::nullopt;
  co_return value;
}

void ChangeNotifier::notify() {
  std::shared_ptr<Wake> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // The flag records the change and the channel only wakes, so a change with no waiter is found
    // by the next changed().
    pending_ = true;
    wake = std::move(waiting_);
  }
  if (wake) (void)wake->try_send(asio::error_code{}, true);
}

void ChangeNotifier::close() {
  std::shared_ptr<Wake> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake = std::move(waiting_);
  }
  if (wake) (void)wake->try_send(asio::error_code{}, true);
}

runtime::Task<bool> ChangeNotifier::changed() {
  for (;;) {
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      if (std::exchange(pending_, false)) co_return true;
      // A fresh channel for every wait: asio 1.22 leaves a buffered channel whose waiting
      // receive was cancelled refusing try_send while its buffer is empty.
      wake = waiting_ = std::make_shared<Wake>(runtime::executor(), 1);
    }
    // The one-slot buffer keeps a wake sent after the unlock but before this receive. The result
    // is ignored; the loop reads the flags again.
    co_await wake->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw asio::system_error(asio::error::operation_aborted);
    }
  }
}

struct OutgoingSender::Life {
  std::shared_ptr<OutgoingChannel> channel;
  ~Life() { channel->close(); }
};

OutgoingSender::OutgoingSender(std::shared_ptr<OutgoingChannel> channel)
    : life_(new Life{std::move(channel)}) {}

bool OutgoingSender::try_send(Outgoing item) const {
  return life_ && life_->channel->try_send(asio::error_code{}, std::move(item));
}

runtime::Task<bool> OutgoingSender::send(Outgoing item) const {
  if (!life_) co_return false;
  // Keeps the channel object alive through the wait without holding `life_`, so it does not keep
  // the queue open.
  auto channel = life_->channel;
  auto got3_ = co_await channel->async_send(asio::error_code{}, std::move(item),
                                           asio::experimental::as_tuple(asio::use_awaitable));
  auto& ec = std::get<0>(got3_);
  co_return !ec;
}

}  // namespace krvn::voice
