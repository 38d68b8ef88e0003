// The application context: everything the shell needs to know about an application before it can
// build it, as plain data. The application fills it once at start-up; the shell only reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace krvn::shell {

using Json = nlohmann::json;

// The page's own origin. Embedded files are served under it; every other origin is foreign.
inline constexpr std::string_view kAppScheme = "krvn";
inline constexpr std::string_view kAppOrigin = "krvn://app";

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // path under kAppOrigin
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = true;
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  // A hidden window whose page has not shown it this long after loading (or whose page failed
  // to load) is shown by the shell, so the user is never left without a window.
  std::optional<std::chrono::milliseconds> show_fallback;
};

struct PackageInfo {
  std::string name;
  std::string version;  // semantic version text, "0.1.25"
  std::string authors;
  std::string description;
  std::string program_name;
};

// An RGBA image, rows top to bottom, 4 bytes per pixel.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

enum class ContentEncoding { kIdentity, kBrotli };

// One embedded file. The bytes either point at constant data of the program (borrowed) or at a
// string the asset owns; copies share the owned string.
struct Asset {
  std::string_view bytes;
  std::string mime_type;
  ContentEncoding encoding = ContentEncoding::kIdentity;
  std::shared_ptr<const std::string> storage;

  static Asset borrowed(std::string_view bytes, std::string mime_type,
                        ContentEncoding encoding = ContentEncoding::kIdentity);
  static Asset owned(std::string bytes, std::string mime_type,
                     ContentEncoding encoding = ContentEncoding::kIdentity);
};

// The embedded page: files by key ("/index.html", "/assets/x.js": leading "/", forward slashes)
// and the CSP hash sources of its scripts.
struct AssetTable {
  std::map<std::string, Asset, std::less<>> files;
  std::vector<std::string> script_hashes;  // for every document
  std::map<std::string, std::vector<std::string>, std::less<>> document_script_hashes;

  // The key a request path resolves to: "" and "index.html" mean "/index.html"; a missing key is
  // tried with ".html", then "/index.html" appended, then "/index.html" itself. Null when none.
  const std::pair<const std::string, Asset>* resolve(std::string_view request_path) const;
  // Hash sources for a document: the shared list followed by the document's own.
  std::vector<std::string> hashes_for(std::string_view key) const;
};

// A file as it goes out: plain bytes, its type and the policy header.
struct ServedFile {
  std::string key;
  std::string bytes;
  std::string mime_type;
  std::string csp;
};

// Content type from a file name's extension; "application/octet-stream" when unknown.
std::string mime_type_for(std::string_view path);

// The policy sent with `key`: for HTML the configured policy with a script-src directive that
// holds 'self' and the document's script hashes (appended to an existing script-src), otherwise
// the configured policy unchanged. An empty policy stays empty.
std::string csp_for(std::string_view policy, const AssetTable& assets, std::string_view key);

// One grant of a command to pages of windows whose label matches a pattern ('*' and '?' globs).
struct CommandGrant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;                  // only pages of kAppOrigin
  std::optional<std::string> remote;  // URL pattern for remote pages, when not local
};

// Allow and deny values of a scope, e.g. {"url": "https://*"} for the opener.
struct Scope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// Which shell commands ("plugin:<plugin>|<command>") pages may call. Bare command names are the
// application's and not governed by this table.
struct PermissionTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::string, Scope, std::less<>> global_scopes;  // by plugin name

  // A page of window `window_label` (local: served from kAppOrigin, else its URL in `page_url`)
  // may call `command`: a matching grant exists and no matching denial.
  bool allows(std::string_view command, std::string_view window_label, bool local,
              std::string_view page_url = {}) const;
  // Grants `command` to pages of the given windows served from kAppOrigin.
  PermissionTable& allow(std::string command, std::vector<std::string> windows = {"main"});
  const Scope* scope(std::string_view plugin) const;
};

// '*' matches any run of characters (including '/'), '?' any one character.
bool glob_match(std::string_view pattern, std::string_view text);

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode;
};

struct AppContext {
  std::string identifier;    // "pro.korvane.launcher": names the data folders
  std::string product_name;  // "Korvane Launcher"
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::string csp;
  AssetTable assets;
  PermissionTable permissions;
  UpdaterConfig updater;
  std::optional<Image> window_icon;
};

// Looks up `request_path` in the context's assets (see AssetTable::resolve), decompresses it and
// attaches its policy. The error is "asset not found: <path>" or a decoding failure.
std::expected<ServedFile, std::string> serve_asset(const AppContext& context,
                                                   std::string_view request_path);

}  // namespace krvn::shell
