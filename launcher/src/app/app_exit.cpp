#include "app/app_exit.hpp"

#include "game/exit_watch.hpp"
#include "voice/net/hub.hpp"

namespace krvn {

void on_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::kExit) return;
  // First: a running game must not hold the exit up, nor its watch write after it.
  if (auto games = app.state().try_get<game::FollowedGames>()) games->let_go_of_all();
  if (auto hub = app.state().try_get<voice::VoiceHub>()) voice::voice_shutdown(*hub);
}

}  // namespace krvn
