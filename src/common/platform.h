// The operating-system side of reading and rebuilding user files, kept in one place: file
// status without following links, listing, opening, nanosecond times and folder moves.
// Only the POSIX side is written so far; there the platform reports no file attributes, so
// only the link type marks a link. Every failure is an IoError with the platform's message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"

namespace zelvo {

// The attribute bit that marks links and junctions on Windows.
inline constexpr std::uint32_t REPARSE_POINT_ATTRIBUTE = 0x400;

enum class EntryType { regular, directory, symlink, other };

// What the system reports about one file: enough to tell whether it was replaced or changed.
struct FileStatus {
  EntryType type = EntryType::other;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
};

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

// Sets access and modification time to nanoseconds since the Unix epoch.
void set_file_times(const fs::path& path, std::int64_t time_ns);

// Creates one folder that must not exist yet (AlreadyExists otherwise).
void create_folder_exclusive(const fs::path& path, unsigned mode = 0700);

// Renames a folder in one atomic step onto a name that must be free (AlreadyExists
// otherwise): the target appears whole or not at all, and nothing at it is replaced.
void rename_without_replacing(const fs::path& from, const fs::path& to);

// Absolute, relative to the current folder, without resolving links; "." and ".." steps
// and a trailing separator are removed as text.
fs::path absolute_path(const fs::path& path);

}  // namespace zelvo
