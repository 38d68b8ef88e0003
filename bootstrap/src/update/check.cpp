/*
 * Asks the update server whether a newer version exists and sorts the reply into up to date,
 * available or an error text. check_for_update fetches through a new UpdateAgent, caps the body,
 * repairs or rejects bad UTF-8, parses it, compares versions and then picks this platform's
 * package. The agent travels on in UpdateAvailable, so its settings and proxy choice outlive the
 * check.
 */
#include "update/check.hpp"

#include <fmt/format.h>

#include "common/platform.hpp"
#include "common/semver.hpp"
#include "common/text.hpp"
#include "update/messages.hpp"
#include "update/names.hpp"

namespace krvn::bootstrap::update {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, 0 when there is none.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0, C1 and F5 upwards never start a sequence: they could only spell overlong forms or values
  // past U+10FFFF.
  std::size_t n = c >= 0xC2 && c <= 0xDF   ? 2
                  : c >= 0xE0 && c <= 0xEF ? 3
                  : c >= 0xF0 && c <= 0xF4 ? 4
                                           : 0;
  if (n == 0 || s.size() < n) return 0;
  // The second byte's range is narrower after four lead bytes: E0 and F0 shut out overlong forms,
  // ED the surrogates, F4 values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

// Text bodies keep going with "?" for each byte that is not part of valid UTF-8.
std::string replace_invalid_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = utf8_sequence(s);
    if (n == 0) {
      out += '?';
      // Drops one byte at a time, so E2 82 78 becomes two question marks and an x.
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace

std::string update_url(std::string_view api_base, std::string_view current_version) {
  return fmt::format("{}/launcher/update/{}/{}/{}?channel={}", api_base,
                     common::kBootstrapUpdateTarget, common::kUpdateArch, current_version,
                     kUpdateChannel);
}

std::expected<CheckResult, std::string> check_for_update(std::string_view current_version,
                                                         const CheckOptions& options) {
  const std::string base = options.api_base.empty() ? default_api_base() : options.api_base;
  const std::string url = update_url(base, current_version);
  auto agent = std::make_shared<UpdateAgent>(options.agent);

  std::string body;
  const std::size_t limit = options.max_reply_bytes;
  auto head = agent->get(
      url, [](const ResponseHead& h) { return h.status == 200; },
      [&](std::string_view piece) -> std::expected<void, std::string> {
        // The body never exceeds limit, so the subtraction cannot wrap; with limit 100 and 90
        // held, 10 more fit and 11 are refused.
        if (piece.size() > limit - body.size()) {
          return std::unexpected(fmt::format("response body larger than {} bytes", limit));
        }
        body.append(piece);
        return {};
      });
  if (!head) {
    const auto& f = head.error();
    return std::unexpected((f.point == FailurePoint::kRequest ? "check: " : "check body: ") +
                           f.text);
  }
  if (head->status == 204) return UpToDate{};
  if (head->status != 200) {
    return std::unexpected(
        fmt::format("check: HTTP {} {}", head->status, reason_phrase(head->status)));
  }
  if (!common::is_valid_utf8(body)) {
    // Bad bytes are tolerated only under a text/ content type; without that header the reply is
    // refused.
    const bool text =
        head->content_type && common::ascii_lower(*head->content_type).starts_with("text/");
    if (!text) return std::unexpected(std::string("check body: response body is not valid UTF-8"));
    body = replace_invalid_bytes(body);
  }

  auto info = parse_update_info(body);
  if (!info) return std::unexpected("check json: " + info.error());

  const auto remote = common::SemVer::parse(info->version);
  const auto current = common::SemVer::parse(current_version);
  // A version that does not parse, on either side, counts as no update, as does an equal or older
  // one.
  if (!remote || !current || !(*remote > *current)) return UpToDate{};

  // Looked up after the version test, so a missing package is an error only for a newer release.
  const Platform* platform = find_platform(*info, platform_key());
  if (platform == nullptr) return std::unexpected("no " + platform_key() + " asset");
  // The package address comes from the server: nothing but the web's own schemes is fetched.
  if (!is_http_url(platform->url)) {
    return std::unexpected("check: package url is not http or https: " +
                           escape_for_log(platform->url));
  }
  return UpdateAvailable{info->version, *platform, std::move(agent)};
}

}  // namespace krvn::bootstrap::update
