/*
 * Turns a decoded manifest into one whose files can be fetched: relative URLs are joined to the
 * content base, then a missing total is summed from the base files.
 */
#include "api/manifest.hpp"

#include <limits>

#include "common/text.hpp"

namespace krvn::api {

std::uint64_t sum_sizes(const std::vector<ManifestFile>& files) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sum = 0;
  for (const ManifestFile& file : files) {
    // The sum never exceeds kMax, so this subtraction cannot wrap, while testing sum + size could.
    if (file.size > kMax - sum) return kMax;
    sum += file.size;
  }
  return sum;
}

bool is_absolute_url(std::string_view url) {
  return common::starts_with(url, "http://") || common::starts_with(url, "https://");
}

namespace {

void resolve_files(std::vector<ManifestFile>& files, std::string_view cdn_base) {
  for (ManifestFile& file : files) {
    if (is_absolute_url(file.url)) continue;
    std::string_view rest = file.url;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::string url;
    url.reserve(cdn_base.size() + 1 + rest.size());
    url.append(cdn_base).append("/").append(rest);
    file.url = std::move(url);
  }
}

}  // namespace

void resolve_manifest(Manifest& manifest, std::string_view cdn_base) {
  resolve_files(manifest.files, cdn_base);
  for (Overlay& overlay : manifest.overlays) resolve_files(overlay.files, cdn_base);
  if (manifest.total_size == 0) manifest.total_size = sum_sizes(manifest.files);
}

}  // namespace krvn::api

KRVN_RECORD_INSTANTIATE(krvn::api::ManifestFile);
KRVN_RECORD_INSTANTIATE(krvn::api::Overlay);
KRVN_RECORD_INSTANTIATE(krvn::api::Manifest);
