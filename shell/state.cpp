/*
 * Turns a type's mangled name into readable text, falling back to the raw name when demangling
 * fails.
 */
#include "shell/state.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace krvn::shell {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace krvn::shell
