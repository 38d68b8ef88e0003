/*
 * Searches for players by nickname, on the server or in a fixed sample table. search_players trims
 * the typed text and answers an empty response when it is too short; otherwise it hands
 * authed_call a closure that turns an access token into one attempt. api_search_players makes that
 * attempt: a mock client gets filtered sample names after a short pause, a real one sends a GET
 * with the form-encoded text.
 */
#include "commands/search.hpp"

#include <array>
#include <chrono>

#include "api/mock/registry.hpp"
#include "commands/authed_call.hpp"
#include "common/text.hpp"
#include "http/request.hpp"
#include "session/state.hpp"

namespace krvn::commands {
namespace {

constexpr std::chrono::milliseconds kMockSearchPause{200};

constexpr std::array<std::string_view, 10> kSampleNicknames = {
    "Sturmtiger", "Stalinets", "StuG_Life", "Panzerfaust", "Panther_G",
    "Olga_T34",   "Oleg_KV2",  "Wolverine", "Wolfpack",    "Marder_III",
};

// The ranges are spelled out, so the locale has no say and each byte from 0x80 up is refused and
// gets escaped.
bool kept_as_is(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

runtime::Task<Result<api::SearchResponse>> mock_search(std::string access_token, std::string text) {
  co_await runtime::sleep_for(kMockSearchPause);
  // The caller must be a mock account, but who asks does not change the hits.
  if (auto account = api::mock::mock_account_for_token(access_token); !account) {
    co_return std::unexpected(std::move(account.error()));
  }
  co_return api::SearchResponse{mock_player_hits(sample_nicknames(), text)};
}

}  // namespace

std::span<const std::string_view> sample_nicknames() { return kSampleNicknames; }

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 could turn negative and
    // index outside kHex. As unsigned it splits into 0xC and 0x3 and gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (kept_as_is(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::vector<api::PlayerHit> mock_player_hits(std::span<const std::string_view> names,
                                             std::string_view query) {
  // An empty needle is found at position 0 of each name, so an empty query matches from the start
  // of the list up to the cap.
  const std::string needle = common::to_lower(query);
  std::vector<api::PlayerHit> hits;
  for (const std::string_view name : names) {
    if (hits.size() == kMaxMockHits) break;
    if (common::to_lower(name).find(needle) == std::string::npos) continue;
    // k counts the hits so far, not the place in the table, so a player's id depends on the query.
    // "pan" finds Panzerfaust as 200, online and with a clan, then Panther_G as 201, offline and
    // without one.
    const std::size_t k = hits.size();
    api::PlayerHit hit;
    hit.dbid = 200 + k;
    hit.nick = std::string(name);
    hit.online = k % 2 == 0;
    if (k % 3 == 0) hit.clan = api::FriendClan{"KR", std::nullopt};
    hits.push_back(std::move(hit));
  }
  return hits;
}

runtime::Task<Result<api::SearchResponse>> api_search_players(api::ApiClient client,
                                                              std::string access_token,
                                                              std::string text) {
  if (client.mock) co_return co_await mock_search(std::move(access_token), std::move(text));
  // Encoded here, not through Request::query: curl's own encoding keeps '~' and escapes '*',
  // which is not the form the server expects.
  auto request = http::Request::get(client.url("/players/search") + "?q=" + form_urlencode(text));
  request.bearer(access_token);
  co_return co_await api::api_send<api::SearchResponse>(client, std::move(request));
}

runtime::Task<Result<api::SearchResponse>> search_players(AppState& state,
                                                          session::SessionStore& store,
                                                          std::string q) {
  const std::string text(common::trim(q));
  if (common::scalar_count(text) < kMinSearchChars) co_return api::SearchResponse{};
  const api::ApiClient client = state.api;
  // Captures by value and copies `text` for each call, so the closure can run again with another
  // token. The task gets its own arguments and does not refer back to the captures.
  auto attempt = [client, text](std::string access_token) {
    return api_search_players(client, std::move(access_token), text);
  };
  co_return co_await authed_call(state, store, std::move(attempt));
}

}  // namespace krvn::commands
