// The game client's manifest as the content base publishes it: the base files and optional
// overlays, each file with its size, SHA-256 digest and download URL.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/record.hpp"

namespace krvn::api {

struct ManifestFile {
  std::string path;  // relative to the install folder, '/' between folders
  std::uint64_t size = 0;
  std::string sha256;  // hexadecimal
  std::string url;     // absolute once the manifest is resolved; "mock://" for the mock
  bool operator==(const ManifestFile&) const = default;
};

struct Overlay {
  std::string id;
  std::optional<std::string> group;  // members of one group are alternatives
  bool is_default = false;           // "default"
  std::string name;
  std::uint64_t total_size = 0;  // as published, never filled in
  std::vector<ManifestFile> files;
  bool operator==(const Overlay&) const = default;
};

struct Manifest {
  std::string version;
  std::uint64_t total_size = 0;  // 0 in the document: the sum of the base files
  std::vector<ManifestFile> files;
  std::vector<Overlay> overlays;
  bool operator==(const Manifest&) const = default;
};

// Sum of the sizes of `files`, stopping at the largest value instead of wrapping: a hostile
// manifest must not make a huge download look small.
std::uint64_t sum_sizes(const std::vector<ManifestFile>& files);

// True when `url` begins with "http://" or "https://" exactly (lower case).
bool is_absolute_url(std::string_view url);

// Makes every relative URL (base files, then each overlay's files) absolute under `cdn_base`
// with exactly one '/' between them, and fills a total size of 0 with the base files' sum.
void resolve_manifest(Manifest& manifest, std::string_view cdn_base);

}  // namespace krvn::api

template <>
struct krvn::common::Record<krvn::api::ManifestFile> {
  using R = krvn::api::ManifestFile;
  static constexpr std::string_view name = "ManifestFile";
  static constexpr auto fields =
      std::make_tuple(required("path", &R::path), required("size", &R::size),
                      required("sha256", &R::sha256), required("url", &R::url));
};

template <>
struct krvn::common::Record<krvn::api::Overlay> {
  using R = krvn::api::Overlay;
  static constexpr std::string_view name = "Overlay";
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), field("group", &R::group), field("default", &R::is_default),
      field("name", &R::name), field("total_size", &R::total_size), field("files", &R::files));
};

template <>
struct krvn::common::Record<krvn::api::Manifest> {
  using R = krvn::api::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields =
      std::make_tuple(required("version", &R::version), required("total_size", &R::total_size),
                      required("files", &R::files), field("overlays", &R::overlays));
};

KRVN_RECORD_EXTERN(krvn::api::ManifestFile);
KRVN_RECORD_EXTERN(krvn::api::Overlay);
KRVN_RECORD_EXTERN(krvn::api::Manifest);
