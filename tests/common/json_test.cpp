/*
 * Checks how JSON text is written, read whole and read element by element. Write tests build Json
 * values and compare the output of write_json with literal text; read tests compare parse_json
 * with the JSON library's own Json::parse, or with the text write_json gives back. Streaming tests
 * gather what stream_array_members hands to its visitor and hold it against parse_json for the
 * same text. Values that cannot be written and text that cannot be read are both expected to end
 * in InvalidInput. The tests share no mutable state, so they do not depend on their order.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "common/errors.h"
#include "common/utf8.h"

namespace zelvo {
namespace {

struct EscapeCase {
  const char* name;
  // A std::string, because a C string would end at the NUL that some cases hold.
  std::string text;
  // The first test includes the surrounding quotes here, so the text can serve as a whole value or
  // as a key; the test of long runs gives the escape alone, to be set between plain characters.
  std::string written;
};

TEST(JsonWrite, EscapesEveryCharacterClass) {
  // A code point above U+FFFF takes two escapes. For U+1F600, subtracting 0x10000 leaves 0xF600:
  // its upper ten bits, 0x3D, added to 0xD800 give d83d, and its lower ten, 0x200, added to 0xDC00
  // give de00.
  const EscapeCase cases[] = {
      {"plain printable", " az~/", R"(" az~/")"},
      {"quotation mark", "\"", R"("\"")"},
      {"backslash", "\\", R"("\\")"},
      {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"nul", std::string(1, '\0'), R"("\u0000")"},
      {"other controls", "\x01\x1f", R"("\u0001\u001f")"},
      {"delete", "\x7f", R"("\u007f")"},
      {"two-byte UTF-8", "\xc3\xa9", R"("\u00e9")"},
      {"three-byte UTF-8", "\xe2\x82\xac", R"("\u20ac")"},
      {"lower-case hex letters", "\xef\xbf\xbf", R"("\uffff")"},
      {"surrogate pair", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"highest code point", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_json(Json(c.text), JsonForm::compact), c.written);
    // Keys go through the same escaping as values.
    EXPECT_EQ(write_json(Json{{c.text, 1}}, JsonForm::compact), "{" + c.written + ":1}");
  }
}

// Long runs of plain characters are read eight bytes at a time: a character that needs care
// must be found at every place in such a word, with every neighbour.
TEST(JsonWrite, FindsEveryCharacterThatNeedsCareInsideLongPlainRuns) {
  const std::string plain = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo";  // Base64, as a chunk's body
  const EscapeCase cases[] = {
      {"quotation mark", "\"", R"(\")"}, {"backslash", "\\", R"(\\)"},   {"newline", "\n", R"(\n)"},
      {"nul", std::string(1, '\0'), R"(\u0000)"}, {"unit separator", "\x1f", R"(\u001f)"},
      {"delete", "\x7f", R"(\u007f)"},          {"two-byte UTF-8", "\xc3\xa9", R"(\u00e9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted from the start of the text, offsets 0 to 15 cover each position of an eight-byte
    // word twice, and 16 and 17 reach into a third word. The plain text has 35 characters, so at
    // least 18 follow the special one.
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string text = plain.substr(0, at) + c.text + plain.substr(at);
      EXPECT_EQ(write_json(Json(text), JsonForm::compact), "\"" + plain.substr(0, at) + c.written + plain.substr(at) + "\"")
          << "at " << at;
    }
  }
  // Space follows 0x1f, ! and # surround the quotation mark 0x22, [ and ] surround the backslash
  // 0x5c, and ~ precedes 0x7f, so a comparison off by one would escape one of them. The group of
  // six repeats out of step with eight-byte words, which moves each neighbour to several
  // positions.
  const std::string edges = " !#[]~ !#[]~ !#[]~ !#[]~";  // printable neighbours of what needs care
  EXPECT_EQ(write_json(Json(plain + edges), JsonForm::compact), "\"" + plain + edges + "\"");
}

TEST(JsonWrite, EveryFormLaysOutTheSameValue) {
  // Read by the library directly, so the input does not depend on parse_json. Keys are out of
  // order at both levels, b before a and z before a: the canonical form must sort nested objects
  // too, yet leave array elements in place.
  const Json value = Json::parse(R"({"b": [1, {"z": true, "a": null}], "a": "x", "e": {}, "f": []})");
  const struct {
    JsonForm form;
    const char* written;
  } cases[] = {
      {JsonForm::compact, R"({"b":[1,{"z":true,"a":null}],"a":"x","e":{},"f":[]})"},
      {JsonForm::canonical, R"({"a":"x","b":[1,{"a":null,"z":true}],"e":{},"f":[]})"},
      {JsonForm::wire, R"({"b": [1, {"z": true, "a": null}], "a": "x", "e": {}, "f": []})"},
      {JsonForm::indented,
       "{\n"
       "  \"b\": [\n"
       "    1,\n"
       "    {\n"
       "      \"z\": true,\n"
       "      \"a\": null\n"
       "    }\n"
       "  ],\n"
       "  \"a\": \"x\",\n"
       "  \"e\": {},\n"
       "  \"f\": []\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form));
    const std::string written = write_json(value, c.form);
    EXPECT_EQ(written, c.written);
    // Member order differs in the canonical form, so compare the values canonically.
    EXPECT_EQ(write_json(parse_json(written), JsonForm::canonical), write_json(value, JsonForm::canonical));
  }
}

TEST(JsonWrite, ScalarsStandAloneInEveryForm) {
  for (JsonForm form : {JsonForm::compact, JsonForm::canonical, JsonForm::wire, JsonForm::indented}) {
    EXPECT_EQ(write_json(Json(nullptr), form), "null");
    EXPECT_EQ(write_json(Json(false), form), "false");
    // Empty containers have nothing between their brackets, not even a line break in the indented
    // form.
    EXPECT_EQ(write_json(Json::array(), form), "[]");
    EXPECT_EQ(write_json(Json::object(), form), "{}");
  }
}

TEST(JsonWrite, CanonicalSortsKeysByCodePoint) {
  // UTF-16 order would put U+1F600 (a surrogate pair) before U+FFFF; code-point order does not.
  Json value;
  // Inserted in the reverse of the expected order, so keeping insertion order would fail. Sorting
  // the escaped text would fail too: a backslash is 0x5c and z is 0x7a, which would put U+00E9
  // ahead of z.
  value["\xf0\x9f\x98\x80"] = 4;
  value["\xef\xbf\xbf"] = 3;
  value["\xc3\xa9"] = 2;
  value["z"] = 1;
  value["Z"] = 0;
  EXPECT_EQ(write_json(value, JsonForm::canonical), R"({"Z":0,"z":1,"\u00e9":2,"\uffff":3,"\ud83d\ude00":4})");
}

// A float keeps a point or an exponent, so 1.0 is not read back as the integer 1. The cases pin
// where exponents begin: 1e15 is written out but 1e16 is not, and 0.0001 is but 1e-5 is not.
TEST(JsonWrite, NumbersUseShortestRoundTripText) {
  const struct {
    Json value;
    const char* written;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.123, "123456789.123"},
      {1234567.0, "1234567.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e20, "1e+20"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {2.5e-5, "2.5e-05"},
      {1e-7, "1e-07"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {0, "0"},
      {-5, "-5"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const std::string written = write_json(c.value, JsonForm::compact);
    // Only this text comparison tells 1 from 1.0 or 0.0 from -0.0; the library's equality treats
    // each pair as equal, so the round trip below would not notice a change.
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(parse_json(written), c.value);
  }
}

TEST(JsonWrite, RefusesWhatJsonCannotHold) {
  // Built directly as values, since parsing would refuse such text. The bytes c0 af spell the
  // slash 0x2f in two bytes, ed a0 80 would decode to the surrogate U+D800, and f4 90 80 80 to
  // U+110000.
  const struct {
    const char* name;
    Json value;
  } cases[] = {
      {"lone continuation byte", Json("\x80")},
      {"invalid lead byte", Json("a\xff")},
      {"truncated sequence", Json("\xc3")},
      {"overlong encoding", Json("\xc0\xaf")},
      {"encoded surrogate", Json("\xed\xa0\x80")},
      {"beyond U+10FFFF", Json("\xf4\x90\x80\x80")},
      {"invalid key", Json{{"\xfe", 1}}},
      {"nested invalid text", Json{{"a", Json::array({"ok", "\xe2\x82"})}}},
      {"not a number", Json(std::nan(""))},
      {"infinity", Json(-std::numeric_limits<double>::infinity())},
      {"binary value", Json::binary({1, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (JsonForm form : {JsonForm::compact, JsonForm::canonical, JsonForm::wire, JsonForm::indented}) {
      EXPECT_THROW(write_json(c.value, form), InvalidInput);
    }
  }
}

TEST(JsonParse, KeepsMemberOrderAndDecodesEscapes) {
  const Json value = parse_json(R"({"z": 1, "a": "\u00e9\ud83d\ude00", "m": [1.5, -3]})");
  // ASSERT ends the test here on failure, because key() and the lookups below need an object.
  ASSERT_TRUE(value.is_object());
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(value["a"], "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(value["m"][0].is_number_float());
  EXPECT_TRUE(value["m"][1].is_number_integer());
}

// Text is read first by a faster reader and handed to the JSON library when that reader refuses
// it; either way the value must be the library's own, to the type of every number.
TEST(JsonParse, ReadsEveryTextAsTheJsonLibraryDoes) {
  const std::string base64(1 << 20, 'Q');
  // Size decides the type of an integer: 9223372036854775807 fits a signed 64-bit number, the next
  // one only an unsigned, and 18446744073709551616 fits neither and becomes a double. 1e-400
  // underflows to zero and is accepted, while 1e999 overflows and is refused.
  const std::string cases[] = {
      R"({"a": 1, "b": 2, "a": 3})",                          // a repeated key: the last value, first place
      R"([0, -0, -0.0, 1.0, 1e2, 1E+2, 0.1e-2, 1e-400, 5e-324])",
      R"([9223372036854775807, 9223372036854775808, 18446744073709551615])",
      R"([18446744073709551616, -9223372036854775808, -9223372036854775809])",
      R"([1.7976931348623157e308, 123456789012345678901234567890])",
      R"(["\u0000", "\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "\udc00", "\ud800x"])",
      "\xef\xbb\xbf{\"bom\": true}",
      " \t\r\n{ \"k\" : [ true , false , null ] } \n",
      "\"\xc3\xa9\xf0\x9f\x98\x80\"",
      "{\"body\": \"" + base64 + "\", \"after\": {}}",
      "\"\xc0\xaf\"", "[01]", "[1.]", "[.5]", "[+1]", "[\"\t\"]", "[1e999]", "[-1e999]", "{} {}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    std::optional<Json> expected;
    try {
      expected = Json::parse(text);
    } catch (const Json::exception&) {
    }
    // The library decides what counts as malformed, but the refusal must arrive as InvalidInput
    // and not as the library's own exception.
    if (!expected) {
      EXPECT_THROW(parse_json(text), InvalidInput);
      continue;
    }
    const Json value = parse_json(text);
    EXPECT_EQ(value.dump(), expected->dump());  // dump tells 1 from 1.0, and keeps member order
  }
}

TEST(JsonParse, RefusesMalformedText) {
  // Explicit lengths keep the NUL inside the text. As a C string the first would be just 7, which
  // is valid JSON; with length 6 it is 7, NUL and junk.
  const std::string cases[] = {
      "", "   ", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1} x", "'a'", "\"\xff\"", "\"\\ud800\"", "{a:1}",
      "[1] // note", std::string("7\0junk", 6), std::string("\"a\0\"", 4), "1e999",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    try {
      parse_json(text);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInput& error) {
      const std::string message = error.what();
      EXPECT_FALSE(message.empty());
      EXPECT_NE(message.front(), '[') << "library tag left in the message: " << message;
    }
  }
}

// The parser quotes what it read last; a message about bytes that are not UTF-8 must still be
// UTF-8 itself, so that an answer or a job record can carry it as JSON.
TEST(JsonParse, MessagesAboutBytesThatAreNotUtf8AreUtf8) {
  const std::string cases[] = {
      "{\"folders\": \"\xff\"}", "\"\xc3(\"", "[\"\xe2\x82\"]", "\xff", "{\xfe: 1}", "\"\xed\xa0\x80\"",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    try {
      parse_json(text);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInput& error) {
      const std::string message = error.what();
      EXPECT_EQ(valid_utf8(message), message);
      // These three bytes are U+FFFD, the replacement character, standing where the unreadable
      // byte was.
      EXPECT_NE(message.find("\xef\xbf\xbd"), std::string::npos) << "the byte read is shown: " << message;
      EXPECT_NO_THROW(write_json(Json{{"error", message}}, JsonForm::wire));
    }
  }
}

// Nested containers: `depth` arrays, or objects under the key "k", or both taking turns.
std::string nested(std::size_t depth, const std::string& kind, const std::string& core = "1") {
  // Closers are collected in opening order and reversed at the end, which works because each level
  // adds a single character. Depth 2 of "mixed" opens an array, then an object, and gives [{"k":
  // 1}].
  std::string open, close;
  for (std::size_t level = 0; level < depth; ++level) {
    bool array = kind == "arrays" || (kind == "mixed" && level % 2 == 0);
    // The space after the colon matches the wire form, so a parsed text can be written back and
    // compared with the original.
    open += array ? "[" : "{\"k\": ";
    close += array ? ']' : '}';
  }
  return open + core + std::string(close.rbegin(), close.rend());
}

TEST(JsonParse, HoldsNestingUpToTheLimitAndRefusesDeeper) {
  for (const char* kind : {"arrays", "objects", "mixed"}) {
    SCOPED_TRACE(kind);
    for (std::size_t depth : {std::size_t{1}, MAX_JSON_DEPTH}) {
      const std::string text = nested(depth, kind);
      const Json value = parse_json(text);
      EXPECT_EQ(write_json(value, JsonForm::wire), text) << depth;
    }
    // The limit itself is accepted and one level more is not. The depth of 200000 must also end in
    // an exception rather than exhaust the stack.
    for (std::size_t depth : {MAX_JSON_DEPTH + 1, std::size_t{200000}}) {
      EXPECT_THROW(parse_json(nested(depth, kind)), InvalidInput) << depth;
    }
  }
}

TEST(JsonParse, CountsOnlyBracketsOutsideStrings) {
  // The string holds seven opening brackets, two of them after an escaped quote. With the nesting
  // already at the limit, counting even one of them would make parse_json refuse the text.
  const std::string brackets = "\"[[[{{\\\"[{\\\\\"";  // ends with an escaped backslash, then the quote
  const Json value = parse_json(nested(MAX_JSON_DEPTH, "mixed", brackets));
  EXPECT_EQ(write_json(value, JsonForm::wire), nested(MAX_JSON_DEPTH, "mixed", brackets));
  EXPECT_THROW(parse_json(nested(MAX_JSON_DEPTH + 1, "arrays", brackets)), InvalidInput);
}

// An object of arrays read element by element, gathered back into one value.
Json streamed(const std::string& text) {
  Json gathered = Json::object();
  stream_array_members(text, [&](const std::string& member, Json element) {
    // The array is created when its first element arrives, so a member whose array is empty leaves
    // no key in the result.
    if (!gathered.contains(member)) gathered[member] = Json::array();
    gathered[member].push_back(std::move(element));
  });
  return gathered;
}

TEST(JsonStream, HandsOverTheElementsParseWouldRead) {
  // In the last case the outer object and its array take two levels, so MAX_JSON_DEPTH - 2 more
  // reach the limit exactly. The refusal test below uses one level more.
  const std::string cases[] = {
      R"({"directories": ["a", "a/b"], "files": [{"path": "x", "chunks": [], "packed": {"id": "p", "peers": ["1", "2"]}}]})",
      R"({"n": [0, -0.0, 1e2, 9223372036854775808, 18446744073709551616, true, null], "m": [[], {}, [[1], {"k": [2]}]]})",
      R"({"e": [{"a": 1, "b": 2, "a": 3}], "s": ["\u00e9\ud83d\ude00", "\"\\"]})",
      "{\"deep\": [" + nested(MAX_JSON_DEPTH - 2, "mixed") + "]}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_EQ(streamed(text).dump(), parse_json(text).dump());
  }
  EXPECT_EQ(streamed("{}"), Json::object());
  EXPECT_EQ(streamed(R"({"empty": []})"), Json::object()) << "an empty array hands nothing over";
}

TEST(JsonStream, RefusesWhatIsNoObjectOfArraysAndWhatDoesNotParse) {
  // A member repeated at the top level is refused here, although parse_json keeps the last value;
  // inside an element, repeated keys are still accepted, as the test above shows.
  const std::string cases[] = {
      "[1]", "1", "\"a\"", R"({"a": 1})", R"({"a": {"b": [1]}})", R"({"a": [1], "b": "x"})",
      R"({"a": [1], "a": [2]})", R"({"a": [1,]})", R"({"a": [1]} x)", R"({"a": [1e999]})",
      std::string("{\"a\": [\"\0\"]}", 12), "{\"a\": [\"\xff\"]}",
      "{\"deep\": [" + nested(MAX_JSON_DEPTH - 1, "arrays") + "]}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_THROW(streamed(text), InvalidInput);
  }
}

// What a visitor throws ends the reading there: later elements are never built.
TEST(JsonStream, AVisitorsFailureEndsTheReading) {
  std::vector<Json> seen;
  auto visit = [&](const std::string&, Json element) {
    // Recorded before the throw, so the element that causes the failure is in the list too: 1 and
    // {"b": 2} are seen, while 3 and the member c are not.
    seen.push_back(element);
    if (seen.size() == 2) throw StateError("enough");
  };
  EXPECT_THROW(stream_array_members(R"({"a": [1, {"b": 2}, 3], "c": [4]})", visit), StateError);
  EXPECT_EQ(Json(seen).dump(), R"([1,{"b":2}])");
}

}  // namespace
}  // namespace zelvo
