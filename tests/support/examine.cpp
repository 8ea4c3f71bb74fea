/*
 * Reads back what a test left on disk or in a JSON object as plain values that one assertion can
 * compare. Directory iteration gives no fixed order, so the readers that return names, paths or a
 * tree's lines sort them first. Two ways of meeting trouble stand side by side: entries_of and
 * bytes_below collect errors in an error_code and end with what they have, while the others throw.
 * Modes and times have a Windows and a POSIX body, and reading them concerns a link itself, not
 * its target.
 */
#include "support/examine.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include "common/platform.h"
#ifdef _WIN32
#include "common/platform_windows.h"
#endif
#include "support/test_support.h"

namespace zelvo::testing {

namespace {

// A path as UTF-8 text, as results and messages carry it.
std::string text_of(const fs::path& path) {
#ifdef _WIN32
  return windows::utf8_of(path);
#else
  return path.string();
#endif
}

// With forward slashes, as expectations are written; elsewhere a backslash is part of a name.
std::string generic_text_of(const fs::path& path) {
  std::string text = text_of(path);
#ifdef _WIN32
  std::replace(text.begin(), text.end(), '\\', '/');
#endif
  return text;
}

}  // namespace

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  // Covers only a folder missing at the start; one that vanishes during the loop makes the
  // iterator throw.
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(text_of(entry.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  // A range-for would step with the throwing operator++. Here a missing folder or a failed step
  // sets error instead, and the loop ends with the entries gathered so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::int64_t bytes_below(const fs::path& folder) {
  std::int64_t bytes = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    // A code of its own keeps trouble with one entry out of the loop condition, so the walk goes
    // on to the next entry.
    std::error_code ignored;
    if (it->is_regular_file(ignored)) bytes += static_cast<std::int64_t>(it->file_size(ignored));
  }
  return bytes;
}

std::string describe_tree(const fs::path& folder) {
  // The set sorts the finished lines, so the text does not depend on iteration order. A folder a
  // holding a file b with content x gives "a/" and then "a/b = x".
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string line = generic_text_of(fs::relative(entry.path(), folder));
    // Links are asked about first, because is_regular_file follows them: a link to a file would
    // otherwise appear with its target's content.
    if (entry.is_symlink()) {
      line += " -> " + generic_text_of(fs::read_symlink(entry.path()));
    } else if (entry.is_regular_file()) {
      line += " = " + read_text(entry.path());
    } else {
      line += "/";
    }
    entries.insert(std::move(line));
  }
  std::string description;
  for (const std::string& line : entries) description += line + "\n";
  return description;
}

#ifdef _WIN32
// Windows keeps access lists, not permission bits: a test of the bits has nothing to read.
unsigned mode_of(const fs::path& path) {
  throw std::runtime_error("Windows keeps no permission bits: " + text_of(path));
}

std::int64_t mtime_ns_of(const fs::path& path) {
  const auto status = status_without_following(path);
  if (!status) throw std::runtime_error("nothing at " + path.string());
  return status->mtime_ns;
}

// Folders too, and a link itself rather than its target.
void set_mtime_ns(const fs::path& path, std::int64_t ns) {
  // Without FILE_FLAG_BACKUP_SEMANTICS the call refuses folders, and without
  // FILE_FLAG_OPEN_REPARSE_POINT it would open a link's target.
  HANDLE handle = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + text_of(path));
  set_file_times(windows::file_of_handle(handle, path, false), ns);
}
#else
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) throw std::runtime_error("lstat failed: " + path.string());
  // The mask drops the file type and keeps the setuid, setgid and sticky bits: a regular file's
  // 0100600 becomes 0600.
  return info.st_mode & 07777;
}

std::int64_t mtime_ns_of(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) throw std::runtime_error("lstat failed");
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

void set_mtime_ns(const fs::path& path, std::int64_t ns) {
  // Seconds rounded down, so that a time before the epoch has its nanoseconds counted forward.
  const std::int64_t seconds = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  // For ns = -1, seconds is -1 and the remainder -1 + 1000000000 = 999999999, within the 0 to
  // 999999999 that utimensat accepts.
  const timespec time{seconds, static_cast<long>(ns - seconds * 1000000000)};
  timespec times[2] = {time, time};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("utimensat failed");
}

#endif

}  // namespace zelvo::testing
