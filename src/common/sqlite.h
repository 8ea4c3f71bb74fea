// Owners of a SQLite connection, its statements and its write transactions. Statements are
// prepared once per connection and reused; a connection is used by one thread at a time.
// Every failure SQLite reports is a DatabaseError, an IoError whose message reads
// "PREFIX PATH: what failed: SQLite's reason".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zelvo {

// SQLite's extended result code comes with the message, so that a caller can tell a file
// that is not a sound database from a disk, lock or permission failure.
class DatabaseError : public IoError {
 public:
  DatabaseError(const std::string& message, int code) : IoError(message), code_(code) {}
  int code() const noexcept { return code_; }
  // SQLite found the file not to be a database, or its content damaged.
  bool damaged() const noexcept;

 private:
  int code_;
};

// One connection and the statements prepared on it.
class Database {
 public:
  // prefix names the database in messages, e.g. "Service database".
  Database(std::filesystem::path path, std::string prefix);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens the file with SQLite's open flags (SQLITE_OPEN_...), with extended result codes, a
  // lock held by another connection being waited for up to busy_timeout.
  void open(int flags, std::chrono::milliseconds busy_timeout);

  sqlite3* handle() const { return handle_; }
  sqlite3** slot() { return &handle_; }
  const std::filesystem::path& path() const { return path_; }
  // Whether a transaction is open; SQLite ends one by itself after some failures.
  bool in_transaction() const;

  [[noreturn]] void fail(const std::string& what) const;

  // Constant SQL without parameters: schema text and transaction control only.
  void exec(std::string_view sql) const;

  // The statement for sql, prepared on its first use; whoever uses it resets it after.
  sqlite3_stmt* prepared(std::string_view sql);

 private:
  std::filesystem::path path_;
  std::string prefix_;
  sqlite3* handle_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> prepared_;
};

// One use of a prepared statement, reset when it ends, which also ends the read it began.
// Text is bound as std::string_view: a string literal would bind as bool.
class Statement {
 public:
  Statement(Database& db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t number);
  Statement& bind(int index, bool flag) { return bind(index, std::int64_t{flag ? 1 : 0}); }
  Statement& bind(int index, const std::optional<std::int64_t>& number);
  Statement& bind_null(int index);

  // True while there is a row to read.
  bool step();
  // Runs a write; false when it would break a uniqueness rule, which then changes nothing.
  bool run_unless_duplicate();
  void run() {
    while (step()) {
    }
  }
  // Rows changed by the last write of the connection.
  int changes() const;

  std::string text(int column) const;
  std::int64_t number(int column) const;
  bool flag(int column) const { return number(column) != 0; }
  bool is_null(int column) const;

 private:
  void check_bind(int result) const;

  Database& db_;
  sqlite3_stmt* statement_ = nullptr;
};

// BEGIN IMMEDIATE takes the write lock at once (waiting out other writers), so a transaction
// never fails half-way because another process wrote first. Rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(Database& db);
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  void commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace zelvo
