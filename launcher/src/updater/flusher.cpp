#include "updater/flusher.hpp"

#include <utility>

namespace krvn::updater {

// The free places as tokens in a channel: a receiver waits while none is left, and waiting
// receivers are served in the order they came.
struct Flusher::Place::Slots {
  explicit Slots(unsigned places) : channel(runtime::executor(), places) {
    for (unsigned i = 0; i < places; ++i) channel.try_send(asio::error_code{}, true);
  }
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

struct Flusher::State {
  State(unsigned threads, unsigned places) : slots(places), pool(threads) {}
  // Declared before the threads: the last work gives its place back while they end.
  Place::Slots slots;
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

Flusher::Flusher(unsigned threads, unsigned places)
    : state_(std::make_unique<State>(threads == 0 ? 1 : threads, places == 0 ? 1 : places)) {}

Flusher::~Flusher() { state_->pool.join(); }

Flusher& Flusher::shared() {
  static Flusher flusher(4, 8);
  return flusher;
}

runtime::Task<Flusher::Place> Flusher::reserve() {
  auto receiving =
      state_->slots.channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  auto [ec, token] = co_await std::move(receiving);
  (void)token;
  // The channel closes only with the flusher, which outlives every caller.
  if (ec) co_return Place();
  co_return Place(&state_->slots);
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

}  // namespace krvn::updater
