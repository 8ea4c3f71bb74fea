/*
 * Wraps one SQLite connection so that failures surface as DatabaseError and statements are
 * compiled once. A Statement borrows its compiled form from the Database's cache, takes bindings,
 * is stepped, and gives it back reset when it goes out of scope. WriteTransaction runs its BEGIN
 * and COMMIT through the same path. A Database must be opened before use and must outlive the
 * statements and transactions that refer to it.
 */
#include "common/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace zelvo {

// Extended codes keep the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
// 0xff gives 11, SQLITE_CORRUPT.
bool DatabaseError::damaged() const noexcept {
  const int primary = code_ & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

Database::Database(std::filesystem::path path, std::string prefix)
    : path_(std::move(path)), prefix_(std::move(prefix)) {}

Database::~Database() {
  // Statements go first: sqlite3_close_v2 would otherwise keep the connection alive until the last
  // one is finalized.
  for (auto& [sql, statement] : prepared_) sqlite3_finalize(statement);
  sqlite3_close_v2(handle_);
}

void Database::open(int flags, std::chrono::milliseconds busy_timeout) {
  // SQLite usually sets the handle even when opening fails, which lets fail() read the reason and
  // the destructor release it.
  if (sqlite3_open_v2(path_.string().c_str(), &handle_, flags, nullptr) != SQLITE_OK) {
    fail("cannot open");
  }
  sqlite3_extended_result_codes(handle_, 1);
  sqlite3_busy_timeout(handle_, static_cast<int>(busy_timeout.count()));
}

bool Database::in_transaction() const { return handle_ && sqlite3_get_autocommit(handle_) == 0; }

void Database::fail(const std::string& what) const {
  const char* reason = handle_ ? sqlite3_errmsg(handle_) : "out of memory";
  const int code = handle_ ? sqlite3_extended_errcode(handle_) : SQLITE_NOMEM;
  throw DatabaseError(prefix_ + " " + path_.string() + ": " + what + ": " + reason, code);
}

void Database::exec(std::string_view sql) const {
  if (sqlite3_exec(handle_, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail("cannot run a statement");
  }
}

// The cache is keyed by the exact SQL text, so two live Statements with equal text would share one
// cursor and its bindings.
sqlite3_stmt* Database::prepared(std::string_view sql) {
  const auto found = prepared_.find(sql);
  if (found != prepared_.end()) return found->second;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &statement, nullptr) != SQLITE_OK) {
    fail("cannot prepare a statement");
  }
  prepared_.emplace(std::string(sql), statement);
  return statement;
}

Statement::Statement(Database& db, std::string_view sql) : db_(db), statement_(db.prepared(sql)) {}

Statement::~Statement() {
  // The result is ignored because a failed step has already reported the same error. Resetting
  // keeps bindings, hence the separate clear.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
  // step.
  check_bind(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t number) {
  check_bind(sqlite3_bind_int64(statement_, index, number));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& number) {
  if (number) return bind(index, *number);
  return bind_null(index);
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(statement_, index));
  return *this;
}

bool Statement::step() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  db_.fail("cannot run a statement");
}

bool Statement::run_unless_duplicate() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_DONE) return true;
  // The primary code says only that some constraint failed; the extended one separates duplicates
  // from, say, a NOT NULL violation, which still throws.
  const int extended = sqlite3_extended_errcode(db_.handle());
  if (extended == SQLITE_CONSTRAINT_PRIMARYKEY || extended == SQLITE_CONSTRAINT_UNIQUE) return false;
  db_.fail("cannot run a statement");
}

int Statement::changes() const { return sqlite3_changes(db_.handle()); }

std::string Statement::text(int column) const {
  // SQL NULL comes back as a null pointer and becomes an empty string; use is_null() to tell them
  // apart.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
              : std::string();
}

std::int64_t Statement::number(int column) const { return sqlite3_column_int64(statement_, column); }

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

void Statement::check_bind(int result) const {
  if (result != SQLITE_OK) db_.fail("cannot bind a parameter");
}

WriteTransaction::WriteTransaction(Database& db) : db_(db) { Statement(db_, "BEGIN IMMEDIATE").run(); }

WriteTransaction::~WriteTransaction() {
  // Errors are ignored: a destructor must not throw, and SQLite may have rolled back already.
  if (!done_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void WriteTransaction::commit() {
  Statement(db_, "COMMIT").run();
  // Reached only if COMMIT succeeded; after a failed one the destructor still rolls back.
  done_ = true;
}

}  // namespace zelvo
