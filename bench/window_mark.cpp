// Preloaded into a window process by window_bench: notes the moment the process hands the
// page its first answer to a call, the same moment for the launcher and for the bare window,
// since both answer through `__KRVN_IPC__.reply(...)` scripts. The clock is CLOCK_MONOTONIC in
// nanoseconds, written once as text to the file named by KRVN_BENCH_MARK.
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
std::atomic<bool> marked{false};

// The web processes the window starts must not carry the preload on.
__attribute__((constructor)) void take_settings() {
  mark_file = std::getenv("KRVN_BENCH_MARK");
  ::unsetenv("LD_PRELOAD");
}

void mark() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  if (mark_file == nullptr || marked.exchange(true)) return;
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%lld\n",
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  const int fd = ::open(mark_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::write(fd, text, static_cast<size_t>(n)) != n) std::perror("window_mark");
  ::close(fd);
}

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
