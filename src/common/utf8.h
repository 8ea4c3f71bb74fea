// Text for messages and records that quote outside input.
#pragma once

#include <string>
#include <string_view>

namespace zelvo {

// Text that quotes outside input, made valid UTF-8: every byte that does not begin a
// well-formed sequence (overlong forms, surrogates and code points past U+10FFFF included)
// becomes U+FFFD, so a message can always be written as JSON.
std::string valid_utf8(std::string_view text);

}  // namespace zelvo
