// Timestamps as the system writes them: UTC, ISO 8601, microseconds, "+00:00",
// e.g. 2025-01-02T03:04:05.123456+00:00; the fraction is left out when it is zero.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zelvo {

std::string format_timestamp(std::chrono::system_clock::time_point when);
std::string now_timestamp();

// A date and time read from ISO 8601 text, brought to UTC when the text names its offset.
struct ParsedTimestamp {
  // Without an offset this is the written wall-clock reading taken as UTC; callers that need
  // an instant must refuse such text, since it names no single moment.
  std::chrono::system_clock::time_point when;
  bool has_offset = false;
};

// Reads YYYY-MM-DD, optionally followed by "T" (or a space) and HH[:MM[:SS[.fraction]]], and
// then optionally by "Z" or an offset +HH:MM or -HH:MM (seconds and a fraction allowed). A
// fraction past microseconds is cut off. Anything else fails with InvalidInput
// "Invalid ISO 8601 date and time: '<text>'".
ParsedTimestamp parse_timestamp(std::string_view text);

}  // namespace zelvo
