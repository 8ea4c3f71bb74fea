// Shared test helpers: those of every platform, and running the real zelvo binary.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/portable_support.h"

namespace zelvo::testing {

namespace fs = std::filesystem;

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::optional<fs::path> cwd;
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
  std::chrono::milliseconds timeout{120000};              // then SIGKILL
  std::string input;
};

// Runs a program with arguments, capturing both output streams.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
// Runs build/zelvo with the arguments.
ProcessResult run_zelvo(const std::vector<std::string>& args, const ProcessOptions& options = {});

}  // namespace zelvo::testing
