#include "vault/placement_index.h"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/errors.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/sqlite.h"
#include "common/utf8.h"

namespace zelvo {
namespace {

using Clock = std::chrono::steady_clock;

// Grouping commits keeps a backup of many small files from syncing at each one; what a crash
// can lose is the last fraction of a second, which the next backup sends again.
constexpr std::chrono::milliseconds GROUP_INTERVAL{250};
constexpr std::chrono::milliseconds BUSY_TIMEOUT{5000};
// In the file's header, so that another program's SQLite file is never taken for an index.
constexpr std::int64_t APPLICATION_ID = 0x5a6c7649;  // "ZlvI"
constexpr std::int64_t INDEX_SCHEMA_VERSION = 1;
constexpr const char* MESSAGE_PREFIX = "Placement index";

// MIGRATIONS[n] brings an index from schema n to schema n + 1; only constant text here.
// Device and inode are unsigned 64-bit values stored in SQLite's signed integers, bit for bit.
constexpr std::array<std::string_view, INDEX_SCHEMA_VERSION> MIGRATIONS = {
    R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (0);
CREATE TABLE files (
  path TEXT PRIMARY KEY NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  ctime_ns INTEGER,
  entry TEXT
) WITHOUT ROWID;
CREATE TABLE chunks (
  path TEXT NOT NULL,
  position INTEGER NOT NULL,
  id TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  peers TEXT NOT NULL,
  plain_sha256 TEXT NOT NULL,
  PRIMARY KEY (path, position)
) WITHOUT ROWID;
CREATE TABLE snapshots (id TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID;
CREATE TABLE snapshot_chunks (id TEXT PRIMARY KEY NOT NULL, bytes INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE meta (name TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL) WITHOUT ROWID;
)sql",
};

constexpr std::string_view KNOWS_CATALOGUE = "knows_catalogue";

// The file is not a sound index of this program; raised only while opening.
struct NotAnIndex {};

fs::path with_suffix(fs::path path, const char* suffix) {
  path += suffix;
  return path;
}

void create_owner_only(const fs::path& file) {
  if (status_without_following(file)) return;
  try {
    create_exclusive(file, 0600).close();
  } catch (const AlreadyExists&) {
    // Made by another process a moment ago; the checks that follow judge it.
  }
}

void remove_if_present(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error) throw IoError("Cannot remove " + path.string() + ": " + error.message());
}

// The damaged file goes to FILE.damaged, its log and shared-memory files beside it under the
// matching names, so that neither a stale log reaches the new index nor one of an earlier
// damaged file reaches this one. The companions go first: the main file left behind by a
// crash half-way is only judged again.
void set_aside(const fs::path& file, const fs::path& damaged) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path companion = with_suffix(file, suffix);
    if (status_without_following(companion)) {
      rename_replacing(companion, with_suffix(damaged, suffix));
    } else {
      remove_if_present(with_suffix(damaged, suffix));
    }
  }
  rename_replacing(file, damaged);
}

FileIdentity identity_in(const Statement& row, int first) {
  FileIdentity identity;
  identity.size = row.number(first);
  identity.mtime_ns = row.number(first + 1);
  identity.device = static_cast<std::uint64_t>(row.number(first + 2));
  identity.inode = static_cast<std::uint64_t>(row.number(first + 3));
  if (!row.is_null(first + 4)) identity.ctime_ns = row.number(first + 4);
  return identity;
}

IndexedChunk chunk_in(const Statement& row) {
  IndexedChunk chunk;
  chunk.id = row.text(0);
  chunk.bytes = row.number(1);
  chunk.peers = parse_json(row.text(2)).get<std::vector<std::string>>();
  chunk.plain_sha256 = row.text(3);
  return chunk;
}

class SqlitePlacementIndex final : public PlacementIndex {
 public:
  // Throws NotAnIndex for a file that is not a sound index, IoError for anything else.
  explicit SqlitePlacementIndex(const fs::path& file) : db_(file, MESSAGE_PREFIX) {
    create_owner_only(file);
    db_.open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, BUSY_TIMEOUT);
    try {
      check_is_index();
      use_wal();
      migrate();
    } catch (const DatabaseError& error) {
      if (error.damaged()) throw NotAnIndex{};
      throw;
    }
  }

  ~SqlitePlacementIndex() override {
    try {
      std::lock_guard lock(mutex_);
      commit_pending();
    } catch (...) {
      // Nothing to report to: an uncommitted group is lost, which only costs a resend.
    }
  }

  std::optional<IndexedFile> find(const std::string& manifest_path, const FileIdentity& identity) override {
    std::lock_guard lock(mutex_);
    std::optional<IndexedFile> found = recorded_file(manifest_path, identity);
    commit_if_due();
    return found;
  }

  void begin_file(const std::string& manifest_path, const FileIdentity& identity) override {
    std::lock_guard lock(mutex_);
    write_begins();
    if (recorded_identity(manifest_path) != identity) {
      Statement forget(db_, "DELETE FROM chunks WHERE path = ?1");
      forget.bind(1, std::string_view(manifest_path)).run();
    }
    Statement record(db_,
                     "INSERT OR REPLACE INTO files (path, size, mtime_ns, device, inode, ctime_ns, entry) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL)");
    record.bind(1, std::string_view(manifest_path))
        .bind(2, identity.size)
        .bind(3, identity.mtime_ns)
        .bind(4, static_cast<std::int64_t>(identity.device))
        .bind(5, static_cast<std::int64_t>(identity.inode))
        .bind(6, identity.ctime_ns)
        .run();
    commit_if_due();
  }

  void add_chunk(const std::string& manifest_path, std::size_t position, const IndexedChunk& chunk) override {
    std::lock_guard lock(mutex_);
    write_begins();
    Statement add(db_,
                  "INSERT OR REPLACE INTO chunks (path, position, id, bytes, peers, plain_sha256) "
                  "SELECT ?1, ?2, ?3, ?4, ?5, ?6 WHERE EXISTS (SELECT 1 FROM files WHERE path = ?1)");
    add.bind(1, std::string_view(manifest_path))
        .bind(2, static_cast<std::int64_t>(position))
        .bind(3, std::string_view(chunk.id))
        .bind(4, chunk.bytes)
        .bind(5, std::string_view(write_json(Json(chunk.peers), JsonForm::compact)))
        .bind(6, std::string_view(chunk.plain_sha256))
        .run();
    if (add.changes() == 0) refuse_not_begun(manifest_path);
    commit_if_due();
  }

  void complete_file(const std::string& manifest_path, const Json& entry) override {
    std::lock_guard lock(mutex_);
    write_begins();
    Statement complete(db_, "UPDATE files SET entry = ?2 WHERE path = ?1");
    complete.bind(1, std::string_view(manifest_path))
        .bind(2, std::string_view(write_json(entry, JsonForm::compact)))
        .run();
    if (complete.changes() == 0) refuse_not_begun(manifest_path);
    commit_if_due();
  }

  // The snapshot and its chunks commit together: one recorded without all of them would be
  // counted short for good, as recording it again changes nothing.
  void record_snapshot(const std::string& snapshot_id, const std::vector<IndexedChunk>& chunks) override {
    std::lock_guard lock(mutex_);
    write_begins();
    Statement snapshot(db_, "INSERT INTO snapshots (id) VALUES (?1)");
    if (snapshot.bind(1, std::string_view(snapshot_id)).run_unless_duplicate()) {
      for (const IndexedChunk& chunk : chunks) {
        Statement named(db_, "INSERT OR IGNORE INTO snapshot_chunks (id, bytes) VALUES (?1, ?2)");
        named.bind(1, std::string_view(chunk.id)).bind(2, chunk.bytes).run();
      }
    }
    commit_if_due();
  }

  bool has_snapshot(const std::string& snapshot_id) override {
    std::lock_guard lock(mutex_);
    Statement query(db_, "SELECT 1 FROM snapshots WHERE id = ?1");
    const bool found = query.bind(1, std::string_view(snapshot_id)).step();
    commit_if_due();
    return found;
  }

  std::vector<std::string> snapshot_ids() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    Statement query(db_, "SELECT id FROM snapshots ORDER BY id");
    while (query.step()) ids.push_back(query.text(0));
    commit_if_due();
    return ids;
  }

  bool counts_chunk(const std::string& chunk_id) override {
    std::lock_guard lock(mutex_);
    Statement query(db_, "SELECT 1 FROM snapshot_chunks WHERE id = ?1");
    const bool found = query.bind(1, std::string_view(chunk_id)).step();
    commit_if_due();
    return found;
  }

  std::int64_t stored_bytes() override {
    std::lock_guard lock(mutex_);
    Statement query(db_, "SELECT coalesce(sum(bytes), 0) FROM snapshot_chunks");
    const std::int64_t bytes = query.step() ? query.number(0) : 0;
    commit_if_due();
    return bytes;
  }

  bool knows_catalogue() override {
    std::lock_guard lock(mutex_);
    Statement query(db_, "SELECT value FROM meta WHERE name = ?1");
    const bool known = query.bind(1, KNOWS_CATALOGUE).step() && query.flag(0);
    commit_if_due();
    return known;
  }

  void set_knows_catalogue() override {
    std::lock_guard lock(mutex_);
    write_begins();
    Statement mark(db_, "INSERT OR REPLACE INTO meta (name, value) VALUES (?1, 1)");
    mark.bind(1, KNOWS_CATALOGUE).run();
    commit_if_due();
  }

  void flush() override {
    std::lock_guard lock(mutex_);
    commit_pending();
  }

 private:
  // --- opening ---

  // Reads only, so that a second opening beside a writer does not wait for its lock.
  void check_is_index() {
    Statement application(db_, "PRAGMA application_id");
    const std::int64_t id = application.step() ? application.number(0) : 0;
    if (id == 0 && !has_tables()) return;  // new and empty: the schema is made next
    if (id != APPLICATION_ID) throw NotAnIndex{};
    const std::int64_t version = schema_version();
    if (version < 1 || version > INDEX_SCHEMA_VERSION) throw NotAnIndex{};
    Statement check(db_, "PRAGMA quick_check");
    if (!check.step() || check.text(0) != "ok") throw NotAnIndex{};
  }

  bool has_tables() {
    Statement tables(db_, "SELECT count(*) FROM sqlite_master");
    return tables.step() && tables.number(0) > 0;
  }

  std::int64_t schema_version() {
    Statement table(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    table.bind(1, std::string_view("schema_version"));
    if (!table.step() || table.number(0) == 0) return 0;
    Statement version(db_, "SELECT max(version) FROM schema_version");
    return version.step() ? version.number(0) : 0;
  }

  // A power cut may lose the last commits under NORMAL, never tear the file: right for a cache.
  void use_wal() {
    Statement mode(db_, "PRAGMA journal_mode = WAL");
    if (!mode.step() || mode.text(0) != "wal") db_.fail("cannot switch to write-ahead logging");
    db_.exec("PRAGMA synchronous = NORMAL");
  }

  void migrate() {
    if (schema_version() == INDEX_SCHEMA_VERSION) return;
    WriteTransaction transaction(db_);
    const std::int64_t found = schema_version();  // another process may have made it since
    if (found == 0) db_.exec("PRAGMA application_id = " + std::to_string(APPLICATION_ID));
    for (std::int64_t version = found; version < INDEX_SCHEMA_VERSION; ++version) {
      db_.exec(MIGRATIONS[static_cast<std::size_t>(version)]);
      Statement mark(db_, "UPDATE schema_version SET version = ?1");
      mark.bind(1, version + 1).run();
    }
    transaction.commit();
  }

  // --- files ---

  std::optional<FileIdentity> recorded_identity(const std::string& manifest_path) {
    Statement query(db_, "SELECT size, mtime_ns, device, inode, ctime_ns FROM files WHERE path = ?1");
    if (!query.bind(1, std::string_view(manifest_path)).step()) return std::nullopt;
    return identity_in(query, 0);
  }

  std::optional<IndexedFile> recorded_file(const std::string& manifest_path, const FileIdentity& identity) {
    Statement query(db_, "SELECT size, mtime_ns, device, inode, ctime_ns, entry FROM files WHERE path = ?1");
    if (!query.bind(1, std::string_view(manifest_path)).step()) return std::nullopt;
    if (identity_in(query, 0) != identity) return std::nullopt;
    IndexedFile file;
    if (!query.is_null(5)) file.entry = parse_json(query.text(5));
    Statement chunks(db_, "SELECT id, bytes, peers, plain_sha256 FROM chunks WHERE path = ?1 ORDER BY position");
    chunks.bind(1, std::string_view(manifest_path));
    while (chunks.step()) file.chunks.push_back(chunk_in(chunks));
    return file;
  }

  [[noreturn]] static void refuse_not_begun(const std::string& manifest_path) {
    throw StateError("The placement index is not recording a file at " + valid_utf8(manifest_path));
  }

  // --- grouped commits ---

  void write_begins() {
    // After some failures (a full disk, for one) SQLite has already rolled the group back.
    if (pending_ && !db_.in_transaction()) pending_.reset();
    if (pending_) return;
    pending_.emplace(db_);
    pending_since_ = Clock::now();
  }

  void commit_if_due() {
    if (pending_ && Clock::now() - pending_since_ > GROUP_INTERVAL) commit_pending();
  }

  void commit_pending() {
    if (!pending_) return;
    if (db_.in_transaction()) pending_->commit();
    pending_.reset();
  }

  // A backup may record placements that finish on other threads.
  std::mutex mutex_;
  Database db_;
  std::optional<WriteTransaction> pending_;  // ends before the connection does
  Clock::time_point pending_since_;
};

std::unique_ptr<PlacementIndex> fresh_index(const fs::path& file) {
  try {
    return std::make_unique<SqlitePlacementIndex>(file);
  } catch (const NotAnIndex&) {
    throw IoError("Placement index " + file.string() + ": a new index cannot be made in place of a damaged one");
  }
}

}  // namespace

std::unique_ptr<PlacementIndex> PlacementIndex::open(const std::filesystem::path& file,
                                                     const std::function<void(const std::string&)>& warn) {
  if (file.has_parent_path()) create_private_folders(file.parent_path());
  try {
    return std::make_unique<SqlitePlacementIndex>(file);
  } catch (const NotAnIndex&) {
  }
  const fs::path damaged = with_suffix(file, ".damaged");
  set_aside(file, damaged);
  if (warn) {
    warn(valid_utf8("Placement index " + file.string() + " was damaged and was set aside as " + damaged.string() +
                    "; the next backup sends every file"));
  }
  return fresh_index(file);
}

}  // namespace zelvo
