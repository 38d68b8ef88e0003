// Asks the web API for the newest launcher package of this build.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "update/agent.hpp"
#include "update/reply.hpp"

namespace krvn::bootstrap::update {

inline constexpr std::size_t kMaxReplyBytes = 10 * 1024 * 1024;

struct CheckOptions {
  std::string api_base;  // empty: default_api_base()
  AgentSettings agent;
  std::size_t max_reply_bytes = kMaxReplyBytes;
};

struct UpToDate {};

struct UpdateAvailable {
  std::string version;                 // the reply's text exactly as received
  Platform platform;                   // the entry of platform_key()
  std::shared_ptr<UpdateAgent> agent;  // for the download
};

using CheckResult = std::variant<UpToDate, UpdateAvailable>;

// API_BASE + "/launcher/update/linux-app/x86_64/" + current + "?channel=stable".
std::string update_url(std::string_view api_base, std::string_view current_version);

// One request, no retry. Failures: "check: " + client text ("check: http status: 404"),
// "check: HTTP 201 Created", "check body: ...", "check json: ...",
// "no linux-app-x86_64 asset", "check: package url is not http or https: <url>".
std::expected<CheckResult, std::string> check_for_update(std::string_view current_version,
                                                         const CheckOptions& options = {});

}  // namespace krvn::bootstrap::update
