// The caret of a focused field under X: it shows where the player types and stays as it is, so
// an idle window with a focused field paints nothing. Pictures of the window are taken in the
// program, a quarter second apart, across more than one blink of GTK's default blink time.
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/app.hpp"
#include "shell/gtk.hpp"
#include "testing/run_watchdog.hpp"
#include "testing/temp_home.hpp"

namespace krvn::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCaretIndex = R"(<!doctype html>
<html><head><meta charset="utf-8">
<style>
  body { margin: 0; background: #1b1d1f; }
  input { margin: 40px; width: 300px; height: 26px; font: 14px sans-serif; color: #fff;
          background: #030303; border: 1px solid #e38c02; outline: none; caret-color: #fff; }
</style>
<script type="module" crossorigin src="/assets/caret.js"></script>
</head><body><input id="field" value="Commander"></body></html>)";

constexpr std::string_view kCaretScript = R"(
const k = window.__KRVN__;
(async () => {
  await k.invoke('plugin:window|show');
  await k.invoke('plugin:window|set_focus');
  const field = document.getElementById('field');
  field.focus();
  field.setSelectionRange(4, 4);
  await k.invoke('focused', { focused: document.activeElement === field });
})();
)";

AppContext caret_context() {
  AppContext context;
  context.identifier = "krvn.shell.carettest";
  context.product_name = "Shell Caret Test";
  WindowConfig main;
  main.width = 400;
  main.height = 120;
  main.visible = false;
  main.center = true;
  main.resizable = false;
  context.windows.push_back(main);
  context.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'";
  context.assets.files.emplace("/index.html", Asset::borrowed(kCaretIndex, "text/html"));
  context.assets.files.emplace("/assets/caret.js",
                               Asset::borrowed(kCaretScript, "text/javascript"));
  for (const char* command : {"plugin:window|show", "plugin:window|set_focus"}) {
    context.permissions.allow(command);
  }
  return context;
}

WebKitWebView* find_view() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
    if (!GTK_IS_BIN(item->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

// The pictures taken on the main loop, one after another; the last with the caret hidden by
// the page's style, to tell that the others show one.
struct Pictures {
  WebKitWebView* view = nullptr;
  int wanted = 6;
  std::vector<std::string> shown;  // the caret as the window draws it
  std::string hidden;              // with caret-color: transparent
  std::function<void()> done;
  cairo_surface_t* first = nullptr;  // saved for a person to look at
  // Other tests' windows on the same display can take the keyboard focus, and with it the
  // caret: a series during which the window lost the focus is taken again.
  bool lost_focus = false;
  int series = 0;
};

bool window_active(WebKitWebView* view) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return GTK_IS_WINDOW(top) && gtk_window_is_active(GTK_WINDOW(top));
}

std::string pixels_of(cairo_surface_t* surface) {
  if (surface == nullptr || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return {};
  cairo_surface_flush(surface);
  const auto* data = reinterpret_cast<const char*>(cairo_image_surface_get_data(surface));
  const auto size = static_cast<std::size_t>(cairo_image_surface_get_stride(surface)) *
                    static_cast<std::size_t>(cairo_image_surface_get_height(surface));
  return data != nullptr ? std::string(data, size) : std::string();
}

void take_picture(Pictures* pictures);

void on_picture(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pictures = static_cast<Pictures*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error != nullptr) g_error_free(error);
  std::string pixels = pixels_of(surface);
  if (pictures->first == nullptr && surface != nullptr) {
    pictures->first = cairo_surface_reference(surface);
  }
  if (surface != nullptr) cairo_surface_destroy(surface);
  if (!window_active(pictures->view)) pictures->lost_focus = true;
  if (pictures->lost_focus && pictures->series < 5) {
    ++pictures->series;
    pictures->lost_focus = false;
    pictures->shown.clear();
    constexpr char kShow[] = "document.getElementById('field').style.caretColor = '';";
    webkit_web_view_evaluate_javascript(pictures->view, kShow, -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    gtk_window_present(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(pictures->view))));
    g_timeout_add(
        500,
        [](gpointer p) {
          take_picture(static_cast<Pictures*>(p));
          return G_SOURCE_REMOVE;
        },
        pictures);
    return;
  }
  if (static_cast<int>(pictures->shown.size()) < pictures->wanted) {
    pictures->shown.push_back(std::move(pixels));
    if (static_cast<int>(pictures->shown.size()) < pictures->wanted) {
      g_timeout_add(
          250,
          [](gpointer p) {
            take_picture(static_cast<Pictures*>(p));
            return G_SOURCE_REMOVE;
          },
          pictures);
      return;
    }
    constexpr char kHide[] = "document.getElementById('field').style.caretColor = 'transparent';";
    webkit_web_view_evaluate_javascript(pictures->view, kHide, -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    g_timeout_add(
        300,
        [](gpointer p) {
          take_picture(static_cast<Pictures*>(p));
          return G_SOURCE_REMOVE;
        },
        pictures);
    return;
  }
  pictures->hidden = std::move(pixels);
  pictures->done();
}

void take_picture(Pictures* pictures) {
  if (!window_active(pictures->view)) pictures->lost_focus = true;
  webkit_web_view_get_snapshot(pictures->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_picture, pictures);
}

TEST(GtkCaret, AFocusedFieldShowsItsCaretSteadily) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no DISPLAY";
  krvn::testing::TempHome home;
  Pictures pictures;
  Json focused;

  krvn::testing::RunWatchdog watchdog;

  Builder builder;
  builder.backend(make_gtk_backend());
  builder.setup([&](AppHandle& app) -> std::expected<void, std::string> {
    pictures.done = [app] { app.exit(0); };
    watchdog.start(60s, [app] { app.exit(2); });
    return {};
  });
  builder.invoke_handler([&](Invocation call) {
    if (call.command != "focused") return false;
    focused = call.args;
    call.reply.ok(nullptr);
    // Half a second for the focus and the first frame with the caret.
    g_timeout_add(
        500,
        [](gpointer p) {
          auto* pics = static_cast<Pictures*>(p);
          pics->view = find_view();
          if (pics->view == nullptr) {
            pics->done();
            return G_SOURCE_REMOVE;
          }
          take_picture(pics);
          return G_SOURCE_REMOVE;
        },
        &pictures);
    return true;
  });

  auto app = builder.build(caret_context());
  ASSERT_TRUE(app) << app.error();
  auto code = app->run();
  watchdog.finish();
  ASSERT_TRUE(code) << code.error();
  ASSERT_EQ(*code, 0) << "the page did not finish";
  EXPECT_EQ(focused, (Json{{"focused", true}}));
  ASSERT_FALSE(pictures.lost_focus) << "the window kept losing the keyboard focus";
  ASSERT_EQ(pictures.shown.size(), 6u);
  ASSERT_FALSE(pictures.shown[0].empty()) << "no picture of the window";
  if (pictures.first != nullptr) {
    const std::filesystem::path folder(KRVN_SCREENSHOT_DIR);
    std::filesystem::create_directories(folder);
    cairo_surface_write_to_png(pictures.first, (folder / "caret.png").c_str());
    cairo_surface_destroy(pictures.first);
  }
  // The caret is there: hiding it changes the picture.
  EXPECT_NE(pictures.shown[0], pictures.hidden) << "no caret in the focused field";
  // And it stays: every picture over a second and a quarter is the same.
  for (std::size_t i = 1; i < pictures.shown.size(); ++i) {
    EXPECT_TRUE(pictures.shown[i] == pictures.shown[0]) << "picture " << i << " differs";
  }
}

}  // namespace
}  // namespace krvn::shell
