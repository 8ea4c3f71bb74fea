// What a vault's backups have placed, kept on the owner's computer so that the next backup
// need not read, encrypt and send again what is already stored: for each backed-up file the
// identity it had when it was read, its digest and its manifest entry with the peers of every
// chunk; for a file whose backup was cut short, the chunks placed so far; and the chunks of each
// of this vault's snapshots, from which the allowance is counted without asking the peers.
//
// It is a cache. Deleting it costs one backup that sends everything and loses nothing; a file
// that is not a sound index is set aside and a new one made. It lives in one SQLite file,
// owner-only, used by one backup at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace zelvo {

// How a file looked when it was read. A file that looks the same again is taken as unchanged,
// as other backup tools do: same size, modification time, identity (device and inode, or the
// volume and file index on Windows) and, where the system keeps one, change time.
struct FileIdentity {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::int64_t> ctime_ns;

  bool operator==(const FileIdentity&) const = default;
};

// A chunk as a manifest records it (object id, plaintext length, the peers that took it) and,
// kept on this computer only, the SHA-256 of its plaintext, so that a file read again can tell
// which of its chunks it already placed.
struct IndexedChunk {
  std::string id;
  std::int64_t bytes = 0;
  std::vector<std::string> peers;
  std::string plain_sha256;

  bool operator==(const IndexedChunk&) const = default;
};

// What the index holds of one manifest path with a given identity.
struct IndexedFile {
  // The whole manifest entry of the file, as a backup wrote it; absent while the file's backup
  // has not finished (it was cut short).
  std::optional<Json> entry;
  // The chunks placed for it so far, in file order, from the first on; all of them once the
  // entry exists.
  std::vector<IndexedChunk> chunks;
};

class PlacementIndex {
 public:
  // Opens the index at file, or creates it and its folders (owner-only). A file that cannot be
  // opened as an index of this program, or that fails SQLite's integrity check, is renamed to
  // FILE + ".damaged" (replacing an earlier one) and a new index is made in its place; warn is
  // called once with a one-line message saying so and naming both files. Other failures (no
  // permission, a full disk) are IoError.
  static std::unique_ptr<PlacementIndex> open(const std::filesystem::path& file,
                                              const std::function<void(const std::string&)>& warn);
  virtual ~PlacementIndex() = default;

  // --- files ---

  // What was recorded for manifest_path, when it was recorded with exactly this identity;
  // nullopt when nothing was, or under another identity.
  virtual std::optional<IndexedFile> find(const std::string& manifest_path, const FileIdentity& identity) = 0;
  // Starts the record of a file that a backup reads now, replacing whatever the path had
  // unless it had the same identity: then its chunks placed so far stay, and begin_file keeps
  // them (a backup that resumes passes the chunks it reuses again through add_chunk).
  virtual void begin_file(const std::string& manifest_path, const FileIdentity& identity) = 0;
  // Chunk number `position` (from 0) of the file being recorded, placed on its peers. Positions
  // arrive in order; one already recorded is replaced.
  virtual void add_chunk(const std::string& manifest_path, std::size_t position, const IndexedChunk& chunk) = 0;
  // The file's backup finished: its whole manifest entry.
  virtual void complete_file(const std::string& manifest_path, const Json& entry) = 0;

  // --- this vault's snapshots ---

  // Records a snapshot of this vault and the chunks its manifest names (id and plaintext
  // length are used; a chunk named by several snapshots or files counts once). Recording it
  // again changes nothing.
  virtual void record_snapshot(const std::string& snapshot_id, const std::vector<IndexedChunk>& chunks) = 0;
  virtual bool has_snapshot(const std::string& snapshot_id) = 0;
  virtual std::vector<std::string> snapshot_ids() = 0;
  // Whether a chunk id is named by a recorded snapshot.
  virtual bool counts_chunk(const std::string& chunk_id) = 0;
  // The plaintext bytes of the distinct chunks named by the recorded snapshots.
  virtual std::int64_t stored_bytes() = 0;
  // Set once a listing of the snapshots answered by every configured peer was recorded: from
  // then on the index knows every snapshot this computer did not make itself and can stand in
  // for a peer that is off.
  virtual bool knows_catalogue() = 0;
  virtual void set_knows_catalogue() = 0;

  // Writes are grouped into transactions that commit every few hundred milliseconds; flush
  // commits what is pending now. The destructor flushes too, and a backup that fails or is
  // stopped flushes before it reports, so what it placed is kept.
  virtual void flush() = 0;
};

// The file of a vault's index inside folder: the vault's identity (a digest of its key that
// reveals nothing of it) with the extension ".sqlite3".
std::filesystem::path index_file(const std::filesystem::path& folder, const std::string& vault_identity);

// Where the command line keeps its indexes: $XDG_CACHE_HOME/zelvo-backup/index, else
// ~/.cache/zelvo-backup/index; %LOCALAPPDATA%\Zelvo Backup\index on Windows.
std::filesystem::path command_line_index_folder();

}  // namespace zelvo
