/*
 * Resolves a host name on a detached thread and hands the answer to the waiting coroutine through
 * a channel. Failures of the look-up, the thread start or the channel come back as error text.
 */
#include "core/name_lookup.hpp"

#include <exception>
#include <memory>
#include <thread>

namespace krvn::net {

LookupAnswer system_name_lookup(const std::string& host, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return std::unexpected(ec.message());
  Endpoints out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  return out;
}

runtime::Task<LookupAnswer> look_up(NameLookup lookup, std::string host, std::uint16_t port) {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, LookupAnswer)>;
  // Shared by thread and coroutine, so it outlives whichever ends first. The one slot of buffer
  // keeps an answer that arrives before the coroutine starts to receive.
  auto answer = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  if (!lookup) lookup = system_name_lookup;
  try {
    // The thread holds all it uses; when the caller has gone its answer finds no room.
    std::thread([answer, lookup = std::move(lookup), host = std::move(host), port] {
      LookupAnswer got;
      try {
        got = lookup(host, port);
      } catch (const std::exception& error) {
        // An exception leaving the thread's function would end the whole process, so it becomes an
        // answer instead.
        got = std::unexpected(std::string(error.what()));
      }
      (void)answer->try_send(asio::error_code{}, std::move(got));
    }).detach();
  } catch (const std::system_error& error) {
    co_return std::unexpected(std::string(error.what()));
  }
  auto [ec, got] = co_await answer->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::move(got);
}

}  // namespace krvn::net
