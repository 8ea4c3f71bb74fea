#include "peer/store.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/file_lock.h"
#include "common/files.h"
#include "common/folder_watch.h"
#include "common/platform.h"

namespace zelvo {

namespace {

constexpr std::string_view IDENTITY_FILE = "identity";
constexpr std::string_view LOCK_FILE = "store.lock";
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

// What an entry counts now: its size if it is a regular file after following a link.
std::int64_t current_size(const fs::path& file) {
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (status.type() == fs::file_type::not_found) return 0;
  if (error) throw_filesystem_error(error, "Cannot inspect", file);
  if (status.type() != fs::file_type::regular) return 0;
  const std::uintmax_t size = fs::file_size(file, error);
  if (error == std::errc::no_such_file_or_directory) return 0;  // gone since its status was read
  if (error) throw_filesystem_error(error, "Cannot inspect", file);
  return static_cast<std::int64_t>(size);
}

std::int64_t folder_bytes(const fs::path& folder) {
  std::int64_t total = 0;
  for (const std::string& name : list_folder(folder)) total += current_size(folder / name);
  return total;
}

void remove_if_present(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

// The name put gives the temporary of an object: its id and ".pending".
bool is_put_temporary(std::string_view name) {
  return name.ends_with(PENDING_SUFFIX) &&
         is_identifier(name.substr(0, name.size() - PENDING_SUFFIX.size()));
}

// Open with the lock when no other store has the folder open, else closed.
File claim_sole_use(const fs::path& root) {
  File lock = open_for_appending(root / LOCK_FILE);
  if (!try_lock_exclusive(lock)) return File();
  return lock;
}

// The identity's atomic write and every put leave a temporary when killed midway.
void remove_leftovers(const fs::path& root) {
  remove_leftover_temporaries(root);
  remove_files_named(root / "objects", is_put_temporary);
  remove_files_named(root / "snapshots", is_put_temporary);
}

void write_durably(const fs::path& temporary, BytesView payload) {
  File file = create_exclusive(temporary);
  file.write_all(payload);
  file.sync();
  file.close();
}

}  // namespace

// Usage is counted on every write and every status request, so it must stay cheap for
// folders of many thousands of objects, and listing such a folder is not. The entries of the
// folder are kept, with the size of each file named by an identifier: such a file never
// changes once it exists. The kernel's change notifications keep the entries current, and
// every changed name is looked at again; without them (no watch to spare, an overflow, the
// folder itself changed) a count lists the folder and looks at every entry afresh. Every
// other entry (temporaries, links, foreign files) is looked at on every count, so the total
// is always what a fresh count would find.
class Store::FolderSizes {
 public:
  explicit FolderSizes(fs::path folder) : folder_(std::move(folder)), watch_(folder_) {}

  std::int64_t total() {
    std::lock_guard guard(mutex_);
    try {
      const bool complete = watch_.take_changes([this](std::string_view name) {
        if (current_) examine(std::string(name));
      });
      if (!complete || !current_) {
        current_ = false;
        relist();
        current_ = watch_.active();
      }
    } catch (...) {
      current_ = false;  // reported changes may be lost with the failure: list next time
      throw;
    }
    return object_bytes_ + other_bytes();
  }

 private:
  struct Object {
    std::int64_t size;
  };

  // One entry as it is now, after the kernel reported a change of its name.
  void examine(const std::string& name) {
    forget(name);
    add(name, status_without_following(folder_ / name));
  }

  // Every entry is looked at again: a listing shows names and inodes only, and a file
  // rewritten in place keeps both while its size changes unreported.
  void relist() {
    objects_.clear();
    others_.clear();
    object_bytes_ = 0;
    for (const std::string& name : list_folder(folder_)) add(name, status_without_following(folder_ / name));
  }

  // An entry as its status (not following a link) shows it; nothing when it vanished
  // meanwhile (a temporary being published).
  void add(const std::string& name, const std::optional<FileStatus>& status) {
    if (!status) return;
    if (status->type == EntryType::regular && is_identifier(name)) {
      add_object(name, Object{status->size});
    } else {
      others_.insert(name);
    }
  }

  void add_object(const std::string& name, const Object& object) {
    objects_.insert_or_assign(name, object);
    object_bytes_ += object.size;
  }

  void forget(const std::string& name) {
    others_.erase(name);
    auto known = objects_.find(name);
    if (known == objects_.end()) return;
    object_bytes_ -= known->second.size;
    objects_.erase(known);
  }

  std::int64_t other_bytes() const {
    std::int64_t total = 0;
    for (const std::string& name : others_) total += current_size(folder_ / name);
    return total;
  }

  const fs::path folder_;
  FolderWatch watch_;
  std::mutex mutex_;
  bool current_ = false;  // the entries are those in the folder, but for unreported changes
  std::unordered_map<std::string, Object> objects_;  // regular files named by an identifier
  std::unordered_set<std::string> others_;           // looked at on every count
  std::int64_t object_bytes_ = 0;
};

std::int64_t stored_bytes(const fs::path& root) {
  return folder_bytes(root / "objects") + folder_bytes(root / "snapshots");
}

Store::Store(fs::path root, std::string token, std::int64_t quota_bytes, std::int64_t reserve_bytes)
    : root_(std::move(root)), token_(std::move(token)), quota_(quota_bytes), reserve_(reserve_bytes) {
  require_valid_limits(token_, quota_bytes, reserve_bytes);
  create_private_folders(root_);
  create_private_folders(root_ / "objects");
  create_private_folders(root_ / "snapshots");
  folder_lock_ = claim_sole_use(root_);
  if (folder_lock_.is_open()) remove_leftovers(root_);
  lock_ = std::make_shared<std::recursive_mutex>();
  id_ = open_identity(root_);
  object_sizes_ = std::make_unique<FolderSizes>(root_ / "objects");
  snapshot_sizes_ = std::make_unique<FolderSizes>(root_ / "snapshots");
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

Store::~Store() = default;

void Store::set_usage(std::function<std::int64_t()> usage) {
  std::shared_ptr<const std::function<std::int64_t()>> counted;
  if (usage) counted = std::make_shared<const std::function<std::int64_t()>>(std::move(usage));
  std::lock_guard guard(handles_mutex_);
  usage_ = std::move(counted);
}

void Store::set_lock(std::shared_ptr<std::recursive_mutex> lock) {
  std::lock_guard guard(handles_mutex_);
  lock_ = std::move(lock);
}

std::shared_ptr<std::recursive_mutex> Store::current_lock() const {
  std::lock_guard guard(handles_mutex_);
  return lock_;
}

std::shared_ptr<const std::function<std::int64_t()>> Store::current_usage() const {
  std::lock_guard guard(handles_mutex_);
  return usage_;
}

std::int64_t Store::used() const {
  if (auto usage = current_usage()) return (*usage)();
  return own_used();
}

std::int64_t Store::own_used() const { return object_sizes_->total() + snapshot_sizes_->total(); }

fs::path Store::path(std::string_view kind, std::string_view object_id) const {
  if ((kind != "objects" && kind != "snapshots") || !is_identifier(object_id)) {
    throw InvalidInput("Invalid object path");
  }
  return root_ / kind / object_id;
}

void Store::put(std::string_view kind, std::string_view object_id, BytesView payload) {
  check_object(kind, object_id, payload, [&] { return sha256_hex(payload); });
  write_object(kind, object_id, payload);
}

void Store::put(std::string_view kind, std::string_view object_id, const DigestedBytes& payload) {
  check_object(kind, object_id, payload.bytes(), [&] { return payload.sha256_hex(); });
  write_object(kind, object_id, payload.bytes());
}

// Name, size and, for objects, the digest that names them; snapshots are not hashed.
void Store::check_object(std::string_view kind, std::string_view object_id, BytesView payload,
                         const std::function<std::string()>& digest_hex) const {
  path(kind, object_id);
  auto size = static_cast<std::int64_t>(payload.size());
  if (size < MIN_OBJECT || size > MAX_OBJECT) throw InvalidInput("Invalid object size");
  if (kind == "objects" && digest_hex() != object_id) throw InvalidInput("Object checksum does not match");
}

void Store::write_object(std::string_view kind, std::string_view object_id, BytesView payload) {
  fs::path final_path = path(kind, object_id);
  auto size = static_cast<std::int64_t>(payload.size());
  std::shared_ptr<std::recursive_mutex> lock = current_lock();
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
