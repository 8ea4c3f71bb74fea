// One folder of immutable, opaque objects held for other devices within a byte quota and a
// free-space reserve. The store knows nothing of vaults, keys or owners; no object is ever
// deleted or overwritten through it. Objects appear only by atomic rename, so readers need
// no lock: they see no file or the complete object.
//
// A store holds its folder's lock file, "store.lock", for its whole life, taken without
// waiting when it opens. The opener that gets it is the folder's one user, so whatever
// temporary it finds then was left by a writer that was killed, and it removes them: they
// would count against the quota for ever, since backups send new ids. A second store on a
// folder in use (in this process or another) finds the lock taken, removes nothing and
// works as before.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/crypto.h"
#include "common/files.h"

namespace zelvo {

class Store {
 public:
  // Opens or creates the store at root. A token shorter than 32 characters or a negative
  // limit fails with InvalidInput before anything is created.
  Store(std::filesystem::path root, std::string token, std::int64_t quota_bytes,
        std::int64_t reserve_bytes = GiB);
  ~Store();

  const std::filesystem::path& root() const { return root_; }
  const std::string& token() const { return token_; }
  const std::string& id() const { return id_; }

  // Owners may change the limits at any time; every write reads the current values.
  std::int64_t quota() const { return quota_.load(); }
  void set_quota(std::int64_t bytes);
  std::int64_t reserve() const { return reserve_.load(); }
  void set_reserve(std::int64_t bytes);

  // Bytes held in "objects" and "snapshots", as a fresh count of both folders would find
  // them now. The folders are followed through the system's change notices rather than
  // listed on every call, so the cost does not grow with the number of objects.
  std::int64_t used() const;
  // The same count of this store's own two folders, whatever usage its owner set: what an
  // owner counting several stores adds up.
  std::int64_t own_used() const;
  // The file of an object after validating kind and id (InvalidInput "Invalid object path").
  std::filesystem::path path(std::string_view kind, std::string_view object_id) const;
  // Stores an object, or accepts an identical one already present. See the error kinds:
  // InvalidInput for a bad name, size or digest; AlreadyExists for different bytes under
  // the name; PeerError for the quota or the reserve; IoError for the file system.
  void put(std::string_view kind, std::string_view object_id, BytesView payload);
  // The same, with the payload's digest already taken.
  void put(std::string_view kind, std::string_view object_id, const DigestedBytes& payload);

  // Several stores may share one lock, and a store's usage may be counted by its owner.
  // Either may be replaced while other threads write and count: each call uses the one it
  // found when it began.
  void set_lock(std::shared_ptr<std::recursive_mutex> lock);
  void set_usage(std::function<std::int64_t()> usage);

 private:
  std::filesystem::path root_;
  File folder_lock_;  // open only where this store took the lock
  std::string token_;
  std::atomic<std::int64_t> quota_;
  std::atomic<std::int64_t> reserve_;
  std::string id_;
  // Guards the two handles below, not what they guard: a call copies the handle it needs and
  // works with that copy. (A plain mutex rather than atomic<shared_ptr>, whose lock bit the
  // thread checker cannot see.)
  mutable std::mutex handles_mutex_;
  std::shared_ptr<std::recursive_mutex> lock_;
  std::shared_ptr<const std::function<std::int64_t()>> usage_;
  std::shared_ptr<std::recursive_mutex> current_lock() const;
  void check_object(std::string_view kind, std::string_view object_id, BytesView payload,
                    const std::function<std::string()>& digest_hex) const;
  void write_object(std::string_view kind, std::string_view object_id, BytesView payload);
  std::shared_ptr<const std::function<std::int64_t()>> current_usage() const;
  class FolderSizes;
  std::unique_ptr<FolderSizes> object_sizes_;
  std::unique_ptr<FolderSizes> snapshot_sizes_;
};

// The usage rule of a store folder: the sizes of all regular files directly inside
// "objects" and "snapshots", whatever their names.
std::int64_t stored_bytes(const std::filesystem::path& root);

}  // namespace zelvo
