#include "managed/managed_storage.h"

#include <system_error>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"

namespace zelvo {

namespace {

constexpr const char* INVALID_LIMITS = "Invalid storage limits";
constexpr std::size_t ACCOUNT_ID_LENGTH = 32;

// The Store insists on a long token; no managed request presents one, so nothing compares it.
constexpr const char* MANAGED_PLACEHOLDER_TOKEN = "managed-storage-admits-by-proof-not-by-token";

void require_nonnegative(std::int64_t bytes) {
  if (bytes < 0) throw InvalidInput(INVALID_LIMITS);
}

bool is_account_id(const std::string& text) {
  if (text.size() != ACCOUNT_ID_LENGTH) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

[[noreturn]] void fail_listing(const std::error_code& error, const fs::path& folder) {
  throw IoError("Cannot list " + folder.string() + ": " + error.message());
}

// The Store's rule for one folder: regular files directly inside, links followed. An entry
// that vanishes while it is looked at (a temporary being published) counts nothing.
std::int64_t folder_bytes(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return 0;  // an account folder cut short by a crash
  std::int64_t total = 0;
  fs::directory_iterator entries(folder, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    std::error_code ignored;
    if (!fs::is_regular_file(entries->path(), ignored)) continue;
    const std::uintmax_t size = fs::file_size(entries->path(), ignored);
    if (!ignored) total += static_cast<std::int64_t>(size);
  }
  if (error) fail_listing(error, folder);
  return total;
}

}  // namespace

// The count over all account folders, shared by the storage and the usage hook of each of its
// stores (a store handed out may outlive the storage). A folder whose store is open is counted
// by that store, which follows its folders' changes instead of listing them; a folder of an
// earlier run that no store has opened yet can change only through a store, so it is listed
// once and its count kept until one opens it.
class ManagedStorage::Usage {
 public:
  explicit Usage(fs::path root) : root_(std::move(root)) {}

  void opened(const std::string& account_id, const std::shared_ptr<Store>& store) {
    std::lock_guard guard(mutex_);
    open_[account_id] = store;
    unopened_.erase(account_id);
  }

  std::int64_t total() {
    std::int64_t bytes = 0;
    for (const fs::path& folder : account_folders()) bytes += folder_total(folder.filename().string(), folder);
    return bytes;
  }

 private:
  std::vector<fs::path> account_folders() const {
    std::vector<fs::path> folders;
    std::error_code error;
    fs::directory_iterator entries(root_, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
      std::error_code ignored;
      if (fs::is_directory(entries->path(), ignored)) folders.push_back(entries->path());
    }
    if (error) fail_listing(error, root_);
    return folders;
  }

  std::int64_t folder_total(const std::string& name, const fs::path& folder) {
    std::shared_ptr<Store> store;
    {
      std::lock_guard guard(mutex_);
      if (auto found = open_.find(name); found != open_.end()) store = found->second.lock();
      if (!store) {
        if (auto known = unopened_.find(name); known != unopened_.end()) return known->second;
      }
    }
    if (store) return store->own_used();
    const std::int64_t bytes = folder_bytes(folder / "objects") + folder_bytes(folder / "snapshots");
    std::lock_guard guard(mutex_);
    // A store opened meanwhile counts for itself from the next call on.
    if (!open_.contains(name)) unopened_.emplace(name, bytes);
    return bytes;
  }

  const fs::path root_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<Store>> open_;  // weak: the stores hold this count
  std::map<std::string, std::int64_t> unopened_;
};

std::string peer_identity(const std::string& device_id) { return sha256_hex("zelvo-managed:" + device_id); }

ManagedStorage::ManagedStorage(fs::path root, std::int64_t quota, std::int64_t reserve)
    : root_(std::move(root)), quota_(quota), reserve_(reserve) {
  create_private_folders(root_);
  require_nonnegative(quota);
  require_nonnegative(reserve);
  lock_ = std::make_shared<std::recursive_mutex>();
  usage_ = std::make_shared<Usage>(root_);
}

ManagedStorage::~ManagedStorage() = default;

std::int64_t ManagedStorage::used() const { return usage_->total(); }

void ManagedStorage::set_quota(std::int64_t bytes) {
  require_nonnegative(bytes);
  quota_.store(bytes);
}

void ManagedStorage::set_reserve(std::int64_t bytes) {
  require_nonnegative(bytes);
  reserve_.store(bytes);
}

std::string ManagedStorage::id() const {
  std::lock_guard guard(id_mutex_);
  return id_;
}

void ManagedStorage::set_id(std::string id) {
  std::lock_guard guard(id_mutex_);
  id_ = std::move(id);
}

std::shared_ptr<Store> ManagedStorage::account(const std::string& account_id) {
  if (!is_account_id(account_id)) throw InvalidInput("Invalid account scope");
  std::lock_guard guard(*lock_);
  auto found = accounts_.find(account_id);
  if (found != accounts_.end()) return found->second;
  auto store = std::make_shared<Store>(root_ / account_id, MANAGED_PLACEHOLDER_TOKEN, quota(), reserve());
  store->set_lock(lock_);
  store->set_usage([usage = usage_] { return usage->total(); });
  usage_->opened(account_id, store);
  accounts_.emplace(account_id, store);
  return store;
}

}  // namespace zelvo
