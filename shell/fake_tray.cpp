/*
 * Keeps a tray in memory with no desktop behind it. Text changes go through apply(), which runs
 * them at once or hands them to the poster, and the getters then read the stored result under the
 * same mutex. The click, icon and connection methods call the config's callbacks directly on the
 * caller's thread, without that mutex.
 */
#include <utility>

#include "shell/tray.hpp"

namespace krvn::shell {

FakeTray::FakeTray(TrayConfig config)
    : config_(std::move(config)), tooltip_(config_.tooltip), items_(config_.menu) {}

void FakeTray::set_poster(std::function<void(std::function<void()>)> post) {
  std::lock_guard lock(mutex_);
  post_ = std::move(post);
}

void FakeTray::apply(std::function<void()> change) {
  std::function<void(std::function<void()>)> post;
  {
    // The poster is copied out so that the lock is free again before change runs: the change takes
    // mutex_ itself.
    std::lock_guard lock(mutex_);
    post = post_;
  }
  if (!post) {
    change();
    return;
  }
  // change holds a raw this, so it runs only while self keeps the tray alive; a job that outlives
  // the tray does nothing.
  post([weak = weak_from_this(), change = std::move(change)] {
    if (auto self = weak.lock()) change();
  });
}

void FakeTray::set_tooltip(std::string text) {
  apply([this, text = std::move(text)] {
    std::lock_guard lock(mutex_);
    tooltip_ = text;
    ++tooltip_changes_;
  });
}

void FakeTray::set_item_text(std::string item_id, std::string text) {
  apply([this, item_id = std::move(item_id), text = std::move(text)] {
    std::lock_guard lock(mutex_);
    for (auto& item : items_) {
      if (!item.separator && item.id == item_id) item.text = text;
    }
  });
}

std::string FakeTray::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}

std::optional<std::string> FakeTray::item_text(std::string_view item_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& item : items_) {
    if (!item.separator && item.id == item_id) return item.text;
  }
  return std::nullopt;
}

int FakeTray::tooltip_changes() const {
  std::lock_guard lock(mutex_);
  return tooltip_changes_;
}

void FakeTray::click_menu(const std::string& item_id) const {
  if (config_.on_menu) config_.on_menu(item_id);
}

void FakeTray::icon_event(const TrayIconEvent& event) const {
  if (config_.on_icon) config_.on_icon(event);
}

void FakeTray::report_connection(bool connected) const {
  if (config_.on_connection_changed) config_.on_connection_changed(connected);
}

}  // namespace krvn::shell
