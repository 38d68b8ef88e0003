// The start report: which installation started, with which version, on which platform.
#include "api/client.hpp"
#include "build_config.hpp"
#include "commands/auth.hpp"
#include "common/platform.hpp"
#include "game/report.hpp"
#include "logging/logging.hpp"
#include "session/state.hpp"

namespace krvn::commands {
namespace {

constexpr std::string_view kAuthReportTarget = "krvn_launcher_lib::commands::auth";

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

runtime::Task<Result<void>> report_start(AppState& state, session::SessionStore& store) {
  auto client_id = game::load_client_id();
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
