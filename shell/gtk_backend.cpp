#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <cerrno>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "shell/core.hpp"
#include "shell/gtk.hpp"
#include "shell/gtk_internal.hpp"
#include "shell/languages.hpp"
#include "shell/paths.hpp"
#include "shell/restart.hpp"
#include "shell/tray_folders.hpp"

namespace krvn::shell {
namespace {

gboolean drain_queue(gpointer data) {
  if (auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock()) core->drain();
  return G_SOURCE_REMOVE;
}

void delete_weak_core(gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); }

// SIGTERM and SIGINT take the road of a quit from the tray: the exit handlers run, windows and
// the tray go, and run() returns. Delivered by GLib on the main loop, not in the signal handler.
gboolean on_exit_signal(gpointer data) {
  if (auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock()) core->request_exit(0, false);
  return G_SOURCE_CONTINUE;
}

bool automation_wanted() {
  const char* value = std::getenv("KRVN_AUTOMATION");
  return value != nullptr && std::string_view(value) == "1";
}

std::string gerror_text(GError* error, std::string_view fallback) {
  std::string text = error ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

// WebKit blinks a focused field's caret for as long as the field has the focus, and each blink
// repaints the page and keeps the frame clock ticking for a while after: on the idle sign-in
// screen that was most of the window's work. WebKit reads only GTK's blink switch and blink
// time (not the timeout after which GTK's own fields stop), and with the switch off its caret
// timer restarts at 0 ms for ever. So the caret blinks once in days: it shows steadily where the
// player types, and an idle window draws nothing. A week a cycle keeps GTK's own arithmetic on
// the time (three times it) inside an int.
void keep_caret_steady() {
  constexpr gint kBlinkCycleMs = 7 * 24 * 60 * 60 * 1000;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", kBlinkCycleMs,
                 nullptr);
  }
}

class GtkBackend : public Backend {
 public:
  std::expected<void, std::string> init(const std::shared_ptr<AppCore>& core) override {
    core_ = core;
    const AppContext& context = core->context();
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      return std::unexpected(
          fmt::format("cannot open the display (DISPLAY={})", display ? display : "unset"));
    }
    keep_caret_steady();
    for (const int signal : {SIGTERM, SIGINT}) {
      signal_sources_.push_back(g_unix_signal_add_full(G_PRIORITY_HIGH, signal, &on_exit_signal,
                                                       new std::weak_ptr<AppCore>(core_),
                                                       &delete_weak_core));
    }
    // Folders of tray icons whose process was killed before it could remove them.
    remove_stale_tray_folders(tray_folder_base());
    if (!context.identifier.empty()) g_set_prgname(context.identifier.c_str());
    if (!context.product_name.empty()) g_set_application_name(context.product_name.c_str());

    // The page's storage lives with the application's own data, not in a shared WebKit folder.
    auto data = local_data_dir(context.identifier);
    auto cache = cache_dir(context.identifier);
    WebKitWebsiteDataManager* manager =
        data && cache ? webkit_website_data_manager_new(
                            "base-data-directory", (*data / "webview").c_str(),
                            "base-cache-directory", (*cache / "webview").c_str(), nullptr)
                      : webkit_website_data_manager_new_ephemeral();
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    // navigator.language and Accept-Language follow the user's language even where that locale
    // is not installed.
    std::vector<std::string> names;
    for (const gchar* const* name = g_get_language_names(); *name; ++name)
      names.emplace_back(*name);
    if (const auto tags = preferred_languages(names); !tags.empty()) {
      std::vector<const gchar*> list;
      for (const auto& tag : tags) list.push_back(tag.c_str());
      list.push_back(nullptr);
      webkit_web_context_set_preferred_languages(web_context_, list.data());
    }

    const std::string scheme(kAppScheme);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &on_scheme_request, this,
                                           nullptr);

    automation_ = automation_wanted();
    if (automation_) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    return {};
  }

  void wake() override {
    g_idle_add_full(G_PRIORITY_DEFAULT, &drain_queue, new std::weak_ptr<AppCore>(core_),
                    &delete_weak_core);
  }

  void run_loop() override { gtk_main(); }
  void quit() override { gtk_main_quit(); }

  std::expected<std::shared_ptr<WindowImpl>, std::string> create_window(
      const WindowConfig& config) override {
    auto core = core_.lock();
    if (!core || web_context_ == nullptr) return std::unexpected("the backend is not ready");
    auto window = std::make_shared<GtkWindowImpl>(core_, config);
    if (auto built = window->build(web_context_, automation_, core->context().window_icon);
        !built) {
      window->do_destroy();
      return std::unexpected(built.error());
    }
    windows_.push_back(window);
    return window;
  }

  std::expected<std::shared_ptr<Tray>, std::string> create_tray(TrayConfig config) override {
    auto core = core_.lock();
    if (!core) return std::unexpected("the backend is not ready");
    auto native = make_indicator(core->context().identifier, std::move(config));
    if (!native) return std::unexpected(native.error());
    trays_.push_back(*native);
    return indicator_handle(*native, core_);
  }

  void pick_folder(FolderDialog dialog, FolderCallback done) override {
    GtkWindow* parent = nullptr;
    for (const auto& weak : windows_) {
      if (auto window = weak.lock(); window && window->widget()) {
        parent = GTK_WINDOW(window->widget());
        break;
      }
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        dialog.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (dialog.start) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dialog.start->c_str());
    }
    auto& pending = dialogs_.emplace_back(Dialog{chooser, std::move(done), this});
    g_signal_connect(chooser, "response", G_CALLBACK(on_folder_response), &pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  std::expected<void, std::string> open_uri(const std::string& uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      return std::unexpected(gerror_text(error, "cannot open " + uri));
    }
    return {};
  }

  void teardown() override {
    for (const guint source : signal_sources_) g_source_remove(source);
    signal_sources_.clear();
    for (auto& native : trays_) destroy_indicator(*native);
    trays_.clear();
    // A dialog still open is answered "nothing chosen": its waiter must not wait for ever.
    std::list<Dialog> open;
    open.swap(dialogs_);
    for (auto& dialog : open) {
      g_signal_handlers_disconnect_by_data(dialog.chooser, &dialog);
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog.chooser));
      g_object_unref(dialog.chooser);
      if (auto done = std::move(dialog.done)) done(std::nullopt);
    }
    windows_.clear();
    if (web_context_) {
      g_signal_handlers_disconnect_by_data(web_context_, this);
      g_object_unref(web_context_);
      web_context_ = nullptr;
    }
  }

  std::optional<std::string> restart_process() override {
    auto cmdline = common::read_file("/proc/self/cmdline");
    if (!cmdline) return "cannot read the command line: " + common::os_error_text(cmdline.error());
    std::vector<char*> argv;
    for (size_t start = 0; start < cmdline->size();) {
      argv.push_back(cmdline->data() + start);
      start = cmdline->find('\0', start);
      if (start == std::string::npos) break;
      ++start;
    }
    argv.push_back(nullptr);
    // After a self-update the link names the replaced image as "<path> (deleted)": start the
    // file that now stands at that path, not the old image.
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (!ec && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    if (ec || exe.empty()) exe = "/proc/self/exe";
    const int error = exec_again(exe.c_str(), argv.data());
    return "cannot start the program again: " + common::os_error_text(error);
  }

 private:
  struct Dialog {
    GtkFileChooserNative* chooser;
    FolderCallback done;
    GtkBackend* backend;
  };

  static void on_folder_response(GtkNativeDialog*, gint response, gpointer data) {
    auto* dialog = static_cast<Dialog*>(data);
    std::optional<std::filesystem::path> folder;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog->chooser))) {
        folder = name;
        g_free(name);
      }
    }
    FolderCallback done = std::move(dialog->done);
    GtkBackend* backend = dialog->backend;
    g_object_unref(dialog->chooser);
    backend->dialogs_.remove_if([dialog](const Dialog& d) { return &d == dialog; });
    if (done) done(std::move(folder));
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto core = static_cast<GtkBackend*>(self)->core_.lock();
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!core || !(uri == kAppOrigin || uri.starts_with(std::string(kAppOrigin) + "/"))) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "unknown origin");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    char* path = g_uri_unescape_string(raw_path ? raw_path : "", nullptr);
    auto served = path ? serve_asset(core->context(), path)
                       : std::expected<ServedFile, std::string>(std::unexpected("bad path"));
    g_free(path);
    if (!served) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!served->csp.empty()) {
      soup_message_headers_append(headers, "Content-Security-Policy", served->csp.c_str());
    }
    // Setting the headers replaces the response's content type: it must be among them, or
    // "nosniff" makes WebKit refuse the page's scripts.
    soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    if (auto core = backend->core_.lock()) {
      WebKitApplicationInfo* info = webkit_application_info_new();
      webkit_application_info_set_name(info, core->context().product_name.c_str());
      webkit_automation_session_set_application_info(session, info);
      webkit_application_info_unref(info);
    }
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
  }

  // The driver drives the application's own window: the first one ("main").
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
    for (const auto& weak : static_cast<GtkBackend*>(self)->windows_) {
      if (auto window = weak.lock(); window && window->view()) return window->view();
    }
    return nullptr;
  }

  std::weak_ptr<AppCore> core_;
  WebKitWebContext* web_context_ = nullptr;
  bool automation_ = false;
  std::vector<std::weak_ptr<GtkWindowImpl>> windows_;
  std::vector<std::shared_ptr<IndicatorNative>> trays_;
  std::vector<guint> signal_sources_;
  std::list<Dialog> dialogs_;  // stable addresses: the response handler gets one
};

}  // namespace

std::unique_ptr<Backend> make_gtk_backend() {
  // The window paints on the processor (gtk_window.cpp), yet WebKit's renderer for GPU buffers
  // still brings up an EGL display in this process at start: Mesa's drivers and two pools of
  // software-GL threads that are never drawn with. Set here, while the process has one thread,
  // and only where the user has not chosen.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  return std::make_unique<GtkBackend>();
}

}  // namespace krvn::shell
