#include "updater/flusher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace krvn::updater {

// The free places as tokens in a channel: a receiver waits while none is left, and waiting
// receivers are served in the order they came.
struct Flusher::Place::Slots {
  explicit Slots(unsigned places) : channel(runtime::executor(), places) {
    for (unsigned i = 0; i < places; ++i) channel.try_send(asio::error_code{}, true);
  }
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

// Small files waiting to be settled together, and whether a batch is under way.
struct Flusher::Together {
  struct Entry {
    Entry(Place held, PartialFile opened, std::filesystem::path from, std::filesystem::path to)
        : place(std::move(held)),
          part(std::move(opened)),
          partial(std::move(from)),
          target(std::move(to)),
          done(runtime::executor(), 1) {}
    Place place;
    PartialFile part;
    std::filesystem::path partial;
    std::filesystem::path target;
    Result<void> result;  // set before `done` is sent
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> done;
  };
  using Batch = std::vector<std::shared_ptr<Entry>>;

  // Runs on a flusher thread until nothing waits.
  void settle_waiting() {
    for (;;) {
      Batch batch;
      {
        std::lock_guard lock(mutex);
        if (waiting.empty()) {
          running = false;
          return;
        }
        batch.swap(waiting);
      }
      settle(batch);
    }
  }

  // Every file's bytes are durable before any of them is renamed, and the folders are flushed
  // before any caller hears of its file (and records it).
  static void settle(Batch& batch) {
    std::vector<std::pair<std::uint64_t, Result<void>>> flushed;
    for (auto& e : batch) {
      const std::uint64_t fs_id = e->part.filesystem();
      auto known = std::find_if(flushed.begin(), flushed.end(),
                                [&](const auto& f) { return fs_id != 0 && f.first == fs_id; });
      if (known == flushed.end()) {
        flushed.emplace_back(fs_id, e->part.flush_filesystem());
        known = std::prev(flushed.end());
      }
      e->result = known->second;
      if (auto closed = e->part.close(); e->result && !closed) e->result = closed;
    }
    std::vector<std::filesystem::path> folders;
    for (auto& e : batch) {
      if (!e->result) continue;
      if (::rename(e->partial.c_str(), e->target.c_str()) != 0) {
        e->result = std::unexpected(AppError::io(common::os_error_text(errno)));
        continue;
      }
      auto folder = e->target.parent_path();
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        folders.push_back(std::move(folder));
      }
    }
    for (const auto& folder : folders) flush_folder(folder);
    for (auto& e : batch) {
      e->place.release();
      e->done.try_send(asio::error_code{}, true);
    }
  }

  std::mutex mutex;
  Batch waiting;
  bool running = false;
};

struct Flusher::State {
  State(unsigned threads, unsigned places, unsigned small_places)
      : slots(places), small_slots(small_places), pool(threads) {}
  // Declared before the threads: the last work gives its place back while they end.
  Place::Slots slots;
  Place::Slots small_slots;
  Together together;
  asio::thread_pool pool;
};

Flusher::Place::Place(Place&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}

Flusher::Place& Flusher::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::exchange(other.slots_, nullptr);
  }
  return *this;
}

void Flusher::Place::release() {
  if (slots_ != nullptr) std::exchange(slots_, nullptr)->channel.try_send(asio::error_code{}, true);
}

Flusher::Flusher(unsigned threads, unsigned places, unsigned small_places)
    : state_(std::make_unique<State>(threads == 0 ? 1 : threads, places == 0 ? 1 : places,
                                     small_places == 0 ? 1 : small_places)) {}

Flusher::~Flusher() { state_->pool.join(); }

Flusher& Flusher::shared() {
  static Flusher flusher(4, 8, 64);
  return flusher;
}

runtime::Task<Flusher::Place> Flusher::reserve_among(Place::Slots& slots) {
  auto receiving = slots.channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  auto [ec, token] = co_await std::move(receiving);
  (void)token;
  // The channel closes only with the flusher, which outlives every caller.
  if (ec) co_return Place();
  co_return Place(&slots);
}

runtime::Task<Flusher::Place> Flusher::reserve() { return reserve_among(state_->slots); }

runtime::Task<Flusher::Place> Flusher::reserve_small() {
  return reserve_among(state_->small_slots);
}

runtime::Task<Result<void>> Flusher::run(Place place, Work work) {
  auto job = [place = std::move(place),
              work = std::move(work)]() mutable -> runtime::Task<Result<void>> {
    Result<void> out = work();
    place.release();
    co_return out;
  };
  // g++ 12 destroys a temporary written inside a co_await expression twice: name it first.
  auto running = asio::co_spawn(state_->pool.get_executor(), std::move(job), asio::use_awaitable);
  co_return co_await std::move(running);
}

runtime::Task<Result<void>> Flusher::settle_together(Place place, PartialFile part,
                                                     std::filesystem::path partial,
                                                     std::filesystem::path target) {
  auto entry = std::make_shared<Together::Entry>(std::move(place), std::move(part),
                                                 std::move(partial), std::move(target));
  bool start = false;
  {
    std::lock_guard lock(state_->together.mutex);
    state_->together.waiting.push_back(entry);
    start = !std::exchange(state_->together.running, true);
  }
  if (start) {
    asio::post(state_->pool, [together = &state_->together] { together->settle_waiting(); });
  }
  auto receiving = entry->done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  auto [ec, sent] = co_await std::move(receiving);
  (void)ec;
  (void)sent;
  co_return std::move(entry->result);
}

}  // namespace krvn::updater
