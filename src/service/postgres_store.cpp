/*
 * Keeps accounts, enrolment codes, devices, nonces and sessions in PostgreSQL, on top of a small
 * libpq layer that other code can use as well. A store call leases a connection from the pool,
 * binds its values as PgParam, and reads a PgResult, which owns its rows and so stays valid after
 * the connection has gone back. Opening the store migrates the schema before any other statement
 * relies on the tables. Failures pass through PgConnection::fail, which sorts them into
 * InvalidInput and IoError and strips the password from the message. Enrolment and migration run
 * inside a PgTransaction, so they take effect whole or not at all.
 */
#include "service/postgres_store.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "common/bytes.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/utf8.h"

namespace zelvo {
namespace {

// Connections of one store: enough for the server's busy moments, few enough that several
// serve processes stay far below the database's connection limit.
constexpr std::size_t STORE_CONNECTIONS = 8;

// A connection that sent or received more than this in one statement is closed after use
// rather than kept, which would keep buffers of that size with it.
constexpr std::size_t LARGE_BODY_BYTES = 4 * MiB;

// Held for the transaction that looks at the schema and migrates it.
constexpr std::int64_t SCHEMA_LOCK = 0x7a656c766f5343;

// MIGRATIONS[n] brings a database from schema n to schema n + 1; only constant text here.
// The relay's tables hold exchanges in flight only, so they skip the write-ahead log.
constexpr std::array<std::string_view, SERVICE_SCHEMA_VERSION> MIGRATIONS = {
    R"sql(
CREATE TABLE schema_version (version BIGINT NOT NULL);
INSERT INTO schema_version (version) VALUES (0);
CREATE TABLE accounts (
  id TEXT PRIMARY KEY,
  seq BIGINT GENERATED ALWAYS AS IDENTITY UNIQUE,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  approved BOOLEAN NOT NULL,
  blocked BOOLEAN NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE TABLE codes (
  digest TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  expires_at BIGINT NOT NULL,
  used_at BIGINT
);
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  seq BIGINT GENERATED ALWAYS AS IDENTITY UNIQUE,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  name TEXT NOT NULL,
  public_key TEXT NOT NULL,
  version TEXT NOT NULL,
  blocked BOOLEAN NOT NULL,
  enrolled_at BIGINT NOT NULL,
  credential_digest TEXT NOT NULL UNIQUE,
  last_heard BIGINT,
  last_heartbeat TEXT NOT NULL
);
CREATE INDEX devices_by_account ON devices (account_id);
CREATE TABLE nonces (
  sender TEXT NOT NULL,
  nonce TEXT NOT NULL,
  keep_until BIGINT NOT NULL,
  PRIMARY KEY (sender, nonce)
);
CREATE INDEX nonces_by_time ON nonces (keep_until);
CREATE UNLOGGED TABLE relay_exchanges (
  id TEXT PRIMARY KEY,
  seq BIGINT GENERATED ALWAYS AS IDENTITY,
  sender TEXT NOT NULL,
  target TEXT NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  proof TEXT NOT NULL,
  body_size BIGINT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('waiting', 'taken', 'answered')),
  answer_status INTEGER,
  answer_size BIGINT,
  created TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
  expires TIMESTAMPTZ NOT NULL
);
CREATE INDEX relay_exchanges_waiting ON relay_exchanges (target, seq) WHERE state = 'waiting';
CREATE INDEX relay_exchanges_by_time ON relay_exchanges (expires);
-- Bodies in pieces, so that no statement carries a whole one through a connection's buffers.
CREATE UNLOGGED TABLE relay_chunks (
  exchange_id TEXT NOT NULL REFERENCES relay_exchanges (id) ON DELETE CASCADE,
  answer BOOLEAN NOT NULL,
  part INTEGER NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY (exchange_id, answer, part)
);
-- Base64 compresses poorly and slowly: stored as it is.
ALTER TABLE relay_chunks ALTER COLUMN data SET STORAGE EXTERNAL;
CREATE UNLOGGED TABLE device_polls (
  device_id TEXT PRIMARY KEY,
  last_poll TIMESTAMPTZ NOT NULL
);
)sql",
    R"sql(
CREATE TABLE sessions (
  digest TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts (id),
  expires_at BIGINT NOT NULL
);
CREATE INDEX sessions_by_time ON sessions (expires_at);
)sql",
    // Schema 3 moved the SQLite engine's nonces to a file of their own; nothing changes here.
    "SELECT 1",
};

// read_account reads these by position, 0 to 4, so a column added or moved here must change there
// too.
constexpr std::string_view ACCOUNT_COLUMNS = "id, email, approved, blocked, created_at";
// read_device reads these by position, 0 to 8. A query using them must name the devices table d;
// the prefix also keeps id and blocked unambiguous in peers_for, where accounts has columns of the
// same names.
constexpr std::string_view DEVICE_COLUMNS =
    "d.id, d.account_id, d.name, d.public_key, d.version, d.blocked, d.enrolled_at, "
    "d.last_heard, d.last_heartbeat";

// Joins constant pieces of SQL only. Values go to the database as $n parameters and must not be
// pasted in here.
std::string sql(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string text(a);
  text += b;
  text += c;
  return text;
}

// Adds without overflow, which is undefined for signed numbers, so the limit is tested by
// subtraction first. With a = 1000 and b the largest int64, max - b is 0, 1000 is above it, and
// the result is the largest int64.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return a + b;
}

// libpq's messages end in a newline and put hints on lines of their own; one line reads better.
std::string one_line(std::string_view message) {
  // A run of blanks becomes one space, written only when a further character follows, so blanks at
  // both ends vanish: "a\n  b\n" becomes "a b".
  std::string line;
  bool gap = false;
  for (char c : message) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      gap = true;
      continue;
    }
    if (gap && !line.empty()) line += ' ';
    gap = false;
    line += c;
  }
  return line;
}

// Turns %XX into its byte and leaves anything malformed as it stands: "%41" gives "A", while "%4g"
// and a final "%4" stay unchanged.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    // from_chars also succeeds after a single digit, so the end pointer must show that both were
    // read.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Every text that may be the URL's password, however libpq or a reader splits the URL.
std::vector<std::string> password_candidates(const std::string& url) {
  // The whole URL is a candidate too, since a message may quote it entire.
  std::vector<std::string> found{url};
  auto add = [&found](std::string_view raw) {
    if (raw.empty()) return;
    found.emplace_back(raw);
    found.push_back(percent_decoded(raw));
  };
  const std::size_t scheme_end = url.find("://");
  if (scheme_end != std::string::npos) {
    const std::size_t start = scheme_end + 3;
    const std::size_t colon = url.find(':', start);
    const std::size_t first_at = url.find('@', start);
    const std::size_t last_at = url.rfind('@');
    if (colon != std::string::npos && first_at != std::string::npos && colon < first_at) {
      add(std::string_view(url).substr(colon + 1, first_at - colon - 1));
      add(std::string_view(url).substr(colon + 1, last_at - colon - 1));
    }
  }
  // The password may also stand among the URL's query parameters. When no '&' follows, find
  // returns npos and substr stops at the end of the URL.
  for (std::size_t at = url.find("password="); at != std::string::npos; at = url.find("password=", at + 1)) {
    const std::size_t value = at + std::strlen("password=");
    add(std::string_view(url).substr(value, url.find('&', value) - value));
  }
  // libpq's own reading is added last. It returns null for a URL it cannot parse, and then the
  // candidates found above still serve. The option array ends at a null keyword and must be freed.
  if (PQconninfoOption* options = PQconninfoParse(url.c_str(), nullptr)) {
    for (PQconninfoOption* option = options; option->keyword; ++option) {
      if (std::strcmp(option->keyword, "password") == 0 && option->val) found.emplace_back(option->val);
    }
    PQconninfoFree(options);
  }
  // Longest first, because replacing "p" before "p@ss" would break up the longer text, and the
  // rest of it would stay in the message.
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return found;
}

// The whole text must be one decimal number. "12x" and the empty text, which is what libpq gives
// for SQL NULL, raise IoError, so a column that may be NULL needs is_null() first.
std::int64_t parse_number(const char* text, int length) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text, text + length, value);
  if (error != std::errc() || end != text + length) throw IoError("Service database: not a number in a result");
  return value;
}

// The schema a database holds: 0 when it has none yet. Only reads.
std::int64_t schema_version(PgConnection& connection) {
  // to_regclass gives NULL for a missing table where a plain SELECT would fail, and a failed
  // statement would abort the transaction that prepare_postgres_schema has open.
  if (connection.query("SELECT to_regclass('schema_version') IS NULL").flag(0, 0)) return 0;
  const PgResult found = connection.query("SELECT coalesce(max(version), 0) FROM schema_version");
  return found.number(0, 0);
}

// An equal version passes. This has to run before the migration loop, which would simply do
// nothing for a higher version and let the store open.
void refuse_newer(std::int64_t version) {
  if (version > SERVICE_SCHEMA_VERSION) {
    throw StateError("This database was written by a newer Zelvo Backup service (schema " +
                     std::to_string(version) + "); upgrade the service");
  }
}

AccountRecord read_account(const PgResult& result, int row) {
  AccountRecord account;
  account.id = result.text(row, 0);
  account.email = result.text(row, 1);
  account.approved = result.flag(row, 2);
  account.blocked = result.flag(row, 3);
  account.created_at = result.number(row, 4);
  return account;
}

std::vector<AccountRecord> read_accounts(const PgResult& result) {
  std::vector<AccountRecord> accounts;
  for (int row = 0; row < result.rows(); ++row) accounts.push_back(read_account(result, row));
  return accounts;
}

// Text that does not parse becomes an empty object, so that one bad heartbeat does not make a
// whole device listing fail.
Json stored_figures(const std::string& text) {
  try {
    return parse_json(text);
  } catch (const InvalidInput&) {
    return Json::object();
  }
}

DeviceRecord read_device(const PgResult& result, int row) {
  DeviceRecord device;
  device.id = result.text(row, 0);
  device.account_id = result.text(row, 1);
  device.name = result.text(row, 2);
  device.public_key = result.text(row, 3);
  device.version = result.text(row, 4);
  device.blocked = result.flag(row, 5);
  device.enrolled_at = result.number(row, 6);
  // last_heard is NULL from enrolment until the first heartbeat, and number() would throw on it.
  if (!result.is_null(row, 7)) device.last_heard = result.number(row, 7);
  device.last_heartbeat = stored_figures(result.text(row, 8));
  return device;
}

std::vector<DeviceRecord> read_devices(const PgResult& result) {
  std::vector<DeviceRecord> devices;
  for (int row = 0; row < result.rows(); ++row) devices.push_back(read_device(result, row));
  return devices;
}

// Meant for lookups by id or credential digest, both unique columns, so there is at most one row
// to read.
std::optional<DeviceRecord> first_device(const PgResult& result) {
  if (result.rows() == 0) return std::nullopt;
  return read_device(result, 0);
}

// Holds no state but its pool, so every answer comes from the database and other processes'
// changes show at once. Calls from several threads are kept apart by each leasing a connection of
// its own.
class PostgresServiceStore final : public ServiceStore {
 public:
  // The pool opens nothing until the first lease, which is this one: an unreachable server or a
  // newer schema therefore throws from the constructor. The lease lasts until the statement ends
  // and then returns the connection.
  explicit PostgresServiceStore(const std::string& url) : pool_(url, STORE_CONNECTIONS, "zelvo-service") {
    prepare_postgres_schema(*pool_.lease());
  }

  std::string create_account(const std::string& email, const std::string& password_hash,
                             bool approved, std::int64_t now) override {
    const std::string id = random_hex(16);
    // ON CONFLICT DO NOTHING turns a duplicate into an empty result. Without it the unique
    // violation would surface as an IoError, and the caller could not tell a taken address from a
    // broken database.
    const PgResult inserted = pool_.lease()->query(
        "INSERT INTO accounts (id, email, password_hash, approved, blocked, created_at)"
        " VALUES ($1, $2, $3, $4, false, $5) ON CONFLICT DO NOTHING RETURNING id",
        {id, email, password_hash, approved, now});
    if (inserted.rows() == 0) throw AlreadyExists("An account with this e-mail address exists already");
    return id;
  }

  // The text is compared with both columns. Since true sorts above false, DESC puts a match on id
  // ahead of an account whose e-mail happens to be the same text.
  std::optional<AccountRecord> find_account(const std::string& id_or_email) override {
    const PgResult found = pool_.lease()->query(
        sql("SELECT ", ACCOUNT_COLUMNS,
            " FROM accounts WHERE id = $1 OR email = $1 ORDER BY id = $1 DESC LIMIT 1"),
        {id_or_email});
    if (found.rows() == 0) return std::nullopt;
    return read_account(found, 0);
  }

  std::string password_hash(const std::string& account_id) override {
    const PgResult found =
        pool_.lease()->query("SELECT password_hash FROM accounts WHERE id = $1", {account_id});
    // An unknown account gives the empty string, not an error.
    return found.rows() ? found.text(0, 0) : std::string();
  }

  void set_account_approved(const std::string& account_id, bool approved) override {
    set_flag("UPDATE accounts SET approved = $2 WHERE id = $1", account_id, approved, "Unknown account");
  }

  void set_account_blocked(const std::string& account_id, bool blocked) override {
    set_flag("UPDATE accounts SET blocked = $2 WHERE id = $1", account_id, blocked, "Unknown account");
  }

  std::vector<AccountRecord> accounts() override {
    // Accounts created at the same time keep the order of their insertion through seq.
    return read_accounts(
        pool_.lease()->query(sql("SELECT ", ACCOUNT_COLUMNS, " FROM accounts ORDER BY created_at, seq")));
  }

  void add_code(const std::string& code_digest, const std::string& account_id,
                std::int64_t expires_at) override {
    // One lease serves both statements. Taking a second while holding the first could leave all
    // the pool's connections held by threads that wait for one another.
    auto connection = pool_.lease();
    const PgResult inserted = connection->query(
        "INSERT INTO codes (digest, account_id, expires_at)"
        " SELECT $1::text, $2::text, $3::bigint WHERE EXISTS (SELECT 1 FROM accounts WHERE id = $2)"
        " ON CONFLICT DO NOTHING RETURNING digest",
        {code_digest, account_id, expires_at});
    if (inserted.rows() == 1) return;
    // No row means either that the account is missing or that the digest is taken; this second
    // query tells the two apart.
    if (!account_exists(*connection, account_id)) throw InvalidInput("Unknown account");
    throw AlreadyExists("This enrolment code exists already");
  }

  std::optional<DeviceRecord> enrol(const std::string& code_digest, std::int64_t now,
                                    DeviceRecord device,
                                    const std::string& credential_digest) override {
    // The lease is declared before the transaction, so on any early exit the rollback runs first
    // and the connection goes back idle. The other way round, give_back would find it inside a
    // transaction and close it.
    auto connection = pool_.lease();
    PgTransaction transaction(*connection);
    // The row lock makes a second enrolment with the code wait, then find it used.
    const PgResult taken = connection->query(
        "UPDATE codes c SET used_at = $2 FROM accounts a"
        " WHERE c.digest = $1 AND c.used_at IS NULL AND c.expires_at > $2"
        " AND a.id = c.account_id AND a.approved AND NOT a.blocked RETURNING c.account_id",
        {code_digest, now});
    // Unknown, used and expired codes look alike to the caller, as do those of an account that is
    // blocked or not approved. A code with expires_at 1000 still works at 999 but not at 1000.
    if (taken.rows() == 0) return std::nullopt;
    // An id chosen by the caller is kept. The fields set below overwrite whatever the caller
    // passed, so that the returned record matches the row inserted next.
    if (device.id.empty()) device.id = random_hex(16);
    device.account_id = taken.text(0, 0);
    device.blocked = false;
    device.enrolled_at = now;
    device.last_heard.reset();
    device.last_heartbeat = Json::object();
    const PgResult inserted = connection->query(
        "INSERT INTO devices (id, account_id, name, public_key, version, blocked, enrolled_at,"
        " credential_digest, last_heard, last_heartbeat)"
        " VALUES ($1, $2, $3, $4, $5, false, $6, $7, NULL, '{}') ON CONFLICT DO NOTHING RETURNING id",
        {device.id, device.account_id, device.name, device.public_key, device.version, now, credential_digest});
    // Throwing here rolls back the UPDATE as well, so the code stays unused and can serve another
    // attempt.
    if (inserted.rows() == 0) throw AlreadyExists("A device with this id or credential exists already");
    transaction.commit();
    return device;
  }

  std::optional<DeviceRecord> device_by_credential(const std::string& credential_digest) override {
    return first_device(pool_.lease()->query(
        sql("SELECT ", DEVICE_COLUMNS, " FROM devices d WHERE d.credential_digest = $1"), {credential_digest}));
  }

  std::optional<DeviceRecord> find_device(const std::string& device_id) override {
    return first_device(
        pool_.lease()->query(sql("SELECT ", DEVICE_COLUMNS, " FROM devices d WHERE d.id = $1"), {device_id}));
  }

  std::vector<DeviceRecord> devices(const std::optional<std::string>& account_id) override {
    // A missing account_id is sent as SQL NULL, which makes the first condition true for every row
    // and lists the devices of all accounts. The cast gives the parameter a type, which IS NULL
    // alone does not.
    return read_devices(pool_.lease()->query(
        sql("SELECT ", DEVICE_COLUMNS,
            " FROM devices d WHERE $1::text IS NULL OR d.account_id = $1 ORDER BY d.enrolled_at, d.seq"),
        {account_id}));
  }

  void set_device_blocked(const std::string& device_id, bool blocked) override {
    set_flag("UPDATE devices SET blocked = $2 WHERE id = $1", device_id, blocked, "Unknown device");
  }

  void record_heartbeat(const std::string& device_id, std::int64_t now, const Json& figures) override {
    const std::string text = write_json(figures, JsonForm::compact);
    const PgResult updated = pool_.lease()->query(
        "UPDATE devices SET last_heard = $2, last_heartbeat = $3 WHERE id = $1", {device_id, now, text});
    // An UPDATE counts the rows it matched, even when the values stay the same, so zero can only
    // mean that there is no such device.
    if (updated.changed() == 0) throw InvalidInput("Unknown device");
  }

  std::vector<DeviceRecord> peers_for(const std::string& device_id, std::int64_t heard_since,
                                      std::size_t most) override {
    // LIMIT takes a signed 64-bit number, so a larger count, such as the greatest size_t, is cut
    // to the greatest int64 instead of turning negative.
    const auto limit = static_cast<std::int64_t>(
        std::min<std::size_t>(most, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
    // The asking device itself is left out, and heard_since is inclusive. The "C" collation orders
    // ids by their bytes, so the order, and with it the choice LIMIT makes, does not depend on the
    // database's locale.
    return read_devices(pool_.lease()->query(
        sql("SELECT ", DEVICE_COLUMNS,
            " FROM devices d JOIN accounts a ON a.id = d.account_id"
            " WHERE d.id <> $1 AND NOT d.blocked AND a.approved AND NOT a.blocked"
            " AND d.last_heard IS NOT NULL AND d.last_heard >= $2"
            " ORDER BY d.id COLLATE \"C\" LIMIT $3"),
        {device_id, heard_since, limit}));
  }

  bool remember_nonce(const std::string& sender, const std::string& nonce, std::int64_t now,
                      std::int64_t keep_seconds) override {
    // One statement: a pair past its time counts as new, and other pairs past theirs are
    // forgotten unless another process is forgetting them at this moment.
    const PgResult remembered = pool_.lease()->query(
        "WITH forgotten AS (DELETE FROM nonces WHERE (sender, nonce) IN ("
        " SELECT sender, nonce FROM nonces WHERE keep_until < $3 AND NOT (sender = $1 AND nonce = $2)"
        " FOR UPDATE SKIP LOCKED))"
        " INSERT INTO nonces AS n (sender, nonce, keep_until) VALUES ($1, $2, $4)"
        " ON CONFLICT (sender, nonce) DO UPDATE SET keep_until = EXCLUDED.keep_until"
        " WHERE n.keep_until < $3 RETURNING 1",
        {sender, nonce, now, saturating_add(now, keep_seconds)});
    return remembered.rows() == 1;
  }

  void add_session(const std::string& token_digest, const std::string& account_id,
                   std::int64_t expires_at) override {
    const PgResult inserted = pool_.lease()->query(
        "INSERT INTO sessions (digest, account_id, expires_at)"
        " SELECT $1::text, $2::text, $3::bigint WHERE EXISTS (SELECT 1 FROM accounts WHERE id = $2)"
        " RETURNING 1",
        {token_digest, account_id, expires_at});
    // There is no ON CONFLICT clause here, so an empty result has just one cause: the EXISTS test
    // found no account.
    if (inserted.rows() == 0) throw InvalidInput("Unknown account");
  }

  std::optional<SessionRecord> find_session(const std::string& token_digest, std::int64_t now) override {
    // The DELETE and the SELECT see the same snapshot, so a row being forgotten is still visible
    // to the SELECT; the test on expires_at is what hides it. A session with expires_at 500 is
    // already gone at now = 500.
    const PgResult found = pool_.lease()->query(
        "WITH forgotten AS (DELETE FROM sessions WHERE digest IN ("
        " SELECT digest FROM sessions WHERE expires_at <= $2 FOR UPDATE SKIP LOCKED))"
        " SELECT account_id, expires_at FROM sessions WHERE digest = $1 AND expires_at > $2",
        {token_digest, now});
    if (found.rows() == 0) return std::nullopt;
    return SessionRecord{found.text(0, 0), found.number(0, 1)};
  }

  void remove_session(const std::string& token_digest) override {
    // Removing a session that is not there is no error.
    pool_.lease()->query("DELETE FROM sessions WHERE digest = $1", {token_digest});
  }

 private:
  // The statement must take the id as $1 and the flag as $2. Writing the value a row already has
  // still counts as a change, so repeating a call succeeds.
  void set_flag(const char* statement, const std::string& id, bool value, const char* unknown) {
    if (pool_.lease()->query(statement, {id, value}).changed() == 0) throw InvalidInput(unknown);
  }

  static bool account_exists(PgConnection& connection, const std::string& account_id) {
    return connection.query("SELECT 1 FROM accounts WHERE id = $1", {account_id}).rows() == 1;
  }

  PgPool pool_;
};

}  // namespace

PgParam::PgParam(const std::string& text) : pointer_(text.c_str()), size_(text.size()), null_(false) {
  // libpq sends text up to its first NUL; the rest would be lost without a word.
  if (text.find('\0') != std::string::npos) {
    throw InvalidInput("Text with a NUL character cannot be stored in the service database");
  }
}
// The text must not be null; pass std::nullopt for SQL NULL.
PgParam::PgParam(const char* text) : pointer_(text), size_(std::strlen(text)), null_(false) {}
// pointer_ stays null so that value() reads owned_ afresh. A pointer into owned_ would dangle once
// the parameter is copied, because short strings keep their characters inside the object.
PgParam::PgParam(std::int64_t number) : owned_(std::to_string(number)), null_(false) {}
PgParam::PgParam(bool flag) : pointer_(flag ? "true" : "false"), size_(flag ? 4 : 5), null_(false) {}
// The temporary only carries a pointer to the caller's string, so the assignment leaves nothing
// dangling. Without a value the defaults remain, which mean SQL NULL.
PgParam::PgParam(const std::optional<std::string>& text) {
  if (text) *this = PgParam(*text);
}

PgParam PgParam::slice(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    throw InvalidInput("Text with a NUL character cannot be stored in the service database");
  }
  PgParam param;
  // An empty view may have a null data pointer, which libpq would send as SQL NULL instead of
  // empty text.
  param.pointer_ = text.empty() ? "" : text.data();
  param.size_ = text.size();
  param.null_ = false;
  // libpq ignores the length of a text parameter and reads up to a NUL, which a slice need not
  // have; the binary format makes it use the length.
  param.binary_ = true;
  return param;
}

std::string PgResult::text(int row, int column) const {
  return std::string(PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

std::int64_t PgResult::number(int row, int column) const {
  return parse_number(PQgetvalue(result_, row, column), PQgetlength(result_, row, column));
}

// Booleans arrive as "t" or "f". SQL NULL arrives as an empty string and reads as false.
bool PgResult::flag(int row, int column) const { return PQgetvalue(result_, row, column)[0] == 't'; }

std::int64_t PgResult::changed() const {
  // libpq gives an empty string for commands that have no row count, which becomes 0 here.
  const char* count = PQcmdTuples(result_);
  return *count ? parse_number(count, static_cast<int>(std::strlen(count))) : 0;
}

PgConnection::PgConnection(const std::string& url, const char* application_name) : url_(url) {
  // The URL goes to libpq as the whole of dbname, which it expands as a connection URI.
  const char* const keywords[] = {"dbname", "application_name", nullptr};
  const char* const values[] = {url_.c_str(), application_name, nullptr};
  connection_ = PQconnectdbParams(keywords, values, 1);
  if (connection_ == nullptr) throw IoError("Service database: cannot connect: out of memory");
  if (PQstatus(connection_) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish. The connection must
    // be closed here because the destructor does not run when a constructor throws.
    const std::string message = last_message();
    PQfinish(connection_);
    throw IoError("Service database: cannot connect: " + message);
  }
  // libpq would print the server's notices, and its farewell to a connection ended by an
  // administrator, on standard error; what matters reaches the caller as an error instead.
  PQsetNoticeProcessor(connection_, [](void*, const char*) {}, nullptr);
}

PgConnection::~PgConnection() { PQfinish(connection_); }

std::string PgConnection::last_message() const {
  return valid_utf8(without_password(one_line(PQerrorMessage(connection_)), url_));
}

bool PgConnection::reusable() const {
  // Any transaction state other than idle rules the connection out, since the next user's
  // statements would join a transaction that somebody else began.
  return !carried_large_body_ && PQstatus(connection_) == CONNECTION_OK &&
         PQtransactionStatus(connection_) == PQTRANS_IDLE;
}

bool PgConnection::quiet() const {
  // PQstatus only knows what earlier traffic revealed, whereas a closed connection makes its
  // socket readable. The zero timeout means poll never waits, which matters because lease() calls
  // this with the pool locked.
  pollfd ready{PQsocket(connection_), POLLIN, 0};
  return PQstatus(connection_) == CONNECTION_OK && ::poll(&ready, 1, 0) == 0;
}

// Takes ownership of the result, which may be null; the connection's latest message is used then.
// For example, SQLSTATE 22021, a byte sequence invalid in the encoding, becomes InvalidInput,
// while 23505, a unique violation, becomes IoError.
void PgConnection::fail(PGresult* result, std::string_view what) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  // Class 22 is a value the database cannot hold; everything else is the database's trouble.
  const bool refused_value = state && std::strncmp(state, "22", 2) == 0;
  // state and primary point into the result, so the message has to be built before PQclear.
  const std::string message =
      primary ? valid_utf8(without_password(one_line(primary), url_)) : last_message();
  PQclear(result);
  if (refused_value) {
    throw InvalidInput("The service database refused a value: " + message);
  }
  throw IoError("Service database: " + std::string(what) + ": " + message);
}

// Copies pointers, not text, so the parameters must outlive the returned Bound. Callers pass them
// as a braced list, which lives until the call has ended.
PgConnection::Bound PgConnection::bind(std::initializer_list<PgParam> params) {
  Bound bound;
  for (const PgParam& param : params) {
    bound.values.push_back(param.value());
    bound.lengths.push_back(static_cast<int>(param.size()));
    bound.formats.push_back(param.binary() ? 1 : 0);
    bound.bytes += param.size();
  }
  return bound;
}

PgResult PgConnection::query(std::string_view statement, std::initializer_list<PgParam> params) {
  const Bound bound = bind(params);
  std::size_t bytes = bound.bytes;
  const std::string text(statement);
  PGresult* result = PQexecParams(connection_, text.c_str(), static_cast<int>(bound.values.size()), nullptr,
                                  bound.values.data(), bound.lengths.data(), bound.formats.data(), 0);
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result, "cannot run a statement");
  // Parameters and results count together: 3 MiB sent and 2 MiB received pass the 4 MiB limit. The
  // mark is not cleared again, so give_back closes the connection after this lease.
  for (int row = 0; row < PQntuples(result); ++row) {
    for (int column = 0; column < PQnfields(result); ++column) {
      bytes += static_cast<std::size_t>(PQgetlength(result, row, column));
    }
  }
  if (bytes > LARGE_BODY_BYTES) carried_large_body_ = true;
  return PgResult(result);
}

void PgConnection::each_value(std::string_view statement, std::initializer_list<PgParam> params,
                              const std::function<void(std::string_view)>& take) {
  const Bound bound = bind(params);
  const std::string text(statement);
  // Single-row mode has to be chosen after sending and before the first PQgetResult; otherwise
  // libpq would collect the whole result in memory.
  if (PQsendQueryParams(connection_, text.c_str(), static_cast<int>(bound.values.size()), nullptr,
                        bound.values.data(), bound.lengths.data(), bound.formats.data(), 0) == 0 ||
      PQsetSingleRowMode(connection_) == 0) {
    fail(nullptr, "cannot run a statement");
  }
  // Every result is read to the end, also after a failure, so that the connection is ready
  // for its next statement.
  PGresult* failed = nullptr;
  while (PGresult* result = PQgetResult(connection_)) {
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_SINGLE_TUPLE && !failed) {
      try {
        // The view points into the result, which is cleared right afterwards, so take must copy
        // whatever it wants to keep.
        take(std::string_view(PQgetvalue(result, 0, 0), static_cast<std::size_t>(PQgetlength(result, 0, 0))));
      } catch (...) {
        // When take throws, the remaining rows are read and dropped before the exception goes on,
        // because libpq accepts no new statement until PQgetResult has returned null.
        PQclear(result);
        while (PGresult* rest = PQgetResult(connection_)) PQclear(rest);
        throw;
      }
    } else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && !failed) {
      // The first failure is kept uncleared for fail(), which frees it once the loop has drained
      // the connection. Rows delivered before it have already been handed to take.
      failed = result;
      continue;
    }
    PQclear(result);
  }
  if (failed) fail(failed, "cannot run a statement");
}

void PgConnection::exec(std::string_view statements) {
  // PQexec accepts several statements in one text, which PQexecParams does not, and the migrations
  // need that.
  PGresult* result = PQexec(connection_, std::string(statements).c_str());
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result, "cannot run a statement");
  PQclear(result);
}

PgPool::PgPool(std::string url, std::size_t size, const char* application_name)
    : url_(std::move(url)), size_(size), application_name_(application_name) {}

PgPool::~PgPool() = default;

// Prefers an idle connection, then opens a new one while fewer than size_ exist, and otherwise
// waits for give_back. The lease refers to the pool, so the pool must outlive it.
PgPool::Lease PgPool::lease() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<PgConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      // The most recently returned connection is tried first. One that is not quiet is destroyed
      // at the end of this round, and the loop goes on to the next.
      if (connection->quiet()) return Lease(*this, std::move(connection));
      --open_;  // a new one instead, so that no caller fails for what happened while it sat here
    }
    if (open_ < size_) break;
    freed_.wait(lock);
  }
  // The place is reserved before unlocking, so that threads connecting at the same time cannot
  // exceed size_, while the slow connect itself holds up nobody else.
  ++open_;
  lock.unlock();
  try {
    return Lease(*this, std::make_unique<PgConnection>(url_, application_name_));
  } catch (...) {
    // A failed connect gives its place back and wakes a waiting thread, which would otherwise
    // sleep on although there is room.
    lock.lock();
    --open_;
    freed_.notify_one();
    throw;
  }
}

void PgPool::give_back(std::unique_ptr<PgConnection> connection) {
  const bool keep = connection && connection->reusable();
  if (!keep) connection.reset();  // closed outside the lock; a caller opens a new one
  std::lock_guard lock(mutex_);
  if (keep) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  // Needed in both cases: a waiting thread can go on with a returned connection or with the place
  // a closed one has left.
  freed_.notify_one();
}

PgTransaction::PgTransaction(PgConnection& connection) : connection_(connection) { connection_.exec("BEGIN"); }

PgTransaction::~PgTransaction() {
  // Calls PQexec directly because exec() throws on failure, which a destructor must not do. If the
  // rollback fails, the connection does not become idle and give_back closes it.
  if (!done_) PQclear(PQexec(connection_.handle(), "ROLLBACK"));
}

void PgTransaction::commit() {
  connection_.exec("COMMIT");
  // Set only after COMMIT succeeded; if that throws, the destructor still sends ROLLBACK.
  done_ = true;
}

void prepare_postgres_schema(PgConnection& connection) {
  PgTransaction transaction(connection);
  // Must come before the version is read: a process that waited here then sees the schema its
  // predecessor committed and does not run the same migrations again. PostgreSQL releases the lock
  // when the transaction ends, whichever way it ends.
  connection.query("SELECT pg_advisory_xact_lock($1)", {SCHEMA_LOCK});
  const std::int64_t found = schema_version(connection);
  refuse_newer(found);
  // A database at schema 1 starts with MIGRATIONS[1], which adds the sessions table, and then
  // records 2. An empty one starts at 0, where the first migration also inserts the row that the
  // UPDATE below changes. A failure undoes all steps, as PostgreSQL rolls back table definitions
  // too.
  for (std::int64_t version = found; version < SERVICE_SCHEMA_VERSION; ++version) {
    connection.exec(MIGRATIONS[static_cast<std::size_t>(version)]);
    connection.query("UPDATE schema_version SET version = $1", {version + 1});
  }
  transaction.commit();
}

std::string without_password(std::string message, const std::string& url) {
  for (const std::string& secret : password_candidates(url)) {
    if (secret.empty()) continue;
    // The search goes on behind the three asterisks just written, so a password that itself
    // consists of asterisks cannot make the loop run forever.
    for (std::size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at + 3)) {
      message.replace(at, secret.size(), "***");
    }
  }
  return message;
}

std::unique_ptr<ServiceStore> open_postgres_service_store(const std::string& url) {
  return std::make_unique<PostgresServiceStore>(url);
}

}  // namespace zelvo
