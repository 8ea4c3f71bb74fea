// The membership service under load: the real zelvo-service, driven over loopback by devices
// of the bench's own, against nginx and a plain server of the bench for comparison.
//
// usage: zelvo_service_bench WORK_DIR --nginx URL [--postgres URI] [--seconds N] [--samples N]
//                            [--memory-rounds N] [--only authorise|relay]
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

#include "service_bench.h"

using namespace zelvo::bench;

namespace {

int usage() {
  std::cerr << "usage: zelvo_service_bench WORK_DIR --nginx URL [--postgres URI] [--seconds N] [--samples N]"
               " [--memory-rounds N] [--only authorise|relay]\n";
  return 2;
}

}  // namespace

namespace zelvo::bench {

void Table::print() const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows_) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows_) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // The first column is a label, the others are figures.
      const std::string pad(widths[i] - row[i].size(), ' ');
      line += i == 0 ? row[i] + pad : "  " + pad + row[i];
    }
    std::cout << line << "\n";
  }
  std::cout << std::flush;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string met(bool goal_met) { return goal_met ? "met" : "NOT met"; }

}  // namespace zelvo::bench

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ServiceBenchOptions options;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--nginx" && has_value) {
      options.nginx_url = argv[++i];
    } else if (argument == "--postgres" && has_value) {
      options.postgres = argv[++i];
    } else if (argument == "--seconds" && has_value) {
      options.duration = std::chrono::milliseconds(static_cast<long>(std::atof(argv[++i]) * 1000));
    } else if (argument == "--samples" && has_value) {
      options.samples = std::atoi(argv[++i]);
    } else if (argument == "--memory-rounds" && has_value) {
      options.memory_rounds = std::atoi(argv[++i]);
    } else if (argument == "--only" && has_value) {
      only = argv[++i];
    } else if (options.work.empty() && !argument.starts_with("--")) {
      options.work = std::filesystem::absolute(argument);
    } else {
      return usage();
    }
  }
  if (options.work.empty() || options.duration.count() <= 0 || options.samples < 1 || options.memory_rounds < 1) {
    return usage();
  }
  if (only != "" && only != "authorise" && only != "relay") return usage();
  if (options.nginx_url.empty() && only != "relay") return usage();
  try {
    std::filesystem::create_directories(options.work);
    std::cout << "Machine: " << std::thread::hardware_concurrency() << " cores\n";
    // The relay's latencies first: the authorise runs leave many closing connections on
    // loopback for a minute, which slow every new connection.
    if (only.empty() || only == "relay") relay_section(options);
    if (only.empty() || only == "authorise") authorise_section(options);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "zelvo_service_bench: " << error.what() << std::endl;
    return 1;
  }
}
