// File-system helpers. Every failure is an IoError carrying the platform's message
// (AlreadyExists where a target that must be new exists).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/bytes.h"

namespace zelvo {

namespace fs = std::filesystem;

// A path from UTF-8 text. A path made from a plain string takes it in the narrow encoding of
// the C library, which on Windows is not UTF-8.
inline fs::path path_of_utf8(std::string_view text) {
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// An open file descriptor, closed when the object goes. The path, when given, names the
// file in error messages. On Windows it is a C runtime descriptor over the system's handle,
// so both kinds of call reach the same open file.
class File {
 public:
  File() = default;
  explicit File(int fd, fs::path path = {}) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  void write_all(BytesView data);
  // Reads up to count bytes; returns fewer only at the end of the file.
  Bytes read_up_to(std::size_t count);
  // The current length of the open file.
  std::int64_t size() const;
  void sync();   // fsync
  void close();  // reports a failing close as IoError

 private:
  int fd_ = -1;
  fs::path path_;
};

// Creates a file that must not exist yet (AlreadyExists otherwise), open for writing only.
File create_exclusive(const fs::path& path, unsigned mode = 0600);
File open_for_reading(const fs::path& path);
// Opens for reading and appending, creating the file (default access) when it is missing.
File open_for_appending(const fs::path& path);

Bytes read_file(const fs::path& path);

// Forces a folder's entries (a new or renamed name in it) to stable storage.
void sync_folder(const fs::path& folder);

// Renames from over to in one step, replacing what is there, without syncing the folder.
void rename_replacing(const fs::path& from, const fs::path& to);

// Renames from over to atomically, then syncs the folder holding to so the new name
// survives a power cut.
void publish_rename(const fs::path& from, const fs::path& to);

// Replaces path atomically: an owner-only temporary in the same folder, written, flushed,
// fsynced, then published by rename. Readers see the old content or the new, never a part.
void write_file_atomically(const fs::path& path, BytesView data);

// Removes the regular files directly in folder whose names match, as far as the system
// lets it: one that cannot be removed now stays. For what a killed writer left behind, so
// only where the caller keeps every other writer of the folder out.
void remove_files_named(const fs::path& folder, bool (*matches)(std::string_view name));

// Whether a name is one that write_file_atomically gives its temporaries.
bool is_atomic_write_temporary(std::string_view name);
// The temporaries of atomic writes that a killed process left in folder (see
// remove_files_named for who may call it).
void remove_leftover_temporaries(const fs::path& folder);

// Creates a folder and missing parents; new folders are owner-only (0700).
void create_private_folders(const fs::path& path);

// Bytes available to this user on the volume holding path.
std::int64_t free_space(const fs::path& path);

// An IoError for the current errno (the C library's error number on every system), naming what failed ("Cannot open /a/b: No such file or
// directory"); AlreadyExists for EEXIST. An empty path is left out of the message.
[[noreturn]] void throw_system_error(const std::string& what, const fs::path& path);

}  // namespace zelvo
