// Any text through the JSON reader. It must read what the JSON library reads, as the library
// reads it, and refuse the rest. What it accepts must be writable in every form, as pure
// ASCII that reads back as the same value, and canonical text must be its own canonical form.
#include <algorithm>
#include <optional>

#include "common/errors.h"
#include "common/json.h"
#include "support/fuzz_check.h"

namespace {

using namespace zelvo;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void check_written_form(const Json& value, JsonForm form) {
  std::string written = write_json(value, form);
  fuzz::require(is_ascii(written), "written JSON is pure ASCII");
  Json reread = parse_json(written);
  if (form == JsonForm::canonical) {
    fuzz::require(write_json(reread, JsonForm::canonical) == written, "canonical JSON is its own canonical form");
  } else {
    fuzz::require(reread == value, "written JSON reads back as the same value");
  }
}

// The library's reading of the text; nullopt where it refuses it.
std::optional<Json> library_reading(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::optional<Json> expected = library_reading(text);
  Json value;
  try {
    value = parse_json(text);
  } catch (const InvalidInput& error) {
    // Beyond the library's refusals, only NUL bytes and deep nesting are refused.
    const bool own_refusal = text.find('\0') != std::string_view::npos ||
                             std::string_view(error.what()).starts_with("JSON nesting is deeper than");
    fuzz::require(!expected || own_refusal, "text the JSON library reads is refused only for a NUL byte or its nesting");
    return 0;
  }
  fuzz::require(expected && expected->dump() == value.dump(), "the value read is the JSON library's own");
  for (JsonForm form : {JsonForm::compact, JsonForm::canonical, JsonForm::wire, JsonForm::indented}) {
    check_written_form(value, form);
  }
  return 0;
}
