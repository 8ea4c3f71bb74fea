/*
 * Two table-driven tests pin down how text is judged before it is used: safe_relative turns a
 * string into a relative path or refuses it, and case_fold maps spellings to one folded form. Path
 * rows are built by accept and refuse, then one loop runs them all and compares either the
 * returned path or the exact refusal message. Both functions signal bad input by throwing
 * InvalidInput.
 */
#include "vault/manifest.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/errors.h"
#include "common/files.h"

namespace zelvo::testing {
namespace {

namespace fs = std::filesystem;

// The messages also reveal the order of the rules: "C:x" must report ABSOLUTE although its colon
// would break the WINDOWS rule too.
constexpr const char* UNSAFE = "Unsafe restore path";
constexpr const char* ABSOLUTE = "Absolute restore paths are forbidden";
constexpr const char* WINDOWS = "Unsupported Windows filename";

struct PathCase {
  std::string value;
  std::optional<fs::path> accepted;  // the relative path, or nullopt when refused
  // Null marks an accepted row; the loop branches on this field, so a refused row's empty path is
  // never compared.
  const char* message = nullptr;
};

PathCase accept(std::string value, fs::path expected) { return {std::move(value), expected}; }
PathCase refuse(std::string value, const char* message) { return {std::move(value), {}, message}; }

TEST(SafeRelative, AcceptsOrRefusesEachPathByTheFirstRuleItBreaks) {
  // Near misses sit on both sides of the device-name rule: the part before the first dot must
  // match whole, so "LPT3.tar.gz" is refused while "LPT10.txt" and ".con" pass. The NUL row gives
  // its length, 3, because a plain literal would end at "a", which is accepted. Non-ASCII
  // expectations go through path_of_utf8, since a narrow string given to fs::path is read in the
  // platform's own encoding.
  const std::vector<PathCase> cases = {
      accept("a", "a"),
      accept("1-Documents/Letters/a.txt", fs::path("1-Documents") / "Letters" / "a.txt"),
      accept("COM0", "COM0"),
      accept("console", "console"),
      accept(".con", ".con"),
      accept("LPT10.txt", "LPT10.txt"),
      accept("COM\u00B90", path_of_utf8("COM\u00B90")),
      accept("COM\u00B4", path_of_utf8("COM\u00B4")),
      accept("x/.hidden", fs::path("x") / ".hidden"),
      accept("a b/c..d", fs::path("a b") / "c..d"),
      accept("del\x7f", "del\x7f"),
      accept("Z\u00fcrich/\u65e5\u672c", path_of_utf8("Z\u00fcrich") / path_of_utf8("\u65e5\u672c")),
      refuse("", UNSAFE),
      refuse("a\\b", UNSAFE),
      refuse(std::string("a\0b", 3), UNSAFE),
      refuse("bad\xFF", UNSAFE),
      refuse("/a", ABSOLUTE),
      refuse("/", ABSOLUTE),
      refuse("C:x", ABSOLUTE),
      refuse("C:", ABSOLUTE),
      refuse("a:b", ABSOLUTE),
      refuse("\u00e9:x", ABSOLUTE),  // the second character, not the second byte
      refuse("/a\\b", UNSAFE),       // rule 1 before rule 2
      refuse(":x", WINDOWS),         // a colon first is no drive, but still a forbidden character
      refuse("ab:c", WINDOWS),
      refuse("x/a:b", WINDOWS),
      refuse("a/../b", WINDOWS),
      refuse("..", WINDOWS),
      refuse("./a", WINDOWS),
      refuse("a//b", WINDOWS),
      refuse("a/", WINDOWS),
      refuse("a.", WINDOWS),
      refuse("a ", WINDOWS),
      refuse("dir./x", WINDOWS),
      refuse("a<b", WINDOWS),
      refuse("a>b", WINDOWS),
      refuse("a\"b", WINDOWS),
      refuse("a|b", WINDOWS),
      refuse("a?b", WINDOWS),
      refuse("a*b", WINDOWS),
      refuse("a\001b", WINDOWS),
      refuse("tab\there", WINDOWS),
      refuse("a\x1f", WINDOWS),
      refuse("nul", WINDOWS),
      refuse("Aux.txt", WINDOWS),
      refuse("LPT3.tar.gz", WINDOWS),
      refuse("com1 .log", WINDOWS),
      refuse("prn", WINDOWS),
      refuse("CONIN$", WINDOWS),
      refuse("conout$.txt", WINDOWS),
      refuse("COM\u00B9", WINDOWS),
      refuse("com\u00B2.txt", WINDOWS),
      refuse("lpt\u00B3", WINDOWS),
      refuse("COM9", WINDOWS),
      refuse("docs/Con.d/x", WINDOWS),
  };
  for (const PathCase& c : cases) {
    std::optional<fs::path> result;
    std::string message;
    try {
      // A throw leaves result empty and fills message; any other exception type escapes the loop
      // and fails the test.
      result = safe_relative(c.value);
    } catch (const InvalidInput& error) {
      message = error.what();
    }
    if (c.message) {
      EXPECT_FALSE(result.has_value()) << c.value;
      EXPECT_EQ(message, c.message) << c.value;
    } else {
      // An unexpected refusal compares as nullopt against the path, and the printed message then
      // tells which rule fired.
      EXPECT_EQ(result, c.accepted) << c.value << ": " << message;
    }
  }
}

TEST(CaseFold, FoldsFullyAndRefusesInvalidText) {
  // Full folding may lengthen text: one sharp s becomes "ss", so "Straße" and "STRASSE" meet at
  // "strasse".
  const std::pair<std::string, std::string> folds[] = {
      {"Documents", "documents"},
      {"STRASSE", "strasse"},
      {"Stra\u00dfe", "strasse"},
      {"\u1E9E", "ss"},  // capital sharp s
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},
      {"\u03C2", "\u03C3"},   // final sigma
      {"\u0130", "i\u0307"},  // dotted capital I, default (not Turkic) folding
      {"\uFB03", "ffi"},
      {"\u65e5\u672c", "\u65e5\u672c"},
      {"", ""},
  };
  for (const auto& [text, folded] : folds) EXPECT_EQ(case_fold(text), folded) << text;
  // In turn: a byte UTF-8 never uses, a lead byte with nothing after it, an encoded surrogate
  // (U+D800), and an overlong form of "/".
  for (const std::string bad : {"\xFF", "a\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {
    EXPECT_THROW(case_fold(bad), InvalidInput) << bad;
  }
}

}  // namespace
}  // namespace zelvo::testing
