// What Discord shows while the game runs: the game phase followed from the new lines of
// "python.log", the texts of the presence language, and the JSON payloads sent to Discord.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"

namespace krvn::game {

inline constexpr std::size_t kPendingLimit = 64 * 1024;
inline constexpr std::uint64_t kLogPassLimit = 4ull * 1024 * 1024;

struct PresenceTexts {
  std::string_view starting;
  std::string_view garage;
  std::string_view battle;
  std::string_view button;
};

// "en", "pl" and "uk" have their own texts; every other code gets the Russian ones.
const PresenceTexts& presence_texts(std::string_view language);

struct GamePhase {
  enum class Kind : std::uint8_t { Starting, Garage, Battle };
  Kind kind = Kind::Starting;
  std::string map;  // Battle only
  bool operator==(const GamePhase&) const = default;
};

// The map of a "[SPACE] Loading space: spaces/<map>" line, when it names one.
std::optional<std::string> space_map_name(std::string_view line);

struct PhaseState {
  GamePhase phase;
  std::int64_t activity_start = 0;
};

// The newest space-loading line of `lines` decides; the garage goes back to the task's start
// time, a new battle starts at `now`.
void update_phase(PhaseState& state, const std::vector<std::string>& lines, std::int64_t now,
                  std::int64_t task_start);

// Collects the log's text between passes and hands out complete lines. The unfinished rest is
// kept to at most 64 KiB (its oldest part dropped), so a log without line feeds cannot grow it
// without bound.
class LogFollower {
 public:
  std::vector<std::string> feed(std::string_view text);
  void reset() { pending_.clear(); }
  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
};

// Reads what "python.log" gained since `offset` (at most 4 MiB a call) into `follower`; the
// offset starts over when the file shrank. Nothing when the file cannot be read.
std::vector<std::string> read_new_log_lines(const std::filesystem::path& log, std::uint64_t& offset,
                                            LogFollower& follower);

// The activity object; `map_title` only matters in battle.
common::Json build_activity(const PresenceTexts& texts, const PhaseState& state,
                            std::string_view map_title, std::string_view site_url);
common::Json handshake_payload(std::string_view client_id);
common::Json set_activity_payload(const common::Json& activity, std::uint32_t pid,
                                  std::string_view nonce);

}  // namespace krvn::game
