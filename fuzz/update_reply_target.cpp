// The bootstrap's reader of the update endpoint's reply.
#include "driver.hpp"
#include "update/reply.hpp"

namespace krvn::fuzz {

void one_input(std::string_view bytes) {
  auto info = bootstrap::update::parse_update_info(bytes);
  if (!info) return;
  for (const auto& [key, platform] : info->platforms) {
    if (bootstrap::update::find_platform(*info, key) != &platform) fail("platform lookup lost an entry");
  }
}

}  // namespace krvn::fuzz
