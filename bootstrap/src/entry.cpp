/*
 * Takes a run from its arguments to the started launcher. Without an update the launcher starts
 * directly; otherwise a detached worker reports through a channel, read either by the headless
 * wait or by the progress window's model. The launch request is moved to a single taker on each
 * path.
 */
#include "entry.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "args.hpp"
#include "launcher_start.hpp"
#include "log.hpp"
#include "program_dir.hpp"
#include "progress_model.hpp"
#include "ui_gtk.hpp"
#include "ui_headless.hpp"
#include "worker_channel.hpp"

namespace krvn::bootstrap {

EntryContext default_context() {
  EntryContext context;
  context.program_dir = program_dir();
#ifdef KRVN_TESTS
  // Test builds only: lets end-to-end tests point the run at their own loopback server.
  if (const char* base = std::getenv("KRVN_BOOTSTRAP_TEST_API_BASE"); base && *base) {
    context.routine.api_base = base;
  }
#endif
  return context;
}

RunEnd bootstrap_main(std::span<const std::string> args, const EntryContext& context) {
  const BootstrapOptions options = parse_args(args);
  append_log(context.program_dir, start_line(options));
  // The result is dropped: however the wait ends, the run goes on.
  if (options.wait_pid) (void)wait_for_process(*options.wait_pid, context.wait);

  if (options.skip_update) {
    start_launcher(context.program_dir, options.launcher_args);
    return RunEnd::kReturn;
  }

  auto [sender, receiver] = make_worker_channel();
  LaunchRequest request{context.program_dir, options.launcher_args};
  try {
    // The thread gets its own copies of the folder and the options, since it may outlive this
    // frame.
    std::thread(update_worker, std::move(sender), context.program_dir, context.routine).detach();
  } catch (const std::system_error& e) {
    finish(std::move(request), std::unexpected(std::string("cannot start worker: ") + e.what()));
    return RunEnd::kReturn;
  }

  if (!init_window_toolkit()) {
    const UpdateOutcome outcome = wait_headless(receiver);
    finish(std::move(request), outcome);
    return RunEnd::kExitNow;
  }
  ProgressModel model(std::move(receiver), std::move(request), &finish);
  {
    // The window keeps a pointer to the model, so the model is declared first and outlives it.
    ProgressWindow window(model);
    window.run();
  }
  return RunEnd::kExitNow;
}

}  // namespace krvn::bootstrap
