/*
 * Binds the news, status and ping commands to their names for the dispatcher. Each body takes the
 * shared state from the call, awaits the command's function and converts its result with `answer`.
 */
#include "commands/news.hpp"
#include "commands/status.hpp"
#include "commands/table.hpp"

namespace krvn::commands {
namespace {

runtime::Task<Answer> run_fetch_news(shell::Invocation& call) {
  // Passed on as read: no default or range is applied here.
  auto limit = optional_arg_of<std::uint64_t>(call, "limit");
  co_return answer(co_await fetch_news(state_of(call), limit));
}

runtime::Task<Answer> run_fetch_status(shell::Invocation& call) {
  co_return answer(co_await fetch_status(state_of(call)));
}

runtime::Task<Answer> run_measure_ping(shell::Invocation& call) {
  co_return answer(co_await measure_ping(state_of(call)));
}

constexpr AsyncCommand kApiCommands[] = {
    {"fetch_news", &run_fetch_news},
    {"fetch_status", &run_fetch_status},
    {"measure_ping", &run_measure_ping},
};

}  // namespace

std::span<const AsyncCommand> api_commands() { return kApiCommands; }

}  // namespace krvn::commands
