/*
 * Checks the hex, base64 and identifier helpers from both sides: tables of known pairs go through
 * encoder and decoder, data holding all 256 byte values makes the round trip, and tables of
 * malformed text have to be refused. The decoders report bad input by throwing InvalidInput, while
 * the identifier check answers with a bool. SCOPED_TRACE labels the table rows, so a failure
 * inside a loop shows which input caused it.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace zelvo {
namespace {

// The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would not
// end. The result starts with a NUL, so it also catches code that treats data as a C string.
std::string every_byte_value() {
  std::string data;
  for (int i = 0; i < 256; ++i) data += static_cast<char>(i);
  return data;
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const struct {
    // A std::string, so that the row holding one NUL byte keeps its length of 1; read as a C
    // string it would be empty.
    std::string data;
    const char* lower;
  } cases[] = {
      {"", ""},
      {std::string(1, '\0'), "00"},
      {"\x01\xab\xff", "01abff"},
      {"\xDE\xAD\xBE\xEF", "deadbeef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lower);
    EXPECT_EQ(to_hex(c.data), c.lower);
    EXPECT_EQ(from_hex(c.lower), c.data);
  }
  EXPECT_EQ(from_hex("DeadBEEF"), "\xDE\xAD\xBE\xEF");
  const std::string all = every_byte_value();
  EXPECT_EQ(from_hex(to_hex(all)), all);
}

TEST(Hex, RefusesWhatIsNotHex) {
  // "0g", "0x00" and "-1" have an even length, so the length check cannot refuse them and the
  // character check must. White space is not trimmed at either end.
  for (const char* text : {"0", "abc", "0g", "zz", " 00", "00 ", "00\n", "0x00", "-1"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(from_hex(text), InvalidInput);
  }
}

TEST(Base64, EncodesStandardAlphabetWithPadding) {
  // RFC 4648 test vectors, plus bytes that need "+" and "/".
  const struct {
    // In the last row the bytes fb ff bf split into the six-bit groups 62, 63, 62, 63, which spell
    // "+/+/".
    std::string data;
    const char* text;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.data), c.text);
    EXPECT_EQ(base64_decode(c.text), c.data);
  }
}

TEST(Base64, RoundTripsLongAndBinaryData) {
  // Longer than one internal block, and not a multiple of three.
  std::string data;
  // 131 is odd, so the pattern runs through all 256 byte values before it repeats.
  for (int i = 0; i < 200001; ++i) data += static_cast<char>((i * 131) & 0xFF);
  for (const std::string& sample : {every_byte_value(), data}) {
    const std::string text = base64_encode(sample);
    // Each started group of three bytes gives four characters: 256 bytes make (256 + 2) / 3 * 4 =
    // 344.
    EXPECT_EQ(text.size(), (sample.size() + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(text), sample);
  }
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
  const struct {
    const char* name;
    // The NUL row passes its length, as the text would otherwise end at a valid "Zm9v". In "Zh=="
    // the h is 33, binary 100001, and its low four bits belong to no byte; accepting them would
    // give "f" a second spelling beside "Zg==".
    std::string text;
  } cases[] = {
      {"length not a multiple of four", "Zm9"},
      {"missing padding", "Zg"},
      {"character outside alphabet", "Zm9*"},
      {"URL-safe alphabet", "-_-_"},
      {"padding in the middle", "Zg==Zm9v"},
      {"padding not at the end of its group", "Z=g="},
      {"three padding characters", "Z==="},
      {"only padding", "===="},
      {"leading white space", " Zm9v"},
      {"trailing line break", "Zm9v\n"},
      {"inner white space", "Zm9v Zm9v"},
      {"trailing data after padding", "Zg==Zg=="},
      {"nul byte", std::string("Zm9v\0AAA", 8)},
      {"unused bits set before two pads", "Zh=="},
      {"unused bits set before one pad", "Zm9="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(base64_decode(c.text), InvalidInput);
  }
}

TEST(Identifier, AcceptsOnlySixtyFourLowerCaseHexDigits) {
  const std::string valid(64, 'a');
  const std::string digits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_identifier(valid));
  EXPECT_TRUE(is_identifier(digits));
  const struct {
    const char* name;
    // Rows that add one wrong character to 63 good ones keep the length at 64, so the character
    // check alone can refuse them.
    std::string text;
  } refused[] = {
      {"empty", ""},
      {"63 characters", std::string(63, 'a')},
      {"65 characters", std::string(65, 'a')},
      {"upper-case digit", "A" + std::string(63, 'a')},
      {"trailing line break", std::string(63, 'a') + "\n"},
      {"letter beyond f", std::string(63, 'a') + "g"},
      {"white space", " " + std::string(63, 'a')},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_identifier(c.text));
  }
}

}  // namespace
}  // namespace zelvo
