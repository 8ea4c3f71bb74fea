#include "service/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/sqlite.h"

namespace zelvo {
namespace {

// Five seconds covers any one transaction of another process; beyond that the caller fails.
constexpr int BUSY_TIMEOUT_MS = 5000;
// How messages name the database and the nonce file beside it.
constexpr const char* DATABASE_NAME = "Service database";
// One for each request thread that reads at the same moment: a thread that waits for a
// connection waits for another thread to wake it, which takes longer than the read.
constexpr std::size_t MOST_READERS = 64;
// The log is copied back into the database each time it has grown by this many frames (of a
// page each); under a steady stream of commits it stays within a few times that size. The
// nonces' log grows by a few frames a nonce, and each copy holds up their commits for a
// moment (two syncs of the disk at least), so it is copied back less often.
constexpr int CHECKPOINT_FRAMES = 4000;
constexpr int NONCE_CHECKPOINT_FRAMES = 16000;
constexpr int MOST_PASSIVE_PASSES = 5;
constexpr int FEW_FRAMES = 500;
// How long the last copy, which holds the writer, waits for readers and other processes.
constexpr int CHECKPOINT_WAIT_MS = 50;
// Groups of nonces a leader commits after its own while others wait (see NonceGroups).
constexpr int MORE_GROUPS_LED = 16;

// MIGRATIONS[n] brings a database from schema n to schema n + 1; only constant text here.
constexpr std::array<std::string_view, SERVICE_SCHEMA_VERSION> MIGRATIONS = {
    R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (0);
CREATE TABLE accounts (
  id TEXT PRIMARY KEY NOT NULL,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  approved INTEGER NOT NULL CHECK (approved IN (0, 1)),
  blocked INTEGER NOT NULL CHECK (blocked IN (0, 1)),
  created_at INTEGER NOT NULL
);
CREATE TABLE codes (
  digest TEXT PRIMARY KEY NOT NULL,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  expires_at INTEGER NOT NULL,
  used_at INTEGER
);
CREATE TABLE devices (
  id TEXT PRIMARY KEY NOT NULL,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  name TEXT NOT NULL,
  public_key TEXT NOT NULL,
  version TEXT NOT NULL,
  blocked INTEGER NOT NULL CHECK (blocked IN (0, 1)),
  enrolled_at INTEGER NOT NULL,
  credential_digest TEXT NOT NULL UNIQUE,
  last_heard INTEGER,
  last_heartbeat TEXT NOT NULL
);
CREATE INDEX devices_by_account ON devices (account_id);
CREATE TABLE nonces (
  sender TEXT NOT NULL,
  nonce TEXT NOT NULL,
  keep_until INTEGER NOT NULL,
  PRIMARY KEY (sender, nonce)
) WITHOUT ROWID;
CREATE INDEX nonces_by_time ON nonces (keep_until);
)sql",
    R"sql(
CREATE TABLE sessions (
  digest TEXT PRIMARY KEY NOT NULL,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX sessions_by_time ON sessions (expires_at);
)sql",
    // The nonces move to a file of their own, carried over before this step (carry_nonces).
    "DROP TABLE nonces;",
};
// The step that moves the nonces out of the database.
constexpr std::int64_t NONCES_MOVED_OUT = 2;

// The nonces beside the database, in a file of their own: commits of nonces, many a second,
// then neither invalidate what the readers of the database hold in memory nor contend with them
// for its locks. NONCE_MIGRATIONS are the file's own steps, counted apart from the database's.
constexpr std::string_view NONCE_FILE_SUFFIX = "-nonces";
constexpr std::int64_t NONCE_SCHEMA_VERSION = 1;
// The nonces in the order they arrive: a new one goes to the end of the table and the oldest are
// forgotten from its start, so that a group of them changes few pages besides those of the
// pair's own index.
constexpr std::array<std::string_view, NONCE_SCHEMA_VERSION> NONCE_MIGRATIONS = {
    R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (0);
CREATE TABLE nonces (
  sender TEXT NOT NULL,
  nonce TEXT NOT NULL,
  keep_until INTEGER NOT NULL
);
CREATE UNIQUE INDEX nonces_by_pair ON nonces (sender, nonce);
)sql",
};

constexpr const char* ACCOUNT_COLUMNS = "id, email, approved, blocked, created_at";
constexpr const char* DEVICE_COLUMNS =
    "d.id, d.account_id, d.name, d.public_key, d.version, d.blocked, d.enrolled_at, "
    "d.last_heard, d.last_heartbeat";

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return a + b;
}

AccountRecord read_account(const Statement& row) {
  AccountRecord account;
  account.id = row.text(0);
  account.email = row.text(1);
  account.approved = row.flag(2);
  account.blocked = row.flag(3);
  account.created_at = row.number(4);
  return account;
}

Json stored_figures(const std::string& text) {
  try {
    return parse_json(text);
  } catch (const InvalidInput&) {
    return Json::object();
  }
}

DeviceRecord read_device(const Statement& row) {
  DeviceRecord device;
  device.id = row.text(0);
  device.account_id = row.text(1);
  device.name = row.text(2);
  device.public_key = row.text(3);
  device.version = row.text(4);
  device.blocked = row.flag(5);
  device.enrolled_at = row.number(6);
  if (!row.is_null(7)) device.last_heard = row.number(7);
  device.last_heartbeat = stored_figures(row.text(8));
  return device;
}

std::vector<DeviceRecord> read_devices(Statement& query) {
  std::vector<DeviceRecord> devices;
  while (query.step()) devices.push_back(read_device(query));
  return devices;
}

// The schema a database holds: 0 when it has none yet. Only reads.
std::int64_t schema_version(Database& db) {
  Statement table(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  table.bind(1, std::string_view("schema_version"));
  if (!table.step() || table.number(0) == 0) return 0;
  Statement version(db, "SELECT max(version) FROM schema_version");
  return version.step() ? version.number(0) : 0;
}

void refuse_newer(std::int64_t version, std::int64_t latest = SERVICE_SCHEMA_VERSION) {
  if (version > latest) {
    throw StateError("This database was written by a newer Zelvo Backup service (schema " +
                     std::to_string(version) + "); upgrade the service");
  }
}

// Brings the schema up to the last of migrations in one transaction; before_step(n) runs in it
// just before the step from schema n.
template <std::size_t LATEST>
void migrate(Database& db, const std::array<std::string_view, LATEST>& migrations,
             const std::function<void(std::int64_t)>& before_step = {}) {
  constexpr auto latest = static_cast<std::int64_t>(LATEST);
  WriteTransaction transaction(db);
  const std::int64_t found = schema_version(db);
  refuse_newer(found, latest);  // another process may have upgraded it since the first look
  for (std::int64_t version = found; version < latest; ++version) {
    if (before_step) before_step(version);
    db.exec(migrations[static_cast<std::size_t>(version)]);
    Statement mark(db, "UPDATE schema_version SET version = ?1");
    mark.bind(1, version + 1).run();
  }
  transaction.commit();
}

void create_owner_only(const fs::path& path) {
  const fs::path folder = absolute_path(path).parent_path();
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    throw IoError("Service database " + path.string() + ": its folder does not exist");
  }
  if (status_without_following(path)) return;
  try {
    create_exclusive(path, 0600).close();
  } catch (const AlreadyExists&) {
    // Another process created it first; the schema step below sorts out the rest.
  }
}

// Under WAL, NORMAL syncs at checkpoints rather than at every commit: a commit survives the
// process's crash at once, a power cut or an operating-system crash once the log has been synced.
void open_connection(Database& db) {
  db.open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, std::chrono::milliseconds(BUSY_TIMEOUT_MS));
  db.exec("PRAGMA foreign_keys = ON");
  db.exec("PRAGMA synchronous = NORMAL");
}

// Connections that only read, opened as they are first wanted, at most `most`. Under WAL they
// read beside the writer, each read seeing every commit made before it began.
class ReaderPool {
 public:
  ReaderPool(fs::path path, std::size_t most) : path_(std::move(path)), most_(most) {}

  class Lease {
   public:
    Lease(ReaderPool& pool, std::unique_ptr<Database> db) : pool_(pool), db_(std::move(db)) {}
    ~Lease() { pool_.give_back(std::move(db_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Database& operator*() const { return *db_; }

   private:
    ReaderPool& pool_;
    std::unique_ptr<Database> db_;
  };

  // An idle connection, a new one while there are fewer than most, else the first given back.
  Lease borrow() {
    std::unique_lock lock(mutex_);
    given_back_.wait(lock, [this] { return !idle_.empty() || opened_ < most_; });
    if (!idle_.empty()) {
      std::unique_ptr<Database> db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(db));
    }
    ++opened_;
    lock.unlock();
    try {
      return Lease(*this, open_reader());
    } catch (...) {
      lock.lock();
      --opened_;
      given_back_.notify_one();
      throw;
    }
  }

 private:
  std::unique_ptr<Database> open_reader() const {
    auto db = std::make_unique<Database>(path_, DATABASE_NAME);
    open_connection(*db);
    db->exec("PRAGMA query_only = ON");
    return db;
  }

  void give_back(std::unique_ptr<Database> db) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(std::move(db));
    }
    given_back_.notify_one();
  }

  const fs::path path_;
  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable given_back_;
  std::vector<std::unique_ptr<Database>> idle_;
  std::size_t opened_ = 0;
};

// A caller of remember_nonce waiting for its pair to be committed, and the answer once it is.
struct NonceClaim {
  NonceClaim(const std::string& sender, const std::string& nonce, std::int64_t now, std::int64_t keep_until)
      : sender(sender), nonce(nonce), now(now), keep_until(keep_until) {}

  const std::string& sender;
  const std::string& nonce;
  const std::int64_t now;
  const std::int64_t keep_until;
  // The answer, written by the group's leader before it settles the claim.
  bool fresh = false;
  std::exception_ptr failure;
  // Claims of the same group, settled by this claim's owner once it is settled itself.
  std::vector<NonceClaim*> settles_too;

  std::mutex mutex;
  std::condition_variable woken;
  bool settled = false;  // answered; guarded by mutex
  bool leads = false;    // to commit the next group; guarded by mutex
};

// Nonces committed in groups, one transaction a group, on the callers' own threads. The first
// claim to find no group being committed leads: it commits every claim waiting, its own among
// them, and goes straight on to those that arrived meanwhile, for at most MORE_GROUPS_LED groups
// after its own, before it hands the lead to the first claim waiting. A lone caller so wakes no
// thread at all, and under load groups follow one another with a thread to wake only now and
// then: waking one costs about as much as committing a nonce. Of each group the leader wakes
// only the first claim's owner, who wakes the others.
class NonceGroups {
 public:
  // Commits a group and writes each claim's answer; never throws.
  using Commit = std::function<void(const std::vector<NonceClaim*>&)>;
  explicit NonceGroups(Commit commit) : commit_(std::move(commit)) {}

  // Returns once the claim is answered.
  void settle(NonceClaim& claim) {
    if (!queue_and_lead(claim)) {
      {
        std::unique_lock lock(claim.mutex);
        claim.woken.wait(lock, [&claim] { return claim.settled || claim.leads; });
      }
      if (!claim.leads) {
        for (NonceClaim* other : claim.settles_too) mark_settled(*other);
        return;
      }
    }
    lead();
  }

 private:
  // True when the claim leads at once.
  bool queue_and_lead(NonceClaim& claim) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(&claim);
    if (committing_) return false;
    committing_ = true;
    return true;
  }

  // The leader's own claim is in the first group, the one at the front of the queue.
  void lead() {
    std::vector<NonceClaim*> group;
    for (int led = 0;; ++led) {
      {
        std::lock_guard lock(mutex_);
        group.swap(waiting_);
      }
      commit_(group);
      const bool own_group = led == 0;
      settle_group(own_group ? std::span(group).subspan(1) : std::span(group));
      group.clear();
      if (!go_on_leading(led)) return;
    }
  }

  bool go_on_leading(int led) {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      committing_ = false;
      return false;
    }
    if (led < MORE_GROUPS_LED) return true;
    NonceClaim* next = waiting_.front();
    std::lock_guard next_lock(next->mutex);
    next->leads = true;
    next->woken.notify_one();
    return false;
  }

  static void settle_group(std::span<NonceClaim* const> group) {
    if (group.empty()) return;
    group.front()->settles_too.assign(group.begin() + 1, group.end());
    mark_settled(*group.front());
  }

  // Under the claim's mutex: its owner may return, ending the claim, as soon as it is released.
  static void mark_settled(NonceClaim& claim) {
    std::lock_guard lock(claim.mutex);
    claim.settled = true;
    claim.woken.notify_one();
  }

  const Commit commit_;
  std::mutex mutex_;
  std::vector<NonceClaim*> waiting_;
  bool committing_ = false;  // a leader is committing a group
};

// Copies the write-ahead log back into the database on a thread of its own each time the log
// has grown by a number of frames, in place of SQLite's copy at the commit that crosses its
// mark, so that commits do not wait for the copy and its syncs. The frames committed during
// the copy are copied after it with the writer held, which completes the copy, so that the
// next commit starts the log over instead of growing it.
class Checkpointer {
 public:
  Checkpointer(Database& writer, std::mutex& writer_mutex, const fs::path& path, int frames_a_copy)
      : writer_(writer), writer_mutex_(writer_mutex), frames_a_copy_(frames_a_copy), db_(path, DATABASE_NAME) {
    open_connection(db_);
    sqlite3_busy_timeout(db_.handle(), CHECKPOINT_WAIT_MS);
    thread_ = std::thread([this] { copy_back_when_wanted(); });
    sqlite3_wal_hook(writer_.handle(), &Checkpointer::log_grew, this);
  }
  ~Checkpointer() {
    sqlite3_wal_hook(writer_.handle(), nullptr, nullptr);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wanted_or_stopping_.notify_one();
    thread_.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

 private:
  // Called by the writer after each commit, with the frames the log now holds.
  static int log_grew(void* self, sqlite3*, const char*, int frames) {
    static_cast<Checkpointer*>(self)->log_holds(frames);
    return SQLITE_OK;
  }

  // Runs under the writer's mutex. Fewer frames than before means the log started over.
  void log_holds(int frames) {
    if (frames < frames_when_wanted_) frames_when_wanted_ = 0;
    if (frames - frames_when_wanted_ < frames_a_copy_) return;
    frames_when_wanted_ = frames;
    want();
  }

  void want() {
    {
      std::lock_guard lock(mutex_);
      wanted_ = true;
    }
    wanted_or_stopping_.notify_one();
  }

  // A copy that fails leaves its frames to the next one.
  void copy_back_when_wanted() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wanted_or_stopping_.wait(lock, [this] { return wanted_ || stopping_; });
      if (stopping_) return;
      wanted_ = false;
      lock.unlock();
      copy_back();
      lock.lock();
    }
  }

  // Passive passes wait for nobody, each copying about what commits added during the one
  // before; the last, with the writer held, waits for readers of older frames (a read takes
  // microseconds) and starts the log over, so commits wait only for its few frames.
  void copy_back() {
    int copied_before = 0;
    for (int pass = 0; pass < MOST_PASSIVE_PASSES; ++pass) {
      int frames = 0;
      int copied = 0;
      if (sqlite3_wal_checkpoint_v2(db_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied) != SQLITE_OK) {
        break;
      }
      const bool few = copied - copied_before <= FEW_FRAMES;
      copied_before = copied;
      if (few) break;
    }
    std::lock_guard writing(writer_mutex_);
    sqlite3_wal_checkpoint_v2(db_.handle(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  }

  Database& writer_;
  std::mutex& writer_mutex_;
  const int frames_a_copy_;
  int frames_when_wanted_ = 0;  // guarded by the writer's mutex
  Database db_;
  std::mutex mutex_;
  std::condition_variable wanted_or_stopping_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

fs::path nonce_file_of(const fs::path& path) { return fs::path(path).concat(NONCE_FILE_SUFFIX); }

void use_wal(Database& db) {
  Statement mode(db, "PRAGMA journal_mode = WAL");
  if (!mode.step() || mode.text(0) != "wal") db.fail("cannot switch to write-ahead logging");
}

// Writes to the database go through one connection behind a mutex; reads take a connection of
// the pool. Nonces are written to their own file, in groups, through a connection of its own.
class SqliteServiceStore final : public ServiceStore {
 public:
  explicit SqliteServiceStore(const fs::path& path)
      : db_(path, DATABASE_NAME), nonce_db_(nonce_file_of(path), DATABASE_NAME), readers_(path, MOST_READERS) {
    create_owner_only(path);
    open_connection(db_);
    // Look before the first write: switching to WAL alone would rewrite a newer file's header.
    refuse_newer(schema_version(db_));
    open_nonce_file();
    use_wal(db_);
    migrate(db_, MIGRATIONS, [this](std::int64_t step) {
      if (step == NONCES_MOVED_OUT) carry_nonces();
    });
    checkpointer_ = std::make_unique<Checkpointer>(db_, writer_mutex_, path, CHECKPOINT_FRAMES);
    nonce_checkpointer_ =
        std::make_unique<Checkpointer>(nonce_db_, nonce_mutex_, nonce_file_of(path), NONCE_CHECKPOINT_FRAMES);
  }

  std::string create_account(const std::string& email, const std::string& password_hash,
                             bool approved, std::int64_t now) override {
    std::lock_guard lock(writer_mutex_);
    const std::string id = random_hex(16);
    Statement insert(db_,
                     "INSERT INTO accounts (id, email, password_hash, approved, blocked, created_at) "
                     "VALUES (?1, ?2, ?3, ?4, 0, ?5)");
    insert.bind(1, id).bind(2, email).bind(3, password_hash).bind(4, approved).bind(5, now);
    if (!insert.run_unless_duplicate()) {
      throw AlreadyExists("An account with this e-mail address exists already");
    }
    return id;
  }

  std::optional<AccountRecord> find_account(const std::string& id_or_email) override {
    const auto reader = readers_.borrow();
    Statement query(*reader, std::string("SELECT ") + ACCOUNT_COLUMNS +
                             " FROM accounts WHERE id = ?1 OR email = ?1 ORDER BY id = ?1 DESC LIMIT 1");
    query.bind(1, id_or_email);
    if (!query.step()) return std::nullopt;
    return read_account(query);
  }

  std::string password_hash(const std::string& account_id) override {
    const auto reader = readers_.borrow();
    Statement query(*reader, "SELECT password_hash FROM accounts WHERE id = ?1");
    query.bind(1, account_id);
    return query.step() ? query.text(0) : std::string();
  }

  void set_account_approved(const std::string& account_id, bool approved) override {
    set_flag("UPDATE accounts SET approved = ?2 WHERE id = ?1", account_id, approved, "Unknown account");
  }

  void set_account_blocked(const std::string& account_id, bool blocked) override {
    set_flag("UPDATE accounts SET blocked = ?2 WHERE id = ?1", account_id, blocked, "Unknown account");
  }

  std::vector<AccountRecord> accounts() override {
    const auto reader = readers_.borrow();
    Statement query(*reader, std::string("SELECT ") + ACCOUNT_COLUMNS +
                             " FROM accounts ORDER BY created_at, rowid");
    std::vector<AccountRecord> found;
    while (query.step()) found.push_back(read_account(query));
    return found;
  }

  void add_code(const std::string& code_digest, const std::string& account_id,
                std::int64_t expires_at) override {
    std::lock_guard lock(writer_mutex_);
    WriteTransaction transaction(db_);
    if (!account_exists(account_id)) throw InvalidInput("Unknown account");
    Statement insert(db_, "INSERT INTO codes (digest, account_id, expires_at) VALUES (?1, ?2, ?3)");
    insert.bind(1, code_digest).bind(2, account_id).bind(3, expires_at);
    if (!insert.run_unless_duplicate()) throw AlreadyExists("This enrolment code exists already");
    transaction.commit();
  }

  std::optional<DeviceRecord> enrol(const std::string& code_digest, std::int64_t now,
                                    DeviceRecord device,
                                    const std::string& credential_digest) override {
    std::lock_guard lock(writer_mutex_);
    WriteTransaction transaction(db_);
    const std::optional<std::string> account_id = take_code(code_digest, now);
    if (!account_id) return std::nullopt;
    if (device.id.empty()) device.id = random_hex(16);
    device.account_id = *account_id;
    device.blocked = false;
    device.enrolled_at = now;
    device.last_heard.reset();
    device.last_heartbeat = Json::object();
    insert_device(device, credential_digest);
    transaction.commit();
    return device;
  }

  std::optional<DeviceRecord> device_by_credential(const std::string& credential_digest) override {
    const auto reader = readers_.borrow();
    Statement query(*reader, std::string("SELECT ") + DEVICE_COLUMNS +
                             " FROM devices d WHERE d.credential_digest = ?1");
    query.bind(1, credential_digest);
    if (!query.step()) return std::nullopt;
    return read_device(query);
  }

  std::optional<DeviceRecord> find_device(const std::string& device_id) override {
    const auto reader = readers_.borrow();
    Statement query(*reader, std::string("SELECT ") + DEVICE_COLUMNS + " FROM devices d WHERE d.id = ?1");
    query.bind(1, device_id);
    if (!query.step()) return std::nullopt;
    return read_device(query);
  }

  std::vector<DeviceRecord> devices(const std::optional<std::string>& account_id) override {
    const auto reader = readers_.borrow();
    Statement query(*reader, std::string("SELECT ") + DEVICE_COLUMNS +
                             " FROM devices d WHERE ?1 IS NULL OR d.account_id = ?1"
                             " ORDER BY d.enrolled_at, d.rowid");
    if (account_id) {
      query.bind(1, *account_id);
    } else {
      query.bind(1, std::optional<std::int64_t>());
    }
    return read_devices(query);
  }

  void set_device_blocked(const std::string& device_id, bool blocked) override {
    set_flag("UPDATE devices SET blocked = ?2 WHERE id = ?1", device_id, blocked, "Unknown device");
  }

  void record_heartbeat(const std::string& device_id, std::int64_t now, const Json& figures) override {
    const std::string text = write_json(figures, JsonForm::compact);
    std::lock_guard lock(writer_mutex_);
    Statement update(db_, "UPDATE devices SET last_heard = ?2, last_heartbeat = ?3 WHERE id = ?1");
    update.bind(1, device_id).bind(2, now).bind(3, text).run();
    if (update.changes() == 0) throw InvalidInput("Unknown device");
  }

  std::vector<DeviceRecord> peers_for(const std::string& device_id, std::int64_t heard_since,
                                      std::size_t most) override {
    const auto limit = static_cast<std::int64_t>(
        std::min<std::size_t>(most, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
    const auto reader = readers_.borrow();
    Statement query(*reader, std::string("SELECT ") + DEVICE_COLUMNS +
                             " FROM devices d JOIN accounts a ON a.id = d.account_id"
                             " WHERE d.id <> ?1 AND d.blocked = 0 AND a.approved = 1 AND a.blocked = 0"
                             " AND d.last_heard IS NOT NULL AND d.last_heard >= ?2"
                             " ORDER BY d.id LIMIT ?3");
    query.bind(1, device_id).bind(2, heard_since).bind(3, limit);
    return read_devices(query);
  }

  bool remember_nonce(const std::string& sender, const std::string& nonce, std::int64_t now,
                      std::int64_t keep_seconds) override {
    NonceClaim claim(sender, nonce, now, saturating_add(now, keep_seconds));
    nonce_groups_.settle(claim);
    if (claim.failure) std::rethrow_exception(claim.failure);
    return claim.fresh;
  }

  void add_session(const std::string& token_digest, const std::string& account_id,
                   std::int64_t expires_at) override {
    std::lock_guard lock(writer_mutex_);
    WriteTransaction transaction(db_);
    if (!account_exists(account_id)) throw InvalidInput("Unknown account");
    Statement insert(db_, "INSERT INTO sessions (digest, account_id, expires_at) VALUES (?1, ?2, ?3)");
    insert.bind(1, token_digest).bind(2, account_id).bind(3, expires_at).run();
    transaction.commit();
  }

  std::optional<SessionRecord> find_session(const std::string& token_digest, std::int64_t now) override {
    std::lock_guard lock(writer_mutex_);
    WriteTransaction transaction(db_);
    Statement forget(db_, "DELETE FROM sessions WHERE expires_at <= ?1");
    forget.bind(1, now).run();
    Statement query(db_, "SELECT account_id, expires_at FROM sessions WHERE digest = ?1");
    query.bind(1, token_digest);
    std::optional<SessionRecord> session;
    if (query.step()) session = SessionRecord{query.text(0), query.number(1)};
    transaction.commit();
    return session;
  }

  void remove_session(const std::string& token_digest) override {
    std::lock_guard lock(writer_mutex_);
    Statement remove(db_, "DELETE FROM sessions WHERE digest = ?1");
    remove.bind(1, token_digest).run();
  }

 private:
  void open_nonce_file() {
    const fs::path path = nonce_file_of(db_path());
    create_owner_only(path);
    open_connection(nonce_db_);
    refuse_newer(schema_version(nonce_db_), NONCE_SCHEMA_VERSION);
    use_wal(nonce_db_);
    migrate(nonce_db_, NONCE_MIGRATIONS);
  }

  // Copies the nonces of a database from before they had a file of their own into that file,
  // inside the database's migrating transaction. The file commits first: should the process stop
  // before the database commits, the next start copies them again over what it holds.
  void carry_nonces() {
    Statement kept(db_, "SELECT sender, nonce, keep_until FROM nonces ORDER BY keep_until");
    WriteTransaction transaction(nonce_db_);
    while (kept.step()) {
      Statement copy(nonce_db_,
                     "INSERT INTO nonces (sender, nonce, keep_until) VALUES (?1, ?2, ?3)"
                     " ON CONFLICT (sender, nonce) DO UPDATE SET keep_until = max(keep_until, excluded.keep_until)");
      copy.bind(1, kept.text(0)).bind(2, kept.text(1)).bind(3, kept.number(2)).run();
    }
    transaction.commit();
  }

  // Answers every claim of the group: whether its pair was new, or the failure of the whole
  // transaction. A pair claimed twice in one group is new only the first time.
  void commit_claims(const std::vector<NonceClaim*>& group) noexcept {
    std::vector<bool> fresh;
    try {
      std::lock_guard lock(nonce_mutex_);
      WriteTransaction transaction(nonce_db_);
      forget_nonces_before(earliest_now(group));
      for (const NonceClaim* claim : group) fresh.push_back(claim_nonce(*claim));
      transaction.commit();
    } catch (...) {
      for (NonceClaim* claim : group) claim->failure = std::current_exception();
      return;
    }
    for (std::size_t i = 0; i < group.size(); ++i) group[i]->fresh = fresh[i];
  }

  static std::int64_t earliest_now(const std::vector<NonceClaim*>& group) {
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    for (const NonceClaim* claim : group) earliest = std::min(earliest, claim->now);
    return earliest;
  }

  // The nonces that arrived before the first one still remembered at now. One past its time
  // behind one that is not waits for it: the table is read from its start only, a few rows a
  // group, never through.
  void forget_nonces_before(std::int64_t now) {
    Statement forget(nonce_db_,
                     "DELETE FROM nonces WHERE rowid < coalesce("
                     "(SELECT rowid FROM nonces WHERE keep_until >= ?1 ORDER BY rowid LIMIT 1),"
                     " (SELECT max(rowid) + 1 FROM nonces))");
    forget.bind(1, now).run();
  }

  // Stores the pair, or renews one remembered no longer at the claim's time; true for either.
  // A renewed pair arrives anew, at the end, so that it holds up no forgetting.
  bool claim_nonce(const NonceClaim& claim) {
    if (insert_nonce(claim)) return true;
    Statement expired(nonce_db_, "DELETE FROM nonces WHERE sender = ?1 AND nonce = ?2 AND keep_until < ?3");
    expired.bind(1, claim.sender).bind(2, claim.nonce).bind(3, claim.now).run();
    return expired.changes() == 1 && insert_nonce(claim);
  }

  bool insert_nonce(const NonceClaim& claim) {
    Statement insert(nonce_db_,
                     "INSERT INTO nonces (sender, nonce, keep_until) VALUES (?1, ?2, ?3)"
                     " ON CONFLICT (sender, nonce) DO NOTHING");
    insert.bind(1, claim.sender).bind(2, claim.nonce).bind(3, claim.keep_until).run();
    return insert.changes() == 1;
  }

  void set_flag(const char* sql, const std::string& id, bool value, const char* unknown) {
    std::lock_guard lock(writer_mutex_);
    Statement update(db_, sql);
    update.bind(1, id).bind(2, value).run();
    if (update.changes() == 0) throw InvalidInput(unknown);
  }

  bool account_exists(const std::string& account_id) {
    Statement query(db_, "SELECT 1 FROM accounts WHERE id = ?1");
    query.bind(1, account_id);
    return query.step();
  }

  // Marks a qualifying code used and returns its account; inside the caller's transaction.
  std::optional<std::string> take_code(const std::string& code_digest, std::int64_t now) {
    Statement query(db_,
                    "SELECT c.account_id FROM codes c JOIN accounts a ON a.id = c.account_id"
                    " WHERE c.digest = ?1 AND c.used_at IS NULL AND c.expires_at > ?2"
                    " AND a.approved = 1 AND a.blocked = 0");
    query.bind(1, code_digest).bind(2, now);
    if (!query.step()) return std::nullopt;
    std::string account_id = query.text(0);
    Statement use(db_, "UPDATE codes SET used_at = ?2 WHERE digest = ?1 AND used_at IS NULL");
    use.bind(1, code_digest).bind(2, now).run();
    if (use.changes() != 1) return std::nullopt;
    return account_id;
  }

  void insert_device(const DeviceRecord& device, const std::string& credential_digest) {
    Statement insert(db_,
                     "INSERT INTO devices (id, account_id, name, public_key, version, blocked,"
                     " enrolled_at, credential_digest, last_heard, last_heartbeat)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, NULL, '{}')");
    insert.bind(1, device.id).bind(2, device.account_id).bind(3, device.name).bind(4, device.public_key);
    insert.bind(5, device.version).bind(6, device.enrolled_at).bind(7, credential_digest);
    if (!insert.run_unless_duplicate()) {
      throw AlreadyExists("A device with this id or credential exists already");
    }
  }

  const fs::path& db_path() const { return db_.path(); }

  Database db_;  // the writer
  std::mutex writer_mutex_;
  Database nonce_db_;  // the nonces' writer
  std::mutex nonce_mutex_;
  ReaderPool readers_;
  NonceGroups nonce_groups_{[this](const std::vector<NonceClaim*>& group) { commit_claims(group); }};
  std::unique_ptr<Checkpointer> checkpointer_;
  std::unique_ptr<Checkpointer> nonce_checkpointer_;
};

// SQLite's count of the memory it holds takes one process-wide mutex at every allocation, on
// which the threads of many readers would queue; nothing here reads the count. It can be
// turned off only before SQLite's first use in the process, and later attempts change nothing.
void stop_counting_memory() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

std::unique_ptr<ServiceStore> open_sqlite_service_store(const fs::path& path) {
  stop_counting_memory();
  return std::make_unique<SqliteServiceStore>(path);
}

}  // namespace zelvo
