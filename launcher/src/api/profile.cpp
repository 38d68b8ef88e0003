/*
 * Turns profile answers into User records and writes those records as JSON. api_get_profile asks
 * the mock or GETs "/me", then gives the parsed answer to profile_from_json, which picks the
 * object that holds the account, takes the identity from it and the game figures from its
 * "profile" member. The small converters accept a null pointer, so a member that lookup does not
 * find flows through as none or zero. Stored text takes a separate, strict path through
 * read_stored_user and the User field table.
 */
#include "api/profile.hpp"

#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "api/client.hpp"
#include "api/mock/pauses.hpp"
#include "api/mock/registry.hpp"
#include "common/text.hpp"

namespace krvn::api {

using common::Json;

// Member names and their order come from the Record<User> field table in the header.
common::OrderedJson user_json(const User& user) { return common::to_json(user); }

std::string user_text(const User& user) {
  // `extra` came from outside; replace what nlohmann cannot dump instead of throwing.
  return user_json(user).dump(-1, ' ', false, common::OrderedJson::error_handler_t::replace);
}

std::expected<Json, std::string> read_user_extra(const Json& value) {
  if (!value.is_object()) {
    // An array, for example, gives "invalid type: array, expected a map".
    return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected a map");
  }
  return value;
}

std::expected<User, std::string> read_stored_user(std::string_view text) {
  // The stored form is an object; the positional array form is not one of its shapes.
  const std::string_view body = common::trim(text);
  // Only this test uses the trimmed view; the parser gets the original text, and an empty one is
  // left to it as well.
  if (!body.empty() && body.front() == '[') {
    return std::unexpected(std::string("invalid type: sequence, expected struct User"));
  }
  return common::parse<User>(text);
}

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// The first of `names` present in `object` decides; a null there counts as absent.
const Json* lookup(const Json* object, std::initializer_list<std::string_view> names) {
  // Accepting a null pointer lets profile_from_json look up game figures without first checking
  // that there is a "profile" object.
  if (object == nullptr || !object->is_object()) return nullptr;
  for (std::string_view name : names) {
    auto it = object->find(name);
    if (it == object->end()) continue;
    // {"nick": null, "name": "A"} therefore yields nothing: the search does not go on to "name".
    return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

// Ids fall back to 0 instead of failing the profile: -5, 7.0 and true all give 0.
std::uint64_t json_u64_or_zero(const Json* value) {
  if (value == nullptr) return 0;
  // nlohmann's is_number_integer is also true for unsigned numbers, so this test comes first;
  // otherwise ids above the i64 maximum would turn negative and end as 0.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  if (value->is_string()) {
    return common::parse_decimal_u64(value->get_ref<const std::string&>()).value_or(0);
  }
  return 0;
}

std::optional<std::string> json_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> non_empty_text(const Json* value) {
  auto text = json_text(value);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// A JSON integer within the i64 range (fractions and larger numbers are none).
std::optional<std::int64_t> json_exact_i64(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    // 9223372036854775808 falls through to none here, where json_i64 clamps it to the maximum.
    if (v <= static_cast<std::uint64_t>(kI64Max)) return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::int64_t clock_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace

// Numbers clamp but texts do not: the number 9223372036854775808 gives the i64 maximum, the same
// digits as a text give none.
std::optional<std::int64_t> json_i64(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double d = std::trunc(value->get<double>());
    // 2^63 is exactly representable; anything at or beyond it is clamped.
    if (d >= 9223372036854775808.0) return kI64Max;
    if (d <= -9223372036854775808.0) return kI64Min;
    return static_cast<std::int64_t>(d);
  }
  if (value->is_string()) {
    std::string_view text = value->get_ref<const std::string&>();
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    // A lone sign, or a sign followed by '+' as in "-+5", is none.
    if (text.empty() || text.front() == '+') return std::nullopt;
    auto magnitude = common::parse_decimal_u64(text);
    if (!magnitude) return std::nullopt;
    if (negative) {
      // The negative side reaches one further: magnitude 9223372036854775808 is accepted and is
      // the i64 minimum.
      if (*magnitude > static_cast<std::uint64_t>(kI64Max) + 1) return std::nullopt;
      // Subtracting in unsigned arithmetic wraps instead of overflowing: magnitude 5 becomes 2^64
      // - 5, which converts to -5.
      return static_cast<std::int64_t>(0 - *magnitude);
    }
    if (*magnitude > static_cast<std::uint64_t>(kI64Max)) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  return std::nullopt;
}

std::string unix_to_utc_text(std::int64_t seconds) {
  // Days and the second of the day, rounding toward negative infinity.
  std::int64_t days = seconds / 86400;
  // C++ division cuts toward zero, so -1 gives 0 days and rest -1; the correction makes that day
  // -1, second 86399, printed as 1969-12-31T23:59:59Z.
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  // Civil date from a day count (H. Hinnant's algorithm), exact for the whole i64 range.
  const std::int64_t z = days + 719468;
  // An era is 400 years or 146097 days. Subtracting 146096 first makes the division round down for
  // negative z, which keeps doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For Unix time 0 the steps give era 4, doe 135080, yoe 369, doy
  // 306 and mp 10, hence day 1 of month 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // The computed year starts in March, so January and February belong to the next one: 1969
  // becomes 1970 in that example.
  if (month <= 2) year += 1;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

std::optional<User> profile_from_json(const Json& answer) {
  // The first of "user" and "account" that is an object replaces the answer as the source; the two
  // are never merged. With neither, the answer itself is read.
  const Json* source = &answer;
  if (answer.is_object()) {
    for (const char* name : {"user", "account"}) {
      auto it = answer.find(name);
      if (it != answer.end() && it->is_object()) {
        source = &*it;
        break;
      }
    }
  }

  const Json* nickname = lookup(source, {"nick", "nickname", "name", "username"});
  // A number under "nick" fails the whole read even when "name" holds a text; an empty text is
  // accepted.
  if (nickname == nullptr || !nickname->is_string()) return std::nullopt;

  User user;
  user.nickname = nickname->get<std::string>();
  user.id = json_u64_or_zero(lookup(source, {"id", "account_id"}));
  user.dbid = json_u64_or_zero(lookup(source, {"dbid", "db_id"}));
  user.login = json_text(lookup(source, {"login", "email"}));
  user.created_at = json_text(lookup(source, {"created_at"}));
  user.profile_error = json_text(lookup(source, {"profile_error"}));
  const Json* has_played = lookup(source, {"has_played"});
  // Without a boolean here a nonzero dbid decides, so dbid has to be read first.
  user.has_played =
      has_played != nullptr && has_played->is_boolean() ? has_played->get<bool>() : user.dbid != 0;

  const Json* game = nullptr;
  if (source->is_object()) {
    auto it = source->find("profile");
    if (it != source->end() && it->is_object()) game = &*it;
  }
  // Both expiry checks below use this value. The answer's own "now" wins over the local clock, so
  // a wrong local clock does not matter when the server sends its time.
  const std::int64_t now = json_i64(lookup(game, {"now"})).value_or(clock_now());

  user.credits = json_i64(lookup(game, {"credits"}));
  user.gold = json_i64(lookup(game, {"gold"}));
  user.free_xp = json_i64(lookup(game, {"freeXP", "free_xp"}));
  user.global_rating = json_i64(lookup(game, {"globalRating", "global_rating"}));
  user.play_time_seconds =
      json_i64(lookup(game, {"play_time_seconds", "playTimeSeconds", "playTime"}));
  user.battles = json_i64(lookup(game, {"battles", "battlesCount", "battles_count"}));
  // Only the length of the list is kept here; a missing or non-array member leaves the count none,
  // not 0.
  if (const Json* vehicles = lookup(game, {"vehicles"}); vehicles && vehicles->is_array()) {
    const std::size_t n = vehicles->size();
    user.vehicles = n > std::numeric_limits<std::uint32_t>::max()
                        ? std::numeric_limits<std::uint32_t>::max()
                        : static_cast<std::uint32_t>(n);
  }

  if (const Json* premium =
          lookup(game, {"premiumExpiryTime", "premium_until", "premium_expires"})) {
    // A non-empty text is passed on as sent, even if its time is past. A number counts only when
    // later than `now`.
    if (premium->is_string()) {
      user.premium_until = non_empty_text(premium);
    } else if (auto until = json_exact_i64(premium); until && *until > now) {
      user.premium_until = unix_to_utc_text(*until);
    }
  }

  const std::int64_t ban_expiry = json_i64(lookup(game, {"banExpiry", "ban_expiry"})).value_or(0);
  // The comparison is strict: with `now` 1000, an expiry of 1000 is no ban, while 1001 is one
  // until 1970-01-01T00:16:41Z.
  if (ban_expiry > now) {
    user.banned = true;
    user.ban_until = unix_to_utc_text(ban_expiry);
  }
  // Read independently of the expiry, so a reason can be set while `banned` is false.
  user.ban_reason = non_empty_text(lookup(game, {"banReason", "ban_reason"}));

  // Kept an object even without a game profile, because read_user_extra refuses anything else when
  // the record is read back.
  user.extra = game != nullptr ? *game : Json::object();
  return user;
}

// The coroutine owns the token but holds `client` by reference across its suspensions, so the
// client must outlive the task.
runtime::Task<Result<User>> api_get_profile(const ApiClient& client, std::string access_token) {
  if (client.mock) {
    co_await runtime::sleep_for(mock::kMockPauses.profile);
    co_return mock::mock_account_for_token(access_token);
  }
  http::Request request = http::Request::get(client.url("/me"));
  request.bearer(access_token);
  auto answer = co_await api_send<Json>(client, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto user = profile_from_json(*answer);
  if (!user) co_return std::unexpected(AppError::other("profile response has no nickname"));
  co_return std::move(*user);
}

}  // namespace krvn::api

KRVN_RECORD_INSTANTIATE(krvn::api::User);
