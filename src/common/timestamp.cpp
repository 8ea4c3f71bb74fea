/*
 * Converts between clock time points and ISO 8601 text. Formatting splits a time into whole
 * seconds and a microsecond remainder, then appends each piece to one stack buffer. Parsing moves
 * a single cursor forward through the text: each helper consumes only what it accepts, so the
 * calls must follow the order of the fields. The date comes first, then an optional time and
 * offset, and the result is shifted to UTC only if an offset was read.
 */
#include "common/timestamp.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

#include "common/errors.h"
#include "common/platform.h"

namespace zelvo {

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor, not a cast: a time just before a second belongs to that earlier second.
  const auto micros = floor<microseconds>(when.time_since_epoch());
  // Flooring keeps the remainder between 0 and 999999 even before 1970: -1 microsecond becomes
  // second -1 with fraction 999999, printed as 1969-12-31T23:59:59.999999+00:00.
  const auto whole = floor<seconds>(micros);
  const auto fraction = (micros - whole).count();
  const std::time_t t = static_cast<std::time_t>(whole.count());
  const std::tm utc = utc_calendar(t);
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900,
                        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // n is the length written so far, so each piece overwrites the previous terminator. Padding to
  // six digits keeps 5 microseconds as .000005.
  if (fraction != 0) n += std::snprintf(text + n, sizeof text - n, ".%06lld", static_cast<long long>(fraction));
  std::snprintf(text + n, sizeof text - n, "+00:00");
  return text;
}

std::string now_timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

namespace {

// Walks ISO 8601 text one field at a time; every mismatch is the same refusal.
class TimestampReader {
 public:
  explicit TimestampReader(std::string_view text) : text_(text) {}

  [[noreturn]] void refuse() const {
    throw InvalidInput("Invalid ISO 8601 date and time: '" + std::string(text_) + "'");
  }
  bool done() const { return at_ == text_.size(); }
  bool accept(char c) {
    if (done() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool accept_any(std::string_view choices, char& taken) {
    if (done() || choices.find(text_[at_]) == std::string_view::npos) return false;
    taken = text_[at_++];
    return true;
  }
  void expect(char c) {
    if (!accept(c)) refuse();
  }
  // Takes exactly count digits, so "7" is refused where "07" is due. Only the upper bound is
  // checked; a caller for which zero is wrong must test that itself.
  int digits(std::size_t count, int highest) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (done() || text_[at_] < '0' || text_[at_] > '9') refuse();
      value = value * 10 + (text_[at_++] - '0');
    }
    if (value > highest) refuse();
    return value;
  }
  // At least one digit; only the first six count, as microseconds.
  std::chrono::microseconds fraction() {
    std::int64_t micros = 0;
    std::size_t count = 0;
    while (!done() && text_[at_] >= '0' && text_[at_] <= '9') {
      // Later digits are consumed but not added, so a fraction of any length cannot overflow:
      // "1234567" gives 123456.
      if (count < 6) micros = micros * 10 + (text_[at_] - '0');
      ++count;
      ++at_;
    }
    if (count == 0) refuse();
    // Scales short fractions up to microseconds: "5" becomes 500000.
    for (std::size_t i = count; i < 6; ++i) micros *= 10;
    return std::chrono::microseconds(micros);
  }
  // [:MM[:SS[.fraction]]] after the hours, as a duration.
  std::chrono::microseconds rest_of_time(int hours) {
    using namespace std::chrono;
    microseconds total = duration_cast<microseconds>(std::chrono::hours(hours));
    if (!accept(':')) return total;
    total += minutes(digits(2, 59));
    if (!accept(':')) return total;
    total += seconds(digits(2, 59));
    if (accept('.')) total += fraction();
    return total;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

std::chrono::sys_days read_date(TimestampReader& reader) {
  using namespace std::chrono;
  const int year = reader.digits(4, 9999);
  reader.expect('-');
  const int month = reader.digits(2, 12);
  reader.expect('-');
  const int day = reader.digits(2, 31);
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // The field limits still let through month 00 or 2025-02-30, which ok() catches. Year 0 is valid
  // to chrono and needs its own test.
  if (year == 0 || !date.ok()) reader.refuse();
  return sys_days(date);
}

// The offset east of UTC, or nullopt when the text names none.
std::optional<std::chrono::microseconds> read_offset(TimestampReader& reader) {
  if (reader.accept('Z')) return std::chrono::microseconds(0);
  char sign = 0;
  if (!reader.accept_any("+-", sign)) return std::nullopt;
  const std::chrono::microseconds offset = reader.rest_of_time(reader.digits(2, 23));
  return sign == '-' ? -offset : offset;
}

}  // namespace

ParsedTimestamp parse_timestamp(std::string_view text) {
  TimestampReader reader(text);
  std::chrono::system_clock::time_point when(read_date(reader));
  char separator = 0;
  std::optional<std::chrono::microseconds> offset;
  if (reader.accept_any("T ", separator)) {
    // Once a separator is taken the hours are mandatory; a bare date stays at midnight without an
    // offset.
    when += reader.rest_of_time(reader.digits(2, 23));
    offset = read_offset(reader);
  }
  if (!reader.done()) reader.refuse();
  // An offset east of UTC is ahead of it, hence the subtraction: 12:00+02:00 becomes 10:00 UTC.
  if (offset) when -= *offset;
  return {when, offset.has_value()};
}

}  // namespace zelvo
