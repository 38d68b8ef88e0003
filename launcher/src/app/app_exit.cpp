#include "app/app_exit.hpp"

#include <filesystem>
#include <thread>

#include "logging/logging.hpp"

namespace krvn {
namespace {

constexpr std::string_view kVoiceTarget = "krvn_launcher_lib::voice";
using Clock = std::chrono::steady_clock;

void remove_bridge_files(voice::GameBridge& bridge) {
  bridge.cancel.set();
  bridge.written.update([](std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
      std::error_code ec;
      std::filesystem::remove(file, ec);  // a file that cannot go stays on disk
    }
    files.clear();
  });
}

void wait_for_session(const voice::VoiceHub& hub, const ExitTimings& t) {
  const auto deadline = Clock::now() + t.session_wait;
  while (Clock::now() < deadline && hub.session_active.load()) {
    std::this_thread::sleep_for(t.session_step);
  }
}

}  // namespace

void shutdown_voice(voice::VoiceHub& hub, const ExitTimings& timings) {
  if (hub.cancel.is_set()) return;
  KRVN_INFO(kVoiceTarget, "voice: shutting down");
  remove_bridge_files(hub.bridge);
  (void)hub.control.send(voice::VoiceControl::Shutdown);
  if (auto session = hub.session_cancel.get()) session->set();
  hub.cancel.set();
  wait_for_session(hub, timings);

  voice::stop_audio_threads(hub, timings.join_wait, timings.join_step);
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::kExit) return;
  if (auto hub = app.state().try_get<voice::VoiceHub>()) shutdown_voice(*hub);
}

}  // namespace krvn
