// One request on the engine thread: its curl easy handle for the current hop, the answer being
// received, and its time limits (internal to the engine).
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/delivery.hpp"
#include "http/engine.hpp"

namespace krvn::http {

using SteadyClock = std::chrono::steady_clock;

struct Transfer {
  std::uint64_t id = 0;
  Request request;  // its url is the current hop's
  ClientOptions options;
  std::shared_ptr<Delivery> delivery;
  bool streaming = false;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  std::string range_text;

  unsigned redirects = 0;
  std::optional<SteadyClock::time_point> deadline;  // the whole exchange
  bool paused = false;  // the streaming reader has no room
  bool receiving = false;  // the body goes to the delivery's receiver
  // The receiver asked for a pause: no piece is taken before then, and curl holds the
  // transfer (`held`) once a piece came too early.
  std::optional<SteadyClock::time_point> hold_until;
  bool held = false;

  // The current hop's answer.
  std::uint16_t status = 0;
  HeaderList headers;
  bool headers_done = false;
  bool following = false;  // a redirect that is followed: its body is dropped
  bool head_delivered = false;
  bool sink_stopped = false;
  bool body_refused = false;  // the receiver does not want this answer's body
  bool body_too_large = false;  // the buffered answer passed options.max_body_bytes
  std::string body;

  // Streaming: the end or error of the body, waiting for room in the channel.
  std::optional<Chunk> pending_final;

  Timeouts timeouts() const { return request.timeouts.value_or(options.timeouts); }
};

// Makes the easy handle of the current hop; the error when curl cannot be set up for it.
HttpResult<void> prepare_hop(Transfer& transfer);
// Frees the current hop's easy handle (already off the multi handle) and its lists.
void release_hop(Transfer& transfer);

// The error for a curl result of the current hop.
Error transfer_error(const Transfer& transfer, CURLcode code);

// The error of a buffered answer cut at the cap.
Error body_too_large_error(const Transfer& transfer);

// Offers a piece (or the end) of a streamed body to the reader; false when its channel is full,
// in which case the reader's next receive asks the engine to go on.
bool offer_chunk(Transfer& transfer, Chunk& chunk);

// Sends the answer of a finished buffered transfer or the head of a streaming one.
void deliver_result(Transfer& transfer, HttpResult<Response> result);

}  // namespace krvn::http
