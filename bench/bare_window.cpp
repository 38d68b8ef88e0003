// The yardstick of window_bench: a bare WebKitGTK window of the launcher's size showing a page
// through a custom scheme. The page makes its calls through a script message handler and the
// program answers them the way the launcher answers its page, so the two are timed at the same
// step. Runs until SIGTERM.
//
//   bare_window [--page DIR] [--cpu]
//     --cpu       paints on the processor, as the launcher's window does; without it WebKit's
//                 default (GL compositing) is used.
//     --page DIR  shows the launcher's built page from DIR (index.html and assets/) in place of
//                 one embedded paragraph, its backend calls answered from a small canned table:
//                 the launcher's answers on the offline mock with a fresh home, so the page
//                 draws the same sign-in screen. What the launcher costs beyond this window is
//                 its own C++ side.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr char kPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bare</title></head>
<body style="margin:0;background:#1b1d1f;color:#e0e0e0;font:16px sans-serif">
<p>bare window</p>
<script>
  window.__KRVN_IPC__ = { reply(id, ok, value) { document.title = 'answered ' + id; } };
  window.webkit.messageHandlers.krvn.postMessage(JSON.stringify({ id: 1, cmd: 'ping', args: {} }));
</script>
</body></html>
)";

// The page's view of the backend, put in place before its own scripts run. Calls go to the
// program and come back through __KRVN_IPC__.reply, as in the launcher; no events are sent,
// so a listener is only registered.
constexpr char kStubBridge[] = R"JS((() => {
  const channel = window.webkit.messageHandlers.krvn;
  const pending = new Map();
  let nextId = 1;
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    channel.postMessage(JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }));
  });
  window.__KRVN_IPC__ = {
    reply(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      (ok ? call.resolve : call.reject)(value);
    },
    event() {},
  };
  window.__KRVN__ = {
    invoke,
    listen: (event) => invoke('plugin:event|listen', { event: String(event) }).then(() => () => {}),
  };
})();
)JS";

// What the launcher answers at start on the offline mock (MOCK_API=1, API at 127.0.0.1:9) with
// a fresh home: no account, the game not installed, no launcher update. Commands not listed
// here are refused, which the sign-in screen never meets.
struct Answer {
  std::string_view command;
  std::string_view value;  // JSON
};
constexpr Answer kAnswers[] = {
    {"get_settings",
     R"({"install_dir":"/home/player/.local/share/Korvane/client","language":"auto",)"
     R"("download_limit_kbps":0,"download_threads":4,"minimize_on_launch":true,)"
     R"("api_base_override":"","game_language":"","report_game_errors":true,"use_relay":false,)"
     R"("vulkan_dxvk":false,"discord_presence":true})"},
    {"get_app_info",
     R"({"version":"0.1.25","mock":true,"mock_cdn":false,"api_base":"http://127.0.0.1:9",)"
     R"("game_host":"127.0.0.1","game_port":20014,)"
     R"("default_install_dir":"/home/player/.local/share/Korvane/client"})"},
    {"get_me", R"({"user":null,"offline":false})"},
    {"get_client_info",
     R"({"state":"NotInstalled","local_version":null,"remote_version":null,)"
     R"("install_dir":"/home/player/.local/share/Korvane/client","installed_size":0,)"
     R"("total_size":0,"pending_size":0,"pending_files":0,"exe_present":false,)"
     R"("game_language":"","game_language_applied":null,"game_language_partial":false,)"
     R"("game_languages":[{"code":"en","name":"English","switch_size":0,"current":false},)"
     R"({"code":"ru","name":"Русский","switch_size":0,"current":false}],"text_override":false,)"
     R"("optional_overlays":[],"optional_deferred":false,"vulkan_available":true})"},
    {"fetch_status",
     R"({"online":true,"players":1273,"in_battle":387,"login_address":"127.0.0.1:20014",)"
     R"("registration_open":true,"version":"0.9.22","launcher":null,"relay":{"name":"NL",)"
     R"("login_address":"nl.relay.korvane.pro:20014","voice_host":"nl.relay.korvane.pro"}})"},
    {"measure_ping", "36"},
    {"check_launcher_update",
     R"({"current":"0.1.25","available":false,"version":null,"notes":null,"pub_date":null,)"
     R"("size":null,"mandatory":false,"min_version":null,"must_update":false})"},
    {"app_set_language", "null"},
    {"plugin:window|show", "null"},
    {"report_start", "null"},
};

std::string page_dir;
int listeners = 0;

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* bytes = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (path.find("..") != std::string::npos) {
    error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "outside the page: %s", path.c_str());
  } else {
    g_file_get_contents((page_dir + path).c_str(), &bytes, &size, &error);
  }
  if (error != nullptr) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  static constexpr std::pair<std::string_view, const char*> kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".jpg", "image/jpeg"}, {".png", "image/png"},      {".gif", "image/gif"},
      {".woff", "font/woff"}, {".svg", "image/svg+xml"},
  };
  const char* type = "application/octet-stream";
  for (const auto& [ext, name] : kTypes) {
    if (path.ends_with(ext)) type = name;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
  g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)),
                                   "text/html");
  g_object_unref(stream);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer view) {
  constexpr char kAnswer[] = "window.__KRVN_IPC__&&window.__KRVN_IPC__.reply(1,true,null);";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), kAnswer, -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The page's call arrives as JSON text, as the launcher's bridge sends it.
void on_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(message)) return;
  char* text = jsc_value_to_string(message);
  JSCValue* call = jsc_value_new_from_json(jsc_value_get_context(message), text);
  g_free(text);
  if (call == nullptr || !jsc_value_is_object(call)) {
    if (call != nullptr) g_object_unref(call);
    return;
  }
  JSCValue* id = jsc_value_object_get_property(call, "id");
  JSCValue* cmd = jsc_value_object_get_property(call, "cmd");
  char* command = jsc_value_to_string(cmd);
  bool ok = false;
  std::string value = R"("unknown command")";
  if (std::strcmp(command, "plugin:event|listen") == 0) {
    ok = true;
    value = std::to_string(++listeners);
  } else if (std::strcmp(command, "set_settings") == 0) {
    // The launcher answers with the settings as stored: here, those sent.
    JSCValue* args = jsc_value_object_get_property(call, "args");
    JSCValue* settings = jsc_value_object_get_property(args, "settings");
    if (char* json = jsc_value_to_json(settings, 0)) {
      ok = true;
      value = json;
      g_free(json);
    }
    g_object_unref(settings);
    g_object_unref(args);
  } else {
    for (const Answer& answer : kAnswers) {
      if (answer.command == command) {
        ok = true;
        value = answer.value;
      }
    }
  }
  const std::string script = "window.__KRVN_IPC__&&window.__KRVN_IPC__.reply(" +
                             std::to_string(jsc_value_to_int32(id)) + (ok ? ",true," : ",false,") +
                             value + ");";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  g_free(command);
  g_object_unref(cmd);
  g_object_unref(id);
  g_object_unref(call);
}

gboolean on_term(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool cpu = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cpu") == 0) {
      cpu = true;
    } else if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc) {
      page_dir = argv[++i];
    } else {
      g_printerr("usage: %s [--page DIR] [--cpu]\n", argv[0]);
      return 2;
    }
  }
  const bool page = !page_dir.empty();
  g_unix_signal_add(SIGTERM, on_term, nullptr);
  if (page) {
    // The sign-in field has the focus: its caret would blink and repaint the idle page, which
    // the launcher's window never does (its caret blinks once a week), so this one neither.
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time",
                 7 * 24 * 60 * 60 * 1000, nullptr);
  }

  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "krvn");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "krvn");
  webkit_web_context_register_uri_scheme(context, "krvn", page ? serve_page : serve, nullptr,
                                         nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (page) {
    WebKitUserScript* script =
        webkit_user_script_new(kStubBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler(content, "krvn");
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_signal_connect(content, "script-message-received::krvn",
                   page ? G_CALLBACK(on_page_message) : G_CALLBACK(on_message), view);
  if (cpu) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "krvn://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
