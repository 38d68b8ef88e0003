#include "commands/auth_sessions.hpp"

#include <initializer_list>

#include "api/client.hpp"
#include "api/mock/registry.hpp"
#include "commands/authed_call.hpp"
#include "session/state.hpp"

namespace krvn::commands {
namespace {

using common::Json;

// The member that decides a field: the first of `names` present, whatever its value.
const Json* deciding(const Json& object, std::initializer_list<std::string_view> names) {
  // The order of `names` is the priority. The returned pointer leads into `object` and is valid
  // only as long as that is.
  for (std::string_view name : names) {
    auto it = object.find(name);
    if (it != object.end()) return &*it;
  }
  return nullptr;
}

// An id sent as 42 becomes "42", so numeric and text ids look the same to the page. Null,
// booleans, arrays and objects count as no text.
std::optional<std::string> text_of(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // Integers as their digits, other numbers in the writer's shortest form.
  if (value->is_number()) return value->dump();
  return std::nullopt;
}

// Fixed data, the same for every account: a session revoked in mock mode is listed again next
// time.
std::vector<SessionEntry> mock_sessions() {
  constexpr std::string_view kDevice = "Windows \u00B7 Launcher 0.1.0";
  return {
      {"1", true, "192.168.0.10", std::string(kDevice), "2026-09-16T10:00:00Z",
       "2026-09-16T11:00:00Z"},
      {"2", false, "10.0.0.5", std::string(kDevice), "2026-09-01T18:00:00Z",
       "2026-09-02T09:30:00Z"},
  };
}

runtime::Task<Result<std::vector<SessionEntry>>> api_list_sessions(api::ApiClient api,
                                                                   std::string access) {
  // The token is still resolved in mock mode, so an unknown one fails here as well.
  if (api.mock) {
    auto user = api::mock::mock_account_for_token(access);
    if (!user) co_return std::unexpected(std::move(user.error()));
    co_return mock_sessions();
  }
  auto request = http::Request::get(api.url("/me/sessions")).bearer(access);
  auto answer = co_await api::api_send<Json>(api, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return sessions_from_json(*answer);
}

// The mock accepts any id and changes nothing.
runtime::Task<Result<void>> api_revoke_session(api::ApiClient api, std::string access,
                                               std::string id) {
  if (api.mock) {
    auto user = api::mock::mock_account_for_token(access);
    if (!user) co_return std::unexpected(std::move(user.error()));
    co_return Result<void>{};
  }
  http::Request request;
  request.method = http::Method::Delete;
  // Encoding keeps the id within one path segment; a raw "/" or "?" in it would address something
  // else.
  request.url = api.url("/me/sessions/" + path_segment(id));
  request.bearer(access);
  auto answer = co_await api::api_send<Json>(api, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>{};
}

}  // namespace

std::optional<SessionEntry> session_entry_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // The id is the only required field. Since the first name present decides, {"id": null, "sid":
  // "7"} has no id and is dropped, not read as "7".
  auto id = text_of(deciding(value, {"id", "session_id", "sid"}));
  if (!id) return std::nullopt;
  SessionEntry entry;
  entry.id = std::move(*id);
  entry.ip = text_of(deciding(value, {"ip", "ip_address"}));
  entry.device = text_of(deciding(value, {"device", "user_agent", "ua", "client"}));
  entry.created_at = text_of(deciding(value, {"created_at", "created", "issued_at"}));
  entry.last_seen =
      text_of(deciding(value, {"last_seen", "last_used", "last_used_at", "updated_at"}));
  const Json* current = deciding(value, {"current", "is_current"});
  // Only a JSON true counts; 1 or "true" gives false. The type test must come first, since
  // get<bool> throws on other types.
  entry.current = current != nullptr && current->is_boolean() && current->get<bool>();
  return entry;
}

std::vector<SessionEntry> sessions_from_json(const Json& answer) {
  const Json* list = nullptr;
  if (answer.is_array()) {
    list = &answer;
  } else if (answer.is_object()) {
    // Unlike the field lookup, a name whose value is not an array is passed over: {"sessions":
    // null, "items": [...]} uses "items".
    for (const char* name : {"sessions", "items"}) {
      auto it = answer.find(name);
      if (it != answer.end() && it->is_array()) {
        list = &*it;
        break;
      }
    }
  }
  std::vector<SessionEntry> entries;
  // An answer of unknown shape gives an empty list, not an error.
  if (list == nullptr) return entries;
  for (const Json& element : *list) {
    if (auto entry = session_entry_from_json(element)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    // Without the cast, a byte above 0x7F could be negative where char is signed, and the shift
    // below would index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High half first: "/" is 0x2F, giving 2 and 15, so "a/b" becomes "a%2Fb".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

runtime::Task<Result<std::vector<SessionEntry>>> list_sessions(AppState& state,
                                                               session::SessionStore& store) {
  const api::ApiClient& api = state.api;
  auto list = [&api](std::string access) { return api_list_sessions(api, std::move(access)); };
  co_return co_await authed_call(state, store, std::move(list));
}

runtime::Task<Result<void>> revoke_session(AppState& state, session::SessionStore& store,
                                           std::string id) {
  // Dots are unreserved, so path_segment would leave "." and ".." as they are, and URL handling
  // may resolve them to another path. An empty id would address the collection itself.
  if (id.empty() || id == "." || id == "..") {
    co_return std::unexpected(AppError::validation("invalid_session_id"));
  }
  const api::ApiClient& api = state.api;
  // `id` is copied into each request, so a repeated attempt still has it.
  auto revoke = [&api, &id](std::string access) {
    return api_revoke_session(api, std::move(access), id);
  };
  co_return co_await authed_call(state, store, std::move(revoke));
}

}  // namespace krvn::commands
