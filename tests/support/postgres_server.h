// A throw-away PostgreSQL server for the tests: started through scripts/throwaway-postgres on
// first use in a test process, and stopped (its folder removed) when the process ends, however
// it ends: a small watcher process waits for the test process to go. Every test gets a new,
// empty database of its own on it.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zelvo::testing {

class PostgresServer {
 public:
  // The test process's server, started on the first call.
  static PostgresServer& shared();

  // Empty while the server runs; else why it does not. A server that cannot start for lack of
  // PostgreSQL's programs is a reason to skip; any other failure fails the test.
  const std::string& missing_programs() const { return missing_programs_; }
  const std::string& failure() const { return failure_; }

  // The URL of a new, empty database.
  std::string new_database();

  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

 private:
  PostgresServer();
  void start_watcher();

  std::string folder_;
  std::string url_;  // of the server's own database
  std::string missing_programs_;
  std::string failure_;
  int watcher_pipe_ = -1;
  int watcher_ = -1;
};

// Raw SQL on the database of url, for what the service itself would never write.
void run_sql(const std::string& url, const std::string& sql);
// The first column of the first row of a query, empty when there is no row.
std::string sql_text(const std::string& url, const std::string& sql);

// A test with a database of its own (database_url_), skipped with the reason printed only
// where PostgreSQL's programs are missing.
class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::string database_url_;
};

// For SetUp of other fixtures: sets url to a new database's, or skips the test (the reason
// printed) where PostgreSQL's programs are missing, or fails it; url stays empty then.
void use_new_postgres_database(std::string& url);

}  // namespace zelvo::testing
