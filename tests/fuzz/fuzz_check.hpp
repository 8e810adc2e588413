// What every fuzz target shares: the input as text, and a check that stops the run
// (and keeps the input) when a property of the code under test does not hold.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kestrum::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

#define KESTRUM_FUZZ_CHECK(condition) \
  do {                                \
    if (!(condition)) ::kestrum::fuzz::violated(#condition); \
  } while (0)

}  // namespace kestrum::fuzz
