// Shared by the bootstrap's tests: a program folder with a fake launcher, its run records and
// the messages of its log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace krvn::bootstrap::test {

namespace fs = std::filesystem;

inline void install_fake_launcher(const fs::path& app, const fs::path& fake) {
  fs::create_directories(app);
  fs::copy_file(fake, app / "krvn-launcher", fs::copy_options::overwrite_existing);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The starts the fake launcher recorded, waiting (bounded) until `count` are there: the
// launcher runs on after whoever started it.
inline std::vector<nlohmann::json> launcher_runs(const fs::path& app, std::size_t count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<nlohmann::json> runs;
  do {
    runs.clear();
    for (const auto& line : lines_of(read_text(app / "launcher-runs.jsonl"))) {
      runs.push_back(nlohmann::json::parse(line));
    }
    if (runs.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return runs;
}

// The log's messages without their time stamps; every line must carry one.
inline std::vector<std::string> log_messages(const fs::path& app) {
  std::vector<std::string> messages;
  for (const auto& line : lines_of(read_text(app / "bootstrap.log"))) {
    const auto close = line.find("] ");
    const bool stamped = line.size() > 2 && line[0] == '[' && close != std::string::npos &&
                         line.find_first_not_of("0123456789", 1) == close;
    EXPECT_TRUE(stamped) << "a log line without its time stamp: " << line;
    messages.push_back(stamped ? line.substr(close + 2) : line);
  }
  return messages;
}

}  // namespace krvn::bootstrap::test
