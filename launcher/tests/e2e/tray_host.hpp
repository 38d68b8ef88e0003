// A notification area for one test: a private D-Bus session with a StatusNotifier watcher on
// it, so that a launcher started on that bus registers its tray icon there. The test reads the
// icon's title and menu and clicks menu items as a desktop's tray would. On request the bus
// also gets an unlocked keyring of its own, for a launcher that signs in.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Runs a forked dbus-daemon, and a thread with a GLib loop that answers the watcher's calls while
// the test's thread makes blocking calls over the same connection. A registration arriving on the
// loop's thread leaves the icon's bus name and path in a mutex-guarded slot; reading a property,
// the menu or clicking starts from that slot and asks the program itself. The keyring is either a
// real daemon or a filter that swallows calls, and both need the bus up first. A failed start
// leaves what it had begun for the stop to end, and a host can start again once stopped.
extern char** environ;

namespace krvn::e2e {

// The id is the program's own number for the item, and click() sends it back. The label is kept
// exactly as published, so a marker such as an underscore for an access key would be part of it.
struct TrayMenuEntry {
  int id = 0;
  std::string label;
};

class TrayHost {
 public:
  TrayHost() = default;
  // The thread, the registered object and the message filter all hold `this`, so a host has to
  // stay at one address from start() to stop().
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;
  ~TrayHost() { stop(); }

  // Starts the bus and the watcher, and with `keyring` a gnome-keyring on that bus; false when
  // any of them fails.
  bool start(bool keyring = false) {
    // The bus comes first because the keyring needs address_ in its environment and connection_ to
    // be polled for. When this gives false, whatever did start keeps running until stop() or the
    // destructor.
    if (!start_bus()) return false;
    return !keyring || start_keyring();
  }

  const std::string& address() const { return address_; }

 private:
  bool start_bus() {
    // The tests' own bus configuration: the system's session bus without the accessibility bus.
    const std::string command = std::string("dbus-daemon --config-file='") + KRVN_TEST_BUS_CONFIG +
                                "' --fork --print-address=1 --print-pid=1";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return false;
    char line[512];
    // The daemon prints its address and then its pid, one per line, so the two reads must keep
    // this order. With --fork the command itself ends once the bus is up, and the pid read here is
    // the only handle on the daemon.
    if (std::fgets(line, sizeof line, out) != nullptr) address_ = trimmed(line);
    if (std::fgets(line, sizeof line, out) != nullptr) bus_pid_ = std::atoi(line);
    ::pclose(out);
    // atoi gives 0 for text that is no number, so a line that is not a pid fails here too. On a
    // second start address_ still holds the previous bus's address, and it is the pid, set to -1
    // by stop(), that shows nothing new was read.
    if (address_.empty() || bus_pid_ <= 0) return false;

    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> ready;
    auto started = ready.get_future();
    // `ready` lives on this function's stack, and the wait on its future below keeps it there
    // until serve() has given its result. The thread goes on to the loop even when serve() failed,
    // so it is stop() that ends it in both cases. Assigning over a thread that still runs would
    // terminate the process, hence one stop() between two starts.
    thread_ = std::thread([this, &ready] {
      // GDBus delivers an object's calls to the context that was the thread's default when the
      // object was registered. The push therefore has to precede serve(), or the watcher's calls
      // would go to a context that this loop does not run.
      g_main_context_push_thread_default(context_);
      ready.set_value(serve());
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    return started.get();
  }

  // gnome-keyring-daemon on the private bus, unlocked with a test password on its input.
  bool start_keyring() {
    int input[2];
    if (::pipe(input) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    // The child must not keep the write end: its input would then never reach its end, even after
    // the parent closes its own copy.
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // The inherited address is dropped instead of adding a second entry, since with two of the
      // same name a lookup usually finds the first, which would be the outer session's bus.
      if (std::string_view(*e).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    // The pointers are taken only once `env` is complete; a later push_back could move the strings
    // and leave them dangling.
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--foreground"),
                    const_cast<char*>("--unlock"), const_cast<char*>("--components=secrets"),
                    nullptr};
    // posix_spawnp returns an error number and does not set -1, so zero is the only success. On
    // failure the pid's content is unspecified, and it is reset below so that stop() signals no
    // stranger.
    const int rc = posix_spawnp(&keyring_pid_, "gnome-keyring-daemon", &actions, nullptr, argv,
                                envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (rc != 0) {
      ::close(input[1]);
      keyring_pid_ = -1;
      return false;
    }
    const std::string password = "krvn-test";
    // The few bytes fit in the pipe's buffer, so the write does not wait for the daemon to read.
    // Closing the end afterwards marks the end of the password.
    const bool written = ::write(input[1], password.data(), password.size()) ==
                         static_cast<ssize_t>(password.size());
    ::close(input[1]);
    if (!written) return false;
    // A spawned daemon is not yet a usable one: it counts as ready when its name has an owner on
    // the bus. 100 rounds with 100 ms between them give it about 10 s, plus the time of the calls
    // themselves.
    for (int i = 0; i < 100; ++i) {
      GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"));
      gboolean owned = FALSE;
      if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
      }
      if (owned) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 public:
  // The icon's bus name and object path once a program registered it within `timeout`.
  std::optional<std::pair<std::string, std::string>> item(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // Looked at before the deadline, so a timeout of zero still finds an icon that is already
        // registered; the other methods use it that way.
        if (item_) return item_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // A text property of the registered icon (Title, Status, ...).
  std::optional<std::string> item_text(const std::string& name) {
    auto found = item(std::chrono::milliseconds(0));
    if (!found) return std::nullopt;
    GVariant* reply = call(found->first, found->second, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
    if (reply == nullptr) return std::nullopt;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    std::optional<std::string> text;
    // Menu is an object path and Title a plain string, and both are read the same way. A property
    // of another type gives nullopt, like a failed call.
    if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH)) {
      text = g_variant_get_string(boxed, nullptr);
    }
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return text;
  }

  // The menu's items in order (separators left out).
  std::vector<TrayMenuEntry> menu() {
    std::vector<TrayMenuEntry> entries;
    auto found = item(std::chrono::milliseconds(0));
    auto path = item_text("Menu");
    if (!found || !path) return entries;
    // Parent 0 is the menu's root, depth -1 asks for the whole tree, and the empty name list asks
    // for all properties. An empty result can thus mean no icon, a failed call or a menu without
    // labelled items.
    GVariant* reply = call(found->first, *path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (reply == nullptr) return entries;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    collect(root, entries);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
  }

  // Clicks the menu item labelled `label`; false when there is none or the call fails.
  bool click(const std::string& label) {
    auto found = item(std::chrono::milliseconds(0));
    auto path = item_text("Menu");
    if (!found || !path) return false;
    // The layout is fetched anew for each click, so the id is a current one. With equal labels the
    // first in menu order is clicked. True means that the program answered the event, not that the
    // action behind it is finished.
    for (const auto& entry : menu()) {
      if (entry.label != label) continue;
      GVariant* reply =
          call(found->first, *path, "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u));
      if (reply == nullptr) return false;
      g_variant_unref(reply);
      return true;
    }
    return false;
  }

  // The loop is quit and its thread joined before the connection, loop and context are released,
  // since the thread uses all three. The keyring is a direct child and is reaped; the bus daemon
  // forked itself away, so it can only be signalled. Null pointers and pids of -1 make a repeated
  // call, such as the destructor's, skip these steps.
  void stop() {
    if (loop_ != nullptr) {
      g_main_loop_quit(loop_);
      if (thread_.joinable()) thread_.join();
      if (connection_ != nullptr) g_object_unref(connection_);
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
      connection_ = nullptr;
      loop_ = nullptr;
      context_ = nullptr;
    }
    if (keyring_pid_ > 0) {
      ::kill(keyring_pid_, SIGTERM);
      ::waitpid(keyring_pid_, nullptr, 0);
    }
    keyring_pid_ = -1;
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    bus_pid_ = -1;
    std::lock_guard lock(mutex_);
    item_.reset();
    held_calls_ = 0;
  }

  // A stand-in for the keyring on the bus: owns the Secret Service's name and never answers a
  // call to it, as a store whose unlock prompt nobody answers. False when the name is taken.
  bool hold_secrets() {
    // Needs a host started without the real keyring, which would own this name. Set it up before
    // the launcher starts, because only calls arriving after the filter is added are held.
    if (!own_name("org.freedesktop.secrets")) return false;
    g_dbus_connection_add_filter(connection_, &hold_secret_calls, this, nullptr);
    return true;
  }
  // Calls the stand-in holds, and when the first came.
  int held_secret_calls() {
    std::lock_guard lock(mutex_);
    return held_calls_;
  }
  std::optional<std::chrono::steady_clock::time_point> first_held_call() {
    std::lock_guard lock(mutex_);
    return first_held_;
  }

 private:
  // GDBus runs filters on its own worker thread, for messages in both directions, so the counters
  // need the mutex and the host's own outgoing calls must pass. Calls to the watcher's path pass
  // as well, which keeps the tray working while the keyring hangs.
  static GDBusMessage* hold_secret_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                         gpointer self) {
    const char* path = g_dbus_message_get_path(message);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        path == nullptr || std::string_view(path).rfind("/org/freedesktop/secrets", 0) != 0) {
      return message;
    }
    auto* host = static_cast<TrayHost*>(self);
    {
      std::lock_guard lock(host->mutex_);
      if (host->held_calls_++ == 0) host->first_held_ = std::chrono::steady_clock::now();
    }
    // A filter owns the message it is given: returning it hands it on, while returning null drops
    // it and leaves the release to the filter. The caller gets no error either, so it waits until
    // its own timeout.
    g_object_unref(message);  // never answered
    return nullptr;
  }

  static std::string trimmed(const char* text) {
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  // Walks the tree depth first, so a submenu's entry comes before its children. The root, id 0, is
  // only a container and is left out, but its children are still visited.
  static void collect(GVariant* node, std::vector<TrayMenuEntry>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    // "&s" lends a pointer into `props`; the entry copies the text before `props` is released
    // below.
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    if (id != 0 && label != nullptr && g_strcmp0(type, "separator") != 0) {
      out.push_back({id, label});
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&iter, "v", &child)) {
      collect(child, out);
      g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
  }

  // Blocks for at most 5 s and gives null on any error; a reply belongs to the caller, who must
  // unref it. `args` may be a fresh floating variant, which the call consumes. It needs no running
  // loop, so serve() can use it before the loop starts.
  GVariant* call(const std::string& name, const std::string& path, const char* interface,
                 const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), interface, method,
                                    args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    return reply;
  }

  // GDBus checks incoming calls against this description first, so on_method sees only these two
  // methods, each with one string.
  static constexpr const char* kWatcherXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                        gpointer self) {
    auto* host = static_cast<TrayHost*>(self);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // A program at ":1.5" that sends "/my/item" gives (":1.5", "/my/item"); one that sends
      // "org.example.Item" gives that name with "/StatusNotifierItem". A later registration
      // replaces the earlier, and the slot is not cleared when the program leaves the bus.
      g_variant_get(args, "(&s)", &service);
      // An item names either its object path (its bus name is the sender) or its bus name.
      std::pair<std::string, std::string> item =
          service[0] == '/' ? std::pair<std::string, std::string>(sender, service)
                            : std::pair<std::string, std::string>(service, "/StatusNotifierItem");
      std::lock_guard lock(host->mutex_);
      host->item_ = std::move(item);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer self) {
    auto* host = static_cast<TrayHost*>(self);
    // Tells a program that a tray is there to show its icon, though no host has to register with
    // this watcher.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    std::lock_guard lock(host->mutex_);
    std::vector<const gchar*> items;
    std::string joined;
    if (host->item_) {
      // Name and path are joined without a separator, as ":1.5" and "/my/item" to ":1.5/my/item".
      // `joined` must outlive the pointer put in `items`; the variant then copies the text.
      joined = host->item_->first + host->item_->second;
      items.push_back(joined.c_str());
    }
    return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
  }

  // On the host's thread: connects, registers the watcher object and takes its name.
  bool serve() {
    GError* error = nullptr;
    // The message bus flag makes GDBus introduce itself to the daemon and get a unique name,
    // without which the bus would refuse the calls that follow.
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      if (error != nullptr) g_error_free(error);
      return false;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&on_method, &on_property, nullptr, {}};
    // The object is registered before the name is taken, so a program that waits for the name
    // finds the watcher ready to answer as soon as it appears.
    const guint id = g_dbus_connection_register_object(
        connection_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    if (id == 0) return false;
    return own_name("org.kde.StatusNotifierWatcher");
  }

  // Takes `name` on the bus; true when this connection became its primary owner.
  bool own_name(const char* name) {
    // Flag 4 asks not to be queued behind an owner, and reply 1 means primary owner. A name
    // already held by another connection therefore gives false at once instead of a place in line.
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", g_variant_new("(su)", name, 4u));
    if (reply == nullptr) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;
  }

  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Written on the host's thread before `ready` is set and read by the test after waiting on it,
  // which orders the two without the mutex.
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  // Guards item_, held_calls_ and first_held_, which GDBus callbacks write while the test polls
  // them.
  std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> item_;
  int held_calls_ = 0;
  std::optional<std::chrono::steady_clock::time_point> first_held_;
};

}  // namespace krvn::e2e
