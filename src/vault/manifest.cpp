/*
 * Turns a manifest's path text into a filesystem path, or throws InvalidInput, and folds names for
 * case-insensitive comparison. Whole-text checks run first, since the drive test steps over a
 * character and needs non-empty, valid UTF-8. The text is then split at slashes, and each
 * component must pass the Windows name rules before it is appended. Nothing here touches the disk
 * or keeps state between calls.
 */
#include "vault/manifest.h"

#include <unicode/locid.h>
#include <unicode/stringoptions.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <vector>

#include "common/files.h"
#include "common/errors.h"

namespace zelvo {

namespace {

// Windows opens a device, not a file, under these names whatever the extension.
// clang-format off
constexpr std::array<std::string_view, 30> RESERVED_DEVICE_NAMES = {
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$",
    "COM1", "COM2", "COM3", "COM4", "COM5",   "COM6",   "COM7", "COM8", "COM9",
    "LPT1", "LPT2", "LPT3", "LPT4", "LPT5",   "LPT6",   "LPT7", "LPT8", "LPT9",
    "COM\u00B9", "COM\u00B2", "COM\u00B3", "LPT\u00B9", "LPT\u00B2", "LPT\u00B3"};
// clang-format on

constexpr std::string_view FORBIDDEN_CHARACTERS = "<>:\"|?*";

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t index = 0; index < length;) {
    UChar32 code_point;
    // U8_NEXT moves index past the sequence itself, so the loop has no increment; ill-formed or
    // truncated bytes give a negative code point.
    U8_NEXT(bytes, index, length, code_point);
    if (code_point < 0) return false;
  }
  return true;
}

// The byte offset just past the first character of non-empty, valid UTF-8 text.
std::size_t first_character_length(std::string_view text) {
  std::int32_t index = 0;
  U8_FWD_1(text.data(), index, static_cast<std::int32_t>(text.size()));
  return static_cast<std::size_t>(index);
}

// Steps over one character, not one byte: in "é:x" the colon is at byte 2 and still counts.
bool has_drive_prefix(std::string_view value) {
  std::size_t second = first_character_length(value);
  return second < value.size() && value[second] == ':';
}

std::string upper_case(std::string_view utf8) {
  std::string upper;
  // The root locale keeps the result the same on every machine; Turkish rules would turn "conin$"
  // into "CONİN$", which matches no reserved name.
  icu::UnicodeString::fromUTF8(utf8).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
  return upper;
}

bool is_reserved_device_name(std::string_view component) {
  // Cut at the first dot, not the last: "nul .tar.gz" gives "nul ", then "nul", then "NUL", a
  // match.
  std::string_view stem = component.substr(0, component.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  std::string name = upper_case(stem);
  for (std::string_view reserved : RESERVED_DEVICE_NAMES) {
    if (name == reserved) return true;
  }
  return false;
}

bool has_control_character(std::string_view component) {
  // Unsigned matters: as signed chars, the bytes of non-ASCII characters would be negative and
  // count as below 32.
  for (unsigned char byte : component) {
    if (byte < 32) return true;
  }
  return false;
}

bool is_acceptable_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  // Windows drops trailing dots and spaces, so "a." would land on the same file as "a".
  if (component.ends_with('.') || component.ends_with(' ')) return false;
  if (component.find_first_of(FORBIDDEN_CHARACTERS) != std::string_view::npos) return false;
  if (has_control_character(component)) return false;
  return !is_reserved_device_name(component);
}

// Empty pieces are kept so that the caller refuses them: "a//b" gives "a", "", "b". The views
// point into value's text and must not outlive it.
std::vector<std::string_view> split_components(std::string_view value) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  for (std::size_t slash = value.find('/'); slash != std::string_view::npos;
       slash = value.find('/', start)) {
    components.push_back(value.substr(start, slash - start));
    start = slash + 1;
  }
  components.push_back(value.substr(start));
  return components;
}

}  // namespace

// Every check works on bytes except the drive test, which counts characters; ASCII bytes
// never occur inside a multi-byte UTF-8 sequence, so byte tests see whole characters.
std::filesystem::path safe_relative(std::string_view value) {
  bool unsafe = value.empty() || value.find('\\') != std::string_view::npos ||
                value.find('\0') != std::string_view::npos || !is_valid_utf8(value);
  if (unsafe) throw InvalidInput("Unsafe restore path");
  if (value.starts_with('/') || has_drive_prefix(value)) {
    throw InvalidInput("Absolute restore paths are forbidden");
  }
  std::filesystem::path relative;
  for (std::string_view component : split_components(value)) {
    if (!is_acceptable_component(component)) throw InvalidInput("Unsupported Windows filename");
    relative /= path_of_utf8(component);
  }
  return relative;
}

std::string case_fold(std::string_view utf8) {
  // fromUTF8 replaces ill-formed bytes with U+FFFD, so different broken names could otherwise fold
  // to the same text.
  if (!is_valid_utf8(utf8)) throw InvalidInput("Text is not valid UTF-8");
  std::string folded;
  icu::UnicodeString::fromUTF8(utf8).foldCase(U_FOLD_CASE_DEFAULT).toUTF8String(folded);
  return folded;
}

}  // namespace zelvo
