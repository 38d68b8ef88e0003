// The libFuzzer program: the first argument names the target and the rest is libFuzzer's own
// command line. The name is also kept in KRVN_FUZZ_TARGET, so the processes libFuzzer starts
// itself (-fork, -jobs, -merge), which get the command line without it, run the same target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "driver.hpp"

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*one_input)(const std::uint8_t* data, std::size_t size));

namespace {

const krvn::fuzz::Target* g_fuzzed = nullptr;

int run_fuzzed(const std::uint8_t* data, std::size_t size) {
  g_fuzzed->run({reinterpret_cast<const char*>(data), size});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) g_fuzzed = krvn::fuzz::find_target(argv[1]);
  if (g_fuzzed != nullptr) {
    // The name leaves the command line: libFuzzer would take it for a corpus folder.
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    argv[--argc] = nullptr;
    ::setenv("KRVN_FUZZ_TARGET", std::string(g_fuzzed->name).c_str(), 1);
  } else if (const char* named = std::getenv("KRVN_FUZZ_TARGET")) {
    g_fuzzed = krvn::fuzz::find_target(named);
  }
  if (g_fuzzed == nullptr) {
    krvn::fuzz::print_usage(std::string(argv[0]) + " TARGET [LIBFUZZER-FLAGS] [CORPUS...]");
    return 2;
  }
  return LLVMFuzzerRunDriver(&argc, &argv, &run_fuzzed);
}
