/*
 * Answers page commands about windows, events and the application itself. The core finds a plugin
 * by its name and calls handle(), which compares the rest of the command with the names it knows:
 * true means the call was taken and answered, false lets the core report it as not found. Window
 * commands act through a Window handle, events go out through the app handle, and the
 * application's details are read from the context. Results that may fail pass through the answer()
 * overloads, which turn them into one ok or err reply.
 */
#include "shell/builtin_plugins.hpp"

#include <atomic>
#include <map>

namespace krvn::shell {
namespace {

// A void success has no value to send, so the page gets JSON null.
void answer(const Reply& reply, const std::expected<void, std::string>& result) {
  if (result) {
    reply.ok(nullptr);
  } else {
    reply.err(result.error());
  }
}

// For a void result both overloads match equally well and the language prefers the non-template
// one. That matters because *result has no value to pass on there.
template <class T>
void answer(const Reply& reply, const std::expected<T, std::string>& result) {
  if (result) {
    reply.ok(*result);
  } else {
    reply.err(result.error());
  }
}

// Window commands act on the calling window, or on the one named by a "label" argument.
class WindowPlugin : public Plugin {
 public:
  std::string_view name() const override { return "window"; }

  // The target is settled before the command is looked at, so an unknown label is reported even
  // when the command is unknown too.
  bool handle(Invocation& call) override {
    const std::string command(call.plugin_command());
    Window target = call.window;
    // A label that is absent or not a string leaves the calling window as the target. A string
    // that names no window is an error, so a mistyped label never acts on the caller.
    if (auto label = call.args.find("label"); label != call.args.end() && label->is_string()) {
      auto found = call.app.get_window(label->get<std::string>());
      if (!found) {
        call.reply.err("window not found: " + label->get<std::string>());
        return true;
      }
      target = *found;
    }
    using Action = std::expected<void, std::string> (Window::*)() const;
    static const std::map<std::string, Action, std::less<>> kActions = {
        {"show", &Window::show},
        {"hide", &Window::hide},
        {"minimize", &Window::minimize},
        {"unminimize", &Window::unminimize},
        {"maximize", &Window::maximize},
        {"unmaximize", &Window::unmaximize},
        {"toggle_maximize", &Window::toggle_maximize},
        {"internal_toggle_maximize", &Window::toggle_maximize},
        {"set_focus", &Window::set_focus},
        {"start_dragging", &Window::start_dragging},
        {"close", &Window::close},
        {"destroy", &Window::destroy},
    };
    if (auto it = kActions.find(command); it != kActions.end()) {
      answer(call.reply, (target.*(it->second))());
      return true;
    }
    using Query = std::expected<bool, std::string> (Window::*)() const;
    // Queries need their own table because a member pointer's type includes the return type. With
    // expected<bool> the template overload of answer() runs and the page gets true or false.
    static const std::map<std::string, Query, std::less<>> kQueries = {
        {"is_visible", &Window::is_visible},
        {"is_minimized", &Window::is_minimized},
        {"is_maximized", &Window::is_maximized},
        {"is_focused", &Window::is_focused},
    };
    if (auto it = kQueries.find(command); it != kQueries.end()) {
      answer(call.reply, (target.*(it->second))());
      return true;
    }
    if (command == "outer_position" || command == "inner_position") {
      auto position = target.outer_position();
      if (position) {
        call.reply.ok(Json{{"x", position->x}, {"y", position->y}});
      } else {
        call.reply.err(position.error());
      }
      return true;
    }
    // The title and the two flags below come from the start-up configuration, not from the native
    // window.
    if (command == "title") {
      call.reply.ok(window_config(call, target.label()).title);
      return true;
    }
    if (command == "is_decorated" || command == "is_resizable") {
      const auto& config = window_config(call, target.label());
      call.reply.ok(command == "is_decorated" ? config.decorations : config.resizable);
      return true;
    }
    return false;
  }

 private:
  // The result is a reference, so a label without configuration gets a static default: empty
  // title, decorated and resizable.
  static const WindowConfig& window_config(const Invocation& call, const std::string& label) {
    static const WindowConfig kNone;
    for (const auto& config : call.app.context().windows) {
      if (config.label == label) return config;
    }
    return kNone;
  }
};

// Page listeners live in the page; these commands let the permission table govern them.
class EventPlugin : public Plugin {
 public:
  std::string_view name() const override { return "event"; }

  bool handle(Invocation& call) override {
    const std::string_view command = call.plugin_command();
    if (command == "listen") {
      // fetch_add() returns the value before the addition, so the first listener gets 0 + 1 = 1.
      call.reply.ok(next_id_.fetch_add(1) + 1);
      return true;
    }
    if (command == "unlisten") {
      // Ids are not stored, so there is nothing to look up and whatever id arrives is answered
      // with null.
      call.reply.ok(nullptr);
      return true;
    }
    if (command == "emit" || command == "emit_to") {
      auto event = call.args.find("event");
      if (event == call.args.end() || !event->is_string()) {
        call.reply.err("invalid args `event` for command emit: missing required key event");
        return true;
      }
      // A missing payload is sent as null. value() throws on anything but an object, which the
      // core's dispatch has already refused.
      auto payload = call.args.value("payload", Json());
      auto sent = call.app.emit(event->get<std::string>(), std::move(payload));
      answer(call.reply, sent);
      return true;
    }
    return false;
  }

 private:
  std::atomic<std::uint64_t> next_id_{0};
};

class AppInfoPlugin : public Plugin {
 public:
  std::string_view name() const override { return "app"; }

  bool handle(Invocation& call) override {
    const std::string_view command = call.plugin_command();
    const AppContext& context = call.app.context();
    if (command == "version") {
      call.reply.ok(context.package.version);
    } else if (command == "name") {
      call.reply.ok(context.package.name);
    } else if (command == "identifier") {
      call.reply.ok(context.identifier);
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

// Each call makes new instances, so listener ids start again for each list.
std::vector<std::unique_ptr<Plugin>> builtin_plugins() {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<WindowPlugin>());
  plugins.push_back(std::make_unique<EventPlugin>());
  plugins.push_back(std::make_unique<AppInfoPlugin>());
  return plugins;
}

}  // namespace krvn::shell
