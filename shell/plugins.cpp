// The small plugins: store, shell, dialog, opener, process, updater.
#include "shell/plugins.hpp"

#include <fmt/format.h>

namespace krvn::shell {
namespace {

// Serves as a complete plugin where only a name is needed and as the base for those that handle
// commands. The name is kept as a view, so it must outlive the plugin; the constructors and
// factories here pass string literals.
class NamedPlugin : public Plugin {
 public:
  explicit NamedPlugin(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }

 private:
  std::string_view name_;
};

// An absent key and a value that is not a string both give nullopt, so {"path": 5} is answered by
// the callers below as a missing key.
std::optional<std::string> string_arg(const Invocation& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void missing_key(const Invocation& call, const char* key) {
  const auto command = call.plugin_command();
  call.reply.err(
      fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                  command, command, key));
}

void wrong_type(const Invocation& call, const char* key, const char* expected) {
  call.reply.err(fmt::format("invalid args `{}` for command `{}`: expected {}", key,
                             call.plugin_command(), expected));
}

// In the handlers here, false means the command is not one of the plugin's and nothing was
// replied. True means the plugin took it, even if the reply is an error or comes later.
class DialogPlugin : public NamedPlugin {
 public:
  DialogPlugin() : NamedPlugin("dialog") {}

  bool handle(Invocation& call) override {
    if (call.plugin_command() != "open") return false;
    // The only chooser the application needs is the folder chooser. The options are page input:
    // a wrong type is answered, never thrown.
    auto nested = call.args.find("options");
    // The options may be nested or flat: {"options": {"directory": true}} and {"directory": true}
    // are read alike. A null "options" counts as absent.
    const Json& options = nested != call.args.end() && !nested->is_null() ? *nested : call.args;
    if (!options.is_object()) {
      wrong_type(call, "options", "an object");
      return true;
    }
    // Null is treated like a missing key; types are checked before values, so the get calls below
    // cannot throw.
    auto directory = options.find("directory");
    if (directory != options.end() && !directory->is_null() && !directory->is_boolean()) {
      wrong_type(call, "directory", "a boolean");
      return true;
    }
    auto title = options.find("title");
    if (title != options.end() && !title->is_null() && !title->is_string()) {
      wrong_type(call, "title", "a string");
      return true;
    }
    // Missing, null and false all end here; only an explicit true goes on to the chooser.
    if (directory == options.end() || !directory->is_boolean() || !directory->get<bool>()) {
      call.reply.err("only folders can be chosen");
      return true;
    }
    FolderDialog dialog;
    if (title != options.end() && title->is_string()) dialog.title = title->get<std::string>();
    // Unlike the title, a start folder of another type is ignored rather than answered with an
    // error.
    if (auto start = options.find("defaultPath"); start != options.end() && start->is_string()) {
      dialog.start = start->get<std::string>();
    }
    // The callback holds its own copy of the reply, so answering does not depend on `call` still
    // existing. No chosen folder is answered with null.
    call.app.pick_folder(std::move(dialog), [reply = call.reply](auto folder) {
      reply.ok(folder ? Json(folder->string()) : Json(nullptr));
    });
    return true;
  }
};

// An entry that is not an object or has no string "url" matches nothing, so it neither allows nor
// denies.
bool scope_entry_matches(const Json& entry, const std::string& url) {
  if (!entry.is_object()) return false;
  auto pattern = entry.find("url");
  return pattern != entry.end() && pattern->is_string() &&
         glob_match(pattern->get<std::string>(), url);
}

class OpenerPlugin : public NamedPlugin {
 public:
  OpenerPlugin() : NamedPlugin("opener") {}

  bool handle(Invocation& call) override {
    const auto command = call.plugin_command();
    if (command == "open_url") {
      open_url(call);
      return true;
    }
    if (command == "reveal_item_in_dir") {
      auto path = string_arg(call, "path");
      if (!path) {
        missing_key(call, "path");
        return true;
      }
      // Only an existing folder is handed to the desktop: the parent of "/x/run.sh/y" is a
      // program, and the default handler would run it.
      const std::filesystem::path parent = std::filesystem::path(*path).parent_path();
      std::error_code ec;
      // The path is resolved first, so the folder that is checked is also the one opened. A bare
      // name such as "y.txt" has an empty parent and is refused. The item itself need not exist.
      const auto folder = parent.empty() ? parent : std::filesystem::canonical(parent, ec);
      if (parent.empty() || ec || !std::filesystem::is_directory(folder, ec)) {
        call.reply.err(fmt::format("the folder of {} does not exist", *path));
        return true;
      }
      auto opened = call.app.open_path(folder);
      opened ? call.reply.ok(nullptr) : call.reply.err(opened.error());
      return true;
    }
    return false;
  }

 private:
  static void open_url(Invocation& call) {
    auto url = string_arg(call, "url");
    if (!url) {
      missing_key(call, "url");
      return;
    }
    // Without a scope nothing is allowed. The allow entries must run before the deny entries: a
    // URL matched by one of each becomes true in the first loop and false in the second, so a
    // denial wins whatever the order within the lists.
    const Scope* scope = call.app.context().permissions.scope("opener");
    bool allowed = false;
    if (scope != nullptr) {
      for (const auto& entry : scope->allow) allowed = allowed || scope_entry_matches(entry, *url);
      for (const auto& entry : scope->deny) allowed = allowed && !scope_entry_matches(entry, *url);
    }
    // A named program is not supported and never granted.
    auto with = string_arg(call, "with");
    if (!allowed || with) {
      call.reply.err(with ? fmt::format("Not allowed to open url {} with {}", *url, *with)
                          : fmt::format("Not allowed to open url {}", *url));
      return;
    }
    auto opened = call.app.open_url(*url);
    opened ? call.reply.ok(nullptr) : call.reply.err(opened.error());
  }
};

class ProcessPlugin : public NamedPlugin {
 public:
  ProcessPlugin() : NamedPlugin("process") {}

  bool handle(Invocation& call) override {
    const auto command = call.plugin_command();
    if (command == "exit") {
      // A code that is missing or not an integer, such as "3" or 2.5, leaves the exit code at 0.
      auto code = call.args.find("code");
      int value = 0;
      if (code != call.args.end() && code->is_number_integer()) value = code->get<int>();
      // The reply goes out before the exit is requested, as it does for restart below, so the
      // answer does not have to wait on a shell that is ending.
      call.reply.ok(nullptr);
      call.app.exit(value);
      return true;
    }
    if (command == "restart") {
      call.reply.ok(nullptr);
      call.app.restart();
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> store_plugin() { return std::make_unique<NamedPlugin>("store"); }
std::unique_ptr<Plugin> shell_plugin() { return std::make_unique<NamedPlugin>("shell"); }
std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }
std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<OpenerPlugin>(); }
std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }
std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<NamedPlugin>("updater"); }

}  // namespace krvn::shell
