#include "service/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/platform.h"

namespace zelvo {
namespace {

// Five seconds covers any one transaction of another process; beyond that the caller fails.
constexpr int BUSY_TIMEOUT_MS = 5000;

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

class Database {
 public:
  explicit Database(fs::path path) : path_(std::move(path)) {}
  ~Database() { sqlite3_close_v2(handle_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return handle_; }
  sqlite3** slot() { return &handle_; }

  [[noreturn]] void fail(const std::string& what) const {
    const char* reason = handle_ ? sqlite3_errmsg(handle_) : "out of memory";
    throw IoError("Service database " + path_.string() + ": " + what + ": " + reason);
  }

  // Constant SQL without parameters: schema text and transaction control only.
  void exec(std::string_view sql) const {
    if (sqlite3_exec(handle_, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail("cannot run a statement");
    }
  }

 private:
  fs::path path_;
  sqlite3* handle_ = nullptr;
};

class Statement {
 public:
  Statement(const Database& db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &statement_,
                           nullptr) != SQLITE_OK) {
      db.fail("cannot prepare a statement");
    }
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text) {
    check_bind(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
    return *this;
  }
  Statement& bind(int index, std::int64_t number) {
    check_bind(sqlite3_bind_int64(statement_, index, number));
    return *this;
  }
  Statement& bind(int index, bool flag) { return bind(index, std::int64_t{flag ? 1 : 0}); }
  Statement& bind(int index, const std::optional<std::int64_t>& number) {
    if (number) return bind(index, *number);
    check_bind(sqlite3_bind_null(statement_, index));
    return *this;
  }

  // True while there is a row to read.
  bool step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    db_.fail("cannot run a statement");
  }
  // Runs a write; false when it would break a uniqueness rule, which then changes nothing.
  bool run_unless_duplicate() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_DONE) return true;
    const int extended = sqlite3_extended_errcode(db_.handle());
    if (extended == SQLITE_CONSTRAINT_PRIMARYKEY || extended == SQLITE_CONSTRAINT_UNIQUE) {
      return false;
    }
    db_.fail("cannot run a statement");
  }
  void run() {
    while (step()) {
    }
  }
  // Rows changed by the last write of the connection.
  int changes() const { return sqlite3_changes(db_.handle()); }

  std::string text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                : std::string();
  }
  std::int64_t number(int column) const { return sqlite3_column_int64(statement_, column); }
  bool flag(int column) const { return number(column) != 0; }
  bool is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

 private:
  void check_bind(int result) const {
    if (result != SQLITE_OK) db_.fail("cannot bind a parameter");
  }

  const Database& db_;
  sqlite3_stmt* statement_ = nullptr;
};

// BEGIN IMMEDIATE takes the write lock at once (waiting out other writers), so a transaction
// never fails half-way because another process wrote first. Rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(const Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
  ~WriteTransaction() {
    if (!done_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  void commit() {
    db_.exec("COMMIT");
    done_ = true;
  }

 private:
  const Database& db_;
  bool done_ = false;
};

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
std::int64_t schema_version(const Database& db) {
  Statement table(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  table.bind(1, std::string_view("schema_version"));
  if (!table.step() || table.number(0) == 0) return 0;
  Statement version(db, "SELECT max(version) FROM schema_version");
  return version.step() ? version.number(0) : 0;
}

void refuse_newer(std::int64_t version) {
  if (version > SERVICE_SCHEMA_VERSION) {
    throw StateError("This database was written by a newer Zelvo Backup service (schema " +
                     std::to_string(version) + "); upgrade the service");
  }
}

void migrate(const Database& db) {
  WriteTransaction transaction(db);
  const std::int64_t found = schema_version(db);
  refuse_newer(found);  // another process may have upgraded it since the first look
  for (std::int64_t version = found; version < SERVICE_SCHEMA_VERSION; ++version) {
    db.exec(MIGRATIONS[static_cast<std::size_t>(version)]);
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

class SqliteServiceStore final : public ServiceStore {
 public:
  explicit SqliteServiceStore(const fs::path& path) : db_(path) {
    create_owner_only(path);
    if (sqlite3_open_v2(path.string().c_str(), db_.slot(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      db_.fail("cannot open");
    }
    sqlite3_extended_result_codes(db_.handle(), 1);
    sqlite3_busy_timeout(db_.handle(), BUSY_TIMEOUT_MS);
    db_.exec("PRAGMA foreign_keys = ON");
    // Look before the first write: switching to WAL alone would rewrite a newer file's header.
    refuse_newer(schema_version(db_));
    use_wal();
    migrate(db_);
  }

  std::string create_account(const std::string& email, const std::string& password_hash,
                             bool approved, std::int64_t now) override {
    std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    Statement query(db_, std::string("SELECT ") + ACCOUNT_COLUMNS +
                             " FROM accounts WHERE id = ?1 OR email = ?1 ORDER BY id = ?1 DESC LIMIT 1");
    query.bind(1, id_or_email);
    if (!query.step()) return std::nullopt;
    return read_account(query);
  }

  std::string password_hash(const std::string& account_id) override {
    std::lock_guard lock(mutex_);
    Statement query(db_, "SELECT password_hash FROM accounts WHERE id = ?1");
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
    std::lock_guard lock(mutex_);
    Statement query(db_, std::string("SELECT ") + ACCOUNT_COLUMNS +
                             " FROM accounts ORDER BY created_at, rowid");
    std::vector<AccountRecord> found;
    while (query.step()) found.push_back(read_account(query));
    return found;
  }

  void add_code(const std::string& code_digest, const std::string& account_id,
                std::int64_t expires_at) override {
    std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    Statement query(db_, std::string("SELECT ") + DEVICE_COLUMNS +
                             " FROM devices d WHERE d.credential_digest = ?1");
    query.bind(1, credential_digest);
    if (!query.step()) return std::nullopt;
    return read_device(query);
  }

  std::optional<DeviceRecord> find_device(const std::string& device_id) override {
    std::lock_guard lock(mutex_);
    Statement query(db_, std::string("SELECT ") + DEVICE_COLUMNS + " FROM devices d WHERE d.id = ?1");
    query.bind(1, device_id);
    if (!query.step()) return std::nullopt;
    return read_device(query);
  }

  std::vector<DeviceRecord> devices(const std::optional<std::string>& account_id) override {
    std::lock_guard lock(mutex_);
    Statement query(db_, std::string("SELECT ") + DEVICE_COLUMNS +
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
    std::lock_guard lock(mutex_);
    Statement update(db_, "UPDATE devices SET last_heard = ?2, last_heartbeat = ?3 WHERE id = ?1");
    update.bind(1, device_id).bind(2, now).bind(3, text).run();
    if (update.changes() == 0) throw InvalidInput("Unknown device");
  }

  std::vector<DeviceRecord> peers_for(const std::string& device_id, std::int64_t heard_since,
                                      std::size_t most) override {
    const auto limit = static_cast<std::int64_t>(
        std::min<std::size_t>(most, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
    std::lock_guard lock(mutex_);
    Statement query(db_, std::string("SELECT ") + DEVICE_COLUMNS +
                             " FROM devices d JOIN accounts a ON a.id = d.account_id"
                             " WHERE d.id <> ?1 AND d.blocked = 0 AND a.approved = 1 AND a.blocked = 0"
                             " AND d.last_heard IS NOT NULL AND d.last_heard >= ?2"
                             " ORDER BY d.id LIMIT ?3");
    query.bind(1, device_id).bind(2, heard_since).bind(3, limit);
    return read_devices(query);
  }

  bool remember_nonce(const std::string& sender, const std::string& nonce, std::int64_t now,
                      std::int64_t keep_seconds) override {
    std::lock_guard lock(mutex_);
    WriteTransaction transaction(db_);
    Statement forget(db_, "DELETE FROM nonces WHERE keep_until < ?1");
    forget.bind(1, now).run();
    Statement insert(db_, "INSERT INTO nonces (sender, nonce, keep_until) VALUES (?1, ?2, ?3)");
    insert.bind(1, sender).bind(2, nonce).bind(3, saturating_add(now, keep_seconds));
    const bool fresh = insert.run_unless_duplicate();
    transaction.commit();
    return fresh;
  }

  void add_session(const std::string& token_digest, const std::string& account_id,
                   std::int64_t expires_at) override {
    std::lock_guard lock(mutex_);
    WriteTransaction transaction(db_);
    if (!account_exists(account_id)) throw InvalidInput("Unknown account");
    Statement insert(db_, "INSERT INTO sessions (digest, account_id, expires_at) VALUES (?1, ?2, ?3)");
    insert.bind(1, token_digest).bind(2, account_id).bind(3, expires_at).run();
    transaction.commit();
  }

  std::optional<SessionRecord> find_session(const std::string& token_digest, std::int64_t now) override {
    std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    Statement remove(db_, "DELETE FROM sessions WHERE digest = ?1");
    remove.bind(1, token_digest).run();
  }

 private:
  void use_wal() {
    Statement mode(db_, "PRAGMA journal_mode = WAL");
    if (!mode.step() || mode.text(0) != "wal") db_.fail("cannot switch to write-ahead logging");
  }

  void set_flag(const char* sql, const std::string& id, bool value, const char* unknown) {
    std::lock_guard lock(mutex_);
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

  Database db_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<ServiceStore> open_sqlite_service_store(const fs::path& path) {
  return std::make_unique<SqliteServiceStore>(path);
}

}  // namespace zelvo
