// The signed-in player's profile: the record, its one written form (command results and
// "user.json"), its strict reader for that form and the tolerant reader of the web API's
// profile answers, which vary in member names, nesting and number encodings.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/record.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace krvn::api {

struct ApiClient;

struct User {
  std::uint64_t id = 0;
  std::uint64_t dbid = 0;
  std::string nickname;
  std::optional<std::string> login;
  std::optional<std::string> created_at;
  bool has_played = false;
  std::optional<std::string> premium_until;
  std::optional<std::int64_t> credits;
  std::optional<std::int64_t> gold;
  std::optional<std::int64_t> free_xp;
  std::optional<std::int64_t> global_rating;
  std::optional<std::uint32_t> vehicles;
  std::optional<std::int64_t> play_time_seconds;
  std::optional<std::int64_t> battles;
  bool banned = false;
  std::optional<std::string> ban_until;
  std::optional<std::string> ban_reason;
  std::optional<std::string> profile_error;
  common::Json extra = common::Json::object();  // the whole game-profile object; sorted keys
  bool operator==(const User&) const = default;
};

// Compact form with all 19 members in order; `extra` with its members sorted by name.
common::OrderedJson user_json(const User& user);
std::string user_text(const User& user);

// `extra` of the written form: a JSON object, nothing else.
std::expected<common::Json, std::string> read_user_extra(const common::Json& value);

// The strict reader of the written form: one JSON object with "id" and "nickname".
std::expected<User, std::string> read_stored_user(std::string_view text);

// The lenient integer: numbers (fractions cut toward zero, clamped to the i64 range) and
// decimal texts with an optional sign; anything else is none.
std::optional<std::int64_t> json_i64(const common::Json* value);

// "1970-01-01T00:00:00Z" form of a Unix time, proleptic Gregorian, UTC.
std::string unix_to_utc_text(std::int64_t seconds);

// The tolerant reader of a profile answer; none only when no usable nickname is found.
std::optional<User> profile_from_json(const common::Json& answer);

// GET "/me" with the access token, read by profile_from_json (Other "profile response has no
// nickname" when it finds none); in mock mode the account the token names, after a pause.
runtime::Task<Result<User>> api_get_profile(const ApiClient& client, std::string access_token);

}  // namespace krvn::api

template <>
struct krvn::common::Record<krvn::api::User> {
  using R = krvn::api::User;
  static constexpr std::string_view name = "User";
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), field("dbid", &R::dbid), required("nickname", &R::nickname),
      field("login", &R::login), field("created_at", &R::created_at),
      field("has_played", &R::has_played), field("premium_until", &R::premium_until),
      field("credits", &R::credits), field("gold", &R::gold), field("free_xp", &R::free_xp),
      field("global_rating", &R::global_rating), field("vehicles", &R::vehicles),
      field("play_time_seconds", &R::play_time_seconds), field("battles", &R::battles),
      field("banned", &R::banned), field("ban_until", &R::ban_until),
      field("ban_reason", &R::ban_reason), field("profile_error", &R::profile_error),
      custom("extra", &R::extra, &krvn::api::read_user_extra));
};

KRVN_RECORD_EXTERN(krvn::api::User);
