/*
 * Names and serializes the client state, reads it under the status lock and publishes its changes.
 * The two readers copy values out inside the locked callback, so nothing refers to the record
 * afterwards. set_update_state works on a record its caller has already locked.
 */
#include "updater/handle_stub.hpp"

#include "common/fs.hpp"
#include "logging/logging.hpp"

namespace krvn::updater {
namespace {

constexpr std::string_view kTarget = "krvn_launcher_lib::updater";

}  // namespace

std::string_view UpdateState::name() const {
  switch (kind) {
    case Kind::NotInstalled:
      return "NotInstalled";
    case Kind::UpdateAvailable:
      return "UpdateAvailable";
    case Kind::Downloading:
      return "Downloading";
    case Kind::Paused:
      return "Paused";
    case Kind::Verifying:
      return "Verifying";
    case Kind::Ready:
      return "Ready";
    case Kind::Running:
      return "Running";
    case Kind::Error:
      return "Error";
  }
  // Reached only by a value outside the enumeration.
  return "Error";
}

common::OrderedJson UpdateState::to_json() const {
  common::OrderedJson out = common::OrderedJson::object();
  out["state"] = std::string(name());
  if (kind == Kind::UpdateAvailable) out["version"] = text;
  if (kind == Kind::Error) out["message"] = text;
  return out;
}

bool index_records_version(const std::filesystem::path& dir) {
  auto bytes = common::read_file(dir / "installed.json");
  if (!bytes) return false;
  // With exceptions off, malformed text yields a discarded value, which the object check below
  // rejects. A version that is null or a number counts as not recorded.
  auto doc = common::Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return false;
  auto it = doc.find("version");
  return it != doc.end() && it->is_string();
}

UpdateState current_update_state(const Updater& updater) {
  // The optional keeps a failed lock apart from a default state, which would read as NotInstalled.
  auto state =
      updater.shared->update([](UpdaterShared& s) { return std::optional<UpdateState>(s.state); });
  if (!state) return {UpdateState::Kind::Error, "updater state poisoned"};
  return *state;
}

std::filesystem::path updater_install_dir(const Updater& updater) {
  return updater.shared->update([](UpdaterShared& s) { return s.install_dir; });
}

void set_update_state(EventSink& events, common::WakeSignal& job_finished, UpdaterShared& shared,
                      UpdateState next) {
  if (next != shared.state) {
    KRVN_INFO(kTarget, "updater: {} → {}", shared.state.name(), next.name());
    // Taken before the old state is overwritten: Downloading to Paused ends a busy spell,
    // Downloading to Verifying does not.
    const bool busy_ended = shared.state.busy() && !next.busy();
    shared.state = next;
    if (busy_ended && shared.job_running) {
      // Cleared before the wake, so a later busy spell wakes nobody unless the flag is set again.
      shared.job_running = false;
      job_finished.wake();
    }
  }
  events.emit("update://state", next.to_json());
}

}  // namespace krvn::updater
