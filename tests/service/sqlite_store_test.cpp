// The membership service's store: its contract on both engines (real SQLite files in a
// temporary folder, a real PostgreSQL database of the test's own), then what only SQLite has.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "service/service_store.h"
#include "service/sqlite_store.h"
#include "support/portable_support.h"
#include "support/postgres_server.h"

namespace zelvo::testing {
namespace {

// Drives the store through its public interface and checks what comes back, either from the same
// store, from another one opened on the same URL, or by raw SQL on the file. The parameterised
// cases take their URL from the fixture's SetUp, while the plain ones work on SQLite files at
// fixed paths. Accounts come first in nearly every case, because codes, sessions and devices
// belong to one, and a device exists only once enrol has accepted a code. Times are handed in as
// NOW plus an offset, so expiry is tested to the exact second without waiting.
constexpr std::int64_t NOW = 1767225600;

// The length is tested first, so empty text is refused although all_of holds for an empty range.
// Capital A to F are refused too.
bool is_lower_hex_id(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Raw SQL against the file, for setting up what the store itself would never write.
void run_raw_sql(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // A failed ASSERT returns from this helper only; the calling test records the failure but goes
  // on.
  ASSERT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // The message is copied before it is freed, and is null on success, which a string cannot be
  // built from. The check on the result waits until the connection is closed, so a failing
  // statement does not leave it open.
  const std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(result, SQLITE_OK) << text;
}

// Gives the first column of the first row as text, so a count of two reads "2". A statement that
// fails to prepare or finds no row gives empty text. EXPECT is used because ASSERT cannot stand in
// a function that returns a value.
std::string raw_single_text(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    // SQLite owns this text and frees it with the statement, so it is copied before the finalize
    // below. The query must yield a value that is not NULL.
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  // The statement goes before the connection, since sqlite3_close refuses to close while one is
  // still open. Finalizing a null statement does nothing.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

// Kind cannot be deduced and must be named by the caller. An exception of another type passes
// through and fails the test by itself; no exception at all adds a failure and returns empty text,
// so the caller's comparison fails as well.
template <typename Kind>
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Kind& error) {
    return error.what();
  }
  ADD_FAILURE() << "expected an exception of the right kind";
  return {};
}

// The id is left unset so that enrol picks one. All devices made here share one public key, so the
// cases also rely on the store accepting the same key more than once.
DeviceRecord device_named(const std::string& name) {
  DeviceRecord device;
  device.name = name;
  device.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  device.version = "1.4.0";
  return device;
}

// A device enrolled through a fresh code of the account, at now.
DeviceRecord enrol_new(ServiceStore& store, const std::string& account_id, const std::string& name,
                       std::int64_t now = NOW) {
  // The random parts keep codes and credentials distinct, so one store can enrol many devices
  // through this helper.
  const std::string code = "code-" + random_hex(8);
  store.add_code(code, account_id, now + 3600);
  auto device = store.enrol(code, now, device_named(name), "credential-" + random_hex(8));
  // This does not stop the test on a refusal, so a default record is returned rather than reading
  // an empty optional.
  EXPECT_TRUE(device.has_value()) << name;
  return device.value_or(DeviceRecord{});
}

enum class Engine { sqlite, postgresql };

// The name also becomes part of the test's name, where GoogleTest allows only letters, digits and
// underscores.
const char* name_of(Engine engine) { return engine == Engine::sqlite ? "sqlite" : "postgresql"; }
// GoogleTest finds this by argument lookup and prints the engine's name in failure messages
// instead of a bare value.
void PrintTo(Engine engine, std::ostream* out) { *out << name_of(engine); }

// Every case here holds for each engine alike.
class ServiceStoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  // GoogleTest builds a new fixture for each case and engine and runs this before the body, so
  // every open() within one case reaches the same database and no case sees another's rows.
  void SetUp() override {
    if (GetParam() == Engine::postgresql) {
      use_new_postgres_database(url_);
    } else {
      url_ = "sqlite:" + (dir_ / "service.sqlite3").string();
    }
  }
  const std::string& url() const { return url_; }
  // Each call gives a separate store on the same database. The cases use this to play a restart, a
  // second process or a rival connection.
  std::unique_ptr<ServiceStore> open() const { return open_service_store(url_); }

  // Stores opened by a test are locals of its body, so they are closed before this member is
  // destroyed.
  TempDir dir_;
  std::string url_;
};

// The last argument names the instances, as in
// Engines/ServiceStoreTest.ReopeningKeepsEverything/sqlite, so one engine can be chosen with a
// test filter.
INSTANTIATE_TEST_SUITE_P(Engines, ServiceStoreTest, ::testing::Values(Engine::sqlite, Engine::postgresql),
                         [](const ::testing::TestParamInfo<Engine>& info) { return name_of(info.param); });

// The nonces' table as databases held it before the nonces had a file of their own.
constexpr const char* DATABASE_NONCES_TABLE =
    "CREATE TABLE nonces (sender TEXT NOT NULL, nonce TEXT NOT NULL, keep_until INTEGER NOT NULL,"
    " PRIMARY KEY (sender, nonce)) WITHOUT ROWID;"
    "CREATE INDEX nonces_by_time ON nonces (keep_until);";

class SqliteStoreTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "service.sqlite3"; }
  // Repeats the store's own naming rule, the database's file name with "-nonces" added; the two
  // must change together.
  fs::path nonce_path() const { return dir_ / "service.sqlite3-nonces"; }
  // Counts rows over a connection of its own, including those past their time that the store has
  // not removed yet. If the query fails the text is empty and stoi throws, which ends the test.
  int nonces_held() const { return std::stoi(raw_single_text(nonce_path(), "SELECT count(*) FROM nonces")); }
  std::string url() const { return "sqlite:" + path().string(); }
  std::unique_ptr<ServiceStore> open() const { return open_service_store(url()); }

  TempDir dir_;
};

TEST_P(ServiceStoreTest, AccountsAreCreatedFoundAndChanged) {
  auto store = open();
  // The two accounts differ in approval, hash and creation time, so a mixed-up column or row shows
  // in the checks below.
  const std::string first = store->create_account("ann@example.com", "scrypt$hash", false, NOW);
  const std::string second = store->create_account("bob@example.com", "", true, NOW + 5);
  EXPECT_TRUE(is_lower_hex_id(first));
  EXPECT_NE(first, second);

  const auto by_email = store->find_account("ann@example.com");
  ASSERT_TRUE(by_email);
  EXPECT_EQ(by_email->id, first);
  EXPECT_FALSE(by_email->approved);
  EXPECT_FALSE(by_email->blocked);
  EXPECT_EQ(by_email->created_at, NOW);
  // The same lookup takes an email or an id.
  EXPECT_EQ(store->find_account(second)->email, "bob@example.com");
  EXPECT_FALSE(store->find_account("nobody@example.com"));
  EXPECT_EQ(store->password_hash(first), "scrypt$hash");
  EXPECT_EQ(store->password_hash(second), "");

  store->set_account_approved(first, true);
  store->set_account_blocked(second, true);
  EXPECT_TRUE(store->find_account(first)->approved);
  EXPECT_TRUE(store->find_account(second)->blocked);
  store->set_account_blocked(second, false);
  EXPECT_FALSE(store->find_account(second)->blocked);

  // The listing is expected in order of creation, NOW before NOW + 5.
  const auto all = store->accounts();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, first);
  EXPECT_EQ(all[1].id, second);

  EXPECT_THROW(store->create_account("ann@example.com", "", true, NOW), AlreadyExists);
  // "0123" can be nobody's id, since ids have 32 characters. An update that matches no row must be
  // reported, not pass as done.
  EXPECT_EQ(message_of<InvalidInput>([&] { store->set_account_approved("0123", true); }),
            "Unknown account");
  EXPECT_EQ(message_of<InvalidInput>([&] { store->set_account_blocked("0123", true); }),
            "Unknown account");
  EXPECT_EQ(message_of<InvalidInput>([&] { store->add_code("digest", "0123", NOW + 60); }),
            "Unknown account");
}

TEST_P(ServiceStoreTest, EnrolmentStoresTheDeviceAndUsesUpTheCode) {
  auto store = open();
  const std::string account = store->create_account("ann@example.com", "", true, NOW);
  store->add_code("code-digest", account, NOW + 60);

  const auto device = store->enrol("code-digest", NOW, device_named("Study PC"), "cred-digest");
  ASSERT_TRUE(device);
  EXPECT_TRUE(is_lower_hex_id(device->id));
  EXPECT_EQ(device->account_id, account);
  EXPECT_EQ(device->enrolled_at, NOW);
  // Stays empty until the first heartbeat; enrolling does not count as being heard.
  EXPECT_FALSE(device->last_heard);

  const auto stored = store->device_by_credential("cred-digest");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, device->id);
  EXPECT_EQ(stored->name, "Study PC");
  // Called only to get at the shared key; the name does not matter.
  EXPECT_EQ(stored->public_key, device_named("").public_key);
  EXPECT_EQ(stored->version, "1.4.0");
  EXPECT_EQ(store->find_device(device->id)->account_id, account);
  EXPECT_FALSE(store->device_by_credential("other-digest"));

  // The same code never enrols twice, and the refused attempt leaves nothing behind.
  EXPECT_FALSE(store->enrol("code-digest", NOW + 1, device_named("Laptop"), "cred-2"));
  // Counts devices over all accounts, so a row left by the refused attempt would show even if it
  // had lost its account.
  EXPECT_EQ(store->devices(std::nullopt).size(), 1u);
  EXPECT_FALSE(store->device_by_credential("cred-2"));

  // A caller's own id is kept.
  store->add_code("code-2", account, NOW + 60);
  DeviceRecord chosen = device_named("Laptop");
  chosen.id = std::string(32, 'a');
  EXPECT_EQ(store->enrol("code-2", NOW + 2, chosen, "cred-3")->id, chosen.id);
}

TEST_P(ServiceStoreTest, EnrolmentRefusesCodesThatDoNotQualify) {
  struct Case {
    const char* name;
    // Added to NOW to give the code's expiry. With 0 the code expires at NOW and is already
    // refused at NOW, so a code is good only while the time is before its expiry.
    std::int64_t expires_in;
    bool approved;
    bool blocked;
  };
  // Each case has one reason to be refused. The last two have 60 seconds left, so only the state
  // of the account can turn them down.
  const Case cases[] = {
      {"expired a second ago", -1, true, false},
      {"expiring right now", 0, true, false},
      {"account not approved", 60, false, false},
      {"account blocked", 60, true, true},
  };
  auto store = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string account =
        store->create_account(std::string(c.name) + "@example.com", "", c.approved, NOW);
    // An account cannot be created blocked, so the flag is set afterwards.
    if (c.blocked) store->set_account_blocked(account, true);
    store->add_code(c.name, account, NOW + c.expires_in);
    EXPECT_FALSE(store->enrol(c.name, NOW, device_named("PC"), std::string("cred ") + c.name));
    EXPECT_TRUE(store->devices(account).empty());
  }
  // An unknown code gives the same empty result as the other refusals, not an exception.
  EXPECT_FALSE(store->enrol("no such code", NOW, device_named("PC"), "cred"));

  // A refusal does not use the code up: once the account is unblocked it enrols.
  const std::string blocked = store->find_account("account blocked@example.com")->id;
  store->set_account_blocked(blocked, false);
  EXPECT_TRUE(store->enrol("account blocked", NOW, device_named("PC"), "cred again"));
}

TEST_P(ServiceStoreTest, OfTwoConcurrentEnrolmentsWithOneCodeExactlyOneSucceeds) {
  // Two stores, so that the race is between separate connections and has to be settled by the
  // database, not by a lock inside one store.
  auto first = open();
  auto second = open();
  const std::string account = first->create_account("ann@example.com", "", true, NOW);
  constexpr int ROUNDS = 25;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string code = "race-" + std::to_string(round);
    first->add_code(code, account, NOW + 60);
    std::atomic<int> successes{0};
    std::atomic<int> failures{0};
    // Neither thread passes the latch until both have arrived, so the two enrolments start as
    // close together as possible.
    std::latch start(2);
    // A refusal is counted nowhere, so one success and no failure together mean that the other
    // thread was turned down quietly. Exceptions are caught here because one that leaves a thread
    // ends the whole program.
    auto enrol_with = [&](ServiceStore& store, const std::string& credential) {
      start.arrive_and_wait();
      try {
        if (store.enrol(code, NOW, device_named("PC"), credential)) ++successes;
      } catch (const std::exception&) {
        ++failures;  // a busy database must wait, never fail the loser
      }
    };
    // std::thread copies its arguments, so the store has to be passed by std::ref.
    std::thread a(enrol_with, std::ref(*first), code + "-a");
    std::thread b(enrol_with, std::ref(*second), code + "-b");
    a.join();
    b.join();
    EXPECT_EQ(successes.load(), 1) << "round " << round;
    EXPECT_EQ(failures.load(), 0) << "round " << round;
  }
  // One device for each of the 25 rounds; a round that enrolled both would leave more.
  EXPECT_EQ(second->devices(account).size(), static_cast<std::size_t>(ROUNDS));
}

// A child process that opens the store itself, waits until the go pipe's writing end is
// closed, tries the code and exits 0 on success, 1 on refusal, 2 on an error.
pid_t start_enrolling_process(const std::string& url, const std::string& code, const int go[2]) {
  const pid_t child = ::fork();
  // The parent returns at once with the child's id; everything below runs in the child. The child
  // first closes its own copy of the writing end, or it would keep the pipe open and wait for
  // itself without end.
  if (child != 0) return child;
  ::close(go[1]);
  // Stands unless enrol returns, so an exception from opening or enrolling ends as 2.
  int status = 2;
  try {
    // Opened before the wait, to keep the cost of opening out of the race. The store is closed at
    // the end of the try block, which matters because _exit runs no destructors.
    auto store = open_service_store(url);
    char byte = 0;
    // Nothing is written to the pipe. The read blocks while any process holds the writing end and
    // returns 0 once the last copy is closed.
    while (::read(go[0], &byte, 1) > 0) {
    }
    status = store->enrol(code, NOW, device_named("PC"), "cred-" + random_hex(8)) ? 0 : 1;
  } catch (...) {
  }
  ::_exit(status);
}

TEST_P(ServiceStoreTest, OfTwoProcessesEnrollingWithOneCodeExactlyOneSucceeds) {
  std::string account;
  {
    // Closed again before any fork, since a SQLite connection must not be carried into a child
    // process.
    auto store = open();
    account = store->create_account("ann@example.com", "", true, NOW);
  }
  constexpr int ROUNDS = 6;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string code = "race-" + std::to_string(round);
    // The temporary store is gone at the end of this statement, so the children inherit no open
    // connection from it.
    open()->add_code(code, account, NOW + 60);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t a = start_enrolling_process(url(), code, go);
    const pid_t b = start_enrolling_process(url(), code, go);
    ::close(go[0]);
    ::close(go[1]);  // both children read the end of the pipe and race
    std::vector<int> results;
    for (pid_t child : {a, b}) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // A child killed by a signal has no exit status to read.
      ASSERT_TRUE(WIFEXITED(status));
      results.push_back(WEXITSTATUS(status));
    }
    // Either child may win, so the results are sorted: one 0 and one 1 in any order pass, while a
    // 2 means that a child met an error instead of a refusal.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<int>{0, 1})) << "round " << round;
  }
  EXPECT_EQ(open()->devices(account).size(), static_cast<std::size_t>(ROUNDS));
}

TEST_P(ServiceStoreTest, DevicesHeartbeatsAndBlocking) {
  auto store = open();
  const std::string ann = store->create_account("ann@example.com", "", true, NOW);
  const std::string bob = store->create_account("bob@example.com", "", true, NOW);
  // Enrolled a second apart and across two accounts, so the lists below show both the order of
  // enrolment and the filter by account.
  const DeviceRecord one = enrol_new(*store, ann, "one", NOW);
  const DeviceRecord two = enrol_new(*store, bob, "two", NOW + 1);
  const DeviceRecord three = enrol_new(*store, ann, "three", NOW + 2);

  auto names = [](const std::vector<DeviceRecord>& devices) {
    std::vector<std::string> found;
    for (const auto& device : devices) found.push_back(device.name);
    return found;
  };
  EXPECT_EQ(names(store->devices(std::nullopt)), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(names(store->devices(ann)), (std::vector<std::string>{"one", "three"}));

  const Json figures = {{"version", "1.4.0"}, {"stored_bytes", 1234}, {"backup_status", "ok"}};
  // Only the second device is heard, so the check on the first one below shows that a heartbeat
  // touches no other row.
  store->record_heartbeat(two.id, NOW + 50, figures);
  const auto heard = store->find_device(two.id);
  EXPECT_EQ(heard->last_heard, NOW + 50);
  EXPECT_EQ(heard->last_heartbeat, figures);
  // A device not heard yet has an empty object here, not a JSON null.
  EXPECT_EQ(store->find_device(one.id)->last_heartbeat, Json::object());

  store->set_device_blocked(three.id, true);
  EXPECT_TRUE(store->find_device(three.id)->blocked);
  store->set_device_blocked(three.id, false);
  EXPECT_FALSE(store->find_device(three.id)->blocked);

  EXPECT_EQ(message_of<InvalidInput>([&] { store->set_device_blocked("0123", true); }), "Unknown device");
  EXPECT_EQ(message_of<InvalidInput>([&] { store->record_heartbeat("0123", NOW, figures); }),
            "Unknown device");
}

TEST_P(ServiceStoreTest, PeersAreOtherLiveDevicesOfGoodAccountsInIdOrder) {
  auto store = open();
  const std::string good = store->create_account("good@example.com", "", true, NOW);
  const std::string other = store->create_account("other@example.com", "", true, NOW);
  const std::string blocked = store->create_account("blocked@example.com", "", true, NOW);
  const std::string unapproved = store->create_account("unapproved@example.com", "", true, NOW);
  // The limit for counting as live. A device heard at exactly this time is a peer, one heard a
  // second earlier is not.
  const std::int64_t since = NOW + 100;

  const DeviceRecord caller = enrol_new(*store, good, "caller");
  std::vector<std::string> expected;
  // Devices of the caller's own account are peers as well; only the caller itself is left out.
  for (const auto& [account, name] : {std::pair{good, "same account"}, std::pair{other, "other a"},
                                      std::pair{other, "other b"}, std::pair{other, "other c"}}) {
    const DeviceRecord device = enrol_new(*store, account, name);
    store->record_heartbeat(device.id, since, Json::object());  // heard exactly at the limit
    expected.push_back(device.id);
  }
  // The store chose the ids, so their order is unrelated to the order of enrolment and the
  // expected list has to be sorted.
  std::sort(expected.begin(), expected.end());

  const DeviceRecord blocked_device = enrol_new(*store, other, "blocked device");
  store->set_device_blocked(blocked_device.id, true);
  const DeviceRecord in_blocked = enrol_new(*store, blocked, "in blocked account");
  // Blocked only after its device is in, because enrol refuses the codes of a blocked account. The
  // unapproved account below is handled the same way for the same reason.
  store->set_account_blocked(blocked, true);
  const DeviceRecord in_unapproved = enrol_new(*store, unapproved, "in unapproved account");
  store->set_account_approved(unapproved, false);
  const DeviceRecord stale = enrol_new(*store, other, "stale");
  // Gets no heartbeat at all; an empty last_heard must not pass the limit.
  enrol_new(*store, other, "never heard");
  // These were heard well within the limit, so each can be left out only for what it is and not
  // for its silence.
  for (const auto& id : {caller.id, blocked_device.id, in_blocked.id, in_unapproved.id}) {
    store->record_heartbeat(id, since + 10, Json::object());
  }
  store->record_heartbeat(stale.id, since - 1, Json::object());

  auto ids = [](const std::vector<DeviceRecord>& devices) {
    std::vector<std::string> found;
    for (const auto& device : devices) found.push_back(device.id);
    return found;
  };
  EXPECT_EQ(ids(store->peers_for(caller.id, since, 32)), expected);
  // The cut is made after sorting, so a limit of 2 gives the two lowest ids.
  EXPECT_EQ(ids(store->peers_for(caller.id, since, 2)),
            (std::vector<std::string>{expected[0], expected[1]}));
  // Zero means no peers, not an unlimited number.
  EXPECT_TRUE(store->peers_for(caller.id, since, 0).empty());
  // Another caller sees the first caller and not itself.
  const auto seen_by_other = ids(store->peers_for(expected[0], since, 32));
  EXPECT_EQ(std::count(seen_by_other.begin(), seen_by_other.end(), caller.id), 1);
  EXPECT_EQ(std::count(seen_by_other.begin(), seen_by_other.end(), expected[0]), 0);
}

TEST_P(ServiceStoreTest, NoncesAreRememberedUntilTheirTimeHasPassed) {
  auto store = open();
  // Kept for 600 seconds, so until NOW + 600. Sender and nonce together form the key, as the next
  // calls show: a new sender or a new nonce is fresh.
  EXPECT_TRUE(store->remember_nonce("sender-a", "nonce-1", NOW, 600));
  EXPECT_FALSE(store->remember_nonce("sender-a", "nonce-1", NOW + 1, 600));
  EXPECT_TRUE(store->remember_nonce("sender-b", "nonce-1", NOW + 1, 600));
  EXPECT_TRUE(store->remember_nonce("sender-a", "nonce-2", NOW + 1, 600));

  // The right side runs first, so the new store opens while the old one is still there, and the
  // old one is then closed.
  store = open();  // a restart does not forget
  // The last second still counts. A refusal must not prolong the time either: had this one done
  // so, the pair would be held until NOW + 1200 and the fresh call at NOW + 601 would fail.
  EXPECT_FALSE(store->remember_nonce("sender-a", "nonce-1", NOW + 600, 600));
  EXPECT_FALSE(store->remember_nonce("sender-b", "nonce-1", NOW + 2, 600));
  // Past its time the pair is forgotten and may be remembered afresh.
  EXPECT_TRUE(store->remember_nonce("sender-a", "nonce-1", NOW + 601, 600));
  EXPECT_FALSE(store->remember_nonce("sender-a", "nonce-1", NOW + 602, 600));
}

TEST_P(ServiceStoreTest, OneStoreServesManyThreadsAtOnce) {
  auto store = open();
  constexpr int THREADS = 8;
  constexpr int EACH = 40;
  std::atomic<int> fresh{0};
  std::latch start(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // The loop variable is captured by value because it changes while the threads run. The rest is
    // captured by reference and outlives them, since all are joined below.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      store->create_account("user" + std::to_string(t) + "@example.com", "", true, NOW);
      for (int i = 0; i < EACH; ++i) {
        // Every thread offers the same nonces: each pair may be fresh only once.
        if (store->remember_nonce("sender", "nonce-" + std::to_string(i), NOW, 600)) ++fresh;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Eight threads make 320 calls for 40 different nonces, so exactly 40 may be fresh. A check
  // followed by a separate insert could let two threads through for one nonce.
  EXPECT_EQ(fresh.load(), EACH);
  EXPECT_EQ(store->accounts().size(), static_cast<std::size_t>(THREADS));
}

TEST_P(ServiceStoreTest, QuotesAndSqlInTextAreStoredAsText) {
  auto store = open();
  // The text mixes both kinds of quote, semicolons and a comment mark, which would end a string
  // literal and start a new statement if it were pasted into SQL.
  const std::string email = "o'brien\"; DROP TABLE accounts; --@example.com";
  const std::string name = "Robert'); DELETE FROM devices; -- \"PC\"";
  const std::string account = store->create_account(email, "h'); --", true, NOW);
  const DeviceRecord device = enrol_new(*store, account, name);
  // A bystander: had the DELETE in the first device's name run, this row would be missing too.
  const DeviceRecord other = enrol_new(*store, account, "other");

  EXPECT_EQ(store->find_account(email)->id, account);
  EXPECT_EQ(store->password_hash(account), "h'); --");
  // Pasted into a query this would match every row; as a bound value it matches none.
  EXPECT_FALSE(store->find_account("' OR '1'='1"));
  EXPECT_FALSE(store->find_device("' OR '1'='1"));
  EXPECT_EQ(store->find_device(device.id)->name, name);
  EXPECT_EQ(store->devices(std::nullopt).size(), 2u);
  EXPECT_EQ(store->accounts().size(), 1u);
  EXPECT_TRUE(store->find_device(other.id));
}

TEST_P(ServiceStoreTest, ReopeningKeepsEverything) {
  std::string account;
  DeviceRecord device;
  {
    auto store = open();
    account = store->create_account("ann@example.com", "hash", true, NOW);
    // The inner call runs first and hands the new account's id to the block.
    store->set_account_blocked(store->create_account("bob@example.com", "", true, NOW + 1), true);
    device = enrol_new(*store, account, "Study PC");
    store->record_heartbeat(device.id, NOW + 9, Json{{"stored_bytes", 7}});
    // Left unused here so that enrolling with it after the reopening shows that codes are kept as
    // well.
    store->add_code("spare code", account, NOW + 60);
    store->add_session("session digest", account, NOW + 60);
  }
  auto store = open();
  const auto accounts = store->accounts();
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].id, account);
  EXPECT_TRUE(accounts[1].blocked);
  EXPECT_EQ(store->password_hash(account), "hash");
  const auto stored = store->find_device(device.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Study PC");
  EXPECT_EQ(stored->last_heard, NOW + 9);
  EXPECT_EQ(stored->last_heartbeat, (Json{{"stored_bytes", 7}}));
  EXPECT_TRUE(store->enrol("spare code", NOW, device_named("Laptop"), "cred"));
  const auto session = store->find_session("session digest", NOW);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->account_id, account);
}

TEST_P(ServiceStoreTest, SessionsAreKnownUntilTheyExpireOrAreRemoved) {
  auto store = open();
  const std::string ann = store->create_account("ann@example.com", "", true, NOW);
  const std::string bob = store->create_account("bob@example.com", "", true, NOW);
  // The expiry times lie 60 seconds apart, so there is a moment at which one session has ended and
  // the other has not.
  store->add_session("ann's", ann, NOW + 60);
  store->add_session("bob's", bob, NOW + 120);

  const auto found = store->find_session("ann's", NOW);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->account_id, ann);
  EXPECT_EQ(found->expires_at, NOW + 60);
  EXPECT_EQ(store->find_session("bob's", NOW + 59)->account_id, bob);
  EXPECT_FALSE(store->find_session("nobody's", NOW));
  // Another process on the same database knows the session as well.
  EXPECT_EQ(open()->find_session("ann's", NOW + 59)->account_id, ann);

  // Gone at its expiry time; the other lives on.
  EXPECT_FALSE(store->find_session("ann's", NOW + 60));
  EXPECT_EQ(store->find_session("bob's", NOW + 60)->account_id, bob);

  // Signing out removes one session, and is harmless for one that does not exist.
  store->remove_session("bob's");
  store->remove_session("bob's");
  // Asked at NOW, long before this session's expiry at NOW + 120, so only the removal explains its
  // absence.
  EXPECT_FALSE(open()->find_session("bob's", NOW));

  EXPECT_EQ(message_of<InvalidInput>([&] { store->add_session("stray", "0123", NOW + 60); }),
            "Unknown account");
  // The refused call must not have left a session behind.
  EXPECT_FALSE(store->find_session("stray", NOW));
}

TEST_F(SqliteStoreTest, NewDatabaseIsOwnerOnlyAndWriteAheadLogged) {
  {
    // Stays open during the checks, because SQLite deletes the -wal and -shm files when the last
    // connection closes. The account and the nonce below are written so that both databases have
    // theirs.
    auto store = open();
    store->create_account("ann@example.com", "", true, NOW);
    store->remember_nonce("sender", "nonce", NOW, 600);
    for (const char* suffix : {"", "-wal", "-shm", "-nonces", "-nonces-wal", "-nonces-shm"}) {
      struct stat info {};
      const fs::path file = path().string() + suffix;
      ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
      // The log and shared-memory files are checked too, since the log carries the same rows as
      // the database. The mask drops the file type and leaves the permission bits.
      EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
  }
  // Write-ahead logging is recorded in the file itself, so a new connection reports it after the
  // store has closed.
  EXPECT_EQ(raw_single_text(path(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw_single_text(nonce_path(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw_single_text(path(), "SELECT version FROM schema_version"),
            std::to_string(SERVICE_SCHEMA_VERSION));
}

TEST_F(SqliteStoreTest, NewerSchemaIsRefusedAndTheFileLeftAsItWas) {
  // A rollback-journal file: switching it to WAL would alone rewrite its header.
  run_raw_sql(path(),
              "CREATE TABLE schema_version (version INTEGER NOT NULL);"
              "INSERT INTO schema_version VALUES (7);"
              "CREATE TABLE accounts (id TEXT);");
  // The schema number 7 written above has to stay higher than SERVICE_SCHEMA_VERSION, and the
  // expected message quotes it.
  const Bytes before = read_file(path());
  EXPECT_EQ(message_of<StateError>([&] { open(); }),
            "This database was written by a newer Zelvo Backup service (schema 7); upgrade the service");
  EXPECT_EQ(read_file(path()), before);
  // "delete" is SQLite's default rollback journal. The version must therefore be checked before
  // the store switches the journal mode.
  EXPECT_EQ(raw_single_text(path(), "PRAGMA journal_mode"), "delete");
}

TEST_F(SqliteStoreTest, ADatabaseOfOursMovedToANewerSchemaIsRefused) {
  open()->create_account("ann@example.com", "", true, NOW);
  // Adding one keeps the file newer whatever the current version is. The checkpoint moves the
  // change from the log into the main file, so the bytes compared below include it.
  run_raw_sql(path(), "UPDATE schema_version SET version = version + 1; PRAGMA wal_checkpoint(TRUNCATE);");
  const Bytes before = read_file(path());
  EXPECT_THROW(open(), StateError);
  EXPECT_EQ(read_file(path()), before);
}

// A database of the first schema, as the service wrote it before page sessions, is brought
// forward on open with everything it held.
TEST_F(SqliteStoreTest, ADatabaseOfTheFirstSchemaIsMigratedKeepingWhatItHeld) {
  const std::string account_id = open()->create_account("ann@example.com", "", true, NOW);
  // A current database is taken back to the old form: the nonces' table returns, the sessions'
  // table goes and the version is set to 1.
  run_raw_sql(path(), std::string(DATABASE_NONCES_TABLE) +
                          "DROP TABLE sessions; UPDATE schema_version SET version = 1; PRAGMA wal_checkpoint(TRUNCATE);");
  auto store = open();
  EXPECT_EQ(raw_single_text(path(), "SELECT version FROM schema_version"), std::to_string(SERVICE_SCHEMA_VERSION));
  ASSERT_TRUE(store->find_account("ann@example.com"));
  EXPECT_EQ(store->find_account("ann@example.com")->id, account_id);
  // Works only if the migration made the sessions' table again; the account's old id must still be
  // valid as its owner.
  store->add_session(std::string(64, 'a'), account_id, NOW + 60);
  ASSERT_TRUE(store->find_session(std::string(64, 'a'), NOW));
  EXPECT_EQ(store->find_session(std::string(64, 'a'), NOW)->account_id, account_id);
}

// A database of the second schema held its nonces itself. They move to the nonce file on open,
// each kept until its own time; a start that stopped after copying them, before the database
// was migrated, leaves the file holding some of them, and the next start copies them again.
TEST_F(SqliteStoreTest, ADatabaseOfTheSecondSchemaIsMigratedKeepingItsNonces) {
  const struct {
    const char* what;
    bool copied_before;
  } cases[] = {{"no nonce file yet", false}, {"copied once before", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases use the same paths, so each starts from an empty folder. The previous round's
    // store was local to the loop body and is already closed.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    open()->create_account("ann@example.com", "", true, NOW);
    // The two nonces end at NOW + 600 and NOW + 300, so the checks below can tell whether each
    // kept its own time or was given a new one.
    run_raw_sql(path(), std::string(DATABASE_NONCES_TABLE) +
                            "INSERT INTO nonces VALUES ('sender-a', 'kept long', " + std::to_string(NOW + 600) +
                            "), ('sender-b', 'kept briefly', " + std::to_string(NOW + 300) +
                            "); UPDATE schema_version SET version = 2; PRAGMA wal_checkpoint(TRUNCATE);");
    if (c.copied_before) {
      // One of the two rows is already in the nonce file. The copy must accept that and still
      // bring the other, for a total of 2.
      run_raw_sql(nonce_path(), "INSERT INTO nonces (sender, nonce, keep_until) VALUES ('sender-a', 'kept long', " +
                                    std::to_string(NOW + 600) + ")");
    } else {
      // The first open() has already made a nonce file, so it is taken away again. Removing a file
      // that is not there is no error.
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(nonce_path().string() + suffix);
    }

    auto store = open();
    EXPECT_EQ(raw_single_text(path(), "SELECT version FROM schema_version"), std::to_string(SERVICE_SCHEMA_VERSION));
    EXPECT_EQ(raw_single_text(path(), "SELECT count(*) FROM sqlite_master WHERE name = 'nonces'"), "0");
    EXPECT_EQ(nonces_held(), 2);
    EXPECT_FALSE(store->remember_nonce("sender-a", "kept long", NOW + 1, 600));
    EXPECT_FALSE(store->remember_nonce("sender-b", "kept briefly", NOW + 1, 600));
    // At NOW + 301 the brief nonce is past its end at NOW + 300 and new again, while the long one
    // is refused until NOW + 600.
    EXPECT_TRUE(store->remember_nonce("sender-b", "kept briefly", NOW + 301, 600));
    EXPECT_FALSE(store->remember_nonce("sender-a", "kept long", NOW + 301, 600));
    ASSERT_TRUE(store->find_account("ann@example.com"));
  }
}

// Nonces past their time are forgotten, so the file does not grow for ever, and never one still
// remembered; an expired pair offered again is new.
TEST_F(SqliteStoreTest, NoncesPastTheirTimeAreForgottenFromTheFile) {
  auto store = open();
  // Two brief nonces end at NOW + 10, one before and one after the long one, which ends at NOW +
  // 1000.
  ASSERT_TRUE(store->remember_nonce("sender", "brief-1", NOW, 10));
  ASSERT_TRUE(store->remember_nonce("sender", "long", NOW, 1000));
  ASSERT_TRUE(store->remember_nonce("sender", "brief-2", NOW, 10));
  ASSERT_EQ(nonces_held(), 3);

  EXPECT_TRUE(store->remember_nonce("sender", "later", NOW + 20, 10));
  // With nothing removed there would be 4 rows. At most 3 asks for at least one removal and leaves
  // open how many a single call makes.
  EXPECT_LE(nonces_held(), 3) << "the first, past its time, was forgotten";
  EXPECT_FALSE(store->remember_nonce("sender", "long", NOW + 20, 1000));
  // Must be new whether or not its old row is still in the file, so the answer has to follow the
  // time and not the mere presence of a row.
  EXPECT_TRUE(store->remember_nonce("sender", "brief-2", NOW + 21, 10));
  EXPECT_FALSE(store->remember_nonce("sender", "brief-2", NOW + 22, 10));

  EXPECT_TRUE(store->remember_nonce("sender", "last", NOW + 2000, 10));
  // By now every earlier row is past its time, the long one since NOW + 1000, so only "last" may
  // remain.
  EXPECT_EQ(nonces_held(), 1);
  EXPECT_TRUE(store->remember_nonce("sender", "long", NOW + 2000, 10));
}

TEST_F(SqliteStoreTest, FilesThatCannotBeOpenedAreIoErrorsNamingThePath) {
  fs::create_directories(dir_ / "a folder");
  // SQLite reads a file only when it first needs to, so this one fails after the open call itself,
  // when its header proves to be no database header.
  write_text(dir_ / "not a database", std::string(4096, 'x'));
  const fs::path cases[] = {dir_ / "missing" / "service.sqlite3", dir_ / "a folder",
                            dir_ / "not a database"};
  for (const fs::path& target : cases) {
    SCOPED_TRACE(target.string());
    const std::string message =
        message_of<IoError>([&] { open_service_store("sqlite:" + target.string()); });
    EXPECT_NE(message.find(target.string()), std::string::npos) << message;
  }
  // The failed open must not create the missing folder on its way.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(SqliteStoreTest, UnreadableFileIsAnIoErrorNamingThePath) {
  if (::geteuid() == 0) GTEST_SKIP() << "file modes do not bind the superuser";
  // Creates the file and closes it at once, so that there is something to take the permissions
  // from.
  open();
  fs::permissions(path(), fs::perms::none);
  const std::string message = message_of<IoError>([&] { open(); });
  EXPECT_NE(message.find(path().string()), std::string::npos) << message;
}

TEST_F(SqliteStoreTest, UrlsOfOtherFormsAreRefused) {
  EXPECT_TRUE(open_sqlite_service_store(path()));
  EXPECT_EQ(message_of<InvalidInput>([] { open_service_store("mysql://db/zelvo"); }),
            "Unsupported database URL: mysql://db/zelvo");
  // The right scheme with no path after it is refused, too.
  EXPECT_EQ(message_of<InvalidInput>([] { open_service_store("sqlite:"); }),
            "Unsupported database URL: sqlite:");
  // A mistyped PostgreSQL URL may hold a password: it is not repeated.
  EXPECT_EQ(message_of<InvalidInput>([] { open_service_store("postgresql:/ann:secret@db/zelvo"); }),
            "Unsupported database URL: use postgresql://...");
}

}  // namespace
}  // namespace zelvo::testing
