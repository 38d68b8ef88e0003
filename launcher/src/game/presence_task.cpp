#include "game/presence_task.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <optional>

#include "build_config.hpp"
#include "game/discord_ipc.hpp"
#include "game/map_titles.hpp"
#include "game/presence.hpp"
#include "logging/logging.hpp"
#include "platform/random.hpp"

namespace krvn::game {
namespace {

constexpr std::string_view kPresenceTaskTarget = "krvn_launcher_lib::discord";

std::int64_t unix_seconds() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now < 0 ? 0 : now;
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// A frame before `deadline`, or nothing: on time-out, on a failed read, and as soon as the
// game has ended (`cancel`), which must not wait for a peer that is slow or chatty.
runtime::Task<std::optional<Frame>> read_frame_until(IpcConnection& connection,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     CancelSignal& cancel) {
  using namespace asio::experimental::awaitable_operators;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero() || cancel.is_set())
    co_return std::nullopt;
  auto read = connection.read_frame(left);
  auto ended = cancel.wait();
  auto first = co_await (std::move(read) || std::move(ended));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

runtime::Task<std::optional<IpcConnection>> connect_any(const PresenceInputs& inputs,
                                                        CancelSignal& cancel) {
  const auto paths = inputs.socket_paths ? inputs.socket_paths() : discord_socket_paths();
  for (const auto& path : paths) {
    if (cancel.is_set()) break;
    auto connection = co_await IpcConnection::connect(path);
    if (!connection) continue;
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    const common::Json handshake = handshake_payload(inputs.app_id);
    if (!co_await connection->write_frame(kOpHandshake, handshake)) {
      connection->close();
      continue;
    }
    auto reply = co_await read_frame_until(
        *connection, std::chrono::steady_clock::now() + inputs.timings.frame_timeout, cancel);
    if (!reply) {
      connection->close();
      continue;
    }
    const auto evt = reply->payload.is_object() ? reply->payload.find("evt") : reply->payload.end();
    if (!reply->payload.is_object() || evt == reply->payload.end() || *evt != "READY") {
      KRVN_INFO(kPresenceTaskTarget, "discord presence: handshake refused: {}",
                reply->payload.dump(-1, ' ', false, common::Json::error_handler_t::replace));
      connection->close();
      continue;
    }
    co_return connection;
  }
  co_return std::nullopt;
}

// Sends the activity and waits for the reply with its nonce; false when the connection is lost
// or the game has ended. The reply has one deadline: frames without the nonce do not extend it.
runtime::Task<bool> send_activity(IpcConnection& connection, const common::Json& activity,
                                  std::uint32_t pid, const PresenceTimings& timings,
                                  CancelSignal& cancel) {
  const std::string nonce = platform::random_uuid_v4();
  const common::Json request = set_activity_payload(activity, pid, nonce);
  if (!co_await connection.write_frame(kOpFrame, request)) {
    co_return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timings.frame_timeout;
  for (;;) {
    auto frame = co_await read_frame_until(connection, deadline, cancel);
    if (!frame || frame->opcode == kOpClose) co_return false;
    const auto& payload = frame->payload;
    if (!payload.is_object()) continue;
    auto found = payload.find("nonce");
    if (found == payload.end() || !found->is_string() || *found != nonce) continue;
    if (auto evt = payload.find("evt"); evt != payload.end() && *evt == "ERROR") {
      KRVN_INFO(kPresenceTaskTarget, "discord presence: {}",
                payload.dump(-1, ' ', false, common::Json::error_handler_t::replace));
    }
    co_return true;
  }
}

}  // namespace

std::string presence_site_url() { return std::string(build::kWebPanel); }

runtime::Task<void> presence_task(PresenceInputs inputs, std::shared_ptr<CancelSignal> cancel) {
  const std::int64_t task_start = unix_seconds();
  const auto log_path = inputs.install_dir / "python.log";
  std::uint64_t offset = file_size_or_zero(log_path);
  LogFollower follower;
  PhaseState state{{}, task_start};
  std::optional<IpcConnection> connection;
  std::optional<common::Json> last_sent;
  auto next_attempt = std::chrono::steady_clock::now();
  const PresenceTexts& texts = presence_texts(inputs.language);

  while (!cancel->is_set()) {
    const auto lines = read_new_log_lines(log_path, offset, follower);
    update_phase(state, lines, unix_seconds(), task_start);
    const std::string title = state.phase.kind == GamePhase::Kind::Battle
                                  ? map_title(inputs.install_dir, state.phase.map)
                                  : std::string();
    const common::Json activity = build_activity(texts, state, title, inputs.site_url);

    if (!connection && std::chrono::steady_clock::now() >= next_attempt) {
      connection = co_await connect_any(inputs, *cancel);
      next_attempt = std::chrono::steady_clock::now() + inputs.timings.reconnect;
      if (connection) {
        last_sent.reset();
        KRVN_INFO(kPresenceTaskTarget, "discord presence: connected");
      }
    }
    if (connection && (!last_sent || *last_sent != activity)) {
      if (co_await send_activity(*connection, activity, inputs.pid, inputs.timings, *cancel)) {
        last_sent = activity;
      } else if (cancel->is_set()) {
        break;
      } else {
        KRVN_INFO(kPresenceTaskTarget, "discord presence: connection lost");
        connection->close();
        connection.reset();
      }
    }
    if (co_await cancel->wait_for(inputs.timings.pass)) break;
  }
  if (connection) connection->close();
}

}  // namespace krvn::game
