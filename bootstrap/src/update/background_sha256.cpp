#include "update/background_sha256.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace krvn::bootstrap::update {

struct BackgroundSha256::Shared {
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };

  common::Sha256 sha;  // the hashing thread's alone until it is joined
  std::mutex mutex;
  std::condition_variable queued_more;  // the hashing thread waits on it
  std::condition_variable block_freed;  // update() waits on it
  std::deque<Block> queued;
  std::vector<Block> spare;
  std::size_t allocated = 0;
  bool closing = false;  // nothing more is queued
  bool abandoned = false;
  std::thread thread;  // not joinable: the caller's thread hashes
  Block current;       // being filled by update(); the caller's alone

  void hash_queued() {
    std::unique_lock lock(mutex);
    for (;;) {
      queued_more.wait(lock, [&] { return !queued.empty() || closing; });
      if (abandoned || queued.empty()) return;
      Block block = std::move(queued.front());
      queued.pop_front();
      lock.unlock();
      sha.update(std::string_view(block.data.get(), block.size));
      lock.lock();
      block.size = 0;
      spare.push_back(std::move(block));
      block_freed.notify_one();
    }
  }

  // A block to fill: a spare one, a new one while fewer than kBlocks exist, else the first
  // that the hashing thread gives back.
  Block take_block() {
    std::unique_lock lock(mutex);
    if (spare.empty() && allocated < kBlocks) {
      ++allocated;
      lock.unlock();
      return Block{std::make_unique_for_overwrite<char[]>(kBlockBytes), 0};
    }
    block_freed.wait(lock, [&] { return !spare.empty(); });
    Block block = std::move(spare.back());
    spare.pop_back();
    return block;
  }

  void queue_current() {
    {
      std::lock_guard lock(mutex);
      queued.push_back(std::move(current));
    }
    current = {};
    queued_more.notify_one();
  }

  void stop(bool abandon) {
    {
      std::lock_guard lock(mutex);
      closing = true;
      abandoned = abandon;
    }
    queued_more.notify_one();
    thread.join();
  }
};

BackgroundSha256::BackgroundSha256() : shared_(std::make_unique<Shared>()) {
  try {
    shared_->thread = std::thread([shared = shared_.get()] { shared->hash_queued(); });
  } catch (const std::system_error&) {
  }
}

BackgroundSha256::~BackgroundSha256() {
  if (shared_ && shared_->thread.joinable()) shared_->stop(/*abandon=*/true);
}

void BackgroundSha256::update(std::string_view bytes) {
  Shared& s = *shared_;
  if (!s.thread.joinable()) {
    s.sha.update(bytes);
    return;
  }
  while (!bytes.empty()) {
    if (!s.current.data) s.current = s.take_block();
    const std::size_t n = std::min(bytes.size(), kBlockBytes - s.current.size);
    std::memcpy(s.current.data.get() + s.current.size, bytes.data(), n);
    s.current.size += n;
    bytes.remove_prefix(n);
    if (s.current.size == kBlockBytes) s.queue_current();
  }
}

common::Sha256 BackgroundSha256::finish() {
  Shared& s = *shared_;
  if (s.thread.joinable()) {
    if (s.current.size > 0) s.queue_current();
    s.stop(/*abandon=*/false);
  }
  return std::move(s.sha);
}

}  // namespace krvn::bootstrap::update
