// The operating-system side of reading and rebuilding user files, kept in one place: file
// status without following links, listing, opening, nanosecond times, folder moves and
// work relative to an open folder.
// On POSIX systems the platform reports no file attributes, so only the link type marks a
// link; on Windows links and junctions carry the reparse-point attribute and show as symlink.
// Names and paths are UTF-8 text here; the Windows side converts them to UTF-16 at its calls.
// Every failure is an IoError with the platform's message.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"

namespace zelvo {

// The attribute bit that marks links and junctions on Windows.
inline constexpr std::uint32_t REPARSE_POINT_ATTRIBUTE = 0x400;

enum class EntryType { regular, directory, symlink, other };

// What the system reports about one file: enough to tell whether it was replaced or changed.
// mtime_ns holds nanoseconds since the Unix epoch; a time outside what that can hold
// (before 1678 or after 2262) is clamped to the nearest end and marked out of range. On
// Windows, inode is the file index and device the volume serial number.
struct FileStatus {
  EntryType type = EntryType::other;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  std::int64_t mtime_ns = 0;
  bool mtime_in_range = true;
  std::int64_t size = 0;
  // When the entry's status last changed (POSIX ctime, the Windows change time), in
  // nanoseconds since the epoch; nullopt where the system reports none or it does not fit.
  std::optional<std::int64_t> ctime_ns;
};

// Whether two statuses name the same file system object (device and identity).
bool same_object(const FileStatus& a, const FileStatus& b);

// lstat: the entry itself, never a link's target; nullopt when nothing is there.
std::optional<FileStatus> status_without_following(const fs::path& path);
// fstat of an open file.
FileStatus status_of_open(const File& file);
// The Windows file attributes of an entry; nullopt where the platform has none.
std::optional<std::uint32_t> file_attributes(const fs::path& path);

// The names in a folder, in the order the system lists them ("." and ".." left out).
std::vector<std::string> list_folder(const fs::path& folder);

// Opens for reading without following a final link and without blocking if a pipe was
// swapped in. Returns a closed File when the entry has become a link.
File open_without_following(const fs::path& path);

// Sets access and modification time of an open file to nanoseconds since the Unix epoch.
// Windows keeps 100 ns steps: the time is rounded down to its step.
void set_file_times(const File& file, std::int64_t time_ns);

// An open folder. Work through it stays in that folder even when someone renames the
// folder or swaps its name for a link, which work by path names would follow. Every name
// given to it is a single entry name, never a path with separators, and no operation
// follows a link at that name. The path is kept for messages only.
class Folder {
 public:
  Folder() = default;
  // Opens a folder by path; links in the path are followed, as the user meant them.
  static Folder open(const fs::path& path);
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  bool is_open() const { return handle_ != NO_HANDLE; }
  const fs::path& path() const { return path_; }

  FileStatus status() const;
  // The entry at name itself; nullopt when nothing is there.
  std::optional<FileStatus> child_status(const std::string& name) const;
  // Whether the open folder belongs to the user this process runs as.
  bool owned_by_current_user() const;

  // A folder that must not exist yet (AlreadyExists otherwise). The mode applies where the
  // system has modes; on Windows the folder takes the access its parent passes on.
  void create_folder(const std::string& name, unsigned mode = 0700) const;
  // Opens a subfolder; a link at name is refused with IoError.
  Folder open_folder(const std::string& name) const;
  // Creates the missing levels of a relative path below this folder (owner-only) and
  // opens the deepest; existing folders are fine, links on the way are refused.
  Folder open_or_create_folders(const fs::path& relative) const;
  // A file that must not exist yet, open for writing only.
  File create_file(const std::string& name, unsigned mode = 0600) const;

  // Renames one entry of this folder onto a name that must be free (AlreadyExists
  // otherwise), in one atomic step: the target appears whole or not at all.
  void rename_without_replacing(const std::string& from, const std::string& to) const;
  // Removes a subfolder that must be empty by then.
  void remove_empty_folder(const std::string& name) const;
  // Removes everything inside this folder, depth first, never following a link.
  void remove_contents() const;
  // Forces the folder's entries to stable storage.
  void sync() const;

 private:
  // A descriptor on POSIX systems, a HANDLE on Windows; both use -1 for none.
  using NativeHandle = std::intptr_t;
  static constexpr NativeHandle NO_HANDLE = -1;

  Folder(NativeHandle handle, fs::path path) : handle_(handle), path_(std::move(path)) {}
  int descriptor() const { return static_cast<int>(handle_); }

  NativeHandle handle_ = NO_HANDLE;
  fs::path path_;
};

// The UTC calendar reading (as gmtime gives it) of seconds since the Unix epoch, for every
// time a nanosecond clock can hold; one the system cannot convert fails with InvalidInput.
std::tm utc_calendar(std::time_t seconds);

// An environment variable's value as UTF-8 text, the encoding paths are made from
// (path_of_utf8); nullopt when it is not set. On Windows it is read wide, as the narrow
// environment is in the ANSI code page, which cannot hold most names.
std::optional<std::string> environment_text(const char* name);

// Absolute, relative to the current folder, without resolving links; "." and ".." steps
// and a trailing separator are removed as text.
fs::path absolute_path(const fs::path& path);

// Whether two entry names are the same name as the platform compares them: without regard to
// letter case on Windows (as its file systems fold it), exactly elsewhere.
bool same_path_component(const fs::path& a, const fs::path& b);
// Paths compared as the platform compares them, component by component: without regard to
// letter case on Windows, exactly elsewhere. Neither is made absolute or resolved first.
bool same_path(const fs::path& a, const fs::path& b);
// Whether path lies strictly below folder in that sense; a sibling whose name merely begins
// with the folder's name is not inside it.
bool path_is_inside(const fs::path& path, const fs::path& folder);

}  // namespace zelvo
