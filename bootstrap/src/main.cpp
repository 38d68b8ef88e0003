#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "entry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto end = krvn::bootstrap::bootstrap_main(args, krvn::bootstrap::default_context());
  if (end == krvn::bootstrap::RunEnd::kExitNow) {
    // The detached worker may still be running: static destructors must not pull its world
    // away underneath it.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
