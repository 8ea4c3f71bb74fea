/*
 * Checks the SQLite wrapper on real files: what a write transaction leaves behind, how a duplicate
 * key is reported and what a failure says. Statements are prepared on an open Database, and
 * results are read back over the same connection.
 */
#include "common/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/test_support.h"

namespace zelvo {
namespace {

using testing::TempDir;
using testing::write_text;

constexpr std::chrono::milliseconds WAIT{1000};

// The -1 for a missing row cannot be mistaken for a real count.
std::int64_t count_rows(Database& db) {
  Statement count(db, "SELECT count(*) FROM notes");
  return count.step() ? count.number(0) : -1;
}

TEST(Sqlite, AWriteTransactionLeftUncommittedChangesNothing) {
  TempDir dir;
  Database db(dir / "notes.sqlite3", "Test database");
  db.open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, WAIT);
  db.exec("CREATE TABLE notes (text TEXT PRIMARY KEY)");
  // Both passes insert the same key. Had the uncommitted first row survived, the second insert
  // would be a duplicate and return false.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    WriteTransaction transaction(db);
    EXPECT_TRUE(db.in_transaction());
    Statement insert(db, "INSERT INTO notes (text) VALUES (?1)");
    EXPECT_TRUE(insert.bind(1, std::string_view("a")).run_unless_duplicate());
    if (commit) transaction.commit();
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count_rows(db), 1);
  Statement again(db, "INSERT INTO notes (text) VALUES (?1)");
  EXPECT_FALSE(again.bind(1, std::string_view("a")).run_unless_duplicate());
}

TEST(Sqlite, FailuresNameTheDatabaseAndTellDamageFromOtherFaults) {
  TempDir dir;
  write_text(dir / "garbage", std::string(4096, 'g'));
  struct Case {
    std::filesystem::path path;
    bool damaged;
  };
  // SQLite may open a garbage file without reading it, so the query is what brings the damage to
  // light. The other path fails because its parent folder does not exist.
  for (const Case& c : {Case{dir / "garbage", true}, Case{dir / "missing" / "db", false}}) {
    SCOPED_TRACE(c.path.string());
    Database db(c.path, "Test database");
    try {
      db.open(SQLITE_OPEN_READWRITE, WAIT);
      Statement(db, "SELECT count(*) FROM sqlite_master").step();
      ADD_FAILURE() << "no failure";
    } catch (const DatabaseError& error) {
      EXPECT_EQ(error.damaged(), c.damaged) << error.what();
      EXPECT_EQ(std::string(error.kind()), "IoError");
      EXPECT_EQ(std::string(error.what()).rfind("Test database " + c.path.string() + ": ", 0), 0u) << error.what();
    }
  }
}

}  // namespace
}  // namespace zelvo
