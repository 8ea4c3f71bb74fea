// Helpers of the Windows test executable: temporary folders, whole-file text, and running this
// executable again as a second process.
#pragma once

#include <filesystem>
#include <string>

namespace zelvo::windows_tests {

namespace fs = std::filesystem;

// A new, empty folder under the user's temporary folder, removed with everything in it.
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

void write_text(const fs::path& path, const std::string& content);
std::string read_text(const fs::path& path);

// The argument that makes this executable try the file lock on a path and exit with
// LOCK_TAKEN or LOCK_REFUSED instead of running tests.
inline constexpr char TRY_LOCK_ARGUMENT[] = "--try-lock";
inline constexpr int LOCK_TAKEN = 10;
inline constexpr int LOCK_REFUSED = 11;
// Runs this executable with the try-lock argument in a new process and returns its exit code.
int try_lock_in_another_process(const fs::path& path);

// Wine stands in for Windows in the cross build's test run; a few calls differ there.
bool running_under_wine();

}  // namespace zelvo::windows_tests
