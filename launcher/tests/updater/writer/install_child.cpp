// A child for the kill loops, run as the launcher would run it and killed at random points.
//
//   <dir> install <files> <plain|stops|verify> <seed>
//     Plans the client listed in <files> (lines "<path> <size> <sha256> <url>") over <dir> as a
//     start does, then runs the install: "plain" starts the download, "stops" pauses it,
//     resumes it, cancels it and starts it again, "verify" verifies the folder, which starts
//     the download of what is broken. Ends 0 once the client is Ready, 1 on another end.
//     Writes one line per step to stdout: "planned", "end" once no file is pending while the
//     job still runs, and "state <state>" when it ends.
//   <dir> exit
//     Ends by itself, the way the launcher does, while runtime tasks save the index: shutdown,
//     then return from main.
#include <unistd.h>

#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "common/fs.hpp"
#include "core/runtime.hpp"
#include "updater/control.hpp"
#include "updater/download_phase.hpp"
#include "updater/handle.hpp"
#include "updater/index.hpp"
#include "updater/plan.hpp"
#include "updater/verify.hpp"

namespace {

namespace updater = krvn::updater;
using Kind = updater::UpdateState::Kind;

void say(const std::string& line) {
  const std::string out = line + "\n";
  (void)krvn::common::write_all(STDOUT_FILENO, out);
}

class QuietSink final : public updater::EventSink {
 public:
  void emit(std::string_view, const krvn::common::OrderedJson&) override {}
};

template <class T>
T run(krvn::runtime::Task<T> task) {
  return asio::co_spawn(krvn::runtime::strand(), std::move(task), asio::use_future).get();
}

krvn::updater::LocalIndex index_of_round(unsigned round) {
  krvn::updater::LocalIndex index;
  index.version = "v" + std::to_string(round);
  for (unsigned i = 0; i < 64; ++i) index.files["f" + std::to_string(i)] = {round, "ab"};
  return index;
}

int exit_while_saving(const std::filesystem::path& dir) {
  for (unsigned task = 0; task < 4; ++task) {
    krvn::runtime::spawn("saver", [dir, task]() -> krvn::runtime::Task<void> {
      for (unsigned round = task;; round += 4) {
        (void)krvn::updater::save_index(index_of_round(round), dir);
        auto saving = krvn::runtime::run_blocking(
            [&] { return krvn::updater::save_index(index_of_round(round), dir); });
        (void)co_await std::move(saving);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  krvn::runtime::shutdown();
  return 0;
}

int install(const std::filesystem::path& dir, const std::filesystem::path& listing,
            std::string_view mode, unsigned seed) {
  krvn::api::Manifest manifest;
  manifest.version = "2";
  std::ifstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    krvn::api::ManifestFile file;
    fields >> file.path >> file.size >> file.sha256 >> file.url;
    manifest.files.push_back(std::move(file));
  }
  manifest.total_size = krvn::api::sum_sizes(manifest.files);

  updater::UpdaterShared shared;
  shared.install_dir = dir;
  shared.download_threads = 4;
  updater::Updater up = updater::make_updater(std::make_shared<QuietSink>(),
                                              krvn::api::ApiClient{}, std::move(shared), 0);
  auto hooks = std::make_shared<updater::JobHooks>();
  hooks->find_running_game = [](const std::filesystem::path&) {
    return std::vector<std::uint32_t>{};
  };
  up.hooks = hooks;
  {
    auto guard = updater::lock_update_status(*up.shared);
    if (!guard) return 3;
    (void)updater::plan_update(up, **guard, std::move(manifest));
  }
  say("planned");

  std::mt19937 random(seed);
  auto pause_a_little = [&] {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random)));
  };
  if (mode == "verify") {
    (void)run(updater::verify_command(up));
  } else {
    (void)run(updater::start_download(up));
  }
  if (mode == "stops") {
    // Each step may find the job already ended; the next one then has nothing to do.
    pause_a_little();
    (void)run(updater::pause_update(up));
    say("paused");
    (void)run(updater::resume_update(up));
    pause_a_little();
    (void)run(updater::cancel_update(up));
    say("cancelled");
    (void)run(updater::start_download(up));
  }
  bool ended = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto guard = updater::lock_update_status(*up.shared);
    if (!guard) return 3;
    const updater::UpdaterShared& now = **guard;
    if (now.state.kind == Kind::Downloading && now.pending.empty() && !ended) {
      ended = true;
      say("end");
    }
    // A verification that found broken files rests a moment before its download starts.
    if (now.state.kind == Kind::Ready || now.state.kind == Kind::Error) {
      say("state " + now.state.debug());
      return now.state.kind == Kind::Ready ? 0 : 1;
    }
  }
}

// The install's outcome is the exit code; the engine's TLS library keeps allocations that the
// leak check at a normal exit would report as a failure of the child.
[[noreturn]] void end_with(int code) {
  krvn::runtime::shutdown();
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[2]) == "exit") return exit_while_saving(argv[1]);
  if (argc == 6 && std::string_view(argv[2]) == "install") {
    end_with(install(argv[1], argv[3], argv[4],
                     static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10))));
  }
  return 2;
}
