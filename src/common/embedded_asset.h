// Web documents compiled into the program: the build turns each file into a byte array named
// after the file ("app.js" becomes app_js, with app_js_size beside it).
#pragma once

#include <cstddef>
#include <string>

// Declares one embedded file's bytes and size; use at namespace scope outside any namespace.
#define ZELVO_EMBEDDED_ASSET(symbol)        \
  extern const unsigned char symbol[];      \
  extern const std::size_t symbol##_size

namespace zelvo {

// The file's bytes as a string, ready to be an HTTP body.
inline std::string embedded_text(const unsigned char* bytes, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

}  // namespace zelvo
