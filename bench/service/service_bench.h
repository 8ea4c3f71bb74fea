// The membership service's benchmarks: what the sections share.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::bench {

struct ServiceBenchOptions {
  std::filesystem::path work;              // databases and logs of the serve processes
  std::string nginx_url;                   // a static file that nginx serves, for comparison
  std::optional<std::string> postgres;     // a PostgreSQL URI for the two-process relay figures
  std::chrono::milliseconds duration{5000};  // of each rate measurement
  int samples = 50;                        // of each latency measurement
  int memory_rounds = 3;                   // of each peak-memory measurement, fresh processes each
};

void authorise_section(const ServiceBenchOptions& options);
void relay_section(const ServiceBenchOptions& options);

// Rows of text under a heading, columns padded to their widest cell.
class Table {
 public:
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void print() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

std::string fixed(double value, int decimals);
std::string met(bool goal_met);  // "met" or "NOT met"

}  // namespace zelvo::bench
