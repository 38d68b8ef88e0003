// Player search by nickname: the command `search_players`, its API call and the offline
// mock's search over a fixed table of sample nicknames.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/social.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "session/store.hpp"

namespace krvn {
struct AppState;
}

namespace krvn::commands {

// Shorter texts (in Unicode scalar values, after trimming) are not searched.
inline constexpr std::size_t kMinSearchChars = 3;
inline constexpr std::size_t kMaxMockHits = 10;

// The offline mock's players, in the order the search walks them.
std::span<const std::string_view> sample_nicknames();

// application/x-www-form-urlencoded as the WHATWG URL standard writes it: UTF-8 bytes, ASCII
// alphanumerics and "*-._" kept, space as '+', every other byte as upper-case %XX.
std::string form_urlencode(std::string_view text);

// The offline hits: each name whose full Unicode lower-case form contains the query's, at most
// ten; the k-th gets dbid 200 + k, online when k is even, clan "KR" when k is a multiple of 3.
std::vector<api::PlayerHit> mock_player_hits(std::span<const std::string_view> names,
                                             std::string_view query);

// One attempt of GET /players/search?q=<text>; `text` is already trimmed.
runtime::Task<Result<api::SearchResponse>> api_search_players(api::ApiClient client,
                                                              std::string access_token,
                                                              std::string text);

// Trims `q`; under three characters answers no players without a session or a request,
// otherwise searches through the authenticated-call rule.
runtime::Task<Result<api::SearchResponse>> search_players(AppState& state,
                                                          session::SessionStore& store,
                                                          std::string q);

}  // namespace krvn::commands
