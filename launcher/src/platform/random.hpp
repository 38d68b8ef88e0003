// Secure random bytes from the system (getrandom) and what is made of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace krvn::platform {

// Fills `out` from the system's random source; waits for the pool at boot, never fails
// short (getrandom's only failures here are interrupts, which are retried).
void random_bytes(std::span<std::uint8_t> out);
std::uint64_t random_u64();
// A random UUID version 4 as 36 lower-case characters.
std::string random_uuid_v4();

}  // namespace krvn::platform
