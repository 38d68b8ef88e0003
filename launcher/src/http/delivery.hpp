// The channels between the engine thread and the task that awaits a request (internal).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/request.hpp"
#include "core/runtime.hpp"

namespace krvn::http {

using Chunk = HttpResult<std::optional<std::string>>;

struct Delivery {
  // Room for a few chunks ahead of the reader; beyond that the transfer pauses.
  static constexpr std::size_t kChunkSlots = 4;

  explicit Delivery(const asio::any_io_executor& executor)
      : result(executor, 1), chunks(executor, kChunkSlots) {}

  // The whole answer, or for a streaming request its head (empty body).
  asio::experimental::concurrent_channel<void(asio::error_code, HttpResult<Response>)> result;
  // Streaming only: body pieces, then nullopt at the end or the error that broke it off.
  asio::experimental::concurrent_channel<void(asio::error_code, Chunk)> chunks;
  // Set by the engine when a send found the channel full (before its last try), taken by the
  // reader after a receive: only then is a wake-up of the engine thread worth its cost.
  std::atomic<bool> stalled{false};
  // A request's body receiver. The engine thread calls it only under the mutex; the awaiting
  // task takes it away under the mutex when it stops waiting, so no call outlives the wait.
  std::mutex receiver_mutex;
  std::shared_ptr<BodyReceiver> receiver;
};

}  // namespace krvn::http
