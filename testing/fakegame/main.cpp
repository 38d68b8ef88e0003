// A stand-in for the game client in tests. Copied into an install folder as "Korvane.exe" or
// "WorldOfTanks.exe", it writes what it was started with to "fakegame.json" in its working
// folder (with the descriptors it was given), then follows "fakegame.script" there, one command
// a line:
//   sleep <ms>        wait
//   log <text>        append <text> and a line feed to "python.log"
//   exit <code>       end with that exit code (the default is 0 at the end of the script)
//   signal <number>   end by that signal
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../open_descriptors.hpp"

extern char** environ;

int main(int argc, char** argv) {
  const nlohmann::json fds = krvn::testing::open_descriptors();
  nlohmann::json record;
  record["fds"] = fds;
  record["argv"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["cwd"] = std::filesystem::current_path().string();
  record["pid"] = static_cast<long>(::getpid());
  nlohmann::json env = nlohmann::json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  record["env"] = env;
  {
    std::ofstream out("fakegame.json.tmp");
    out << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::filesystem::rename("fakegame.json.tmp", "fakegame.json");

  std::ifstream script("fakegame.script");
  std::string line;
  while (std::getline(script, line)) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest)));
    } else if (command == "log") {
      std::ofstream("python.log", std::ios::app) << rest << "\n";
    } else if (command == "exit") {
      return std::stoi(rest);
    } else if (command == "signal") {
      ::signal(std::stoi(rest), SIG_DFL);
      ::raise(std::stoi(rest));
    }
  }
  return 0;
}
