/*
 * Checks timestamps in both directions: formatting time points as UTC text, and parsing ISO 8601
 * text into a time point plus a flag for whether an offset was given. Both directions drop digits
 * finer than a microsecond. Input that does not fit must raise InvalidInput with the text quoted
 * in the message.
 */
#include "common/timestamp.h"

#include "common/errors.h"

#include <gtest/gtest.h>

#include <regex>

namespace zelvo {
namespace {

using namespace std::chrono;

TEST(Timestamp, WritesUtcWithMicrosecondsOnlyWhenPresent) {
  const sys_days day = 2025y / January / 2;
  // Takes any duration type, so the cases can add nanoseconds, microseconds or milliseconds to the
  // same base of 03:04:05.
  const auto at = [&](auto fraction) { return system_clock::time_point(day + 3h + 4min + 5s + fraction); };
  // The fraction is either absent or exactly six digits. Finer parts round down, not to nearest:
  // 999 ns vanishes and 1999 ns gives .000001. Before 1970 rounding down moves away from zero, so
  // -1 ns becomes the last microsecond of 1969.
  const struct {
    system_clock::time_point when;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
      {at(0us), "2025-01-02T03:04:05+00:00"},
      {at(123456us), "2025-01-02T03:04:05.123456+00:00"},
      {at(1us), "2025-01-02T03:04:05.000001+00:00"},
      {at(500ms), "2025-01-02T03:04:05.500000+00:00"},
      {at(999ns), "2025-01-02T03:04:05+00:00"},
      {at(1999ns), "2025-01-02T03:04:05.000001+00:00"},
      {system_clock::time_point(sys_days(2024y / February / 29) + 23h + 59min + 59s + 999999us),
       "2024-02-29T23:59:59.999999+00:00"},
      {system_clock::time_point(-1us), "1969-12-31T23:59:59.999999+00:00"},
      {system_clock::time_point(-1ns), "1969-12-31T23:59:59.999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_timestamp(c.when), c.text);
  }
}

TEST(Timestamp, NowHasTheWrittenShape) {
  // The fraction is optional in the pattern because the clock may be read within the first
  // microsecond of a second.
  const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00)");
  const std::string now = now_timestamp();
  EXPECT_TRUE(std::regex_match(now, shape)) << now;
  // Comparing as text works because the year comes first and has four digits.
  EXPECT_GE(now, std::string("2025"));
}

TEST(TimestampParse, ReadsDatesTimesFractionsAndOffsets) {
  const sys_days day = 2025y / January / 2;
  // An offset is subtracted to reach UTC: 05:34:05+02:30 is 03:04:05, and 23:04:05-04:00 on
  // January 1 is 03:04:05 on January 2. Without an offset the fields are taken as UTC and the flag
  // is false. Time parts left out count as zero, and a seventh fraction digit is cut off.
  const struct {
    const char* text;
    system_clock::time_point when;
    bool has_offset;
  } cases[] = {
      {"2025-01-02T03:04:05+00:00", system_clock::time_point(day + 3h + 4min + 5s), true},
      {"2025-01-02T03:04:05Z", system_clock::time_point(day + 3h + 4min + 5s), true},
      {"2025-01-02T03:04:05.123456+00:00", system_clock::time_point(day + 3h + 4min + 5s + 123456us), true},
      {"2025-01-02T03:04:05.5+00:00", system_clock::time_point(day + 3h + 4min + 5s + 500ms), true},
      {"2025-01-02T03:04:05.1234567+00:00", system_clock::time_point(day + 3h + 4min + 5s + 123456us), true},
      {"2025-01-02T05:34:05+02:30", system_clock::time_point(day + 3h + 4min + 5s), true},
      {"2025-01-01T23:04:05-04:00", system_clock::time_point(day + 3h + 4min + 5s), true},
      {"2025-01-02 03:04", system_clock::time_point(day + 3h + 4min), false},
      {"2025-01-02T03", system_clock::time_point(day + 3h), false},
      {"2025-01-02", system_clock::time_point(day), false},
      {"2024-02-29T00:00:00+00:00", system_clock::time_point(sys_days(2024y / February / 29)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedTimestamp parsed = parse_timestamp(c.text);
    EXPECT_EQ(parsed.when, c.when);
    EXPECT_EQ(parsed.has_offset, c.has_offset);
  }
}

TEST(TimestampParse, RefusesAnythingElseNamingTheText) {
  // Some of these are nearly right: 2025 has no February 29, hour 24 is refused, an offset needs
  // its colon and a preceding time, and a trailing space is not ignored.
  for (const char* text : {"", "2025", "2025-1-02", "2025-13-01", "2025-02-29", "2025-01-02T24:00",
                           "2025-01-02T03:60", "2025-01-02T03:04:05.", "2025-01-02T03:04:05+0000",
                           "2025-01-02T03:04:05+24:00", "2025-01-02T03:04:05Z ", "2025-01-02x03:04",
                           "2025-01-02+00:00", "0000-01-01"}) {
    SCOPED_TRACE(text);
    try {
      parse_timestamp(text);
      ADD_FAILURE() << "parsed";
    } catch (const InvalidInput& error) {
      // The whole message is fixed, with the input repeated unchanged between the quotes, even
      // when it is empty.
      EXPECT_EQ(error.what(), "Invalid ISO 8601 date and time: '" + std::string(text) + "'");
    }
  }
}

}  // namespace
}  // namespace zelvo
