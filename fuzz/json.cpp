// Any text through the JSON reader. What it accepts must be writable in every form, as pure
// ASCII that reads back as the same value, and canonical text must be its own canonical form.
#include <algorithm>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json value;
  try {
    value = parse_json(fuzz::as_text(data, size));
  } catch (const InvalidInput&) {
    return 0;
  }
  for (JsonForm form : {JsonForm::compact, JsonForm::canonical, JsonForm::wire, JsonForm::indented}) {
    check_written_form(value, form);
  }
  return 0;
}
