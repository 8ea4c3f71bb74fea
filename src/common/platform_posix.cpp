/*
 * Wraps POSIX and Linux file calls, turning each stat result into a FileStatus through to_status
 * and each unexpected failure into an exception. A Folder owns a directory descriptor, and its
 * operations on entries are relative to that descriptor, so they stay in the opened folder even if
 * its path is renamed. Names pass through require_entry_name before they reach a system call. The
 * stored path only labels errors and the Folder and File objects handed out.
 */
#include "common/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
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

// Nanoseconds since the epoch fit 64 bits only from 1678 to 2262; outside, the product
// would wrap to a wrong date, so the time is clamped and marked instead.
void set_mtime(const struct timespec& time, FileStatus& status) {
  auto seconds = static_cast<std::int64_t>(time.tv_sec);
  auto fraction = static_cast<std::int64_t>(time.tv_nsec);
  // Before 1970 the fraction is taken from the next second up, so the earliest time that
  // fits is not lost to an intermediate product that does not.
  if (seconds < 0 && fraction > 0) {
    // Half a second before 1970 arrives as -1 s plus 500000000 ns and becomes 0 s minus 500000000
    // ns. The total is the same, but the product moves toward zero.
    seconds += 1;
    fraction -= NS_PER_SECOND;
  }
  std::int64_t nanoseconds = 0;
  status.mtime_in_range = !__builtin_mul_overflow(seconds, NS_PER_SECOND, &nanoseconds) &&
                          !__builtin_add_overflow(nanoseconds, fraction, &nanoseconds);
  if (!status.mtime_in_range) {
    nanoseconds = time.tv_sec < 0 ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max();
  }
  status.mtime_ns = nanoseconds;
}

FileStatus to_status(const struct stat& info) {
  FileStatus status;
  status.type = entry_type(info.st_mode);
  status.inode = info.st_ino;
  status.device = info.st_dev;
  set_mtime(info.st_mtim, status);
  status.size = info.st_size;
  // A scratch status lets the change time use the same conversion. FileStatus has no range mark
  // set for ctime here, so a clamped value is dropped rather than passed off as real.
  FileStatus changed;
  set_mtime(info.st_ctim, changed);
  if (changed.mtime_in_range) status.ctime_ns = changed.mtime_ns;
  return status;
}

// The nanoseconds must lie in [0, 1e9), for times before 1970 too.
struct timespec to_timespec(std::int64_t time_ns) {
  std::int64_t seconds = time_ns / NS_PER_SECOND;
  std::int64_t nanoseconds = time_ns % NS_PER_SECOND;
  // Division truncates toward zero, so -1 ns gives 0 s and -1 ns; borrowing a second makes it -1 s
  // and 999999999 ns.
  if (nanoseconds < 0) {
    seconds -= 1;
    nanoseconds += NS_PER_SECOND;
  }
  struct timespec time {};
  time.tv_sec = static_cast<time_t>(seconds);
  time.tv_nsec = static_cast<long>(nanoseconds);
  return time;
}

// A name of an entry inside a folder, never a path that could step elsewhere.
void require_entry_name(const std::string& name, const fs::path& folder) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    // No system call has failed at this point, so errno must be given the reason before the throw.
    errno = EINVAL;
    throw_system_error("Cannot use the name \"" + name + "\" in", folder);
  }
}

struct FolderCloser {
  void operator()(DIR* folder) const { closedir(folder); }
};

}  // namespace

std::optional<FileStatus> status_without_following(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    // ENOTDIR means that something above the last name is not a folder, so nothing can exist at
    // the path either.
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
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because the work in the loop may have changed it.
    errno = 0;
    const dirent* entry = readdir(listing.get());
    if (!entry) break;
    // Copied at once, since the next readdir may overwrite the entry.
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  if (errno != 0) throw_system_error("Cannot list", folder);
  return names;
}

File open_without_following(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. O_NOFOLLOW covers
  // only the last component; links earlier in the path are still followed.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP is how O_NOFOLLOW reports a link, so the caller gets a default File instead of an
    // exception.
    if (errno == ELOOP) return File();
    throw_system_error("Cannot open", path);
  }
  return File(fd, path);
}

void set_file_times(const File& file, std::int64_t time_ns) {
  // The first element is the access time and the second the modification time; both get the same
  // value.
  const struct timespec times[2] = {to_timespec(time_ns), to_timespec(time_ns)};
  if (futimens(file.fd(), times) != 0) throw_system_error("Cannot set the times of an open file", {});
}

Folder Folder::open(const fs::path& path) {
  // A link at this path is followed, unlike in open_folder; O_DIRECTORY then refuses a target that
  // is not a folder.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_system_error("Cannot open folder", path);
  return Folder(fd, path);
}

Folder::Folder(Folder&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  // The descriptor has one owner: without this reset, both destructors would close it.
  other.handle_ = NO_HANDLE;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  // Assigning to itself would otherwise close the descriptor that it is meant to keep.
  if (this != &other) {
    if (is_open()) ::close(descriptor());
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = NO_HANDLE;
  }
  return *this;
}

Folder::~Folder() {
  if (is_open()) ::close(descriptor());
}

FileStatus Folder::status() const {
  struct stat info {};
  if (fstat(descriptor(), &info) != 0) throw_system_error("Cannot read the status of", path_);
  return to_status(info);
}

std::optional<FileStatus> Folder::child_status(const std::string& name) const {
  require_entry_name(name, path_);
  struct stat info {};
  if (fstatat(descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_system_error("Cannot read the status of", path_ / name);
  }
  return to_status(info);
}

bool Folder::owned_by_current_user() const {
  struct stat info {};
  if (fstat(descriptor(), &info) != 0) throw_system_error("Cannot read the status of", path_);
  // Compares with the effective user, whose rights the process acts with, not with the user who
  // started it.
  return info.st_uid == geteuid();
}

void Folder::create_folder(const std::string& name, unsigned mode) const {
  require_entry_name(name, path_);
  // The umask may take bits away from mode. A name that already exists is an error here, unlike in
  // open_or_create_folders.
  if (mkdirat(descriptor(), name.c_str(), static_cast<mode_t>(mode)) != 0) {
    throw_system_error("Cannot create", path_ / name);
  }
}

Folder Folder::open_folder(const std::string& name) const {
  require_entry_name(name, path_);
  int fd = openat(descriptor(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_system_error("Cannot open folder", path_ / name);
  return Folder(fd, path_ / name);
}

Folder Folder::open_or_create_folders(const fs::path& relative) const {
  // A second descriptor of its own, so the caller may close either.
  int fd = openat(descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_system_error("Cannot open folder", path_);
  Folder current(fd, path_);
  // "a/b" is walked as "a", then "b". An absolute path, a ".." or a trailing slash yields a
  // component that require_entry_name refuses; levels created before that remain.
  for (const fs::path& level : relative) {
    const std::string name = level.string();
    require_entry_name(name, current.path_);
    // EEXIST may also mean a file or a link at the name; open_folder below refuses both. The mode
    // applies only to levels created here.
    if (mkdirat(current.descriptor(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      throw_system_error("Cannot create folder", current.path_ / name);
    }
    // The child is opened before the assignment closes its parent's descriptor.
    current = current.open_folder(name);
  }
  return current;
}

File Folder::create_file(const std::string& name, unsigned mode) const {
  require_entry_name(name, path_);
  // O_EXCL also refuses a link at the name, even a dangling one.
  int fd = openat(descriptor(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) throw_system_error("Cannot create", path_ / name);
  return File(fd, path_ / name);
}

void Folder::rename_without_replacing(const std::string& from, const std::string& to) const {
  require_entry_name(from, path_);
  require_entry_name(to, path_);
  // The kernel checks the target and renames in one step, so an entry that appears at the last
  // moment is not overwritten.
  if (renameat2(descriptor(), from.c_str(), descriptor(), to.c_str(), RENAME_NOREPLACE) != 0) {
    throw_system_error("Cannot move to", path_ / to);
  }
}

void Folder::remove_empty_folder(const std::string& name) const {
  require_entry_name(name, path_);
  if (unlinkat(descriptor(), name.c_str(), AT_REMOVEDIR) != 0) throw_system_error("Cannot remove", path_ / name);
}

void Folder::remove_contents() const {
  // A listing descriptor of its own: reading moves the offset of the descriptor it reads.
  int fd = openat(descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_system_error("Cannot open folder", path_);
  // On success the listing owns fd and closedir closes it; on failure fd still belongs to this
  // method.
  std::unique_ptr<DIR, FolderCloser> listing(fdopendir(fd));
  if (!listing) {
    ::close(fd);
    throw_system_error("Cannot list", path_);
  }
  // Names are gathered before anything is removed, because POSIX leaves open how a running listing
  // reacts to removals.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  for (const std::string& name : names) {
    std::optional<FileStatus> entry = child_status(name);
    // The entry disappeared after it was listed, so there is nothing left to remove.
    if (!entry) continue;
    // child_status does not follow links, so a link to a folder is unlinked itself and its target
    // is left alone.
    if (entry->type == EntryType::directory) {
      // Each nested level keeps two descriptors open, the Folder's and its listing's, so depth is
      // bounded by the descriptor limit.
      open_folder(name).remove_contents();
      remove_empty_folder(name);
    } else if (unlinkat(descriptor(), name.c_str(), 0) != 0) {
      throw_system_error("Cannot remove", path_ / name);
    }
  }
}

void Folder::sync() const {
  if (fsync(descriptor()) != 0) throw_system_error("Cannot flush", path_);
}

bool same_path_component(const fs::path& a, const fs::path& b) { return a == b; }

std::tm utc_calendar(std::time_t seconds) {
  std::tm utc{};
  // Fails when the year does not fit the int in tm_year.
  if (gmtime_r(&seconds, &utc) == nullptr) throw InvalidInput("Cannot convert the time to a UTC date");
  return utc;
}

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing gives an empty string; only an unset one gives nullopt.
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace zelvo
