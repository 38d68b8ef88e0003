#include "game/presence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"

namespace krvn::game {
namespace {

constexpr std::string_view kSpaceMarker = "[SPACE] Loading space: spaces/";

}  // namespace

const PresenceTexts& presence_texts(std::string_view language) {
  static const PresenceTexts en{"Starting the game", "In the garage", "In battle", "Play Korvane"};
  static const PresenceTexts pl{"Uruchamia grę", "W garażu", "W bitwie", "Zagraj w Korvane"};
  static const PresenceTexts uk{"Запускає гру", "В ангарі", "У бою", "Грати в Korvane"};
  static const PresenceTexts ru{"Запускает игру", "В ангаре", "В бою", "Играть в Korvane"};
  if (language == "en") return en;
  if (language == "pl") return pl;
  if (language == "uk") return uk;
  return ru;
}

std::optional<std::string> space_map_name(std::string_view line) {
  const auto at = line.find(kSpaceMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = common::trim_start(line.substr(at + kSpaceMarker.size()));
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' &&
         common::trim_start(rest.substr(end)).size() == rest.size() - end) {
    ++end;
  }
  if (end == 0) return std::nullopt;
  return std::string(rest.substr(0, end));
}

void update_phase(PhaseState& state, const std::vector<std::string>& lines, std::int64_t now,
                  std::int64_t task_start) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto map = space_map_name(*it);
    if (!map) continue;
    if (*map == "hangar") {
      if (state.phase.kind != GamePhase::Kind::Garage) {
        state.phase = {GamePhase::Kind::Garage, {}};
        state.activity_start = task_start;
      }
    } else if (state.phase.kind != GamePhase::Kind::Battle || state.phase.map != *map) {
      state.phase = {GamePhase::Kind::Battle, *map};
      state.activity_start = now;
    }
    return;
  }
}

std::vector<std::string> LogFollower::feed(std::string_view text) {
  pending_.append(text);
  std::vector<std::string> lines;
  const auto last = pending_.rfind('\n');
  if (last != std::string::npos) {
    std::string_view done(pending_.data(), last);
    std::size_t begin = 0;
    while (begin <= done.size()) {
      const auto end = std::min(done.find('\n', begin), done.size());
      std::string_view line = done.substr(begin, end - begin);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.emplace_back(line);
      begin = end + 1;
    }
    pending_.erase(0, last + 1);
  }
  if (pending_.size() > kPendingLimit) {
    std::size_t cut = pending_.size() - kPendingLimit;
    while (cut < pending_.size() && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80) {
      ++cut;
    }
    pending_.erase(0, cut);
  }
  return lines;
}

std::vector<std::string> read_new_log_lines(const std::filesystem::path& log, std::uint64_t& offset,
                                            LogFollower& follower) {
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {};
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size < offset) {
    offset = 0;
    follower.reset();
  }
  if (size == offset) return {};
  const std::uint64_t want = std::min(size - offset, kLogPassLimit);
  std::string bytes(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, bytes.data() + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0) return {};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  offset += got;
  return follower.feed(common::lossy_utf8(bytes));
}

common::Json build_activity(const PresenceTexts& texts, const PhaseState& state,
                            std::string_view map_title, std::string_view site_url) {
  std::string_view details = texts.starting;
  if (state.phase.kind == GamePhase::Kind::Garage) details = texts.garage;
  if (state.phase.kind == GamePhase::Kind::Battle) details = texts.battle;
  common::Json activity = {
      {"assets", {{"large_image", "logo"}, {"large_text", "Korvane"}}},
      {"buttons", common::Json::array({{{"label", texts.button}, {"url", site_url}}})},
      {"details", details},
      {"timestamps", {{"start", state.activity_start}}},
      {"type", 0},
  };
  if (state.phase.kind == GamePhase::Kind::Battle) activity["state"] = map_title;
  return activity;
}

common::Json handshake_payload(std::string_view client_id) {
  return {{"client_id", client_id}, {"v", 1}};
}

common::Json set_activity_payload(const common::Json& activity, std::uint32_t pid,
                                  std::string_view nonce) {
  return {{"args", {{"activity", activity}, {"pid", pid}}},
          {"cmd", "SET_ACTIVITY"},
          {"nonce", nonce}};
}

}  // namespace krvn::game
