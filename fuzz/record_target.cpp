// The strict record reader over every record family the programs read. The first byte picks
// the family, the rest is the text. What the reader accepts must write back into a text the
// reader accepts again, and that second reading must write the same text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/errors.hpp"
#include "api/manifest.hpp"
#include "api/news_records.hpp"
#include "api/profile.hpp"
#include "api/social.hpp"
#include "api/stats.hpp"
#include "api/status.hpp"
#include "api/tokens.hpp"
#include "api/voice_token.hpp"
#include "commands/auth_sessions.hpp"
#include "commands/launcher_update.hpp"
#include "common/record.hpp"
#include "core/settings.hpp"
#include "driver.hpp"
#include "updater/self_update.hpp"

namespace krvn::fuzz {
namespace {

template <class T>
void read_and_rewrite(std::string_view text) {
  auto value = common::parse<T>(text);
  auto located = common::parse_located<T>(text);
  if (value.has_value() != located.has_value()) fail("parse and parse_located disagree");
  if (!value) return;
  const std::string written = common::to_json(*value).dump();
  auto again = common::parse<T>(written);
  if (!again) fail("written record does not read back: " + again.error());
  if (common::to_json(*again).dump() != written) fail("record changes on a second round trip");
}

using Reader = void (*)(std::string_view);

constexpr Reader kFamilies[] = {
    &read_and_rewrite<api::ApiErrorBody>,
    &read_and_rewrite<api::TokenPair>,
    &read_and_rewrite<api::GameToken>,
    &read_and_rewrite<api::VoiceToken>,
    &read_and_rewrite<api::User>,
    &read_and_rewrite<api::ServerStatus>,
    &read_and_rewrite<api::RawServerStatus>,
    &read_and_rewrite<api::Manifest>,
    &read_and_rewrite<api::RawNews>,
    &read_and_rewrite<std::vector<api::NewsItem>>,
    &read_and_rewrite<api::FriendsResponse>,
    &read_and_rewrite<api::SearchResponse>,
    &read_and_rewrite<api::MedalsResponse>,
    &read_and_rewrite<api::VehiclesResponse>,
    &read_and_rewrite<Settings>,
    &read_and_rewrite<commands::SessionEntry>,
    &read_and_rewrite<commands::LauncherUpdateCheck>,
    &read_and_rewrite<updater::SelfUpdate>,
    // The scalar and container rules on their own.
    &read_and_rewrite<std::map<std::string, std::optional<std::int64_t>>>,
    &read_and_rewrite<std::vector<std::uint8_t>>,
    &read_and_rewrite<common::Json>,
};

}  // namespace

void one_input(std::string_view bytes) {
  if (bytes.empty()) return;
  const auto family = static_cast<unsigned char>(bytes[0]) % std::size(kFamilies);
  kFamilies[family](bytes.substr(1));
}

}  // namespace krvn::fuzz
