// The progress window on GTK 3: title "Korvane", the product name, one status line and a bar
// that follows the download. It mirrors a ProgressModel, which decides everything.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "progress_model.hpp"

namespace krvn::bootstrap {

// gtk_init_check: false when there is no display to show a window on.
bool init_window_toolkit();

// What the window's widgets show right now, read back from them.
struct WindowSnapshot {
  std::string title;
  std::string product;
  std::string status;
  double fraction = 0;  // the bar's fill, 0..1
  bool pulsing = false;
  bool resizable = true;
  bool visible = false;
};

class ProgressWindow {
 public:
  // Builds and shows the window; the model must outlive it. The toolkit must be initialised.
  explicit ProgressWindow(ProgressModel& model);
  ~ProgressWindow();
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;

  // The message loop: until the model ends the run (Done, or the user's close).
  void run();

  // What the caption's close button does.
  void request_close();

  // Handles what the toolkit has waiting, without blocking.
  static void process_pending();
  WindowSnapshot snapshot() const;
  // The window's pixels as PNG; false when they cannot be read.
  bool save_screenshot(const std::filesystem::path& png) const;

 private:
  struct Widgets;
  std::unique_ptr<Widgets> widgets_;
};

}  // namespace krvn::bootstrap
