// Finished downloads are flushed to disk and moved into place on threads of their own, so a
// transfer slot can take its next file while the disk catches up with the last one. The files
// between their last byte and their rename are bounded: a further one waits for a place, and
// its transfer keeps its slot meanwhile.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/cancel_signal.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "updater/partial_file.hpp"

namespace krvn::updater {

class Flusher {
 public:
  // A place among the files waiting for their flush; given back when destroyed.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place() { release(); }
    void release();

   private:
    friend class Flusher;
    struct Slots;
    explicit Place(Slots* slots) : slots_(slots) {}
    Slots* slots_ = nullptr;
  };

  using Work = std::move_only_function<Result<void>()>;

  // `threads` flush at the same time; at most `places` files wait, those being flushed included,
  // and beside them at most `small_places` files to be settled together. A small file holds
  // no more than its open file meanwhile, and a batch is worth more the more files it takes:
  // batches start at most once per `gather`, and sooner once half the small places wait.
  Flusher(unsigned threads, unsigned places, unsigned small_places = 64,
          std::chrono::milliseconds gather = std::chrono::milliseconds(50));
  // Waits for the work under way and queued: a file handed over is flushed, and in place unless
  // its caller stopped waiting, before the flusher goes, also at the process's end.
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // The process's own: four threads, eight places, 256 for small files, a batch per 50 ms.
  // Lives until the process ends.
  static Flusher& shared();

  // Waits for a free place; places go first come, first served.
  runtime::Task<Place> reserve();
  // The same among the places of the files settled together.
  runtime::Task<Place> reserve_small();
  // Runs `work` on the flusher's threads and resumes the caller with its result; the place is
  // given back as soon as the work is done.
  runtime::Task<Result<void>> run(Place place, Work work);

  // A checked file made durable and moved into place: its bytes are flushed, it is renamed
  // over `target`, and the folder is flushed. A failed flush of the bytes removes the partial
  // file, a failed flush of the folder the new target: either way nothing of it is taken for
  // written, and the next job fetches it again. The place is given back once the file is done.
  //
  // A flush can take long (a syncfs waits for every program's unwritten data), so once
  // `cancel` is set the caller is answered at once with Cancelled, unless its file is already
  // being moved into place; the flush then ends on its own and leaves the partial file whole,
  // for the next job to take without a transfer.
  runtime::Task<Result<void>> settle_alone(Place place, PartialFile part,
                                           std::filesystem::path partial,
                                           std::filesystem::path target,
                                           std::shared_ptr<CancelSignal> cancel);
  // The same for a small file, made durable together with every other one waiting: one flush
  // of their filesystem instead of one per file, then each file's own write error, then the
  // renames, then one flush per folder they went to. A batch takes the oldest files waiting
  // once none is running and its time has come (see the constructor).
  runtime::Task<Result<void>> settle_together(Place place, PartialFile part,
                                              std::filesystem::path partial,
                                              std::filesystem::path target,
                                              std::shared_ptr<CancelSignal> cancel);

 private:
  struct Handover;
  struct Together;
  static runtime::Task<Result<void>> outcome(std::shared_ptr<Handover> handover,
                                             std::shared_ptr<CancelSignal> cancel);
  struct State;
  static runtime::Task<Place> reserve_among(Place::Slots& slots);
  std::unique_ptr<State> state_;
};

}  // namespace krvn::updater
