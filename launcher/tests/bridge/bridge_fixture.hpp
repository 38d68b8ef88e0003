// The whole launcher (plugins, start-up hook, dispatcher) on the headless backend in a fresh
// home, driven only through the page bridge: command names and arguments as the page sends
// them, replies as the JSON text the page receives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "shell/headless.hpp"
#include "testing/temp_home.hpp"

namespace krvn::bridge_test {

using common::Json;
using common::OrderedJson;

// The member names of a reply's top-level object, in the order the page got them.
std::vector<std::string> member_names(const std::string& reply_text);

// A loopback port nothing listens on (bound for a moment, then closed).
std::uint16_t closed_port();

// The API base the launcher is given in KRVN_API_BASE for a server at `server_base_url`.
std::string api_base_of(const std::string& server_base_url);
inline constexpr std::string_view kApiPrefix = "/launcher/api/v1";

class LauncherBridge : public ::testing::Test {
 protected:
  LauncherBridge();
  ~LauncherBridge() override;

  // Starts a launcher run with the offline mock on or off and `api_base` as KRVN_API_BASE;
  // a run already going is ended first, as a restart would.
  void start_launcher(bool mock, const std::string& api_base);
  void stop_launcher();

  // The application data folder of this home (news.json, user-<profile>.json).
  std::filesystem::path data_dir() const;

  testing::TempHome home;
  std::unique_ptr<shell::HeadlessApp> app;
};

}  // namespace krvn::bridge_test
