// The POSIX side of the file helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/files.h"

namespace zelvo {
namespace {

File open_checked(const fs::path& path, int flags, unsigned mode, const char* what) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw_system_error(what, path);
  return File(fd, path);
}

// After a failed mkdir: a folder already there is accepted as it is, anything else fails.
void accept_existing_folder(const fs::path& folder) {
  if (errno != EEXIST) throw_system_error("Cannot create folder", folder);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) throw_system_error("Cannot inspect", folder);
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    throw_system_error("Cannot create folder", folder);
  }
}

}  // namespace

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

void File::write_all(BytesView data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd_, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_system_error("Cannot write", path_);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

Bytes File::read_up_to(std::size_t count) {
  Bytes data(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::read(fd_, data.data() + filled, count - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_system_error("Cannot read", path_);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  data.resize(filled);
  return data;
}

std::int64_t File::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) throw_system_error("Cannot inspect", path_);
  return static_cast<std::int64_t>(info.st_size);
}

void File::sync() {
  if (::fsync(fd_) != 0) throw_system_error("Cannot flush", path_);
}

void File::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  // On Linux the descriptor is released even when close reports EINTR; retrying could close
  // a descriptor that another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) throw_system_error("Cannot close", path_);
}

File create_exclusive(const fs::path& path, unsigned mode) {
  // O_EXCL also refuses a symbolic link at the path, even a dangling one.
  return open_checked(path, O_CREAT | O_EXCL | O_WRONLY, mode, "Cannot create");
}

File open_for_reading(const fs::path& path) { return open_checked(path, O_RDONLY, 0, "Cannot open"); }

File open_for_appending(const fs::path& path) {
  return open_checked(path, O_RDWR | O_APPEND | O_CREAT, 0644, "Cannot open");
}

void sync_folder(const fs::path& folder) {
  File handle = open_checked(folder, O_RDONLY | O_DIRECTORY, 0, "Cannot open folder");
  handle.sync();
  handle.close();
}

void rename_replacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_system_error("Cannot rename " + from.string() + " to", to);
}

// From the deepest level up: usually the folder or its parent exists already, and one or two
// system calls settle it (a restore asks once for every file).
void create_private_folders(const fs::path& path) {
  if (!path.has_relative_path()) return;  // nothing, or only the root
  if (::mkdir(path.c_str(), 0700) == 0) return;
  if (errno == ENOENT) {  // a level above is missing too
    create_private_folders(path.parent_path());
    if (::mkdir(path.c_str(), 0700) == 0) return;
  }
  accept_existing_folder(path);
}

std::int64_t free_space(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) throw_system_error("Cannot query free space of", path);
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

void throw_system_error(const std::string& what, const fs::path& path) {
  const int code = errno;
  char buffer[256];
  // GNU strerror_r: thread-safe and returns the text, which may not be in buffer.
  const char* reason = strerror_r(code, buffer, sizeof buffer);
  std::string message = what;
  if (!path.empty()) message += " " + path.string();
  message += ": ";
  message += reason;
  if (code == EEXIST) throw AlreadyExists(message);
  throw IoError(message);
}

}  // namespace zelvo
