// The launcher's own updater, used when no krvn-bootstrap lies beside the launcher: it asks an
// update endpoint for a newer launcher, downloads the package of this platform, checks its
// minisign signature and replaces the launcher executable in one rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/record.hpp"
#include "http/engine.hpp"
#include "core/runtime.hpp"
#include "shell/context.hpp"

namespace krvn::updater {

// The whole package is held in memory for the signature check; a larger one is refused.
inline constexpr std::uint64_t kMaxSelfUpdateBytes = 512ull * 1024 * 1024;

// common::kShellUpdateTarget + "-" + common::kUpdateArch: "linux-x86_64" on this build.
std::string self_update_platform_key();

// An update the endpoint offers for this platform: what the install needs, kept between the
// check and the install.
struct SelfUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package
  std::string signature;  // Base64 of the whole .minisig text
  std::optional<std::uint64_t> size;
  bool operator==(const SelfUpdate&) const = default;
};

struct SelfUpdateOptions {
  std::string platform_key = self_update_platform_key();
  // The file an install replaces: the running launcher's executable.
  std::filesystem::path executable;
  std::uint64_t max_package_bytes = kMaxSelfUpdateBytes;
};

// Per received piece: its length and the expected total (Content-Length), when known.
using ChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
// Once the whole package is in, before it is checked and installed.
using DownloadedFn = std::function<void()>;

// The scheme of an absolute URL in lower case, or the URL parser's message.
std::expected<std::string, std::string> url_scheme(std::string_view url);

class SelfUpdater {
 public:
  // Refuses an empty endpoint list, an endpoint the URL parser rejects or that is not http or
  // https, and an empty public key. The error is the text shown to the user.
  static std::expected<SelfUpdater, std::string> build(shell::UpdaterConfig config,
                                                       http::HttpClient client,
                                                       SelfUpdateOptions options = {});

  // Asks the endpoints in order ("{{target}}", "{{arch}}" and "{{current_version}}" filled in)
  // and takes the first answer: 204, or an offered version that is not newer than `current`,
  // gives none. Errors: the transport's text, a failure status, an unreadable reply, a reply
  // without this platform.
  runtime::Task<std::expected<std::optional<SelfUpdate>, std::string>> check(
      std::string current) const;

  // Downloads `update.url` with `download`, verifies the signature with the configured key and
  // replaces the executable. On any failure the executable is left as it was.
  runtime::Task<std::expected<void, std::string>> download_and_install(
      SelfUpdate update, http::HttpClient download, ChunkFn on_chunk,
      DownloadedFn on_downloaded) const;

  const shell::UpdaterConfig& config() const { return config_; }
  const SelfUpdateOptions& options() const { return options_; }

 private:
  SelfUpdater(shell::UpdaterConfig config, http::HttpClient client, SelfUpdateOptions options)
      : config_(std::move(config)), client_(std::move(client)), options_(std::move(options)) {}

  shell::UpdaterConfig config_;
  http::HttpClient client_;
  SelfUpdateOptions options_;
};

// Content-Length as a total: digits only (an optional '+' first), within 64 bits.
std::optional<std::uint64_t> content_length_total(std::string_view value);

// Refuses bytes that this system cannot start as a program (neither ELF nor a "#!" script).
std::expected<void, std::string> check_program_format(std::string_view bytes);

// Writes `bytes` to a temporary beside `executable` with its permission bits, flushes it and
// renames it over the executable, so the folder always holds a whole launcher. The temporary
// is removed on failure. The error is the system's text with the step that failed.
std::expected<void, std::string> replace_executable(const std::filesystem::path& executable,
                                                    std::string_view bytes);

}  // namespace krvn::updater

template <>
struct krvn::common::Record<krvn::updater::SelfUpdate> {
  using R = krvn::updater::SelfUpdate;
  static constexpr std::string_view name = "SelfUpdate";
  static constexpr auto fields = std::make_tuple(
      required("version", &R::version), field("notes", &R::notes), field("pub_date", &R::pub_date),
      required("url", &R::url), required("signature", &R::signature), field("size", &R::size));
};

KRVN_RECORD_EXTERN(krvn::updater::SelfUpdate);
