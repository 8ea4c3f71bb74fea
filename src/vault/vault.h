// A vault is one owner's encrypted backup space spread over storage peers: the vault key,
// the peers in vault order, and the storage the owner contributes (from which the backup
// allowance follows). It owns nothing on disk and is cheap to build for every operation.
// A vault is used by one thread at a time; inside an operation its requests to the peers
// overlap within the bounds of vault/overlap.h, with the results of a one-by-one walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/json.h"
#include "peer/peer_client.h"
#include "vault/progress.h"

namespace zelvo {

class PlacementIndex;

inline constexpr std::int64_t CHUNK_SIZE = 1048576;
inline constexpr int COPIES = 3;
inline constexpr std::string_view CHUNK_CONTEXT = "chunk/v1";
inline constexpr std::string_view KIT_FORMAT = "zelvo-backup-recovery-v1";
// The most skipped entries a backup result lists by path.
inline constexpr std::size_t MAX_SKIPPED_LISTED = 1000;

// The associated data that binds a manifest to its snapshot id.
std::string manifest_context(std::string_view snapshot_id);

// Canonical JSON of value as bytes (pure ASCII).
Bytes encode(const Json& value);
// Writes encode(value) to a new owner-only file (AlreadyExists when anything is there).
void save_private(const std::filesystem::path& path, const Json& value);
// The storage a device contributes: percentage of the free space, within the reserve.
std::int64_t allocation(std::int64_t free_bytes, std::int64_t percentage,
                        std::int64_t reserve_bytes);

class Vault {
 public:
  Vault(Bytes key, std::vector<ClientPtr> peers, std::int64_t contribution_bytes);
  static Vault create(std::vector<ClientPtr> peers, std::int64_t contribution_bytes);
  static Vault load(const std::filesystem::path& kit_path);

  const Bytes& key() const { return key_; }
  const std::vector<ClientPtr>& peers() const { return peers_; }
  std::int64_t contribution() const { return contribution_; }

  // A digest of the key that names this vault's files on this computer (its placement index)
  // and reveals nothing of the key.
  std::string identity() const;
  // The placement index that backups consult and keep: with one, a file that looks as it did
  // when the index recorded it is not read again (unless reread is set, when every file is read
  // and only its chunks that read the same are not sent again), a backup cut short is resumed,
  // and usage is counted locally. Without one, every file is read and sent.
  void use_index(std::shared_ptr<PlacementIndex> index, bool reread = false);
  const std::shared_ptr<PlacementIndex>& index() const { return index_; }
  bool rereads() const { return reread_; }

  // The recovery kit; `export` itself is a reserved word.
  Json recovery_kit() const;
  void export_kit(const std::filesystem::path& path) const;

  Bytes encrypt(BytesView plaintext, std::string_view context) const;
  Bytes decrypt(BytesView payload, std::string_view context) const;

  // Places the object on the first three peers of its ranking that accept and read it
  // back; returns their ids in ranking order. The ranked peers are tried at once.
  std::vector<std::string> replicate(std::string_view kind, std::string_view object_id,
                                     BytesView payload);
  // The plaintext of the first authentic copy, asking first the peers `recorded` names (ids,
  // as a manifest records where it placed an object), then the others in vault order.
  Bytes fetch(std::string_view kind, std::string_view object_id, std::string_view context,
              const std::vector<std::string>& recorded = {});

  // The snapshot's checked manifest. An id that every peer answers it does not hold fails
  // with StateError "No saved version with this id: ID"; when some peer is down or holds a
  // copy that does not authenticate, with the PeerError of fetch, as the version may exist.
  Json manifest(std::string_view snapshot_id);
  std::vector<Json> snapshots(bool require_all = false);

  // The long operations report to progress when given one, and end with Interrupted at the
  // next safe point (between chunks or objects) once a stop is requested on stop.
  // backup returns the manifest as stored, followed by what it left out and did not store:
  // "skipped", present only when something was skipped, lists links, junctions and special
  // files as {"path", "reason"} in walk order, at most MAX_SKIPPED_LISTED of them; beyond
  // that "skipped_count" gives the total.
  Json backup(const std::vector<std::filesystem::path>& folders, Progress* progress = nullptr,
              std::stop_token stop = {});
  Json restore(std::string_view snapshot_id, const std::filesystem::path& destination,
               Progress* progress = nullptr, std::stop_token stop = {});
  Json verify(std::string_view snapshot_id, bool repair = false, Progress* progress = nullptr,
              std::stop_token stop = {});

 private:
  Bytes key_;
  std::vector<ClientPtr> peers_;
  std::int64_t contribution_;
  std::shared_ptr<PlacementIndex> index_;
  bool reread_ = false;
};

}  // namespace zelvo
