// Streams the package into "update.tmp" with its running digests and progress reports.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/minisign.hpp"
#include "common/sha256.hpp"
#include "update/agent.hpp"
#include "update/messages.hpp"
#include "update/reply.hpp"

namespace krvn::bootstrap::update {

// Far above any real launcher package; a server offering more is refused before it fills the disk.
inline constexpr std::uint64_t kMaxPackageBytes = 1024ull * 1024 * 1024;

struct Downloaded {
  std::filesystem::path file;  // program_dir / "update.tmp", complete and closed
  std::uint64_t bytes = 0;
  common::Sha256 digest;       // over exactly the bytes written (fed on a thread of its own)
  common::Blake2b512 prehash;  // the same bytes, for the signature
};

// Failures: "download: " + client text ("download: http status: 404"),
// "download: HTTP 206 Partial Content", "download: url is not http or https: <url>",
// "download: package too large: N bytes (limit M)", "tmp: ...", "download read: ...",
// "download read: package too large: more than M bytes", "tmp write: ...".
std::expected<Downloaded, std::string> download_package(const std::filesystem::path& program_dir,
                                                        const Platform& platform,
                                                        UpdateAgent& agent,
                                                        const ProgressFn& progress = {},
                                                        std::uint64_t max_bytes = kMaxPackageBytes);

// Content-Length as a total: an optional "+" and digits only, within 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace krvn::bootstrap::update
