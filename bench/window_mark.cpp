// Preloaded into a window process by window_bench: notes the moment the process hands the
// page its first answer to a call, the same moment for the launcher and for the bare window,
// since both answer through `__KRVN_IPC__.reply(...)` scripts. The clock is CLOCK_MONOTONIC in
// nanoseconds, written once as text to the file named by KRVN_BENCH_MARK. The moment a top-level
// window is first shown goes the same way to that name plus ".shown": the launcher's window
// stays hidden until its page has its first data, the bare window shows at once.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr char kReply[] = "window.__KRVN_IPC__&&window.__KRVN_IPC__.reply(";

const char* mark_file = nullptr;
char shown_file[4096] = "";  // plain data: set by the constructor, before any C++ initialiser
std::atomic<bool> marked{false};
std::atomic<bool> shown{false};

// The web processes the window starts must not carry the preload on.
__attribute__((constructor)) void take_settings() {
  mark_file = std::getenv("KRVN_BENCH_MARK");
  if (mark_file != nullptr) std::snprintf(shown_file, sizeof shown_file, "%s.shown", mark_file);
  ::unsetenv("LD_PRELOAD");
}

void note(const char* file, std::atomic<bool>& once) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  if (mark_file == nullptr || once.exchange(true)) return;
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%lld\n",
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::write(fd, text, static_cast<size_t>(n)) != n) std::perror("window_mark");
  ::close(fd);
}

void mark() { note(mark_file, marked); }

void note_shown(GtkWidget* widget) {
  if (!shown.load() && GTK_IS_WINDOW(widget)) note(shown_file, shown);
}

using Show = void (*)(GtkWidget*);

using Evaluate = void (*)(WebKitWebView*, const char*, gssize, const char*, const char*,
                          GCancellable*, GAsyncReadyCallback, gpointer);

}  // namespace

extern "C" void webkit_web_view_evaluate_javascript(WebKitWebView* view, const char* script,
                                                    gssize length, const char* world,
                                                    const char* source, GCancellable* cancellable,
                                                    GAsyncReadyCallback callback, gpointer data) {
  static const auto next =
      reinterpret_cast<Evaluate>(::dlsym(RTLD_NEXT, "webkit_web_view_evaluate_javascript"));
  if (!marked.load() && script != nullptr &&
      std::strncmp(script, kReply, sizeof kReply - 1) == 0) {
    mark();
  }
  next(view, script, length, world, source, cancellable, callback, data);
}

extern "C" void gtk_widget_show(GtkWidget* widget) {
  static const auto next = reinterpret_cast<Show>(::dlsym(RTLD_NEXT, "gtk_widget_show"));
  next(widget);
  note_shown(widget);
}

extern "C" void gtk_widget_show_all(GtkWidget* widget) {
  static const auto next = reinterpret_cast<Show>(::dlsym(RTLD_NEXT, "gtk_widget_show_all"));
  next(widget);
  note_shown(widget);
}
