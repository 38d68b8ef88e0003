// Parts of the GTK backend shared by its files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.hpp"

namespace krvn::shell {

// The view points at a string literal, so it stays valid for the whole run. The script returns
// early where window.__KRVN__ already exists, so a second injection into the same page changes
// nothing.
std::string_view bridge_script();

class GtkWindowImpl : public WindowImpl {
 public:
  GtkWindowImpl(std::weak_ptr<AppCore> core, WindowConfig config);
  ~GtkWindowImpl() override;

  // Runs once the object is owned by a shared_ptr. On an error the backend calls do_destroy() and
  // drops the window, so a half-built window must be destroyable.
  std::expected<void, std::string> build(WebKitWebContext* context, bool automation,
                                         const std::optional<Image>& icon);
  // Borrowed pointers, without a reference for the caller. Both start as null, and the backend
  // tests them before use.
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }

  void do_show() override;
  void do_hide() override;
  void do_minimize() override;
  void do_unminimize() override;
  void do_maximize() override;
  void do_unmaximize() override;
  void do_set_focus() override;
  void do_start_dragging() override;
  void do_set_position(Position position) override;
  void do_destroy() override;
  void load(const std::string& url) override;
  // call_id is the number the page gave its call, counted from 1 in each page. The page ignores an
  // id it is not waiting for.
  void deliver_reply(std::uint64_t call_id, bool ok, const OrderedJson& value) override;
  void deliver_event(const std::string& name, const OrderedJson& payload) override;

 protected:
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override;

 private:
  // GTK and WebKit call these static functions with the window as the untyped self. For those that
  // return gboolean, TRUE means the signal is handled and stops the default action.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self);
  void run_script(const std::string& script);

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // Button, root coordinates and time are what gtk_window_begin_move_drag asks for. valid starts
  // false, as the zeros describe no real press.
  struct Press {
    bool valid = false;
    guint button = 0;
    int x_root = 0;
    int y_root = 0;
    guint32 time = 0;
  } last_press_;
};

// A tray icon through AppIndicator. The handle given out only refers to the native part, which
// the backend owns and destroys on the main thread at teardown.
class IndicatorNative;
// An error comes back as text, after an attempt to remove any icon folder already made.
std::expected<std::shared_ptr<IndicatorNative>, std::string> make_indicator(
    const std::string& app_id, TrayConfig config);
std::shared_ptr<Tray> indicator_handle(const std::shared_ptr<IndicatorNative>& native,
                                       std::weak_ptr<AppCore> core);
// Leaves null pointers and empty containers behind, so a second call finds nothing to do.
void destroy_indicator(IndicatorNative& native);

}  // namespace krvn::shell
