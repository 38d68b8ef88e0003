/*
 * Puts one WebKitGTK page inside a GTK 3 top-level window and connects both to the application
 * core. The build step creates the widgets and hooks up their signals; after that, do_ methods
 * change the window while static handlers turn GTK and WebKit signals into cached state, window
 * events and core calls. A message from the page passes through on_script_message to the core's
 * dispatch, and replies and events travel back as scripts through run_script. The widget pointers
 * are set by build and cleared in on_destroy, so the do_ methods, load and run_script test them
 * first.
 */
#include <fmt/format.h>

#include "shell/core.hpp"
#include "shell/gtk_internal.hpp"
#include "shell/page_message.hpp"

namespace krvn::shell {
namespace {

bool own_origin(std::string_view uri) {
  return uri == kAppOrigin || (uri.starts_with(kAppOrigin) && uri.size() > kAppOrigin.size() &&
                               uri[kAppOrigin.size()] == '/');
}

// Documents that take their origin from their parent; harmless inside our own page.
bool inherits_origin(std::string_view uri) { return uri == "about:blank" || uri == "about:srcdoc"; }

// Returns a new reference that the caller must release, or null when the size is not positive or
// the data is not exactly four bytes per pixel. A 16 by 16 image needs 1024 bytes.
GdkPixbuf* pixbuf_from(const Image& image) {
  // The sign tests come first because a negative width cast to size_t would become a huge number.
  // The cast also makes the whole product run in size_t rather than int.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels and the pixbuf holds its own reference to that copy, so the
  // result stays valid after the image and our reference are gone.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

GtkWindowImpl::GtkWindowImpl(std::weak_ptr<AppCore> core, WindowConfig config)
    : WindowImpl(std::move(core), std::move(config)) {}

// Native parts are gone by now: the core destroys every window on the main thread at exit,
// and the "destroy" handler releases them; this may run on any thread.
GtkWindowImpl::~GtkWindowImpl() = default;

// Leaves the window itself hidden until do_show; only the web view inside it is shown here. The
// one error returned is a failed registration of the message handler.
std::expected<void, std::string> GtkWindowImpl::build(WebKitWebContext* context, bool automation,
                                                      const std::optional<Image>& icon) {
  const WindowConfig& c = config();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, c.title.c_str());
  gtk_window_set_default_size(window, c.width, c.height);
  // One minimum is enough to set the hint, and the absent one counts as 0: a min_width of 400
  // alone gives a minimum of 400 by 0.
  if (c.min_width || c.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = c.min_width.value_or(0);
    geometry.min_height = c.min_height.value_or(0);
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, c.resizable);
  gtk_window_set_decorated(window, c.decorations);
  if (c.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (c.transparent) {
    // The visual has to be chosen before the window is realized. On a screen without an RGBA
    // visual the pointer is null and the window keeps its default one.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  if (icon) {
    // An icon with unusable dimensions or data is skipped and does not fail the build. The window
    // takes its own reference, so ours is dropped at once.
    if (GdkPixbuf* pixbuf = pixbuf_from(*icon)) {
      gtk_window_set_icon(window, pixbuf);
      g_object_unref(pixbuf);
    }
  }

  // This reference belongs to the object and is released in on_destroy; the web view takes another
  // one of its own.
  content_ = webkit_user_content_manager_new();
  // Injection at document start puts the bridge in place before the page's own scripts run, and
  // the top-frame setting keeps it out of embedded frames.
  WebKitUserScript* script = webkit_user_script_new(
      std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no early message is lost. The signal's detail
  // after the double colon must equal the registered name.
  g_signal_connect(content_, "script-message-received::krvn", G_CALLBACK(on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler(content_, "krvn")) {
    return std::unexpected("cannot register the page's message handler");
  }

  // These three properties can be set only at construction, so the view is made with g_object_new
  // and not changed by setters later.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                   "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  // The view paints a background of its own, which would cover the transparent window unless its
  // alpha is 0 too.
  if (c.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  // One page of mostly still pictures and text, painted on the processor into one shared
  // bitmap. Composited on Mesa's software GL, the web process kept every picture twice (decoded
  // and as a texture) beside GL contexts: about 100 MB more, idle, for the same look.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The handlers receive a plain pointer that adds no reference, so this object must stay alive
  // for as long as the widgets can emit signals.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  // The container takes over the view's floating reference. From here the window owns the view,
  // and view_ is only a borrowed pointer.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // One handler serves both focus signals and tells them apart by the event's own flag.
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  return {};
}

void GtkWindowImpl::do_show() {
  if (!window_) return;
  gtk_widget_show(window_);
  update_state([](WindowStateFlags& s) { s.visible = true; });
}

void GtkWindowImpl::do_hide() {
  if (!window_) return;
  gtk_widget_hide(window_);
  update_state([](WindowStateFlags& s) { s.visible = false; });
}

void GtkWindowImpl::do_minimize() {
  if (window_) gtk_window_iconify(GTK_WINDOW(window_));
}

void GtkWindowImpl::do_unminimize() {
  if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
}

void GtkWindowImpl::do_maximize() {
  if (window_) gtk_window_maximize(GTK_WINDOW(window_));
}

void GtkWindowImpl::do_unmaximize() {
  if (window_) gtk_window_unmaximize(GTK_WINDOW(window_));
}

// Presenting a hidden window would also show it, so a focus request is ignored until the window is
// visible.
void GtkWindowImpl::do_set_focus() {
  if (window_ && gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
}

void GtkWindowImpl::do_start_dragging() {
  if (!window_) return;
  // The window manager carries on the drag from an existing press, so it needs the button, root
  // position and event time that on_button_press stored.
  if (last_press_.valid) {
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_.button),
                               last_press_.x_root, last_press_.y_root, last_press_.time);
    return;
  }
  // No press seen (the call did not come from a click): drag from where the pointer is.
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // With no event to quote, button 1 and the current time stand in for the missing press.
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

// The cached position is set right away. If the window lands exactly there, on_configure finds no
// difference and raises no move event.
void GtkWindowImpl::do_set_position(Position position) {
  if (!window_) return;
  gtk_window_move(GTK_WINDOW(window_), position.x, position.y);
  update_state([&](WindowStateFlags& s) { s.position = position; });
}

// The signal is emitted during this call, so window_ is already null when it returns and a second
// call does nothing.
void GtkWindowImpl::do_destroy() {
  if (window_) gtk_widget_destroy(window_);  // "destroy" does the rest
}

void GtkWindowImpl::load(const std::string& url) {
  if (view_) webkit_web_view_load_uri(view_, url.c_str());
}

// The null world name selects the page's main script world. With no callback given, the script's
// result and its errors are dropped.
void GtkWindowImpl::run_script(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The leading test makes the script do nothing in a document without the bridge. A successful call
// 7 becomes reply(7,true,...); the converted value is inserted unquoted, so page_text must produce
// a valid JavaScript expression.
void GtkWindowImpl::deliver_reply(std::uint64_t call_id, bool ok, const OrderedJson& value) {
  run_script(fmt::format("window.__KRVN_IPC__&&window.__KRVN_IPC__.reply({},{},{});", call_id,
                         ok ? "true" : "false", page_text(value)));
}

// The name is wrapped as JSON so that it gets the same conversion as the payload and is not pasted
// in raw.
void GtkWindowImpl::deliver_event(const std::string& name, const OrderedJson& payload) {
  run_script(fmt::format("window.__KRVN_IPC__&&window.__KRVN_IPC__.event({},{});",
                         page_text(OrderedJson(name)), page_text(payload)));
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* impl = static_cast<GtkWindowImpl*>(self);
  // Closing can end in destruction and the release of other references, so this one keeps the
  // object alive until the handler returns.
  auto keep = impl->shared_from_this();
  impl->request_close();
  return TRUE;  // request_close destroys the window itself unless a handler kept it
}

// Clears the widget pointers before calling destroyed, so any code that call reaches finds them
// null and leaves GTK alone.
void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* impl = static_cast<GtkWindowImpl*>(self);
  auto keep = impl->shared_from_this();
  if (impl->content_) {
    // Removes each handler on the manager that carries this object as its data, in case the
    // manager outlives the window through another reference.
    g_signal_handlers_disconnect_by_data(impl->content_, impl);
    webkit_user_content_manager_unregister_script_message_handler(impl->content_, "krvn");
    g_object_unref(impl->content_);
    impl->content_ = nullptr;
  }
  // Both pointers are borrowed from GTK, so they are cleared without an unref.
  impl->window_ = nullptr;
  impl->view_ = nullptr;
  impl->destroyed();
}

gboolean GtkWindowImpl::on_focus(GtkWidget*, GdkEventFocus* event, gpointer self) {
  auto* impl = static_cast<GtkWindowImpl*>(self);
  const bool focused = event->in != 0;
  bool changed = false;
  // The comparison and the store happen in one update, and the event is raised only afterwards. A
  // repeated signal with the same focus value raises nothing.
  impl->update_state([&](WindowStateFlags& s) {
    changed = s.focused != focused;
    s.focused = focused;
  });
  if (changed) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::kFocused;
    e.focused = focused;
    impl->raise(e);
  }
  // FALSE lets GTK's own focus handling continue.
  return FALSE;
}

gboolean GtkWindowImpl::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
  auto* impl = static_cast<GtkWindowImpl*>(self);
  Position position;
  // Asks GTK rather than reading the event, because this position uses the same coordinates as
  // gtk_window_move and can be compared with the one do_set_position stored.
  gtk_window_get_position(GTK_WINDOW(widget), &position.x, &position.y);
  bool moved = false;
  impl->update_state([&](WindowStateFlags& s) {
    moved = !(s.position == position);
    s.position = position;
  });
  // A configure event also arrives on a resize; the comparison filters out those that leave the
  // position unchanged.
  if (moved) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::kMoved;
    e.position = position;
    impl->raise(e);
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* impl = static_cast<GtkWindowImpl*>(self);
  const auto state = event->new_window_state;
  // The new state is a bit mask, so each flag is tested separately. Both are rewritten every time,
  // which also clears a flag when its state ends.
  impl->update_state([&](WindowStateFlags& s) {
    s.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    s.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  });
  return FALSE;
}

gboolean GtkWindowImpl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* impl = static_cast<GtkWindowImpl*>(self);
  // Root coordinates arrive as doubles and are truncated for the drag call: 812.6 is stored as
  // 812.
  impl->last_press_ = {true, event->button, static_cast<int>(event->x_root),
                       static_cast<int>(event->y_root), event->time};
  return FALSE;  // the page still gets the press
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkWindowImpl*>(self)->page_loaded(true);
}

gboolean GtkWindowImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                       gpointer self) {
  // A navigation the policy refused or the page replaced is no failure of the page.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return FALSE;
  }
  // Only remaining errors reach this point, and a null error still yields a message. Returning
  // FALSE leaves WebKit's default failure handling in place.
  static_cast<GtkWindowImpl*>(self)->page_loaded(false, error ? error->message : "unknown error");
  return FALSE;
}

void GtkWindowImpl::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  // GLib carries only a bare pointer, so the function moves to the heap. The destroy callback
  // deletes it when the source goes away, whether or not it ran. The delay must not be negative,
  // since it is cast to an unsigned type.
  auto* job = new std::function<void()>(std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // links open through the opener, never here
    return TRUE;
  }
  // Response decisions are left to WebKit's default; only navigations are judged below.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A string_view cannot be built from a null pointer, so a missing URI becomes an empty one.
  const std::string_view target = uri ? uri : "";
  if (own_origin(target) || inherits_origin(target)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void GtkWindowImpl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                      gpointer self) {
  auto* impl = static_cast<GtkWindowImpl*>(self);
  // The core may already be gone; the message is then dropped.
  auto core = impl->core();
  if (!core || !impl->view_) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  auto read = read_page_message(text ? std::string_view(text) : std::string_view());
  // The text is freed right after parsing, so the parsed message must own its strings.
  g_free(text);
  if (!read) return;
  // The origin flag is worked out from the address the view reports, not from anything the message
  // says about itself. A refusal found while reading travels on with the call.
  const char* page = webkit_web_view_get_uri(impl->view_);
  const std::string page_url = page ? page : "";
  PageMessage call{
      read->call_id, std::move(read->command), std::move(read->args), own_origin(page_url),
      page_url,      std::move(read->refusal)};
  // Hands dispatch a shared pointer, so the window object can outlive this handler while the call
  // is being served.
  core->dispatch(std::static_pointer_cast<GtkWindowImpl>(impl->shared_from_this()),
                 std::move(call));
}

}  // namespace krvn::shell
