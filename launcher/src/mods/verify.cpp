/*
 * Decides whether a catalog mod is signed by one of the given keys and whether its file list may
 * be written below the mod folder. The signature check rebuilds the canonical text from the mod
 * and tries the keys in turn. The file check holds each entry to the path rule and compares
 * entries by their disk key, so two spellings of one file count as one. No state is kept between
 * calls, and the path and slug rules also serve on their own, as when an uninstall reads paths
 * from its index.
 */
#include "mods/verify.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "common/base64.hpp"
#include "common/ed25519.hpp"
#include "common/text.hpp"
#include "platform/file_names.hpp"

namespace krvn::mods {
namespace {

std::optional<std::array<std::uint8_t, 32>> decode_key(std::string_view text) {
  text = common::trim(text);
  // Two digits per byte of a 32-byte key. A text of another length or with another character gives
  // nothing, and the signature check then passes over that key.
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit of a pair is the high half: "a7" gives 10 * 16 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Code points of valid UTF-8; nothing for invalid text (texts reach us already sanitised).
std::optional<std::vector<char32_t>> code_points(std::string_view s) {
  // The decoding below tests no lengths itself, so this check is what keeps s[i + k] inside the
  // text.
  if (!common::is_valid_utf8(s)) return std::nullopt;
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The lead byte gives its low bits and each following byte six more: C3 A9 gives 3, then 3 *
    // 64 + 41 = 233, which is U+00E9.
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

}  // namespace

std::string signed_text(const CatalogMod& mod) {
  std::vector<const CatalogFile*> files;
  for (const CatalogFile& file : mod.version.files) files.push_back(&file);
  // Pointers are sorted, so the mod keeps its own file order while the text no longer depends on
  // it.
  std::stable_sort(files.begin(), files.end(),
                   [](const CatalogFile* a, const CatalogFile* b) { return a->path < b->path; });
  std::string text = "krvn-mod-v1\n";
  text.append(mod.slug).append("\n").append(mod.version.version).append("\n");
  for (const CatalogFile* file : files) {
    text.append(file->path).append("\t").append(std::to_string(file->size)).append("\t");
    text.append(file->sha256).append("\n");
  }
  return text;
}

bool verify_mod_signature(const std::vector<std::string>& keys, const CatalogMod& mod) {
  if (!mod.version.signature) return false;
  auto raw = common::decode_base64(*mod.version.signature);
  if (!raw || raw->size() != 64) return false;
  std::array<std::uint8_t, 64> signature{};
  std::copy_n(raw->begin(), 64, signature.begin());
  const std::string text = signed_text(mod);
  for (const std::string& key_text : keys) {
    // A key that does not decode is skipped, so one bad entry does not disable the others; with no
    // usable key the answer is false.
    const auto key = decode_key(key_text);
    if (key && common::verify_ed25519(*key, signature, text)) return true;
  }
  return false;
}

bool verify_mod_files(const std::vector<CatalogFile>& files) {
  // One file on disk per entry, by the disk's key; a staging name would be another entry's
  // file on its way in, and a file's name cannot be another file's folder.
  std::set<std::string> seen;
  // The insert stands last, so a key is recorded only for an entry that passed the other tests,
  // and a second entry with the same key fails here.
  const bool each = std::all_of(files.begin(), files.end(), [&seen](const CatalogFile& file) {
    const auto key = platform::file_name_key(file.path);
    return is_safe_mod_path(file.path) && key && file.sha256.size() == 64 &&
           std::all_of(file.sha256.begin(), file.sha256.end(), is_hex_digit) &&
           !common::ascii_lower(file.path).ends_with(kStagingSuffix) && seen.insert(*key).second;
  });
  if (!each) return false;
  // Looks up each parent folder of a key among the files: with "A/B" and "A/B/C" listed, the
  // prefix "A/B" of the second is found and the list is refused.
  return std::none_of(seen.begin(), seen.end(), [&seen](const std::string& key) {
    for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      if (seen.contains(key.substr(0, slash))) return true;
    }
    return false;
  });
}

bool is_safe_mod_path(std::string_view path) {
  // The prefix has 15 characters, so 16 asks for at least one after it. Both limits count bytes,
  // not code points.
  if (path.size() < 16 || path.size() > 200) return false;
  if (!path.starts_with(kModPrefix)) return false;
  if (path.find_first_of("\\:") != std::string_view::npos) return false;
  for (std::string_view rest = path;;) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (piece.empty() || piece == "." || piece == ".." || platform::is_reserved_device_name(piece)) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Control characters are sought by code point because the bytes 80 to 9F also occur inside
  // ordinary UTF-8 letters.
  const auto points = code_points(path);
  if (!points) return false;
  for (char32_t c : *points) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return false;
  }
  if (path.back() == '.' || path.back() == ' ') return false;
  const std::string lower = common::ascii_lower(path);
  return !lower.ends_with(".exe") && !lower.ends_with(".dll");
}

bool is_safe_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 64 || slug == "." || slug == "..") return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

}  // namespace krvn::mods
