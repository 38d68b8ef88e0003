#include "updater/flusher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

namespace krvn::updater {

// One file between its caller and the flusher's thread: the outcome, and who decides the file's
// fate once the caller is told to stop. Until the move into place begins the caller may leave,
// and the file then stays a partial file; once it began the caller waits for it (a rename and
// a folder flush, never a flush of the whole disk).
struct Flusher::Handover {
  // False when the caller left: the file must stay where it is.
  bool begin_move() {
    std::lock_guard lock(mutex);
    moving = !left;
    return moving;
  }
  // False when the move has begun: the caller waits for its end.
  bool leave() {
    std::lock_guard lock(mutex);
    left = !moving;
    return left;
  }
  void finish(Result<void> out) {
    {
      std::lock_guard lock(mutex);
      result = std::move(out);
    }
    done.set();
  }

  std::mutex mutex;
  bool moving = false;
  bool left = false;
  Result<void> result;
  CancelSignal done;
};

// The free places as tokens in a channel: a receiver waits while none is left, and waiting
// receivers are served in the order they came.
struct Flusher::Place::Slots {
  explicit Slots(unsigned places) : channel(runtime::executor(), places) {
    for (unsigned i = 0; i < places; ++i) channel.try_send(asio::error_code{}, true);
  }
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

// Small files waiting to be settled together, and whether a batch is under way. Batches start
// at most once per gathering time: each flush of the filesystem is a journal commit that also
// waits for every other program's data, and flushes back to back for a few files each made them
// the slowest part of installing many small files (beside other work, a 10,000-file install
// took about twice as long with a batch per 20 ms as with one per 50 ms). A file after a quiet
// spell goes at once; a batch starts early once half the places wait, so the rest can gather
// meanwhile.
struct Flusher::Together {
  struct Entry {
    Entry(Place held, PartialFile opened, std::filesystem::path from, std::filesystem::path to)
        : place(std::move(held)),
          part(std::move(opened)),
          partial(std::move(from)),
          target(std::move(to)),
          handover(std::make_shared<Handover>()) {}
    Place place;
    PartialFile part;
    std::filesystem::path partial;
    std::filesystem::path target;
    Result<void> result;
    bool moved = false;
    std::shared_ptr<Handover> handover;
  };
  using Batch = std::vector<std::shared_ptr<Entry>>;

  Together(asio::thread_pool& threads, unsigned places, std::chrono::milliseconds gathering)
      : pool(threads), most((places + 1) / 2), gather(gathering), timer(threads.get_executor()) {}

  void add(std::shared_ptr<Entry> entry) {
    std::lock_guard lock(mutex);
    waiting.push_back(std::move(entry));
    if (!running) start_or_wait();
  }

  // Runs on a flusher thread until nothing waits, or too little for a batch yet.
  void settle_waiting() {
    for (;;) {
      Batch batch;
      {
        std::lock_guard lock(mutex);
        if (!ready()) {
          running = false;
          start_or_wait();
          return;
        }
        last_start = std::chrono::steady_clock::now();
        const auto taken = waiting.begin() + std::min<std::ptrdiff_t>(waiting.size(), most);
        batch.assign(std::make_move_iterator(waiting.begin()), std::make_move_iterator(taken));
        waiting.erase(waiting.begin(), taken);
      }
      settle(batch);
    }
  }

 private:
  // With the mutex held.
  bool ready() const {
    if (waiting.empty()) return false;
    return waiting.size() >= most || std::chrono::steady_clock::now() >= last_start + gather;
  }
  // With the mutex held and no batch running: a batch now, or the timer for the next one.
  void start_or_wait() {
    if (waiting.empty()) return;
    const std::uint64_t round = ++rounds;
    if (ready()) {
      running = true;
      // A wait still armed would keep the threads, and the flusher's end, waiting for it.
      timer.cancel();
      asio::post(pool, [this] { settle_waiting(); });
      return;
    }
    // The timer of an earlier round may still fire; the round tells it apart.
    timer.expires_at(last_start + gather);
    timer.async_wait([this, round](const asio::error_code&) {
      std::lock_guard lock(mutex);
      if (round == rounds && !running) start_or_wait();
    });
  }

 public:
  // Every file's bytes are durable before any of them is renamed, and the folders are flushed
  // before any caller hears of its file (and records it). A filesystem's flush reports a write
  // error to one caller only, so each file then asks for its own.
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
      if (e->result) e->result = e->part.own_flush_error();
      if (auto closed = e->part.close(); e->result && !closed) e->result = closed;
      if (!e->result) discard_partial(e->partial);
    }
    std::vector<std::filesystem::path> folders;
    for (auto& e : batch) {
      if (!e->result || !e->handover->begin_move()) continue;
      if (const int err = common::flush_seam().rename(e->partial, e->target); err != 0) {
        e->result = std::unexpected(AppError::io(common::os_error_text(err)));
        continue;
      }
      e->moved = true;
      auto folder = e->target.parent_path();
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        folders.push_back(std::move(folder));
      }
    }
    for (const auto& folder : folders) {
      auto synced = flush_folder(folder);
      if (synced) continue;
      for (auto& e : batch) {
        if (!e->moved || e->target.parent_path() != folder) continue;
        e->result = std::unexpected(synced.error());
        (void)common::flush_seam().unlink(e->target);
      }
    }
    for (auto& e : batch) {
      e->place.release();
      e->handover->finish(std::move(e->result));
    }
  }

  asio::thread_pool& pool;
  const std::size_t most;
  const std::chrono::milliseconds gather;
  std::mutex mutex;
  Batch waiting;
  bool running = false;
  std::uint64_t rounds = 0;
  std::chrono::steady_clock::time_point last_start{};  // of the last batch
  asio::steady_timer timer;
};

struct Flusher::State {
  State(unsigned threads, unsigned places, unsigned small_places,
        std::chrono::milliseconds gather)
      : slots(places), small_slots(small_places), pool(threads),
        together(pool, small_places, gather) {}
  // Declared before the threads: the last work gives its place back while they end.
  Place::Slots slots;
  Place::Slots small_slots;
  asio::thread_pool pool;
  // After the threads, whose executor its timer uses; the flusher joins them before it goes.
  Together together;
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

Flusher::Flusher(unsigned threads, unsigned places, unsigned small_places,
                 std::chrono::milliseconds gather)
    : state_(std::make_unique<State>(threads == 0 ? 1 : threads, places == 0 ? 1 : places,
                                     small_places == 0 ? 1 : small_places, gather)) {}

Flusher::~Flusher() { state_->pool.join(); }

Flusher& Flusher::shared() {
  static Flusher flusher(4, 8, 256);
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

runtime::Task<Result<void>> Flusher::outcome(std::shared_ptr<Handover> handover,
                                             std::shared_ptr<CancelSignal> cancel) {
  using namespace asio::experimental::awaitable_operators;
  if (cancel) {
    auto finished = handover->done.wait();
    auto stopped = cancel->wait();
    auto first = co_await (std::move(finished) || std::move(stopped));
    if (first.index() == 1 && handover->leave()) co_return std::unexpected(AppError::cancelled());
  }
  auto finishing = handover->done.wait();
  co_await std::move(finishing);
  std::lock_guard lock(handover->mutex);
  co_return std::move(handover->result);
}

runtime::Task<Result<void>> Flusher::settle_alone(Place place, PartialFile part,
                                                  std::filesystem::path partial,
                                                  std::filesystem::path target,
                                                  std::shared_ptr<CancelSignal> cancel) {
  auto handover = std::make_shared<Handover>();
  asio::post(state_->pool, [place = std::move(place), part = std::move(part),
                            partial = std::move(partial), target = std::move(target),
                            handover]() mutable {
    Result<void> out = part.flush_and_close();
    if (!out) {
      discard_partial(partial);
    } else if (handover->begin_move()) {
      out = replace_file(partial, target);
    }
    place.release();
    handover->finish(std::move(out));
  });
  auto waiting = outcome(std::move(handover), std::move(cancel));
  co_return co_await std::move(waiting);
}

runtime::Task<Result<void>> Flusher::settle_together(Place place, PartialFile part,
                                                     std::filesystem::path partial,
                                                     std::filesystem::path target,
                                                     std::shared_ptr<CancelSignal> cancel) {
  auto entry = std::make_shared<Together::Entry>(std::move(place), std::move(part),
                                                 std::move(partial), std::move(target));
  state_->together.add(entry);
  auto waiting = outcome(entry->handover, std::move(cancel));
  co_return co_await std::move(waiting);
}

}  // namespace krvn::updater
