// What the end-to-end benchmarks share: their command line (a work folder, --rounds N and
// switches of their own) and the clock they read.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelvo::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

struct BenchArguments {
  int rounds = 3;
  std::filesystem::path work;
  std::set<std::string> switches;  // those of `known_switches` that were given

  bool has(const std::string& name) const { return switches.contains(name); }
};

// WORK_DIR, --rounds N (at least 1) and any of `known_switches`; nothing else.
inline std::optional<BenchArguments> parse_bench_arguments(
    int argc, char** argv, const std::vector<std::string>& known_switches = {}) {
  BenchArguments arguments;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    bool known = std::find(known_switches.begin(), known_switches.end(), argument) != known_switches.end();
    if (known) {
      arguments.switches.insert(argument);
    } else if (argument == "--rounds" && i + 1 < argc) {
      arguments.rounds = std::atoi(argv[++i]);
      if (arguments.rounds < 1) return std::nullopt;
    } else if (arguments.work.empty() && !argument.starts_with("--")) {
      arguments.work = std::filesystem::absolute(argument);
    } else {
      return std::nullopt;
    }
  }
  if (arguments.work.empty()) return std::nullopt;
  return arguments;
}

}  // namespace zelvo::bench
