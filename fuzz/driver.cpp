// One program for every target: the first argument names the target. Without further
// arguments it reads one input from standard input, the way afl-fuzz feeds a fork-server
// target; with them, every file named (folders: every file inside) once, in name order, which is
// how the corpus is replayed in the sanitizer build.
#include "driver.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace krvn::fuzz {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/krvn-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch folder");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path.string());
}

void fail(std::string_view why) {
  std::cerr << "fuzz target failed: " << why << "\n";
  std::abort();
}

}  // namespace krvn::fuzz

namespace {

std::string read_whole(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const krvn::fuzz::Target* find_target(std::string_view name) {
  for (const auto& target : krvn::fuzz::targets()) {
    if (target.name == name) return &target;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const krvn::fuzz::Target* target = argc >= 2 ? find_target(argv[1]) : nullptr;
  if (target == nullptr) {
    std::cerr << "usage: " << argv[0] << " TARGET [INPUT...]\ntargets:";
    for (const auto& known : krvn::fuzz::targets()) std::cerr << ' ' << known.name;
    std::cerr << "\n";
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
