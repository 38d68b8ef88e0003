// The start report: which installation started, with which version, on which platform.
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "api/client.hpp"
#include "build_config.hpp"
#include "commands/auth.hpp"
#include "common/platform.hpp"
#include "logging/logging.hpp"
#include "core/settings.hpp"
#include "shell/store.hpp"
#include "session/state.hpp"

namespace krvn::commands {
namespace {

constexpr std::string_view kAuthReportTarget = "krvn_launcher_lib::commands::auth";
constexpr std::string_view kClientIdKey = "client_id";

// A version 4 UUID from the system's secure random source, hyphenated, lower-case.
std::expected<std::string, std::string> random_uuid() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("no random source: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

// POST "/telemetry/start"; bearer only when a token is known, no refresh on 401.
runtime::Task<Result<void>> api_telemetry_start(api::ApiClient api, std::string client_id,
                                                std::optional<std::string> access) {
  // Sorted members: "client_id", "os", "version".
  const common::Json body = {{"client_id", common::lossy_utf8(client_id)},
                             {"os", common::kOsName},
                             {"version", build::kLauncherVersion}};
  auto request = http::Request::post(api.url("/telemetry/start"))
                     .json(body.dump(-1, ' ', false, common::Json::error_handler_t::replace));
  if (access) request.bearer(*access);
  auto answer = co_await api::api_send<common::Json>(api, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>{};
}

}  // namespace

Result<std::string> load_client_id() {
  auto store = open_settings_store();
  if (!store) return std::unexpected(std::move(store.error()));
  if (auto stored = (*store)->get(kClientIdKey)) {
    if (stored->is_string() && !stored->get<std::string>().empty()) {
      return stored->get<std::string>();
    }
  }
  auto id = random_uuid();
  if (!id) return std::unexpected(AppError::io("store: " + id.error()));
  (*store)->set(std::string(kClientIdKey), *id);
  if (auto saved = (*store)->save(); !saved) {
    return std::unexpected(AppError::io("store: " + saved.error()));
  }
  return std::move(*id);
}

runtime::Task<Result<void>> report_start(AppState& state, session::SessionStore& store) {
  auto client_id = load_client_id();
  if (!client_id) co_return std::unexpected(std::move(client_id.error()));
  // Without a readable session the report simply goes unauthenticated.
  std::optional<std::string> access;
  if (auto loaded = co_await store.load_tokens(); loaded && *loaded) access = (*loaded)->access;
  if (state.api.mock) co_return Result<void>{};

  auto sent = co_await api_telemetry_start(state.api, std::move(*client_id), std::move(access));
  if (!sent) KRVN_DEBUG(kAuthReportTarget, "telemetry/start failed (ignored): {}", sent.error().display());
  co_return Result<void>{};
}

}  // namespace krvn::commands
