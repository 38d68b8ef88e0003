// Fuzz targets: decoders of outside bytes fed one input each. A target aborts (or lets a
// sanitizer abort) when its decoder misbehaves; a refused input is a normal end.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

namespace krvn::fuzz {

// Defined once per target source. All targets are linked into one program, which compiles each
// source with this name changed to one of its own (fuzz/CMakeLists.txt).
void one_input(std::string_view bytes);

struct Target {
  std::string_view name;
  void (*run)(std::string_view bytes);
};

// Every target of the program, in name order (written by the build).
std::span<const Target> targets();

// The target of that name, or null.
const Target* find_target(std::string_view name);

// Writes "usage: {line}" and every target's name to standard error.
void print_usage(std::string_view line);

// A fresh folder for the input's files, removed with everything in it at scope end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, aborting when it cannot: a harness fault, not a finding.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Ends the run as a crash the fuzzer records, with the reason on stderr.
[[noreturn]] void fail(std::string_view why);

}  // namespace krvn::fuzz
