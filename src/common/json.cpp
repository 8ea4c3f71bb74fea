#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <vector>

// The cross-built Windows tests have no simdjson yet; there the JSON library reads everything.
#if __has_include(<simdjson.h>)
#include <simdjson.h>
#define ZELVO_FAST_JSON_READER 1
#endif

#include "common/errors.h"
#include "common/utf8.h"

namespace zelvo {
namespace {

struct Separators {
  std::string_view item;
  std::string_view member;
};

Separators separators_for(JsonForm form) {
  switch (form) {
    case JsonForm::compact:
    case JsonForm::canonical:
      return {",", ":"};
    case JsonForm::wire:
      return {", ", ": "};
    case JsonForm::indented:
      return {",", ": "};
  }
  throw InvalidInput("Unknown JSON form");
}

// Decodes one UTF-8 sequence starting at text[at], advancing at. Overlong forms, surrogate
// code points and values above U+10FFFF are refused so the output never carries them.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length;
  char32_t value;
  char32_t smallest;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    throw InvalidInput("Invalid UTF-8 in JSON string");
  }
  if (at + length > text.size()) throw InvalidInput("Invalid UTF-8 in JSON string");
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) throw InvalidInput("Invalid UTF-8 in JSON string");
    value = (value << 6) | (next & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    throw InvalidInput("Invalid UTF-8 in JSON string");
  }
  at += length;
  return value;
}

void append_unicode_escape(std::string& out, unsigned unit) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
}

void append_code_point(std::string& out, char32_t c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else if (c <= 0xFFFF) {
    append_unicode_escape(out, c);
  } else {
    const char32_t offset = c - 0x10000;
    append_unicode_escape(out, 0xD800 + (offset >> 10));
    append_unicode_escape(out, 0xDC00 + (offset & 0x3FF));
  }
}

// Printable ASCII other than the quote and the backslash is written as it is.
bool written_verbatim(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Whether any of a word's eight bytes is zero; exact, as only a zero byte borrows into its
// own high bit before an earlier byte has borrowed.
constexpr std::uint64_t any_zero_byte(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  return (word - ones) & ~word & highs;
}

// Whether a word of eight bytes holds one that is not written verbatim: a control character,
// DEL, a byte of a multi-byte sequence, the quote or the backslash.
constexpr bool word_needs_care(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  const std::uint64_t below_space = (word - 0x20 * ones) & ~word & highs;
  return ((word & highs) | below_space | any_zero_byte(word ^ (0x7F * ones)) |
          any_zero_byte(word ^ (0x22 * ones)) | any_zero_byte(word ^ (0x5C * ones))) != 0;
}

// Where the run of verbatim characters that starts at `at` ends: eight bytes at a time while
// they are all plain (a chunk's Base64 body is one run of a megabyte), then byte by byte.
std::size_t verbatim_run_end(std::string_view text, std::size_t at) {
  while (at + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    if (word_needs_care(word)) break;
    at += 8;
  }
  while (at < text.size() && written_verbatim(text[at])) ++at;
  return at;
}

void append_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Runs of plain characters are copied whole.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t run_end = verbatim_run_end(text, at);
    out.append(text, at, run_end - at);
    at = run_end;
    if (at < text.size()) append_code_point(out, next_code_point(text, at));
  }
  out += '"';
}

// Shortest text that reads back as the same double, laid out the way Python's repr does:
// positional between 1e-4 and 1e16, exponent ("1e+20", "1.5e-07") outside, always with a
// fraction or an exponent so the value stays a float when read back.
void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) throw InvalidInput("JSON cannot hold a non-finite number");
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc()) throw InvalidInput("Number cannot be written as JSON");
  std::string_view scientific(buffer, end - buffer);

  std::string_view sign;
  if (scientific.front() == '-') {
    sign = "-";
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  out += sign;
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= -4 || point > 16) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += scientific.substr(e);  // to_chars writes at least two exponent digits, as repr does
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point);
  }
}

class Writer {
 public:
  explicit Writer(JsonForm form) : form_(form), separators_(separators_for(form)) {}

  std::string take() { return std::move(out_); }

  void write(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::null: out_ += "null"; return;
      case Json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; return;
      case Json::value_t::number_integer: out_ += std::to_string(value.get<std::int64_t>()); return;
      case Json::value_t::number_unsigned: out_ += std::to_string(value.get<std::uint64_t>()); return;
      case Json::value_t::number_float: append_float(out_, value.get<double>()); return;
      case Json::value_t::string: append_string(out_, value.get_ref<const std::string&>()); return;
      case Json::value_t::array: write_array(value, depth); return;
      case Json::value_t::object: write_object(value, depth); return;
      case Json::value_t::binary:
      case Json::value_t::discarded: break;
    }
    throw InvalidInput("Value cannot be written as JSON");
  }

 private:
  void write_array(const Json& array, int depth) {
    if (array.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const Json& item : array) {
      begin_item(first, depth + 1);
      write(item, depth + 1);
    }
    end_container(depth);
    out_ += ']';
  }

  void write_object(const Json& object, int depth) {
    if (object.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(&it.key(), &it.value());
    // UTF-8 byte order is code-point order, so a plain byte comparison sorts correctly.
    if (form_ == JsonForm::canonical) {
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, member] : members) {
      begin_item(first, depth + 1);
      append_string(out_, *key);
      out_ += separators_.member;
      write(*member, depth + 1);
    }
    end_container(depth);
    out_ += '}';
  }

  void begin_item(bool& first, int depth) {
    if (!first) out_ += separators_.item;
    first = false;
    if (form_ == JsonForm::indented) new_line(depth);
  }

  void end_container(int depth) {
    if (form_ == JsonForm::indented) new_line(depth);
  }

  void new_line(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  JsonForm form_;
  Separators separators_;
  std::string out_;
};

// nlohmann prefixes its messages with an internal tag such as "[json.exception.parse_error.101] ".
// The rest quotes the text last read, which need not be UTF-8; the message must be, so that
// it can itself be written as JSON.
std::string parser_message(const char* what) {
  std::string_view message(what);
  if (message.starts_with('[')) {
    const std::size_t close = message.find("] ");
    if (close != std::string_view::npos) message.remove_prefix(close + 2);
  }
  return valid_utf8(message);
}

// Counts brackets outside strings. For text that parses this is the nesting of its value;
// text that does not parse is refused by the parser whatever this finds.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\') ++at;  // the escaped character cannot end the string
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

[[noreturn]] void throw_too_deep() {
  throw InvalidInput("JSON nesting is deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
}

Json parse_with_json_library(std::string_view text) {
  // Every walk of a value recurses, the writer's included: a peer's or a kit's document must
  // not be able to nest its way past the stack.
  if (nests_deeper_than(text, MAX_JSON_DEPTH)) throw_too_deep();
  try {
    return Json::parse(text);
  } catch (const Json::exception& error) {
    // Parse errors and the parser's other refusals alike, such as a number beyond double range.
    throw InvalidInput(parser_message(error.what()));
  }
}

// Follows the JSON library's reading of an object of arrays event by event and builds one
// array element at a time: levels 1 and 2 are the object and a member's array, anything
// deeper belongs to the element being built.
class ArrayMemberReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit ArrayMemberReader(const ArrayElementVisitor& visit) : visit_(visit) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return add(Json(value)); }
  bool string(string_t& value) { return add(Json(std::move(value))); }
  bool binary(binary_t&) { return refuse("JSON text holds binary data"); }

  bool start_object(std::size_t) {
    if (level_ == 0) return enter();
    if (level_ == 1) return refuse(NOT_AN_ARRAY);
    return open(Json::object());
  }
  bool key(string_t& name) {
    if (level_ == 1) {
      if (!named_.insert(name).second) return refuse("JSON member \"" + valid_utf8(name) + "\" is repeated");
      member_ = std::move(name);
    } else {
      key_ = std::move(name);
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (level_ == 0) return refuse(NOT_AN_OBJECT);
    if (level_ == 1) return enter();
    return open(Json::array());
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    throw InvalidInput(parser_message(error.what()));
  }

 private:
  static constexpr const char* NOT_AN_OBJECT = "JSON text is not an object";
  static constexpr const char* NOT_AN_ARRAY = "JSON member is not an array";

  static bool refuse(const std::string& message) { throw InvalidInput(message); }

  bool enter() {
    level_ += 1;
    return true;
  }

  // A value of the element being built, or an element that is a value.
  bool add(Json value) {
    if (level_ < 2) return refuse(level_ == 0 ? NOT_AN_OBJECT : NOT_AN_ARRAY);
    if (building_.empty()) {
      visit_(member_, std::move(value));
      return true;
    }
    Json& container = *building_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
    } else {
      container[key_] = std::move(value);
    }
    return true;
  }

  bool open(Json container) {
    if (level_ + building_.size() >= MAX_JSON_DEPTH) throw_too_deep();
    if (building_.empty()) {
      element_ = std::move(container);
      building_.push_back(&element_);
      return true;
    }
    Json& parent = *building_.back();
    Json* opened = nullptr;
    if (parent.is_array()) {
      parent.push_back(std::move(container));
      opened = &parent.back();
    } else {
      opened = &(parent[key_] = std::move(container));
    }
    building_.push_back(opened);
    return true;
  }

  bool close() {
    if (building_.empty()) {
      level_ -= 1;
      return true;
    }
    building_.pop_back();
    if (building_.empty()) visit_(member_, std::move(element_));
    return true;
  }

  const ArrayElementVisitor& visit_;
  std::size_t level_ = 0;
  std::set<std::string> named_;
  std::string member_;
  std::string key_;
  Json element_;
  std::vector<Json*> building_;  // the element's open containers, innermost last
};

#ifdef ZELVO_FAST_JSON_READER
// The fast reader hands over a value that does not fit the model; the JSON library decides.
struct NotForTheFastReader {};

Json value_of(simdjson::dom::element element, std::size_t depth);

Json array_of(simdjson::dom::array array, std::size_t depth) {
  Json value = Json::array();
  for (simdjson::dom::element item : array) value.push_back(value_of(item, depth));
  return value;
}

// Members keep the text's order; of a repeated key the last value counts, in the first
// one's place, as with the JSON library.
Json object_of(simdjson::dom::object object, std::size_t depth) {
  Json value = Json::object();
  for (simdjson::dom::key_value_pair member : object) value[std::string(member.key)] = value_of(member.value, depth);
  return value;
}

Json value_of(simdjson::dom::element element, std::size_t depth) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::ARRAY:
      if (depth == MAX_JSON_DEPTH) throw_too_deep();
      return array_of(element.get_array().value_unsafe(), depth + 1);
    case Type::OBJECT:
      if (depth == MAX_JSON_DEPTH) throw_too_deep();
      return object_of(element.get_object().value_unsafe(), depth + 1);
    case Type::INT64: return Json(element.get_int64().value_unsafe());
    case Type::UINT64: return Json(element.get_uint64().value_unsafe());
    case Type::DOUBLE: return Json(element.get_double().value_unsafe());
    case Type::STRING: return Json(std::string(element.get_string().value_unsafe()));
    case Type::BOOL: return Json(element.get_bool().value_unsafe());
    case Type::NULL_VALUE: return Json(nullptr);
  }
  throw NotForTheFastReader{};
}

// A vectorised reader takes the text first: a relayed chunk is a megabyte of Base64 in one
// string, which the JSON library reads forty times slower. Text it refuses, for whatever
// reason, is left to the JSON library, whose acceptance and messages are the rule.
std::optional<Json> read_fast(std::string_view text) {
  simdjson::dom::parser reader;
  simdjson::dom::element root;
  if (reader.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
  try {
    return value_of(root, 0);
  } catch (const NotForTheFastReader&) {
    return std::nullopt;
  }
}
#else
std::optional<Json> read_fast(std::string_view) { return std::nullopt; }
#endif

}  // namespace

std::string write_json(const Json& value, JsonForm form) {
  Writer writer(form);
  writer.write(value, 0);
  return writer.take();
}

Json parse_json(std::string_view text) {
  // The parser takes a NUL byte for the end of input; valid JSON never holds a raw one.
  if (text.find('\0') != std::string_view::npos) throw InvalidInput("JSON text contains a NUL byte");
  if (std::optional<Json> value = read_fast(text)) return std::move(*value);
  return parse_with_json_library(text);
}

void stream_array_members(std::string_view text, const ArrayElementVisitor& visit) {
  if (text.find('\0') != std::string_view::npos) throw InvalidInput("JSON text contains a NUL byte");
  ArrayMemberReader reader(visit);
  Json::sax_parse(text, &reader);
}

std::optional<std::int64_t> whole_number(const Json& value) {
  if (!value.is_number_integer() || beyond_64_bits(value)) return std::nullopt;
  return value.get<std::int64_t>();
}

bool beyond_64_bits(const Json& value) {
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > largest;
  // The parser keeps integers beyond 64 bits as floating point; their value is integral.
  if (value.is_number_float()) {
    const double number = value.get<double>();
    return std::isfinite(number) && number == std::floor(number) && std::fabs(number) >= 0x1p63;
  }
  return false;
}

}  // namespace zelvo
