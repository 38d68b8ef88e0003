// The tray icon through AppIndicator (StatusNotifierItem). AppIndicator has no tooltip and no
// click events: the tooltip becomes the indicator's title, and every click opens the menu.
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "shell/core.hpp"
#include "shell/gtk_internal.hpp"
#include "shell/tray_folders.hpp"

namespace krvn::shell {

// Its signal handlers get a raw pointer to this object, so destroy_indicator() must disconnect
// them before the last shared_ptr goes.
class IndicatorNative {
 public:
  TrayConfig config;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // Borrowed: the menu owns its items, so these pointers are cleared together with it. Separators
  // are not entered.
  std::map<std::string, GtkWidget*, std::less<>> items;
  std::filesystem::path icon_dir;  // our own folder with the icon file, removed at the end

  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* native = static_cast<IndicatorNative*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "krvn-id"));
    if (id && native->config.on_menu) native->config.on_menu(id);
  }

  static void on_connection(AppIndicator*, gboolean connected, gpointer self) {
    auto* native = static_cast<IndicatorNative*>(self);
    if (native->config.on_connection_changed) native->config.on_connection_changed(connected);
  }
};

namespace {

// Makes an id that also serves as the icon's name and file name, hence the narrow character set: a
// slash or dot becomes an underscore. With app "org.demo" and tray "main" the result is
// "org_demo-main"; with no app id it is just "main".
std::string indicator_id(const std::string& app_id, const std::string& tray_id) {
  std::string id = app_id.empty() ? tray_id : app_id + "-" + tray_id;
  for (char& c : id) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!safe) c = '_';
  }
  return id;
}

// AppIndicator takes icons by name from a theme folder; an image gets a folder of its own.
std::expected<std::filesystem::path, std::string> write_icon(const Image& image,
                                                             const std::string& name) {
  // Four bytes a pixel with no row padding: a 2 x 3 image needs exactly 24 bytes. GdkPixbuf would
  // read past the buffer if it were shorter, so this check comes before any pixel is touched. The
  // cast makes the product a size_t rather than an int.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return std::unexpected("the tray image is not RGBA of its size");
  }
  std::string templ =
      fmt::format("{}/krvn-tray-{}-XXXXXX", tray_folder_base().string(), ::getpid());
  // mkdtemp overwrites the XXXXXX in place, so templ is the real path only after this call. The
  // process id in the name ties the folder to the process that made it.
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected("cannot make the icon folder");
  const std::filesystem::path dir = templ;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  // The pixbuf keeps its own reference to the bytes, so ours can go before the save.
  g_bytes_unref(bytes);
  GError* error = nullptr;
  const auto file = dir / (name + ".png");
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "cannot write the tray icon";
    if (error) g_error_free(error);
    // The error_code form does not throw, so a failed cleanup cannot hide the save error being
    // returned.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return std::unexpected(std::move(text));
  }
  return dir;
}

// Without a StatusNotifier host AppIndicator falls back to a GtkStatusIcon, and on every change
// it looks for its icon folder in the default icon theme's search path with a loop that only
// stops at a match: when the folder is absent it reads past the end of the path array and
// crashes. Putting the folder in the search path first keeps that loop inside the array (and
// lets the fallback icon find our image); the folder is taken out again at teardown.
void add_icon_search_path(const std::filesystem::path& dir) {
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
}

// GTK has no call to remove one folder, so the path is read, filtered and set again as a whole.
// kept borrows its strings from paths, which is why paths is freed last.
void remove_icon_search_path(const std::filesystem::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  std::vector<const gchar*> kept;
  for (gint i = 0; i < count; ++i) {
    if (g_strcmp0(paths[i], dir.c_str()) != 0) kept.push_back(paths[i]);
  }
  // The path is set again only if the folder was found in it.
  if (kept.size() != static_cast<size_t>(count)) {
    gtk_icon_theme_set_search_path(theme, kept.data(), static_cast<gint>(kept.size()));
  }
  g_strfreev(paths);
}

// The handle for callers on any thread. It owns neither the icon nor the core, so keeping it does
// not delay teardown, and its own copy of the id outlives both.
class IndicatorTray : public Tray {
 public:
  IndicatorTray(std::string id, std::weak_ptr<IndicatorNative> native, std::weak_ptr<AppCore> core)
      : id_(std::move(id)), native_(std::move(native)), core_(std::move(core)) {}

  const std::string& id() const override { return id_; }

  void set_tooltip(std::string text) override {
    on_main([text = std::move(text)](IndicatorNative& native) {
      app_indicator_set_title(native.indicator, text.c_str());
    });
  }

  void set_item_text(std::string item_id, std::string text) override {
    on_main([item_id = std::move(item_id), text = std::move(text)](IndicatorNative& native) {
      if (auto it = native.items.find(item_id); it != native.items.end()) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
      }
    });
  }

 private:
  // Runs change at once on the main thread and posts it from other threads, because GTK may only
  // be touched there. Without a core the change is dropped.
  template <class F>
  void on_main(F change) {
    auto core = core_.lock();
    if (!core) return;
    auto run = [native = native_, change = std::move(change)] {
      // Checked when the job runs, not when it was posted: teardown may come in between and leave
      // the indicator null or the native part gone.
      if (auto n = native.lock(); n && n->indicator) change(*n);
    };
    if (core->is_main_thread()) {
      run();
    } else {
      core->post(std::move(run));
    }
  }

  std::string id_;
  std::weak_ptr<IndicatorNative> native_;
  std::weak_ptr<AppCore> core_;
};

}  // namespace

std::expected<std::shared_ptr<IndicatorNative>, std::string> make_indicator(
    const std::string& app_id, TrayConfig config) {
  auto native = std::make_shared<IndicatorNative>();
  native->config = std::move(config);
  const std::string id = indicator_id(app_id, native->config.id);
  // A themed icon name, used when the config brings no image; icon_dir then stays empty, which
  // later selects the constructor without a path.
  std::string icon_name = "application-x-executable";
  if (native->config.icon) {
    auto dir = write_icon(*native->config.icon, id);
    if (!dir) return std::unexpected(dir.error());
    native->icon_dir = *dir;
    icon_name = id;
    // Done before the indicator exists, so the folder is already known when it first looks for its
    // icon.
    add_icon_search_path(native->icon_dir);
  }
  native->indicator = native->icon_dir.empty()
                          ? app_indicator_new(id.c_str(), icon_name.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                          : app_indicator_new_with_path(id.c_str(), icon_name.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        native->icon_dir.c_str());
  if (native->indicator == nullptr) {
    // With indicator and menu still null, this only undoes the search path entry and the icon
    // folder.
    destroy_indicator(*native);
    return std::unexpected("the indicator could not be created");
  }
  g_signal_connect(native->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(IndicatorNative::on_connection), native.get());

  native->menu = gtk_menu_new();
  // A new menu has a floating reference. Sinking it gives us one of our own, which
  // destroy_indicator() releases after destroying the widget.
  g_object_ref_sink(native->menu);
  for (const auto& entry : native->config.menu) {
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new()
                                      : gtk_menu_item_new_with_label(entry.text.c_str());
    if (!entry.separator) {
      // The item owns this copy of the id, and g_free runs when the item is finalized, so
      // on_activate can read it without the config.
      g_object_set_data_full(G_OBJECT(item), "krvn-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(IndicatorNative::on_activate), native.get());
      // emplace keeps the first item of a repeated id, so set_item_text() relabels that one, while
      // a click on either reports the same id.
      native->items.emplace(entry.id, item);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(native->menu), item);
  }
  gtk_widget_show_all(native->menu);
  app_indicator_set_menu(native->indicator, GTK_MENU(native->menu));
  app_indicator_set_title(native->indicator, native->config.tooltip.c_str());
  app_indicator_set_status(native->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return native;
}

std::shared_ptr<Tray> indicator_handle(const std::shared_ptr<IndicatorNative>& native,
                                       std::weak_ptr<AppCore> core) {
  return std::make_shared<IndicatorTray>(native->config.id, native, std::move(core));
}

// Main thread only. Signals are disconnected before the objects are released, so no callback can
// reach a native part that is going away.
void destroy_indicator(IndicatorNative& native) {
  bool indicator_gone = true;
  if (native.indicator) {
    g_signal_handlers_disconnect_by_data(native.indicator, &native);
    gpointer alive = native.indicator;
    // GObject sets alive to null if the unref below finalizes the indicator. If it is still set
    // afterwards, another holder exists, and the weak pointer must be removed because it refers to
    // a local variable.
    g_object_add_weak_pointer(G_OBJECT(native.indicator), &alive);
    g_object_unref(native.indicator);
    native.indicator = nullptr;
    indicator_gone = alive == nullptr;
    if (alive) g_object_remove_weak_pointer(G_OBJECT(alive), &alive);
  }
  if (native.menu) {
    // Done while the items still exist: destroying the menu destroys them too.
    for (auto& [id, item] : native.items) g_signal_handlers_disconnect_by_data(item, &native);
    gtk_widget_destroy(native.menu);
    g_object_unref(native.menu);
    native.menu = nullptr;
    native.items.clear();
  }
  if (!native.icon_dir.empty()) {
    // An indicator someone else still holds may fall back again and must find its folder.
    if (indicator_gone) remove_icon_search_path(native.icon_dir);
    std::error_code ec;
    std::filesystem::remove_all(native.icon_dir, ec);
    native.icon_dir.clear();
  }
}

}  // namespace krvn::shell
