// Shared test helpers: temporary folders and running the real zelvo binary.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::testing {

namespace fs = std::filesystem;

// A new, empty folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& child) const { return path_ / child; }

 private:
  fs::path path_;
};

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

void write_text(const fs::path& path, const std::string& content);
std::string read_text(const fs::path& path);

}  // namespace zelvo::testing
