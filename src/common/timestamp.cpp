#include "common/timestamp.h"

#include <cstdio>
#include <ctime>

namespace zelvo {

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor, not a cast: a time just before a second belongs to that earlier second.
  const auto micros = floor<microseconds>(when.time_since_epoch());
  const auto whole = floor<seconds>(micros);
  const auto fraction = (micros - whole).count();
  const std::time_t t = static_cast<std::time_t>(whole.count());
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900,
                        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (fraction != 0) n += std::snprintf(text + n, sizeof text - n, ".%06lld", static_cast<long long>(fraction));
  std::snprintf(text + n, sizeof text - n, "+00:00");
  return text;
}

std::string now_timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

}  // namespace zelvo
