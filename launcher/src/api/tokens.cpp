#include "api/tokens.hpp"

#include <array>

namespace krvn::api {

namespace {

constexpr std::array<std::string_view, 4> kAccessNames = {"access_token", "access", "token", "jwt"};
constexpr std::array<std::string_view, 2> kRefreshNames = {"refresh_token", "refresh"};

// The first member of `names` holding a string; members of other types count as absent.
template <std::size_t N>
const std::string* first_string(const common::Json& object,
                                const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    auto it = object.find(name);
    if (it != object.end() && it->is_string()) return it->get_ptr<const std::string*>();
  }
  return nullptr;
}

}  // namespace

std::optional<TokenPair> read_token_pair(const common::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const common::Json* source = &value;
  if (auto it = value.find("tokens"); it != value.end() && it->is_object()) source = &*it;

  const std::string* access = first_string(*source, kAccessNames);
  const std::string* refresh = first_string(*source, kRefreshNames);
  if (access == nullptr || refresh == nullptr) return std::nullopt;
  return TokenPair{*access, *refresh};
}

}  // namespace krvn::api
