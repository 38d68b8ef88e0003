#include "update/reply.hpp"

#include <tuple>

#include "common/record.hpp"

namespace krvn::common {

template <>
struct Record<bootstrap::update::Platform> {
  using P = bootstrap::update::Platform;
  static constexpr std::string_view name = "Platform";
  static constexpr auto fields =
      std::make_tuple(required("url", &P::url), required("signature", &P::signature),
                      field("size", &P::size), field("sha256", &P::sha256));
};

template <>
struct Record<bootstrap::update::UpdateInfo> {
  using U = bootstrap::update::UpdateInfo;
  static constexpr std::string_view name = "UpdateInfo";
  static constexpr auto fields =
      std::make_tuple(required("version", &U::version), field("platforms", &U::platforms));
};

}  // namespace krvn::common

namespace krvn::bootstrap::update {

std::expected<UpdateInfo, std::string> parse_update_info(std::string_view body) {
  return common::parse_located<UpdateInfo>(body);
}

const Platform* find_platform(const UpdateInfo& info, std::string_view key) {
  auto it = info.platforms.find(std::string(key));
  return it == info.platforms.end() ? nullptr : &it->second;
}

}  // namespace krvn::bootstrap::update
