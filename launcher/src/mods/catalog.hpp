// The signed mod catalog as the web API serves it, its reader and its fetch.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/record.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace krvn {
struct AppState;
}  // namespace krvn

namespace krvn::mods {

inline constexpr std::string_view kTarget = "krvn_launcher_lib::mods";

struct CatalogFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;  // as the catalog wrote it; signed exactly so
  std::string url;
  bool operator==(const CatalogFile&) const = default;
};

struct CatalogVersion {
  std::string version;
  std::string changelog;
  std::string client_version;
  std::vector<CatalogFile> files;
  std::optional<std::string> published_at;
  std::optional<std::string> signature;
  bool operator==(const CatalogVersion&) const = default;
};

struct CatalogMod {
  std::string slug;
  std::string name;
  std::string author;
  std::string summary;
  std::string description;
  std::string category;
  std::optional<std::string> icon_url;
  CatalogVersion version;
  bool operator==(const CatalogMod&) const = default;
};

struct Catalog {
  std::vector<CatalogMod> mods;
  bool operator==(const Catalog&) const = default;
};

// Sizes come from outside: the sum stops at the largest value instead of wrapping.
std::uint64_t total_size(const std::vector<CatalogFile>& files);

// The body as text: invalid UTF-8 becomes U+FFFD, then the strict record rules apply. The error
// is "mods catalog: " with the reader's text and its place.
Result<Catalog> parse_catalog(std::string_view body);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(std::uint16_t status);

// GET <api base>/mods without authorization, also in mock mode; nothing is cached.
runtime::Task<Result<Catalog>> fetch_mod_catalog(const AppState& state);

}  // namespace krvn::mods

template <>
struct krvn::common::Record<krvn::mods::CatalogFile> {
  using R = krvn::mods::CatalogFile;
  static constexpr std::string_view name = "CatalogFile";
  static constexpr auto fields =
      std::make_tuple(required("path", &R::path), required("size", &R::size),
                      required("sha256", &R::sha256), field("url", &R::url));
};

template <>
struct krvn::common::Record<krvn::mods::CatalogVersion> {
  using R = krvn::mods::CatalogVersion;
  static constexpr std::string_view name = "CatalogVersion";
  static constexpr auto fields = std::make_tuple(
      required("version", &R::version), field("changelog", &R::changelog),
      field("client_version", &R::client_version), field("files", &R::files),
      field("published_at", &R::published_at), field("signature", &R::signature));
};

template <>
struct krvn::common::Record<krvn::mods::CatalogMod> {
  using R = krvn::mods::CatalogMod;
  static constexpr std::string_view name = "CatalogMod";
  static constexpr auto fields = std::make_tuple(
      required("slug", &R::slug), required("name", &R::name), field("author", &R::author),
      field("summary", &R::summary), field("description", &R::description),
      field("category", &R::category), field("icon_url", &R::icon_url),
      required("version", &R::version));
};

template <>
struct krvn::common::Record<krvn::mods::Catalog> {
  using R = krvn::mods::Catalog;
  static constexpr std::string_view name = "Catalog";
  static constexpr auto fields = std::make_tuple(field("mods", &R::mods));
};

KRVN_RECORD_EXTERN(krvn::mods::CatalogFile);
KRVN_RECORD_EXTERN(krvn::mods::CatalogVersion);
KRVN_RECORD_EXTERN(krvn::mods::CatalogMod);
KRVN_RECORD_EXTERN(krvn::mods::Catalog);
