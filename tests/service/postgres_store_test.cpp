// What only the PostgreSQL engine of the service's store has, on a real PostgreSQL database of
// the test's own: its schema step shared by processes starting at once, the refusal of a newer
// schema, connection failures that keep the URL's password to themselves, and connections the
// server ended being replaced. The contract both engines keep is in sqlite_store_test.cpp.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "service/postgres_relay.h"
#include "service/service_store.h"
#include "support/postgres_server.h"

namespace zelvo::testing {
namespace {

constexpr std::int64_t NOW = 1767225600;

template <typename Kind>
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Kind& error) {
    return error.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "an exception of another kind: " << error.what();
    return {};
  }
  ADD_FAILURE() << "expected an exception";
  return {};
}

DeviceRecord device_named(const std::string& name) {
  DeviceRecord device;
  device.name = name;
  device.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  device.version = "1.4.0";
  return device;
}

class PostgresStoreTest : public PostgresTest {
 protected:
  std::unique_ptr<ServiceStore> open() const { return open_service_store(database_url_); }

  // The tables of the database with their columns, and what schema_version holds.
  std::string catalogue() const {
    return sql_text(database_url_,
                    "SELECT string_agg(table_name || '.' || column_name, ',' ORDER BY table_name, column_name)"
                    " FROM information_schema.columns WHERE table_schema = 'public'") +
           " / " + sql_text(database_url_, "SELECT string_agg(version::text, ',') FROM schema_version");
  }

  // The port of the test's server, for URLs that name it in other ways.
  std::string server_port() const {
    const std::size_t colon = database_url_.rfind(':');
    return database_url_.substr(colon + 1, database_url_.rfind('/') - colon - 1);
  }
};

TEST_F(PostgresStoreTest, NewerSchemaIsRefusedAndNothingChanged) {
  const std::string refusal =
      "This database was written by a newer Zelvo Backup service (schema 7); upgrade the service";
  run_sql(database_url_,
          "CREATE TABLE schema_version (version BIGINT NOT NULL);"
          "INSERT INTO schema_version VALUES (7);"
          "CREATE TABLE accounts (id TEXT);");
  const std::string before = catalogue();
  EXPECT_EQ(message_of<StateError>([&] { open(); }), refusal);
  EXPECT_EQ(message_of<StateError>([&] { make_postgres_relay(database_url_, {}); }),
            refusal);
  EXPECT_EQ(catalogue(), before);
}

TEST_F(PostgresStoreTest, ADatabaseOfOursMovedToANewerSchemaIsRefused) {
  open()->create_account("ann@example.com", "", true, NOW);
  run_sql(database_url_, "UPDATE schema_version SET version = version + 1");
  const std::string before = catalogue();
  EXPECT_EQ(message_of<StateError>([&] { open(); }),
            "This database was written by a newer Zelvo Backup service (schema " +
                std::to_string(SERVICE_SCHEMA_VERSION + 1) + "); upgrade the service");
  EXPECT_EQ(catalogue(), before);
  EXPECT_EQ(sql_text(database_url_, "SELECT count(*) FROM accounts"), "1");
}

// A database of the second schema is brought forward on open with the nonces it remembers.
TEST_F(PostgresStoreTest, ADatabaseOfTheSecondSchemaIsMigratedKeepingItsNonces) {
  ASSERT_TRUE(open()->remember_nonce("sender", "kept", NOW, 600));
  run_sql(database_url_, "UPDATE schema_version SET version = 2");
  auto store = open();
  EXPECT_EQ(sql_text(database_url_, "SELECT string_agg(version::text, ',') FROM schema_version"),
            std::to_string(SERVICE_SCHEMA_VERSION));
  EXPECT_FALSE(store->remember_nonce("sender", "kept", NOW + 1, 600));
  EXPECT_TRUE(store->remember_nonce("sender", "new", NOW + 1, 600));
}

// A child process that waits until the go pipe's writing end is closed, then opens the store
// of a new database and makes an account: exits 0 when both worked, 2 otherwise.
pid_t start_opening_process(const std::string& url, int index, const int go[2]) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::close(go[1]);
  char byte = 0;
  while (::read(go[0], &byte, 1) > 0) {
  }
  int status = 2;
  try {
    open_service_store(url)->create_account("user" + std::to_string(index) + "@example.com", "", true, NOW);
    status = 0;
  } catch (...) {
  }
  ::_exit(status);
}

TEST_F(PostgresStoreTest, ProcessesStartingAtOnceOnANewDatabaseMakeItsSchemaOnce) {
  constexpr int PROCESSES = 6;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < PROCESSES; ++i) children.push_back(start_opening_process(database_url_, i, go));
  ::close(go[0]);
  ::close(go[1]);  // all of them open the empty database at once
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(sql_text(database_url_, "SELECT string_agg(version::text, ',') FROM schema_version"),
            std::to_string(SERVICE_SCHEMA_VERSION));
  EXPECT_EQ(open()->accounts().size(), static_cast<std::size_t>(PROCESSES));
}

TEST_F(PostgresStoreTest, ConnectionFailuresAreIoErrorsThatKeepThePasswordToThemselves) {
  const std::string port = server_port();
  struct Case {
    std::string url;
    std::string said;  // part of libpq's message
  };
  const std::vector<Case> cases{
      {"postgresql://ann:Pass-7q2x@127.0.0.1:1/zelvo", "Connection refused"},
      {"postgres://zelvo:Pass-7q2x@127.0.0.1:" + port + "/no_such_database", "\"no_such_database\" does not exist"},
      {"postgresql://ann:Pass-7q2x@[::1/zelvo", "IPv6 host address"},
      {"postgresql://ann:Pass%zz7q2x@127.0.0.1:1/zelvo", "invalid percent-encoded token"},
      {"postgresql://ann@127.0.0.1:1/zelvo?password=Pass-7q2x&sslmode=Pass-7q2x", "invalid sslmode value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    for (const std::function<void()>& opening : std::vector<std::function<void()>>{
             [&] { open_service_store(c.url); },
             [&] { make_postgres_relay(c.url, {}); }}) {
      const std::string message = message_of<IoError>(opening);
      EXPECT_NE(message.find("cannot connect"), std::string::npos) << message;
      EXPECT_NE(message.find(c.said), std::string::npos) << message;
      EXPECT_EQ(message.find("7q2x"), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

TEST_F(PostgresStoreTest, BothUrlFormsReachTheSameDatabase) {
  ASSERT_TRUE(database_url_.starts_with("postgresql://"));
  const std::string other_form = "postgres://" + database_url_.substr(std::string("postgresql://").size());
  const std::string id = open()->create_account("ann@example.com", "", true, NOW);
  EXPECT_EQ(open_service_store(other_form)->find_account("ann@example.com")->id, id);
}

TEST_F(PostgresStoreTest, TextTheDatabaseCannotHoldIsRefusedAndLeavesNothingBehind) {
  auto store = open();
  EXPECT_THROW(store->create_account(std::string("ann\0@example.com", 16), "", true, NOW), InvalidInput);
  EXPECT_TRUE(store->accounts().empty());

  const std::string ann = store->create_account("ann@example.com", "", true, NOW);
  store->add_code("code", ann, NOW + 60);
  for (const std::string& name : {std::string("bad \xff byte"), std::string("nul \0 inside", 12)}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(store->enrol("code", NOW, device_named(name), "credential"), InvalidInput);
  }
  // The refused enrolments did not use the code up.
  EXPECT_TRUE(store->devices(std::nullopt).empty());
  EXPECT_TRUE(store->enrol("code", NOW, device_named("Study PC"), "credential"));
}

TEST_F(PostgresStoreTest, ConnectionsTheServerEndedAreReplacedUnnoticed) {
  auto store = open();
  const std::string ann = store->create_account("ann@example.com", "", true, NOW);
  // Idle connections of the pool, ended as a restarting server or an administrator would.
  const std::string ended = sql_text(
      database_url_,
      "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 10000)) FROM pg_stat_activity"
      " WHERE datname = current_database() AND application_name = 'zelvo-service'");
  EXPECT_NE(ended, "0");
  EXPECT_EQ(store->find_account(ann)->email, "ann@example.com");
  EXPECT_TRUE(store->remember_nonce("sender", "nonce", NOW, 600));
}

}  // namespace
}  // namespace zelvo::testing
