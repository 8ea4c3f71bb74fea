// What every fuzz target shares: the input as text, and properties checked beyond "it did
// not crash". A broken property aborts, which both the fuzzing engine and the replay runner
// report as a failure together with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zelvo::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "Property broken: %s\n", property);
  std::fflush(stderr);
  std::abort();
}

}  // namespace zelvo::fuzz
