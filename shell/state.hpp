// Typed registry of shared application state: one value per type, registered once, looked up by
// type from any thread. Values are shared, so a looked-up value outlives a later clear().
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace krvn::shell {

// Readable name of a type for error texts.
std::string type_name(const std::type_info& type);

class StateRegistry {
 public:
  // Registers `value` under T. False (and `value` dropped) when T already has a value or the
  // registry has been cleared at exit.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    if (!value) return false;
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
        .second;
  }

  template <class T, class... Args>
  bool emplace(Args&&... args) {
    return manage<T>(std::make_shared<T>(std::forward<Args>(args)...));
  }

  // The value registered under T, or null.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The value registered under T, or the text "state not managed for type <T>".
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> get() const {
    if (auto value = try_get<T>()) return value;
    return std::unexpected("state not managed for type " + type_name(typeid(T)));
  }

  template <class T>
  bool contains() const {
    return try_get<T>() != nullptr;
  }

  // Drops every value (in no particular order) and refuses later registrations. The shell calls
  // it once after the exit event.
  void clear() {
    std::map<std::type_index, std::shared_ptr<void>> values;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      values.swap(values_);
    }
    // Destructors run outside the lock: they may look up other state.
  }

 private:
  mutable std::mutex mutex_;  // held only to touch the map, never while calling out
  std::map<std::type_index, std::shared_ptr<void>> values_;
  bool closed_ = false;
};

}  // namespace krvn::shell
