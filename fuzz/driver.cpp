// What the targets share, in the replay program and in the libFuzzer program alike.
#include "driver.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

namespace krvn::fuzz {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would land in the root.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/krvn-fuzz-XXXXXX";
  // mkdtemp fills in the X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch folder");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error code, a failed removal does not throw out of the destructor, which would end the
  // program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Covers opening too: after a failed open the write does nothing and the stream stays failed.
  if (!out) fail("cannot write " + path.string());
}

const Target* find_target(std::string_view name) {
  for (const auto& target : targets()) {
    if (target.name == name) return &target;
  }
  return nullptr;
}

void print_usage(std::string_view line) {
  std::cerr << "usage: " << line << "\ntargets:";
  for (const auto& known : targets()) std::cerr << ' ' << known.name;
  std::cerr << "\n";
}

void fail(std::string_view why) {
  std::cerr << "fuzz target failed: " << why << "\n";
  // Runs no destructors, so a live ScratchDir leaves its folder behind.
  std::abort();
}

}  // namespace krvn::fuzz
