// The launcher's shared application state: the configuration, the API client, the session's
// token pair and what the last good server status said. The start-up hook registers it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/status.hpp"
#include "api/tokens.hpp"
#include "common/sync.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"

namespace krvn {

namespace updater {
struct Updater;
}  // namespace updater

// Created once by the start-up hook and owned by the state registry until exit. The locked
// fields are each held only to copy a value in or out, never across a wait or another lock.
struct AppState {
  AppState(Config config, api::ApiClient api, std::shared_ptr<updater::Updater> updater)
      : config(std::move(config)), api(std::move(api)), updater(std::move(updater)) {}

  const Config config;
  const api::ApiClient api;
  // Held by reference, so the session needs nothing of the updater but its name.
  std::shared_ptr<updater::Updater> updater;
  common::Poisonable<std::optional<api::TokenPair>> tokens;
  common::Poisonable<std::optional<std::string>> login_address;
  common::Poisonable<std::optional<api::LauncherPolicy>> launcher_policy;
  common::Poisonable<std::optional<api::RelayInfo>> relay;
  // Serialises token refreshes; the one lock held across waits.
  runtime::AsyncMutex refresh_lock;
};

}  // namespace krvn
