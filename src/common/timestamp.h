// Timestamps as the system writes them: UTC, ISO 8601, microseconds, "+00:00",
// e.g. 2025-01-02T03:04:05.123456+00:00; the fraction is left out when it is zero.
#pragma once

#include <chrono>
#include <string>

namespace zelvo {

std::string format_timestamp(std::chrono::system_clock::time_point when);
std::string now_timestamp();

}  // namespace zelvo
