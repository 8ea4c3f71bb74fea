#include "common/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/errors.h"

namespace zelvo {

namespace {

constexpr std::int64_t NS_PER_SECOND = 1000000000;

EntryType entry_type(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::regular;
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

FileStatus to_status(const struct stat& info) {
  FileStatus status;
  status.type = entry_type(info.st_mode);
  status.inode = info.st_ino;
  status.device = info.st_dev;
  status.mtime_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * NS_PER_SECOND + info.st_mtim.tv_nsec;
  status.size = info.st_size;
  return status;
}

struct FolderCloser {
  void operator()(DIR* folder) const { closedir(folder); }
};

}  // namespace

std::optional<FileStatus> status_without_following(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_system_error("Cannot read the status of", path);
  }
  return to_status(info);
}

FileStatus status_of_open(const File& file) {
  struct stat info {};
  if (fstat(file.fd(), &info) != 0)
    throw_system_error("Cannot read the status of an open file", {});
  return to_status(info);
}

std::optional<std::uint32_t> file_attributes(const fs::path&) { return std::nullopt; }

std::vector<std::string> list_folder(const fs::path& folder) {
  std::unique_ptr<DIR, FolderCloser> listing(opendir(folder.c_str()));
  if (!listing) throw_system_error("Cannot list", folder);
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(listing.get());
    if (!entry) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  if (errno != 0) throw_system_error("Cannot list", folder);
  return names;
}

File open_without_following(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return File();
    throw_system_error("Cannot open", path);
  }
  return File(fd, path);
}

void set_file_times(const fs::path& path, std::int64_t time_ns) {
  // The nanoseconds must lie in [0, 1e9), for times before 1970 too.
  std::int64_t seconds = time_ns / NS_PER_SECOND;
  std::int64_t nanoseconds = time_ns % NS_PER_SECOND;
  if (nanoseconds < 0) {
    seconds -= 1;
    nanoseconds += NS_PER_SECOND;
  }
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = static_cast<long>(nanoseconds);
  times[1] = times[0];
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw_system_error("Cannot set the times of", path);
  }
}

void create_folder_exclusive(const fs::path& path, unsigned mode) {
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0)
    throw_system_error("Cannot create", path);
}

void rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    throw_system_error("Cannot move to", to);
  }
}

fs::path absolute_path(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) throw IoError(error.message());
  fs::path normal = absolute.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace zelvo
