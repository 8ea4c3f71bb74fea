// The real zelvo-service, run by the bench as an operator runs it: `serve` as a child process
// (ready once it prints the line naming its URL, stopped with SIGTERM) and the operator
// commands, whose JSON on standard output the bench reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"

namespace zelvo::bench {

// The whole text of a file, empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

class ServeProcess {
 public:
  // Starts `serve --database DATABASE --listen 127.0.0.1:0` and waits for its listening line;
  // what it prints goes to files in log_folder. StateError when it exits or stays silent.
  ServeProcess(const std::string& database, const std::filesystem::path& log_folder);
  ~ServeProcess();  // stops it
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  const std::string& url() const { return url_; }
  pid_t pid() const { return pid_; }
  // The process's peak resident size (VmHWM), in bytes.
  std::int64_t peak_resident_bytes() const;
  // SIGTERM, then waits for the exit; false when it did not exit 0. Harmless when repeated.
  bool stop();

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// Runs an operator command of zelvo-service on database and returns its JSON output;
// StateError when it fails.
Json operator_command(const std::string& database, const std::vector<std::string>& arguments);

// An approved account with a new e-mail address, and codes to enrol count devices into it.
std::vector<std::string> enrolment_codes(const std::string& database, const std::string& email, int count);

}  // namespace zelvo::bench
