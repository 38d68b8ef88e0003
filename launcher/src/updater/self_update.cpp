/*
 * Finds out whether an update endpoint offers a newer launcher. SelfUpdater::build validates the
 * configuration once, so check can rely on at least one endpoint with an http or https scheme.
 * check fills the placeholders of each endpoint in turn, sends the request and passes the first
 * successful body to read_offer, which compares versions and picks this platform's package. The
 * resulting SelfUpdate is what download_and_install later takes.
 */
#include "updater/self_update.hpp"

#include <curl/curl.h>

#include <map>
#include <memory>

#include <fmt/format.h>

#include "common/platform.hpp"
#include "common/semver.hpp"
#include "common/text.hpp"

namespace krvn::updater {
namespace {

// The reply as this updater reads it: every package entry needs its address and signature.
struct OfferedPackage {
  std::string url;
  std::string signature;
  std::optional<std::uint64_t> size;
};

struct OfferedRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, OfferedPackage> platforms;
};

}  // namespace
}  // namespace krvn::updater

// Both Record specializations must stand before read_offer, whose parse call uses them, and
// outside the unnamed namespace, hence the namespaces closed above and reopened below.
template <>
struct krvn::common::Record<krvn::updater::OfferedPackage> {
  using R = krvn::updater::OfferedPackage;
  static constexpr std::string_view name = "OfferedPackage";
  static constexpr auto fields = std::make_tuple(
      required("url", &R::url), required("signature", &R::signature), field("size", &R::size));
};

template <>
struct krvn::common::Record<krvn::updater::OfferedRelease> {
  using R = krvn::updater::OfferedRelease;
  static constexpr std::string_view name = "OfferedRelease";
  static constexpr auto fields =
      std::make_tuple(required("version", &R::version), field("notes", &R::notes),
                      field("pub_date", &R::pub_date), field("platforms", &R::platforms));
};

namespace krvn::updater {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again and the loop ends. An empty `from` would match everywhere; callers pass
  // fixed placeholders.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string fill_endpoint(std::string endpoint, std::string_view current) {
  replace_all(endpoint, "{{target}}", common::kShellUpdateTarget);
  replace_all(endpoint, "{{arch}}", common::kUpdateArch);
  replace_all(endpoint, "{{current_version}}", current);
  return endpoint;
}

bool is_newer(std::string_view offered, std::string_view current) {
  const auto a = common::SemVer::parse(offered);
  const auto b = common::SemVer::parse(current);
  // A version that does not parse, on either side, counts as not newer, so it leads to no update
  // rather than an error.
  return a && b && *a > *b;
}

std::expected<std::optional<SelfUpdate>, std::string> read_offer(std::string_view body,
                                                                 std::string_view current,
                                                                 const std::string& key) {
  auto release = common::parse<OfferedRelease>(body);
  if (!release) return std::unexpected("update reply: " + release.error());
  // The version is compared before the platform is looked up: a reply without this platform's
  // package is an error only when its release is newer.
  if (!is_newer(release->version, current)) return std::optional<SelfUpdate>();
  auto it = release->platforms.find(key);
  if (it == release->platforms.end()) {
    return std::unexpected(fmt::format("the update reply has no package for `{}`", key));
  }
  return SelfUpdate{
      .version = std::move(release->version),
      .notes = std::move(release->notes),
      .pub_date = std::move(release->pub_date),
      .url = std::move(it->second.url),
      .signature = std::move(it->second.signature),
      .size = it->second.size,
  };
}

}  // namespace

std::string self_update_platform_key() {
  return fmt::format("{}-{}", common::kShellUpdateTarget, common::kUpdateArch);
}

std::expected<std::string, std::string> url_scheme(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  // The view need not end in a zero byte, which curl_url_set requires.
  const std::string copy(url);
  // With no flags set, curl refuses a URL without a scheme instead of guessing one, and also a
  // scheme it does not support.
  if (auto code = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(code)));
  }
  char* scheme = nullptr;
  if (auto code = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0); code != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(code)));
  }
  std::string out = common::ascii_lower(scheme);
  // The string belongs to curl and must be released with its own function, after the copy above is
  // made.
  curl_free(scheme);
  return out;
}

std::expected<SelfUpdater, std::string> SelfUpdater::build(shell::UpdaterConfig config,
                                                           http::HttpClient client,
                                                           SelfUpdateOptions options) {
  if (config.endpoints.empty()) return std::unexpected(std::string("no update endpoint"));
  for (const std::string& endpoint : config.endpoints) {
    // The endpoint is checked as configured, with its placeholders still unfilled.
    auto scheme = url_scheme(endpoint);
    if (!scheme)
      return std::unexpected(fmt::format("bad update endpoint `{}`: {}", endpoint, scheme.error()));
    if (*scheme != "http" && *scheme != "https") {
      return std::unexpected(fmt::format("update endpoint `{}` is not http or https", endpoint));
    }
  }
  if (common::trim(config.pubkey).empty()) {
    return std::unexpected(std::string("no public key to verify updates with"));
  }
  return SelfUpdater(std::move(config), std::move(client), std::move(options));
}

runtime::Task<std::expected<std::optional<SelfUpdate>, std::string>> SelfUpdater::check(
    std::string current) const {
  // Holds the reason of the last endpoint that failed; earlier reasons are overwritten.
  std::string failure;
  for (const std::string& endpoint : config_.endpoints) {
    http::Request request = http::Request::get(fill_endpoint(endpoint, current));
    auto response = co_await client_.send(std::move(request));
    if (!response) {
      failure = response.error().text;
      continue;
    }
    if (response->status == 204) co_return std::optional<SelfUpdate>();
    if (!response->success()) {
      failure = fmt::format("update endpoint answered HTTP {}", http::status_with_reason(response->status));
      continue;
    }
    // A successful answer ends the search even when read_offer cannot use it; later endpoints are
    // tried only after a transport error or a failure status.
    co_return read_offer(response->body, current, options_.platform_key);
  }
  co_return std::unexpected(std::move(failure));
}

std::optional<std::uint64_t> content_length_total(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  // Also catches a lone "+", which is empty once the sign is removed.
  if (value.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the total cannot wrap. With total 1844674407370955161 a next
    // digit 5 gives exactly UINT64_MAX and passes; a 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (total > (UINT64_MAX - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  return total;
}

}  // namespace krvn::updater

KRVN_RECORD_INSTANTIATE(krvn::updater::SelfUpdate);
