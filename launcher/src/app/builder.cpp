// The application builder, the single-instance key and the context thread: all the launcher
// needs to build its application on any backend (the tests use the headless one).
#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

#include "app/app.hpp"
#include "app/app_exit.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "app/dispatcher.hpp"
#include "shell/plugins.hpp"
#include "app/tray.hpp"

namespace krvn {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<shell::AppContext> context;
  std::string failure;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = app_context(embedded_assets());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

std::string instance_key(const std::optional<std::string>& profile) {
  std::string key(kAppIdentifier);
  if (profile) key += "-" + *profile;
  return key;
}

std::string instance_key() { return instance_key(current_profile()); }

shell::Builder make_builder() {
  shell::Builder builder;
  // Always registered, keyed by profile: two processes of one profile would overwrite each
  // other's settings and session, while different profiles must run side by side.
  builder.plugin(shell::single_instance_plugin(instance_key(), &on_second_instance))
      .plugin(shell::store_plugin())
      .plugin(shell::shell_plugin())
      .plugin(shell::dialog_plugin())
      .plugin(shell::opener_plugin())
      .plugin(shell::process_plugin())
      .plugin(shell::updater_plugin())
      .plugin(shell::window_state_plugin())
      .setup(&setup_hook)
      .on_window_event(&on_window_event)
      .invoke_handler(&invoke_dispatcher)
      .on_run_event(&on_run_event);
  return builder;
}

std::expected<shell::AppContext, std::string> build_context_on_big_stack(ThreadCreate create) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t thread{};
  if (rc == 0) rc = create(&thread, &attr, &build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(std::string("unable to create thread with 8MiB stack: ") +
                           std::strerror(rc));
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    return std::unexpected("failed to create the generated application context: " + job.failure);
  }
  return std::move(*job.context);
}

}  // namespace krvn
