// JSON values are nlohmann ordered_json, so members keep the order in which they were added.
// write_json is the one writer for every output form; all forms are pure ASCII, escaping
// U+007F and above as \uXXXX with lower-case hex (surrogate pairs beyond U+FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvo {

using Json = nlohmann::ordered_json;

enum class JsonForm {
  compact,    // no whitespace: "," and ":"
  canonical,  // compact, object members sorted by key in code-point order at every level
  wire,       // one line with ", " and ": " separators
  indented,   // two-space indentation with ": ", no line break after the last line
};

std::string write_json(const Json& value, JsonForm form);

// A JSON integer (never a boolean, never a number with a fraction) that fits a signed 64-bit
// integer; nullopt for anything else.
std::optional<std::int64_t> whole_number(const Json& value);
// True for a JSON integer (or an integral number) too large for a signed 64-bit integer.
bool beyond_64_bits(const Json& value);

// The deepest nesting of arrays and objects that parse_json accepts: far beyond anything
// the system writes, and shallow enough that no recursive walk of a value can run out of stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 100;

// Parses JSON text; text that does not parse, or nests deeper than MAX_JSON_DEPTH, fails
// with InvalidInput.
Json parse_json(std::string_view text);

// Reads a JSON object whose every member is an array and hands each element over as soon as
// it is read, with its member's name, in text order, so that a large document is never held
// whole. Text that parse_json refuses fails the same way (InvalidInput), as does a top level
// that is no object, a member that is no array, and a member named twice. Elements before
// the fault have been handed over by then: only a return says that the whole text is sound.
using ArrayElementVisitor = std::function<void(const std::string& member, Json element)>;
void stream_array_members(std::string_view text, const ArrayElementVisitor& visit);

}  // namespace zelvo
