/*
 * Puts the progress window on screen with GTK and passes events between the toolkit and
 * ProgressModel. A timer tick or a delete event calls the model; show_state then copies the
 * model's state to the widgets, and once the run has ended it drops the timer and leaves the main
 * loop. The toolkit must be initialised before a ProgressWindow is built, and the model must
 * outlive the window.
 */
#include "ui_gtk.hpp"

#include <gtk/gtk.h>

namespace krvn::bootstrap {

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 118;
constexpr guint kTickMs = 80;

constexpr const char* kCss =
    "#krvn-product { font-family: \"Segoe UI\", sans-serif; font-weight: bold; font-size: 22px; }"
    "#krvn-status { font-family: \"Segoe UI\", sans-serif; font-size: 15px; }";

GtkWidget* make_label(const char* name, std::string_view text) {
  GtkWidget* label = gtk_label_new(std::string(text).c_str());  // no mnemonics: "&" stays "&"
  gtk_widget_set_name(label, name);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(label), 0.5f);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  return label;
}

}  // namespace

// gtk_init_check returns FALSE where gtk_init would end the process, so the caller can go on
// without a window.
bool init_window_toolkit() { return gtk_init_check(nullptr, nullptr) != FALSE; }

// GTK callbacks hold a raw pointer to this struct, so it has to stay at one address for as long as
// the timer and the window exist.
struct ProgressWindow::Widgets {
  ProgressModel* model = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* product = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* bar = nullptr;
  // Source id of the tick, 0 once the source is gone, so that it is not removed twice.
  guint timer = 0;
  // Set by run and cleared at the quit, so gtk_main_quit is called once and only for a loop that
  // run entered.
  bool looping = false;

  void show_state() {
    const ProgressState& state = model->state();
    // Compared first, because setting a label's text queues a new layout even when nothing
    // changed.
    if (state.status != gtk_label_get_text(GTK_LABEL(status))) {
      gtk_label_set_text(GTK_LABEL(status), state.status.c_str());
    }
    if (state.marquee) {
      // Each call moves the block one step, so the tick rate drives the animation.
      gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
    } else {
      // Position 333 shows as 0.333, and 1500 is held to 1000 and shows as 1.0.
      const double shown = std::min(state.position, kBarRange);
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), shown / kBarRange);
    }
    // A live timer gets here only by way of on_delete; on_tick clears the id first and lets its
    // return value remove the source.
    if (!state.timer_running && timer != 0) {
      g_source_remove(timer);
      timer = 0;
    }
    if (state.quit && looping) {
      looping = false;
      gtk_main_quit();
    }
  }

  static gboolean on_tick(gpointer data) {
    auto* self = static_cast<Widgets*>(data);
    self->model->on_tick();
    if (!self->model->state().timer_running) self->timer = 0;  // removed by returning FALSE
    self->show_state();
    return self->model->state().timer_running ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Widgets*>(data);
    // Hidden at once, even when the end of a swap is still awaited.
    gtk_widget_hide(self->window);
    // on_close may block this thread while a swap ends, and no loop iteration would send the hide
    // request meanwhile.
    gdk_display_flush(gdk_display_get_default());
    self->model->on_close();
    self->show_state();
    return TRUE;  // destroyed after the loop, not now
  }
};

ProgressWindow::ProgressWindow(ProgressModel& model) : widgets_(std::make_unique<Widgets>()) {
  Widgets& w = *widgets_;
  w.model = &model;

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider.
  g_object_unref(css);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), std::string(kWindowTitle).c_str());
  gtk_window_set_resizable(GTK_WINDOW(w.window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(w.window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(GTK_WINDOW(w.window), kWidth, kHeight);

  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, kWidth, kHeight);
  w.product = make_label("krvn-product", kProductName);
  // Starts with the model's text, so the label is filled before the first tick.
  w.status = make_label("krvn-status", model.state().status);
  w.bar = gtk_progress_bar_new();
  // With one pulse per 80 ms tick, about twenty pulses, or 1.6 seconds, carry the block across the
  // bar.
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(w.bar), 0.05);
  gtk_widget_set_size_request(w.product, 368, 30);
  gtk_widget_set_size_request(w.status, 368, 22);
  gtk_widget_set_size_request(w.bar, 368, 18);
  gtk_fixed_put(GTK_FIXED(fixed), w.product, 16, 10);
  gtk_fixed_put(GTK_FIXED(fixed), w.status, 16, 44);
  gtk_fixed_put(GTK_FIXED(fixed), w.bar, 16, 74);
  gtk_container_add(GTK_CONTAINER(w.window), fixed);

  g_signal_connect(w.window, "delete-event", G_CALLBACK(&Widgets::on_delete), &w);
  // Ticks are delivered only while the main context is iterated, in run or process_pending.
  w.timer = g_timeout_add(kTickMs, &Widgets::on_tick, &w);
  gtk_widget_show_all(w.window);
}

ProgressWindow::~ProgressWindow() {
  // Removed before the events below are processed, since a tick after this destructor would use
  // freed Widgets.
  if (widgets_->timer != 0) g_source_remove(widgets_->timer);
  gtk_widget_destroy(widgets_->window);
  process_pending();
}

void ProgressWindow::run() {
  // If the model quit earlier, show_state ran while looping was false, and nothing would end a
  // loop entered now.
  if (widgets_->model->state().quit) return;
  widgets_->looping = true;
  gtk_main();
}

// Takes the same delete-event road as the user's close; on_delete runs from a later loop
// iteration, not inside this call.
void ProgressWindow::request_close() { gtk_window_close(GTK_WINDOW(widgets_->window)); }

// Handles what is ready without blocking and stops at the first iteration that dispatches nothing.
void ProgressWindow::process_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

WindowSnapshot ProgressWindow::snapshot() const {
  const Widgets& w = *widgets_;
  WindowSnapshot s;
  s.title = gtk_window_get_title(GTK_WINDOW(w.window));
  s.product = gtk_label_get_text(GTK_LABEL(w.product));
  s.status = gtk_label_get_text(GTK_LABEL(w.status));
  s.fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w.bar));
  // Read from the model, because GtkProgressBar has no getter for its pulsing mode; the other
  // values come from the widgets.
  s.pulsing = w.model->state().marquee;
  s.resizable = gtk_window_get_resizable(GTK_WINDOW(w.window)) != FALSE;
  s.visible = gtk_widget_get_visible(w.window) != FALSE;
  return s;
}

bool ProgressWindow::save_screenshot(const std::filesystem::path& png) const {
  GdkWindow* gdk_window = gtk_widget_get_window(widgets_->window);
  // A widget has no GdkWindow until it is realized.
  if (gdk_window == nullptr) return false;
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk_window, 0, 0, gdk_window_get_width(gdk_window),
                                                 gdk_window_get_height(gdk_window));
  if (pixels == nullptr) return false;
  const bool saved = gdk_pixbuf_save(pixels, png.c_str(), "png", nullptr, nullptr) != FALSE;
  g_object_unref(pixels);
  return saved;
}

}  // namespace krvn::bootstrap
