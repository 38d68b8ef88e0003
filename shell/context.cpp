/*
 * Decides which embedded file a request path gets, with which type and policy, and whether a page
 * may call a command. For a file, serve_asset() runs the whole path: resolve() picks the entry, a
 * brotli body is unpacked, and csp_for() builds the policy from the key that was found. For a
 * command, PermissionTable::allows() asks the denials and then the grants, both by way of
 * grant_matches() and glob_match(). The functions keep no state of their own and work on the
 * tables they are given; allow() is the one that changes a table.
 */
#include "shell/context.hpp"

#include <array>
#include <utility>

#include <brotli/decode.h>

namespace krvn::shell {
namespace {

// Case matters: "/index.html" counts as HTML, "/INDEX.HTML" does not.
bool ends_with_html(std::string_view key) {
  return key.ends_with(".html") || key.ends_with(".htm");
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Unpacks the input through a fixed 64 KiB buffer, in as many rounds as the output needs: 150 KiB
// come out as 64 + 64 + 22.
std::expected<std::string, std::string> brotli_decode(std::string_view input) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected("brotli: out of memory");
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buffer;
  size_t available_in = input.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  // This start value only lets the loop begin. The decoder has the whole input from the first
  // round, so a request for more input means the stream was cut short; it ends the loop and counts
  // as a failure.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // available_out is what the decoder left unused: if 65000 of the 65536 bytes are still free,
    // 536 are appended.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  // Bytes left over after a complete stream are refused as well.
  const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  // The error code is kept in the decoder state, so it has to be read before the state is
  // destroyed.
  const std::string error =
      ok ? std::string() : std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state)));
  BrotliDecoderDestroyInstance(state);
  if (!ok) return std::unexpected("brotli: " + (error.empty() ? "truncated stream" : error));
  return out;
}

// Grants and denials match alike: the label must fit a window or webview pattern, so an entry with
// both lists empty matches nobody. A local entry never covers a remote page, and a remote one
// needs a URL pattern.
bool grant_matches(const CommandGrant& grant, std::string_view label, bool local,
                   std::string_view page_url) {
  bool where = false;
  for (const auto& pattern : grant.windows) where = where || glob_match(pattern, label);
  for (const auto& pattern : grant.webviews) where = where || glob_match(pattern, label);
  if (!where) return false;
  if (local) return grant.local;
  return !grant.local && grant.remote && glob_match(*grant.remote, page_url);
}

bool any_grant(const std::map<std::string, std::vector<CommandGrant>, std::less<>>& table,
               std::string_view command, std::string_view label, bool local,
               std::string_view page_url) {
  auto it = table.find(command);
  if (it == table.end()) return false;
  for (const auto& grant : it->second) {
    if (grant_matches(grant, label, local, page_url)) return true;
  }
  return false;
}

}  // namespace

// Only the view is kept, so the bytes must outlive the asset and its copies.
Asset Asset::borrowed(std::string_view bytes, std::string mime_type, ContentEncoding encoding) {
  return Asset{bytes, std::move(mime_type), encoding, nullptr};
}

// The view is taken after the string has reached its final place. Moving a short string can move
// its characters too, which would leave an earlier view dangling.
Asset Asset::owned(std::string bytes, std::string mime_type, ContentEncoding encoding) {
  auto storage = std::make_shared<const std::string>(std::move(bytes));
  return Asset{std::string_view(*storage), std::move(mime_type), encoding, storage};
}

// "docs" is tried as "/docs", "/docs.html", "/docs/index.html" and at last "/index.html". A
// missing script therefore also yields the index page, and null means the table has no index page
// either. The pointer leads into the map and is valid while the entry stays there.
const std::pair<const std::string, Asset>* AssetTable::resolve(
    std::string_view request_path) const {
  std::string key(request_path);
  if (key.empty() || key == "/" || key == "index.html") key = "/index.html";
  if (!key.starts_with('/')) key.insert(key.begin(), '/');
  for (const std::string& candidate :
       {key, key + ".html", (key.ends_with('/') ? key + "index.html" : key + "/index.html"),
        std::string("/index.html")}) {
    if (auto it = files.find(candidate); it != files.end()) return &*it;
  }
  return nullptr;
}

std::vector<std::string> AssetTable::hashes_for(std::string_view key) const {
  std::vector<std::string> hashes = script_hashes;
  if (auto it = document_script_hashes.find(key); it != document_script_hashes.end()) {
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  }
  return hashes;
}

// The suffixes include the dot, so at most one entry can fit: "a.mjs" does not end with ".js".
// Upper-case extensions get the fallback type.
std::string mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},      {".htm", "text/html"},     {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},      {".json", "application/json"},
      {".png", "image/png"},       {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},       {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
      {".webp", "image/webp"},     {".woff", "font/woff"},    {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},        {".txt", "text/plain"},    {".wasm", "application/wasm"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

// With the hash 'sha256-A', both "default-src 'self'" and "default-src 'self'; script-src 'self'"
// become "default-src 'self'; script-src 'self' 'sha256-A'".
std::string csp_for(std::string_view policy, const AssetTable& assets, std::string_view key) {
  if (policy.empty() || !ends_with_html(key)) return std::string(policy);
  std::string sources;
  for (const auto& hash : assets.hashes_for(key)) sources += " " + hash;

  std::string out;
  bool had_script_src = false;
  size_t start = 0;
  // After the last directive end is policy.size(), so start becomes one more than that and the
  // loop ends. A trailing ';' gives one more, empty directive, which is skipped.
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = trim(policy.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) continue;
    if (!out.empty()) out += "; ";
    out += directive;
    // The space in the prefix keeps script-src-elem and script-src-attr from being taken for
    // script-src.
    if (directive == "script-src" || directive.starts_with("script-src ")) {
      had_script_src = true;
      out += sources;
    }
  }
  if (!had_script_src) out += "; script-src 'self'" + sources;
  return out;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one back-track point: linear in practice, no recursion.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching restarts behind it.
      // For "*ab" and "aab", the star first takes nothing and 'b' fails on the second 'a'; then it
      // takes one 'a' and "ab" fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so a pattern with more than stars left over fails: "ab?" does not
  // match "ab".
  return p == pattern.size();
}

// A denial wins over a grant, and a command in neither table is refused.
bool PermissionTable::allows(std::string_view command, std::string_view window_label, bool local,
                             std::string_view page_url) const {
  if (any_grant(denied, command, window_label, local, page_url)) return false;
  return any_grant(allowed, command, window_label, local, page_url);
}

// Repeated calls for one command add grants and do not replace earlier ones. An empty window list
// grants nothing.
PermissionTable& PermissionTable::allow(std::string command, std::vector<std::string> windows) {
  allowed[std::move(command)].push_back(CommandGrant{std::move(windows), {}, true, std::nullopt});
  return *this;
}

const Scope* PermissionTable::scope(std::string_view plugin) const {
  auto it = global_scopes.find(plugin);
  return it == global_scopes.end() ? nullptr : &it->second;
}

std::expected<ServedFile, std::string> serve_asset(const AppContext& context,
                                                   std::string_view request_path) {
  const auto* entry = context.assets.resolve(request_path);
  if (entry == nullptr) return std::unexpected("asset not found: " + std::string(request_path));
  const auto& [key, asset] = *entry;
  ServedFile file;
  file.key = key;
  if (asset.encoding == ContentEncoding::kBrotli) {
    auto plain = brotli_decode(asset.bytes);
    if (!plain) return std::unexpected(key + ": " + plain.error());
    file.bytes = std::move(*plain);
  } else {
    file.bytes.assign(asset.bytes);
  }
  // Type and policy follow the key that was found, not the request: "/settings" answered with
  // "/index.html" goes out as a page with that page's script hashes.
  file.mime_type = asset.mime_type.empty() ? mime_type_for(key) : asset.mime_type;
  file.csp = csp_for(context.csp, context.assets, key);
  return file;
}

}  // namespace krvn::shell
