#include "voice/net/channels.hpp"

namespace krvn::voice {

runtime::Task<std::optional<std::uint8_t>> ByteChannel::receive() {
  auto got1_ = co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  auto& ec = std::get<0>(got1_);
  auto& value = std::get<1>(got1_);
  if (ec) co_return std::nullopt;
  co_return value;
}

runtime::Task<bool> ChangeNotifier::changed() {
  auto got2_ = co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  auto& ec = std::get<0>(got2_);
  auto& unused = std::get<1>(got2_);
  (void)unused;
  co_return !ec;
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
  auto channel = life_->channel;
  auto got3_ = co_await channel->async_send(asio::error_code{}, std::move(item),
                                           asio::experimental::as_tuple(asio::use_awaitable));
  auto& ec = std::get<0>(got3_);
  co_return !ec;
}

}  // namespace krvn::voice
