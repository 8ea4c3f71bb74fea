// What the operator's commands and the account pages share about accounts: one form of an
// e-mail address, and enrolment codes a person can read aloud.
#pragma once

#include <string>
#include <string_view>

namespace zelvo {

// Trimmed and in lower case; InvalidInput "Enter a valid e-mail address" unless it has one
// "@" with text on both sides, no space or control character, and at most 254 characters.
std::string normalise_email(std::string_view text);

// A new one-time code: 20 characters of an alphabet without look-alikes, in groups of five.
std::string new_enrolment_code();

}  // namespace zelvo
