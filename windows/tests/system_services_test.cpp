// The system services behind timestamps, Ctrl+C and folder change notices on Windows: the same
// behaviour the POSIX side gives, through the Windows calls.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/folder_watch.h"
#include "common/platform.h"
#include "common/timestamp.h"
#include "tests/windows_support.h"

namespace zelvo {
namespace {

using namespace std::chrono;
using testing::TempDir;
using testing::write_text;

TEST(WindowsUtcCalendar, ReadsEveryFieldAsGmtimeDoes) {
  const struct {
    std::int64_t seconds;
    int year, month, day, hour, minute, second, weekday, day_of_year;
  } cases[] = {
      {0, 70, 0, 1, 0, 0, 0, 4, 0},
      {1735787045, 125, 0, 2, 3, 4, 5, 4, 1},          // 2025-01-02T03:04:05
      {1709251199, 124, 1, 29, 23, 59, 59, 4, 59},     // the leap day of 2024
      {1735689599, 124, 11, 31, 23, 59, 59, 2, 365},   // the last day of a leap year
      {-1, 69, 11, 31, 23, 59, 59, 3, 364},            // before 1970
      {-9223372036, -223, 8, 21, 0, 12, 44, 2, 263},   // the earliest a nanosecond clock holds
      {9223372036, 362, 3, 11, 23, 47, 16, 5, 100},    // and the latest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const std::tm utc = utc_calendar(static_cast<std::time_t>(c.seconds));
    EXPECT_EQ(utc.tm_year, c.year);
    EXPECT_EQ(utc.tm_mon, c.month);
    EXPECT_EQ(utc.tm_mday, c.day);
    EXPECT_EQ(utc.tm_hour, c.hour);
    EXPECT_EQ(utc.tm_min, c.minute);
    EXPECT_EQ(utc.tm_sec, c.second);
    EXPECT_EQ(utc.tm_wday, c.weekday);
    EXPECT_EQ(utc.tm_yday, c.day_of_year);
  }
}

TEST(WindowsUtcCalendar, RefusesTimesBeforeTheSystemCalendar) {
  // 1500-01-01, before the first day Windows file times can name.
  EXPECT_THROW(utc_calendar(static_cast<std::time_t>(-14831769600)), InvalidInput);
}

TEST(WindowsTimestamp, WritesAndReadsTheSameTextAsEverywhere) {
  const sys_days day = 2025y / January / 2;
  const struct {
    system_clock::time_point when;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
      {system_clock::time_point(day + 3h + 4min + 5s + 123456us), "2025-01-02T03:04:05.123456+00:00"},
      {system_clock::time_point(sys_days(2024y / February / 29) + 23h + 59min + 59s),
       "2024-02-29T23:59:59+00:00"},
      {system_clock::time_point(-1us), "1969-12-31T23:59:59.999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_timestamp(c.when), c.text);
    EXPECT_EQ(parse_timestamp(c.text).when, c.when);
  }
}

// The child presses Ctrl+C on a console of its own: without the handler the default ends it
// at once, which shows the event really arrives; with it the operation is stopped and the
// process lives on to say so.
TEST(WindowsInterrupt, ConsoleInterruptStopsTheOperationInsteadOfTheProcess) {
  const auto run = [](const char* argument) {
    const std::string text = argument;
    return windows_tests::run_in_another_process(std::wstring(text.begin(), text.end()));
  };
  EXPECT_EQ(run(windows_tests::INTERRUPT_WITH_HANDLER_ARGUMENT), windows_tests::INTERRUPT_HANDLED);
  const int ended_by_default = run(windows_tests::INTERRUPT_WITHOUT_HANDLER_ARGUMENT);
  EXPECT_NE(ended_by_default, windows_tests::INTERRUPT_HANDLED);
  EXPECT_NE(ended_by_default, windows_tests::INTERRUPT_MISSED) << "the interrupt never arrived";
}

// No change notices here yet: a store must find out by listing, so the watch must never
// claim that it reported everything.
TEST(WindowsFolderWatch, ClaimsNoCompleteReportSoCallersList) {
  TempDir folder;
  FolderWatch watch(folder.path());
  write_text(folder / "object", "bytes");
  std::vector<std::string> reported;
  const bool complete = watch.take_changes([&](std::string_view name) { reported.emplace_back(name); });
  EXPECT_FALSE(watch.active());
  EXPECT_FALSE(complete);
  EXPECT_TRUE(reported.empty());
}

}  // namespace
}  // namespace zelvo
