// Any text through the hexadecimal decoder and the identifier test, and any bytes through the
// encoder: decoding keeps every digit's value, and an identifier is 32 bytes in lower case.
#include <algorithm>
#include <cctype>

#include "common/encoding.h"
#include "common/errors.h"
#include "support/fuzz_check.h"

namespace {

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvo;
  std::string_view input = fuzz::as_text(data, size);
  bool decodable = true;
  try {
    Bytes decoded = from_hex(input);
    fuzz::require(to_hex(decoded) == lower(input), "decoded hex encodes back to the same digits");
  } catch (const InvalidInput&) {
    decodable = false;
  }
  if (is_identifier(input)) {
    fuzz::require(decodable && to_hex(from_hex(input)) == input && input.size() == 64,
                  "an identifier is 32 bytes in lower-case hex");
  }
  std::string encoded = to_hex(input);
  fuzz::require(encoded == lower(encoded), "hex is written in lower case");
  fuzz::require(from_hex(encoded) == input, "hex reads back as the bytes encoded");
  return 0;
}
