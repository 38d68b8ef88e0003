// The notification-area icon: an id, a tooltip, a menu of items with ids, and click callbacks.
// Built through AppHandle::create_tray, which picks the backend's implementation (AppIndicator
// under GTK, FakeTray in the headless backend).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace krvn::shell {

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool separator = false;

  static TrayMenuItem item(std::string id, std::string text) {
    return {std::move(id), std::move(text), false};
  }
  static TrayMenuItem separator_line() { return {{}, {}, true}; }
};

enum class MouseButton { kLeft, kRight, kMiddle };
enum class ButtonState { kDown, kUp };

struct TrayIconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  Kind kind = Kind::kClick;
  MouseButton button = MouseButton::kLeft;
  ButtonState state = ButtonState::kUp;
};

// Callbacks run on the main thread.
struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  // Shown as the icon; when absent the implementation's generic icon is used.
  std::optional<Image> icon;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
  // Whether a tray host shows the icon. AppIndicator reports false when the desktop has no
  // notification area; it may be reported more than once.
  std::function<void(bool connected)> on_connection_changed;
};

// Setters may be called from any thread: the change is carried out on the main thread and
// never awaited, so a caller holding a lock cannot deadlock with the main thread.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  // AppIndicator has no tooltip: there the text becomes the indicator's title.
  virtual void set_tooltip(std::string text) = 0;
  virtual void set_item_text(std::string item_id, std::string text) = 0;
};

// Tray of the headless backend and of tests: records what was set and lets a test play the
// user's clicks. Usable on its own (set_poster may stay unset: setters then apply at once).
// Create it with std::make_shared: posted changes hold a weak reference to it.
class FakeTray : public Tray, public std::enable_shared_from_this<FakeTray> {
 public:
  explicit FakeTray(TrayConfig config);

  const std::string& id() const override { return config_.id; }
  void set_tooltip(std::string text) override;
  void set_item_text(std::string item_id, std::string text) override;

  // What the user would see now.
  std::string tooltip() const;
  std::optional<std::string> item_text(std::string_view item_id) const;
  // Number of tooltip changes carried out (set_tooltip calls that reached the main thread).
  int tooltip_changes() const;

  // The user's actions; the callbacks run on the calling thread (the headless harness calls
  // them on the main thread).
  void click_menu(const std::string& item_id) const;
  void icon_event(const TrayIconEvent& event) const;
  void report_connection(bool connected) const;

  // How setters reach the main thread.
  void set_poster(std::function<void(std::function<void()>)> post);

 private:
  void apply(std::function<void()> change);

  TrayConfig config_;
  mutable std::mutex mutex_;  // guards the fields below; never held while calling out
  std::function<void(std::function<void()>)> post_;
  std::string tooltip_;
  std::vector<TrayMenuItem> items_;
  int tooltip_changes_ = 0;
};

}  // namespace krvn::shell
