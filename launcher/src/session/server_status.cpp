/*
 * Fetches the server status and keeps parts of it in the shared AppState, from which the cached
 * getters and the offline status are later answered.
 */
#include "session/server_status.hpp"

#include "api/server_status.hpp"
#include "session/state.hpp"

namespace krvn::session {

runtime::Task<Result<api::ServerStatus>> server_status(AppState& state) {
  auto call = api::api_server_status(state.api);
  auto status = co_await std::move(call);
  if (status) remember_status(state, *status);
  co_return std::move(status);
}

void remember_status(AppState& state, const api::ServerStatus& status) {
  // An answer without an address keeps the earlier one, while the two values below are overwritten
  // even when absent.
  if (status.login_address) state.login_address.set(status.login_address);
  state.launcher_policy.set(status.launcher);
  state.relay.set(status.relay);
}

std::optional<std::string> cached_login_address(const AppState& state) {
  return state.login_address.get();
}

std::optional<api::RelayInfo> cached_relay_info(const AppState& state) {
  return state.relay.get();
}

std::optional<api::LauncherPolicy> cached_launcher_policy(const AppState& state) {
  return state.launcher_policy.get();
}

api::ServerStatus offline_status(const AppState& state) {
  api::ServerStatus status;
  status.online = false;
  // Not a remembered value: registration is reported as open whatever the last good status said.
  status.registration_open = true;
  status.login_address = cached_login_address(state);
  status.relay = cached_relay_info(state);
  return status;
}

}  // namespace krvn::session
