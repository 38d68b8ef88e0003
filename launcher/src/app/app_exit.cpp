#include "app/app_exit.hpp"

#include "voice/net/hub.hpp"

namespace krvn {

void on_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::kExit) return;
  if (auto hub = app.state().try_get<voice::VoiceHub>()) voice::voice_shutdown(*hub);
}

}  // namespace krvn
