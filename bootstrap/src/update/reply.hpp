// The launcher update endpoint's reply, read strictly.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace krvn::bootstrap::update {

// One launcher package.
struct Platform {
  std::string url;
  std::string signature;              // Base64 of the whole .minisig text
  std::optional<std::uint64_t> size;  // only feeds the progress bar
  std::optional<std::string> sha256;  // hex digest, tested when present
};

// The whole reply.
struct UpdateInfo {
  std::string version;
  std::map<std::string, Platform> platforms;  // by platform key, e.g. "linux-app-x86_64"
};

// Exactly one JSON value (object or array form); the error is the reader's text
// ("missing field `url` at line 1 column 40", "duplicate field `version` ...").
std::expected<UpdateInfo, std::string> parse_update_info(std::string_view body);

// Byte-for-byte lookup; nullptr when the reply has no entry for the key.
const Platform* find_platform(const UpdateInfo& info, std::string_view key);

}  // namespace krvn::bootstrap::update
