// Helpers that the Linux and the Windows test executables share: temporary folders,
// whole-file text, and the kind of error an action raises. Only the C++ library is used.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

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

void write_text(const fs::path& path, const std::string& content);
std::string read_text(const fs::path& path);

// Symbolic links to a file and to a folder; on Windows through the system's call, which the
// C++ library of MinGW lacks.
void make_symlink(const fs::path& target, const fs::path& link);
void make_directory_symlink(const fs::path& target, const fs::path& link);
// Whether links can be made here: Wine's call reports success and makes none, and Windows
// makes them only with the right to (developer mode, or an administrator).
bool symbolic_links_work();
#define ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS()                                                  \
  if (!::zelvo::testing::symbolic_links_work())                                              \
  GTEST_SKIP() << "no symbolic links can be made here (Wine makes none; Windows needs the right)"

// "AlreadyExists" or "IoError" for those kinds, another error's message, or "no error".
std::string kind_of_failure(const std::function<void()>& action);

}  // namespace zelvo::testing
