// The replay program of the sanitizer build: the first argument names the target. Without
// further arguments it reads one input from standard input; with them, every file named
// (folders: every file inside) once, in name order, which is how a corpus is replayed.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "driver.hpp"

namespace {

std::string read_whole(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  const krvn::fuzz::Target* target = argc >= 2 ? krvn::fuzz::find_target(argv[1]) : nullptr;
  if (target == nullptr) {
    krvn::fuzz::print_usage(std::string(argv[0]) + " TARGET [INPUT...]");
    return 2;
  }
  if (argc == 2) {
    std::ios::sync_with_stdio(false);
    const std::string bytes = read_whole(std::cin);
    target->run(bytes);
    return 0;
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.push_back(arg);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << input << "\n";
      return 2;
    }
    target->run(read_whole(in));
  }
  std::cerr << "replayed " << inputs.size() << " inputs\n";
  return inputs.empty() ? 2 : 0;
}
