#include "common/encoding.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "common/errors.h"

namespace zelvo {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// EVP_EncodeBlock and EVP_DecodeBlock take int lengths, so long inputs go in whole groups.
constexpr std::size_t ENCODE_CHUNK = 3 * 16384;
constexpr std::size_t DECODE_CHUNK = 4 * 16384;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte's value in the Base64 alphabet, -1 outside it; a table, since megabyte bodies
// pass through here character by character.
constexpr std::array<signed char, 256> BASE64_VALUES = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) values[static_cast<unsigned char>(ALPHABET[i])] = static_cast<signed char>(i);
  return values;
}();

int base64_value(char c) { return BASE64_VALUES[static_cast<unsigned char>(c)]; }

[[noreturn]] void refuse_base64() { throw InvalidInput("Invalid Base64 text"); }

// OpenSSL's decoder skips white space and tolerates stray padding; these checks make it
// accept only the one text that base64_encode would have written for the bytes.
std::size_t check_base64(std::string_view text) {
  if (text.size() % 4 != 0) refuse_base64();
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  if (!std::all_of(body.begin(), body.end(), [](char c) { return base64_value(c) >= 0; })) refuse_base64();
  if (padding > 0) {
    // Bits below the last full byte must be zero, or two texts would decode to the same bytes.
    const int last = base64_value(body.back());
    const int unused_mask = padding == 2 ? 0x0F : 0x03;
    if ((last & unused_mask) != 0) refuse_base64();
  }
  return padding;
}

}  // namespace

std::string to_hex(BytesView data) {
  std::string text;
  text.reserve(data.size() * 2);
  for (unsigned char byte : data) {
    text += HEX_DIGITS[byte >> 4];
    text += HEX_DIGITS[byte & 0x0F];
  }
  return text;
}

Bytes from_hex(std::string_view text) {
  if (text.size() % 2 != 0) throw InvalidInput("Invalid hexadecimal text");
  Bytes data;
  data.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) throw InvalidInput("Invalid hexadecimal text");
    data += static_cast<char>((high << 4) | low);
  }
  return data;
}

std::string base64_encode(BytesView data) {
  std::string text;
  text.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < data.size(); at += ENCODE_CHUNK) {
    const std::size_t length = std::min(ENCODE_CHUNK, data.size() - at);
    const std::size_t start = text.size();
    // EVP_EncodeBlock writes a terminating NUL after the text.
    text.resize(start + (length + 2) / 3 * 4 + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + start),
                                        reinterpret_cast<const unsigned char*>(data.data() + at),
                                        static_cast<int>(length));
    text.resize(start + static_cast<std::size_t>(written));
  }
  return text;
}

Bytes base64_decode(std::string_view text) {
  const std::size_t padding = check_base64(text);
  Bytes data;
  data.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += DECODE_CHUNK) {
    const std::size_t length = std::min(DECODE_CHUNK, text.size() - at);
    const std::size_t start = data.size();
    data.resize(start + length / 4 * 3);
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(data.data() + start),
                                        reinterpret_cast<const unsigned char*>(text.data() + at),
                                        static_cast<int>(length));
    if (written < 0) refuse_base64();
    data.resize(start + static_cast<std::size_t>(written));
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  data.resize(data.size() - padding);
  return data;
}

bool is_identifier(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace zelvo
