/*
 * Runs one PostgreSQL server per test process and gives each caller a new database on it. The
 * constructor makes a folder, forks the watcher and then runs the start script, keeping either a
 * URL or one of two reasons for failure. The watcher blocks on a pipe whose write end the test
 * process holds; once that closes, it stops the server and deletes the folder. Both reasons must
 * be checked before new_database, because url_ is empty when either is set.
 */
#include "support/postgres_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "common/crypto.h"
#include "support/test_support.h"

namespace zelvo::testing {
namespace {

const std::string SCRIPT = std::string(ZELVO_SOURCE_DIR) + "/scripts/throwaway-postgres";
constexpr int MISSING_PROGRAMS = 3;  // the script's exit status when PostgreSQL is not installed

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The build folder keeps the initialised template that every start copies.
std::string template_folder() {
  return (std::filesystem::path(ZELVO_SERVICE_BINARY).parent_path() / "postgres-template").string();
}

// PQconnectdb hands back an object even when connecting fails, so the destructor finishes it
// either way and ok() tells the cases apart.
struct Connection {
  explicit Connection(const std::string& url) : handle(PQconnectdb(url.c_str())) {}
  ~Connection() { PQfinish(handle); }
  bool ok() const { return PQstatus(handle) == CONNECTION_OK; }
  PGconn* handle;
};

struct Result {
  explicit Result(PGresult* result) : handle(result) {}
  ~Result() { PQclear(handle); }
  // A statement without rows reports PGRES_COMMAND_OK, a query PGRES_TUPLES_OK even when it finds
  // none. libpq reports a null result as a fatal error, so that is not ok either.
  bool ok() const {
    const ExecStatusType status = PQresultStatus(handle);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  PGresult* handle;
};

}  // namespace

PostgresServer& PostgresServer::shared() {
  // Built on the first call and destroyed at normal exit. If the constructor throws, the next call
  // tries again.
  static PostgresServer server;
  return server;
}

PostgresServer::PostgresServer() {
  // An array, not a pointer to a literal, because mkdtemp writes the final name over the X
  // characters.
  char folder[] = "/tmp/zelvo-postgres-XXXXXX";
  if (::mkdtemp(folder) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  folder_ = folder;
  // Under root the server runs as the postgres user, who must be able to pass through.
  ::chmod(folder, 0711);
  // Started before the server, so that a test process dying during the start still has its folder
  // cleaned up.
  start_watcher();

  ProcessOptions options;
  options.env["ZELVO_POSTGRES_TEMPLATE"] = template_folder();
  const ProcessResult started = run_process({SCRIPT, "start", folder_ + "/cluster"}, options);
  if (started.exit_code == 0) {
    url_ = trimmed(started.out);
  } else if (started.exit_code == MISSING_PROGRAMS) {
    missing_programs_ = trimmed(started.err);
  } else {
    failure_ = "throwaway-postgres start failed (exit " + std::to_string(started.exit_code) + "): " + started.err;
  }
}

void PostgresServer::start_watcher() {
  int ends[2];
  // Close-on-exec keeps programs the tests run from inheriting the write end, which would leave
  // the watcher waiting after the test process has gone.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string cluster = folder_ + "/cluster";
  // Built before the fork, so the child need not allocate memory. The shell takes the arguments
  // after its command as $0, $1 and $2: the script, the cluster and the folder.
  const char* const argv[] = {"/bin/sh", "-c", "\"$0\" stop \"$1\"; rm -rf \"$2\"",
                              SCRIPT.c_str(), cluster.c_str(), folder_.c_str(), nullptr};
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // The watcher: its own session, so that a signal to the test's process group spares it;
    // it reads until the test process and every copy of it have closed the pipe.
    ::setsid();
    // The standard streams go to /dev/null so that the watcher does not hold the test's output
    // open. Closing everything from 4 up includes its own copy of the write end, with which read
    // would never reach end of file.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::dup2(ends[0], 3);
    ::close_range(4, ~0U, 0);
    char byte = 0;
    for (;;) {
      const ssize_t got = ::read(3, &byte, 1);
      // Zero is end of file, the awaited signal; an interrupted read is repeated, and any other
      // error also starts the cleanup.
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(ends[0]);
  watcher_pipe_ = ends[1];
  watcher_ = child;
}

// Closing the write end sets the watcher off, and waiting for it lets the cleanup finish before
// the process exits.
PostgresServer::~PostgresServer() {
  ::close(watcher_pipe_);
  int status = 0;
  while (::waitpid(watcher_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string PostgresServer::new_database() {
  const std::string name = "zelvo_test_" + random_hex(8);
  run_sql(url_, "CREATE DATABASE " + name);
  return url_.substr(0, url_.rfind('/') + 1) + name;
}

void run_sql(const std::string& url, const std::string& sql) {
  const Connection connection(url);
  ASSERT_TRUE(connection.ok()) << PQerrorMessage(connection.handle);
  const Result result(PQexec(connection.handle, sql.c_str()));
  ASSERT_TRUE(result.ok()) << sql << ": " << PQerrorMessage(connection.handle);
}

// EXPECT is used because ASSERT cannot return from a function with a result. After a failed
// connection or query the text is empty, as it is for an SQL NULL.
std::string sql_text(const std::string& url, const std::string& sql) {
  const Connection connection(url);
  EXPECT_TRUE(connection.ok()) << PQerrorMessage(connection.handle);
  const Result result(PQexec(connection.handle, sql.c_str()));
  EXPECT_TRUE(result.ok()) << sql << ": " << PQerrorMessage(connection.handle);
  if (!result.ok() || PQntuples(result.handle) == 0 || PQgetisnull(result.handle, 0, 0)) return {};
  return PQgetvalue(result.handle, 0, 0);
}

// GTEST_SKIP and FAIL return from this function only, leaving url untouched; called from SetUp,
// they also keep the test body from running.
void use_new_postgres_database(std::string& url) {
  PostgresServer& server = PostgresServer::shared();
  if (!server.missing_programs().empty()) GTEST_SKIP() << "PostgreSQL cannot start: " << server.missing_programs();
  if (!server.failure().empty()) FAIL() << server.failure();
  url = server.new_database();
}

void PostgresTest::SetUp() { use_new_postgres_database(database_url_); }

}  // namespace zelvo::testing
