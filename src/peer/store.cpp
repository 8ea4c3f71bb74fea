#include "peer/store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"

namespace zelvo {

namespace {

constexpr std::string_view IDENTITY_FILE = "identity";
constexpr std::string_view PENDING_SUFFIX = ".pending";
constexpr std::size_t IDENTITY_RANDOM_BYTES = 32;
constexpr std::size_t MIN_TOKEN_LENGTH = 32;

void require_valid_limits(const std::string& token, std::int64_t quota, std::int64_t reserve) {
  if (token.size() < MIN_TOKEN_LENGTH || quota < 0 || reserve < 0) {
    throw InvalidInput("Use a long token and nonnegative storage limits");
  }
}

void require_nonnegative(std::int64_t bytes) {
  if (bytes < 0) throw InvalidInput("Use a long token and nonnegative storage limits");
}

[[noreturn]] void throw_filesystem_error(const std::error_code& error, const std::string& what,
                                         const fs::path& path) {
  errno = error.value();
  throw_system_error(what, path);
}

std::string trim_white_space(const std::string& text) {
  constexpr std::string_view white = " \t\n\r\f\v";
  auto first = text.find_first_not_of(white);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(white);
  return text.substr(first, last - first + 1);
}

// Whether anything, a dangling link included, has this name.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  auto status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return false;
  if (error) throw_filesystem_error(error, "Cannot inspect", path);
  return true;
}

std::string open_identity(const fs::path& root) {
  fs::path file = root / IDENTITY_FILE;
  if (!entry_exists(file)) write_file_atomically(file, random_hex(IDENTITY_RANDOM_BYTES));
  return trim_white_space(read_file(file));
}

struct FolderCloser {
  void operator()(DIR* folder) const { closedir(folder); }
};

bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// One stat per entry, relative to the open folder: usage is counted on every write and
// every status request, so it must stay cheap for folders of many thousands of objects.
// Entries that vanish meanwhile (a temporary being published) and non-regular entries
// (after following a link) count nothing.
std::int64_t folder_bytes(const fs::path& folder) {
  std::unique_ptr<DIR, FolderCloser> listing(opendir(folder.c_str()));
  if (!listing) throw_system_error("Cannot list", folder);
  int descriptor = dirfd(listing.get());
  std::int64_t total = 0;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(listing.get());
    if (!entry) break;
    if (is_dot_entry(entry->d_name)) continue;
    struct stat info {};
    if (fstatat(descriptor, entry->d_name, &info, 0) != 0) {
      if (errno == ENOENT) continue;
      throw_system_error("Cannot inspect", folder / entry->d_name);
    }
    if (S_ISREG(info.st_mode)) total += info.st_size;
  }
  if (errno != 0) throw_system_error("Cannot list", folder);
  return total;
}

void remove_if_present(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

void write_durably(const fs::path& temporary, BytesView payload) {
  File file = create_exclusive(temporary);
  file.write_all(payload);
  file.sync();
  file.close();
}

}  // namespace

std::int64_t stored_bytes(const fs::path& root) {
  return folder_bytes(root / "objects") + folder_bytes(root / "snapshots");
}

Store::Store(fs::path root, std::string token, std::int64_t quota_bytes, std::int64_t reserve_bytes)
    : root_(std::move(root)), token_(std::move(token)), quota_(quota_bytes), reserve_(reserve_bytes) {
  require_valid_limits(token_, quota_bytes, reserve_bytes);
  create_private_folders(root_);
  lock_ = std::make_shared<std::recursive_mutex>();
  id_ = open_identity(root_);
  create_private_folders(root_ / "objects");
  create_private_folders(root_ / "snapshots");
  // Objects are made durable in these folders; the folders' own entries must be too.
  sync_folder(root_);
}

void Store::set_quota(std::int64_t bytes) {
  require_nonnegative(bytes);
  quota_.store(bytes);
}

void Store::set_reserve(std::int64_t bytes) {
  require_nonnegative(bytes);
  reserve_.store(bytes);
}

std::int64_t Store::used() const { return usage_ ? usage_() : stored_bytes(root_); }

fs::path Store::path(std::string_view kind, std::string_view object_id) const {
  if ((kind != "objects" && kind != "snapshots") || !is_identifier(object_id)) {
    throw InvalidInput("Invalid object path");
  }
  return root_ / kind / object_id;
}

void Store::put(std::string_view kind, std::string_view object_id, BytesView payload) {
  fs::path final_path = path(kind, object_id);
  auto size = static_cast<std::int64_t>(payload.size());
  if (size < MIN_OBJECT || size > MAX_OBJECT) throw InvalidInput("Invalid object size");
  if (kind == "objects" && sha256_hex(payload) != object_id) {
    throw InvalidInput("Object checksum does not match");
  }

  std::shared_ptr<std::recursive_mutex> lock = lock_;
  std::lock_guard guard(*lock);

  if (entry_exists(final_path)) {
    if (read_file(final_path) == payload) return;
    throw AlreadyExists("Immutable object already exists");
  }
  if (used() + size > quota()) throw PeerError("Storage allocation is full");
  if (free_space(root_) - size < reserve()) {
    throw PeerError("Minimum disk free-space reserve reached");
  }

  fs::path temporary = final_path;
  temporary += PENDING_SUFFIX;
  try {
    write_durably(temporary, payload);
    // The folder is synced after the rename: an object answered as stored must survive a
    // power cut, or an owner would count a copy that is not there.
    publish_rename(temporary, final_path);
  } catch (...) {
    remove_if_present(temporary);
    throw;
  }
}

}  // namespace zelvo
