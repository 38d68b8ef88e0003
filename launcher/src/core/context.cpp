/*
 * Assembles the fixed description the shell starts from: identity, one window, content policy,
 * permissions, updater settings and icon. The caller supplies the asset table to app_context, and
 * embedded_assets can build it from the compiled-in arrays; app_context itself calls
 * main_window_permissions and window_icon. The window label ties the parts together, since
 * permissions are granted to the same kMainWindow that names the window. The functions keep no
 * state between calls and build a fresh value from constant data each time.
 */
#include "core/context.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <string>

#include "build_config.hpp"
#include "common/platform.hpp"

namespace krvn {
namespace {

// The command list does not own its strings or its array. It works here because the arrays behind
// the braces live as long as kGranted; a list stored from a temporary would dangle.
struct PluginGrants {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// Commands by the permission that grants them, in the order the permission set names them.
const PluginGrants kGranted[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title"}},
    {"window",
     {"close", "maximize", "minimize", "set_focus", "show", "start_dragging", "toggle_maximize",
      "unmaximize", "unminimize"}},
    {"dialog", {"message", "open", "save"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"process", {"exit", "restart"}},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
      "reset", "save", "set", "values"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"window-state", {"filename", "restore_state", "save_window_state"}},
    // Named a second time by the permission set; the second grant changes nothing.
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"opener", {"open_url"}},
    {"window", {"is_maximized"}},
};

// The plugin name keeps equal command names apart: set_icon becomes "plugin:menu|set_icon" for one
// plugin and "plugin:tray|set_icon" for the other.
std::string command_key(std::string_view plugin, std::string_view command) {
  std::string key = "plugin:";
  key.append(plugin).append("|").append(command);
  return key;
}

// A white tank on a black disc with transparent corners, 32 x 32 RGBA.
shell::Image window_icon() {
  constexpr int kSize = 32;
  // The zero fill is what makes the corners transparent, as the loop below leaves pixels outside
  // the disc untouched.
  shell::Image image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
  auto white_at = [](int x, int y) {
    // Bounds are inclusive pixel indexes. Hull, tracks and turret are each centred on the middle
    // of the image (7 to 24 has pixel centres 7.5 to 24.5, mean 16); the barrel starts inside the
    // turret at x = 19 and sticks out to the right.
    const bool hull = y >= 15 && y <= 20 && x >= 7 && x <= 24;
    const bool tracks = y >= 21 && y <= 23 && x >= 6 && x <= 25;
    const bool turret = y >= 11 && y <= 14 && x >= 12 && x <= 19;
    const bool barrel = y >= 12 && y <= 13 && x >= 19 && x <= 27;
    return hull || tracks || turret || barrel;
  };
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Distances are taken from pixel centres, so the disc is symmetric. Pixel (0, 0) gives dx =
      // dy = -15.5, a distance of about 21.9, and is skipped; pixel (0, 16) gives about 15.51 and
      // lies inside the radius of 16.
      const double dx = x + 0.5 - kSize / 2.0;
      const double dy = y + 0.5 - kSize / 2.0;
      if (std::sqrt(dx * dx + dy * dy) > kSize / 2.0) continue;
      const std::uint8_t v = white_at(x, y) ? 255 : 0;
      auto* px = &image.rgba[static_cast<std::size_t>((y * kSize + x) * 4)];
      px[0] = px[1] = px[2] = v;
      px[3] = 255;
    }
  }
  return image;
}

}  // namespace

shell::AssetTable embedded_assets() {
  shell::AssetTable table;
  for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
    const EmbeddedFile& f = kEmbeddedFiles[i];
    // The MIME type is derived from the key because the data is still compressed; the bytes go to
    // the shell as Brotli, without unpacking.
    table.files.emplace(std::string(f.key),
                        shell::Asset::borrowed(f.compressed, shell::mime_type_for(f.key),
                                               shell::ContentEncoding::kBrotli));
  }
  for (std::size_t i = 0; i < kEmbeddedScriptHashCount; ++i) {
    table.script_hashes.emplace_back(kEmbeddedScriptHashes[i]);
  }
  for (std::size_t i = 0; i < kEmbeddedDocumentHashCount; ++i) {
    const EmbeddedDocumentHash& row = kEmbeddedDocumentHashes[i];
    // Indexing comes before the hash test on purpose: it creates the document's list even when the
    // row has an empty hash. Rows for the same document add to one list.
    auto& list = table.document_script_hashes[std::string(row.document)];
    if (!row.hash.empty()) list.emplace_back(row.hash);
  }
  return table;
}

shell::PermissionTable main_window_permissions() {
  shell::PermissionTable table;
  // Covers plugin commands only; the launcher's own commands, such as login, have no entry here. A
  // new plugin call from the page needs its name in kGranted.
  for (const PluginGrants& group : kGranted) {
    for (std::string_view command : group.commands) {
      table.allow(command_key(group.plugin, command), {std::string(kMainWindow)});
    }
  }
  // Filed under the plugin's name rather than a command key. The patterns list four URL schemes;
  // another one, such as file:, has no entry.
  shell::Scope opener;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    opener.allow.push_back(shell::Json{{"url", url}});
  }
  table.global_scopes.emplace("opener", std::move(opener));
  return table;
}

shell::AppContext app_context(shell::AssetTable assets) {
  shell::AppContext context;
  context.identifier = std::string(kAppIdentifier);
  context.product_name = std::string(kProductName);
  context.package = {
      .name = std::string(kProductName),
      .version = std::string(build::kLauncherVersion),
      .authors = "Korvane",
      .description = "Korvane — launcher for a classic World of Tanks 0.9.x private server",
      .program_name = std::string(common::kLauncherStem),
  };
  shell::WindowConfig main;
  // Must stay equal to the label used in main_window_permissions, or the grants would name a
  // window that does not exist.
  main.label = std::string(kMainWindow);
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.width = 1280;
  main.height = 800;
  main.min_width = 1280;
  main.min_height = 800;
  main.center = true;
  main.resizable = false;
  main.visible = false;  // the page shows it once its first data is in
  // With no system frame, moving, minimising and closing are left to the page, which is why
  // kGranted includes start_dragging, minimize and close.
  main.decorations = false;
  main.transparent = true;
  main.show_fallback = std::chrono::seconds(10);
  context.windows.push_back(std::move(main));
  context.csp = std::string(kContentPolicy);
  context.assets = std::move(assets);
  context.permissions = main_window_permissions();
  // The doubled braces are literal placeholders that pass through unchanged, as this is plain
  // concatenation and not a format call. The path begins with a slash, so the panel address should
  // end without one.
  context.updater = {
      .endpoints = {std::string(build::kWebPanel) +
                    "/launcher/api/v1/launcher/update/{{target}}/{{arch}}/{{current_version}}"
                    "?channel=stable"},
      .pubkey = std::string(build::kUpdatePublicKey),
      .install_mode = "passive",
  };
  context.window_icon = window_icon();
  return context;
}

}  // namespace krvn
