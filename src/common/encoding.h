// Text encodings of binary data.
#pragma once

#include <string_view>

#include "common/bytes.h"

namespace zelvo {

std::string to_hex(BytesView data);  // lower-case
// Decodes hexadecimal text (either case); anything else fails with InvalidInput.
Bytes from_hex(std::string_view text);

// Standard alphabet with "=" padding.
std::string base64_encode(BytesView data);
// Strict: only the standard alphabet, length a multiple of 4, padding only at the end and
// only where the length needs it, no white space or trailing data, and the unused bits
// before the padding zero (so each byte string has one text). Fails with InvalidInput.
Bytes base64_decode(std::string_view text);

// True when text is an identifier: exactly 64 characters of 0-9 and a-f.
bool is_identifier(std::string_view text);

}  // namespace zelvo
