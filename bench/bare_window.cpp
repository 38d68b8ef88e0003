// The yardstick of window_bench: a bare WebKitGTK window of the launcher's size showing a page
// embedded in the program through a custom scheme. The page makes one call through a script
// message handler and the program answers it the way the launcher answers its page, so the
// two are timed at the same step. Runs until SIGTERM.
//
//   bare_window [--cpu]   --cpu paints on the processor, as the launcher's window does;
//                         without it WebKit's default (GL compositing) is used.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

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

gboolean on_term(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_unix_signal_add(SIGTERM, on_term, nullptr);

  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "krvn");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "krvn");
  webkit_web_context_register_uri_scheme(context, "krvn", serve, nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "krvn");
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_signal_connect(content, "script-message-received::krvn", G_CALLBACK(on_message), view);
  if (argc > 1 && std::strcmp(argv[1], "--cpu") == 0) {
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
