#include "service/accounts.h"

#include <algorithm>
#include <cctype>

#include "common/crypto.h"
#include "common/errors.h"
#include "service/api_support.h"

namespace zelvo {

namespace {

// Read aloud or typed from a screen: no 0/O, 1/I/L or 5/S look-alikes.
constexpr std::string_view CODE_ALPHABET = "ABCDEFGHJKMNPQRTUVWXYZ2346789";
constexpr std::size_t CODE_CHARACTERS = 20;
constexpr std::size_t CODE_GROUP = 5;

}  // namespace

std::string new_enrolment_code() {
  // Bytes past the largest multiple of the alphabet's size are dropped, so every character
  // is equally likely.
  const std::size_t usable = 256 - 256 % CODE_ALPHABET.size();
  std::string code;
  std::size_t characters = 0;
  while (characters < CODE_CHARACTERS) {
    for (char byte : random_bytes(CODE_CHARACTERS)) {
      const auto value = static_cast<unsigned char>(byte);
      if (value >= usable || characters == CODE_CHARACTERS) continue;
      if (characters > 0 && characters % CODE_GROUP == 0) code += '-';
      code += CODE_ALPHABET[value % CODE_ALPHABET.size()];
      ++characters;
    }
  }
  return code;
}

std::string normalise_email(std::string_view text) {
  std::string email(trimmed(text));
  for (char& c : email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = email.find('@');
  const bool one_at = at != std::string::npos && email.find('@', at + 1) == std::string::npos;
  const bool plain = std::none_of(email.begin(), email.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
  });
  if (!one_at || at == 0 || at + 1 == email.size() || email.size() > 254 || !plain)
    throw InvalidInput("Enter a valid e-mail address");
  return email;
}

}  // namespace zelvo
