// Any text through the strict Base64 decoder, and any bytes through the encoder: a text that
// decodes is the one encoding of its bytes, and every encoding decodes to what was encoded.
#include "common/encoding.h"
#include "common/errors.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvo;
  std::string_view input = fuzz::as_text(data, size);
  try {
    Bytes decoded = base64_decode(input);
    fuzz::require(base64_encode(decoded) == input, "accepted Base64 is the one text of its bytes");
  } catch (const InvalidInput&) {
  }
  std::string encoded = base64_encode(input);
  fuzz::require(encoded.size() % 4 == 0, "Base64 text comes in groups of four");
  fuzz::require(base64_decode(encoded) == input, "Base64 reads back as the bytes encoded");
  return 0;
}
