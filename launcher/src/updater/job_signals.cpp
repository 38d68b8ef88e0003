#include "updater/download_file.hpp"

#include <list>

namespace krvn::updater {

using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Every waiter owns a channel; firing closes them all, which wakes each waiter on its own
// executor. Channels are safe to close from any thread.
struct CancelSignal::Waiters {
  std::mutex mutex;
  std::list<std::shared_ptr<Channel>> channels;
};

CancelSignal::CancelSignal() : waiters_(std::make_unique<Waiters>()) {}
CancelSignal::~CancelSignal() = default;

void CancelSignal::fire() {
  std::list<std::shared_ptr<Channel>> woken;
  {
    std::lock_guard lock(waiters_->mutex);
    fired_.store(true, std::memory_order_release);
    woken.swap(waiters_->channels);
  }
  for (auto& channel : woken) channel->close();
}

runtime::Task<void> CancelSignal::wait() {
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 0);
  std::list<std::shared_ptr<Channel>>::iterator entry;
  {
    std::lock_guard lock(waiters_->mutex);
    if (fired()) co_return;
    entry = waiters_->channels.insert(waiters_->channels.end(), channel);
  }
  // Nobody sends: the wait ends when fire() closes the channel or the waiter is cancelled.
  co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  std::lock_guard lock(waiters_->mutex);
  if (!fired()) waiters_->channels.erase(entry);
}

void UpdateProgress::set_current_file(std::string path) {
  std::lock_guard lock(file_mutex_);
  current_file_ = std::move(path);
}

std::string UpdateProgress::current_file() const {
  std::lock_guard lock(file_mutex_);
  return current_file_;
}

}  // namespace krvn::updater
