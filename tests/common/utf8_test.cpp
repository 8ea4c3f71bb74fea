/*
 * Runs valid_utf8 over a table of byte strings and compares whole results, embedded NUL bytes
 * included.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

TEST(ValidUtf8, KeepsWellFormedTextAndReplacesEveryOtherByte) {
  // U+FFFD in UTF-8. Bytes that form no character are replaced one for one, so "\xE2\x82x" gives
  // two replacements and keeps the x that interrupted the sequence.
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"Stra\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", "Stra\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xff", replacement},
      {"a\xC3", "a" + replacement},                           // cut short at the end
      {"\xC0\xAF", replacement + replacement},                // overlong slash
      {"\xED\xA0\x80", replacement + replacement + replacement},  // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // past U+10FFFF
      {"\xE2\x82x", replacement + replacement + "x"},
      {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace zelvo
