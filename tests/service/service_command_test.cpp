// The service's operator commands, run as the real zelvo-service binary on a temporary
// folder's SQLite database, and serve answering over loopback until it is signalled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "cli/child_process.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/timestamp.h"
#include "service/password.h"
#include "service/service_store.h"
#include "service/service_support.h"
#include "support/test_support.h"
#include "support/tls_cert.h"

namespace zelvo::testing {
namespace {

// Matched with regex_match, so it must cover the whole first line. The dots are escaped to match
// only themselves, and group 1 captures the port that listening_port() returns.
const std::string PLAIN_LINE = R"(Zelvo Backup service listening on http://127\.0\.0\.1:(\d+))";
const std::string TLS_LINE = R"(Zelvo Backup service listening on https://127\.0\.0\.1:(\d+))";

// Whole seconds, rounded down. Tests take one reading before a command and one after it, and
// expect the time the command reports to lie between them, so no exact clock value is needed.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Tests that leave out --database need this, because the service then puts its database in the
// current folder.
ProcessOptions in_folder(const fs::path& cwd) {
  ProcessOptions options;
  options.cwd = cwd;
  return options;
}

// Requires an offset in the text, since a time without one would not name a single instant. The
// check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::int64_t unix_seconds(const std::string& iso) {
  const ParsedTimestamp parsed = parse_timestamp(iso);
  EXPECT_TRUE(parsed.has_offset) << iso;
  return std::chrono::duration_cast<std::chrono::seconds>(parsed.when.time_since_epoch()).count();
}

// A `zelvo-service serve` running in the background, its standard output read line by line.
class ServeProcess {
 public:
  // The child is started in the initialiser list with the write ends of both pipes. The parent
  // then closes its own copies: while it held them, the pipes would never reach end of file when
  // the child exits, and rest_of_stderr() would wait for ever.
  ServeProcess(const std::vector<std::string>& args, const fs::path& cwd)
      : child_(ZELVO_SERVICE_BINARY, args, out_.write_end, err_.write_end, cwd.string()) {
    out_.close_write();
    err_.close_write();
  }

  // The first line it prints; empty when it ends without one. The bound only keeps a hung
  // binary from hanging the suite: the line comes as soon as the server listens.
  std::string first_line() {
    std::string line;
    char c = 0;
    // Reading one byte at a time leaves whatever follows the newline in the pipe. The limit of
    // 60000 ms applies to each byte, not to the whole line. When the child exits early, poll
    // reports the closed pipe, read returns 0 and the loop ends with what has arrived so far.
    pollfd ready{out_.read_end, POLLIN, 0};
    while (poll(&ready, 1, 60000) == 1 && read(out_.read_end, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // The port named in the line of a listening server; fails the test otherwise.
  std::uint16_t listening_port(const std::string& pattern = PLAIN_LINE) {
    // Consumes the first line, so it can be called only once for each process. A result of 0 means
    // failure: the tests start the server on port 0, which asks the system for a free port, and
    // the line then names the real one.
    const std::string line = first_line();
    std::smatch match;
    if (!std::regex_match(line, match, std::regex(pattern))) {
      ADD_FAILURE() << "not a listening line: '" << line << "', stderr: " << rest_of_stderr();
      return 0;
    }
    // The pattern captures digits only, so stoi always has a number to read here.
    return static_cast<std::uint16_t>(std::stoi(match[1]));
  }
  // The exit status after the signal, -1 when the signal ended it.
  int signal_and_wait(int signal) {
    child_.signal(signal);
    return wait();
  }
  int wait() { return child_.wait().exit_code; }
  // Returns once the child's end of the pipe is closed, normally at its exit. On a server that is
  // still running it blocks, so the tests signal it and wait first.
  std::string rest_of_stderr() { return read_until_closed(err_.read_end); }

 private:
  Pipe out_, err_;  // before the child, which is given their write ends
  ChildProcess child_;
};

// gtest builds a new fixture for each test, so each one starts with its own folder and no
// accounts. Every command is a process of its own; what one leaves for the next passes through the
// database file in that folder.
class ServiceCommandTest : public ::testing::Test {
 protected:
  std::string database() const { return "sqlite:" + (dir_ / "service.sqlite3").string(); }

  // Takes the arguments by value because it edits them: the binary goes in front and --database
  // with its path at the end, after the subcommand. Tests of the bare command line or of the
  // default database call run_process directly instead.
  ProcessResult run(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), ZELVO_SERVICE_BINARY);
    args.push_back("--database");
    args.push_back(database());
    ProcessOptions options;
    options.input = input;
    return run_process(args, options);
  }

  // Runs a command that must succeed, and returns its JSON.
  Json json_of(const std::vector<std::string>& args, const std::string& input = "") const {
    // Success also means a silent standard error. The checks do not stop the test, so after a
    // failed command a null Json is returned instead of parsing output that may be empty.
    const ProcessResult result = run(args, input);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result.exit_code == 0 ? parse_json(result.out) : Json();
  }

  void expect_failure(const std::vector<std::string>& args, const std::string& message,
                      const std::string& input = "") const {
    // Exit status 1 marks a well-formed command that could not be carried out; wrong usage exits
    // with 2. The message is compared in full, prefix and newline included, and standard output
    // must stay empty so that a script never reads half a result.
    const ProcessResult result = run(args, input);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(result.err, "Zelvo Backup service: " + message + "\n");
    EXPECT_EQ(result.out, "");
  }

  std::string create_account(const std::string& email) const {
    return json_of({"account", "create", "--email", email}).value("account_id", "");
  }

  // Opens the same database from the test process, to check what was really stored and not only
  // what a command printed. Used as open_store()->..., the store lives until the end of that
  // statement, so each check reads through a newly opened one.
  std::unique_ptr<ServiceStore> open_store() const { return open_service_store(database()); }

  TempDir dir_;
};

TEST_F(ServiceCommandTest, AccountCommandsCreateChangeAndListAccounts) {
  const std::int64_t before = unix_now();
  // The surrounding spaces and the capitals are deliberate: the list below must show the address
  // trimmed and in lower case.
  const ProcessResult created = run({"account", "create", "--email", "  Ann.Lee@Example.ORG "});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const Json id_only = parse_json(created.out);
  ASSERT_EQ(id_only.size(), 1u);
  const std::string ann = id_only.value("account_id", "");
  EXPECT_TRUE(std::regex_match(ann, std::regex("[0-9a-f]{32}")));
  // Writing the parsed value again and comparing the text pins the layout, which parsing alone
  // would not notice.
  EXPECT_EQ(created.out, write_json(id_only, JsonForm::indented) + "\n");  // two-space indented
  const std::string bob = create_account("bob@example.org");

  const Json listed = json_of({"account", "list"});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["account_id"], ann);
  EXPECT_EQ(listed[0]["email"], "ann.lee@example.org");
  EXPECT_EQ(listed[0]["approved"], true);
  EXPECT_EQ(listed[0]["blocked"], false);
  EXPECT_GE(unix_seconds(listed[0]["created_at"]), before);
  EXPECT_LE(unix_seconds(listed[0]["created_at"]), unix_now());
  EXPECT_EQ(listed[1]["email"], "bob@example.org");

  // An account can be named by its address in any case or by its id; blocking uses the first and
  // unblocking the second.
  Json blocked = json_of({"account", "block", "ANN.LEE@example.org"});
  EXPECT_EQ(blocked["account_id"], ann);
  EXPECT_EQ(blocked["blocked"], true);
  EXPECT_TRUE(open_store()->find_account(ann)->blocked);
  EXPECT_EQ(json_of({"account", "unblock", ann})["blocked"], false);
  EXPECT_FALSE(open_store()->find_account(ann)->blocked);

  // A new account is already approved, and the account commands offer no way to withdraw that, so
  // the test clears it through the store to give approve something to change.
  open_store()->set_account_approved(bob, false);
  const Json approved = json_of({"account", "approve", "bob@example.org"});
  EXPECT_EQ(approved["approved"], true);
  EXPECT_TRUE(open_store()->find_account(bob)->approved);
  EXPECT_EQ(json_of({"account", "list"})[1], approved);

  // Uniqueness is judged on the lower-case address, so BOB@ collides with the stored bob@.
  expect_failure({"account", "create", "--email", "BOB@example.org"},
                 "An account with this e-mail address exists");
  expect_failure({"account", "block", "carol@example.org"}, "Unknown account");
  // Has the form of an account id, 32 hexadecimal digits, but belongs to no account.
  expect_failure({"account", "approve", std::string(32, 'a')}, "Unknown account");
  EXPECT_EQ(json_of({"account", "list"}).size(), 2u);
}

TEST_F(ServiceCommandTest, AccountCreateRefusesWhatIsNoEmailAddress) {
  // The last entry is one character too long: 243 letters plus the 12 of "@example.org" make 255.
  // The others lack a part, repeat the @ or contain white space.
  const std::vector<std::string> refused{
      "", "   ", "ann", "@example.org", "ann@", "ann@@example.org", "ann@b@example.org",
      "ann lee@example.org", "ann\t@example.org", std::string(243, 'a') + "@example.org"};
  for (const std::string& email : refused) {
    SCOPED_TRACE(email);
    expect_failure({"account", "create", "--email", email}, "Enter a valid e-mail address");
  }
  // 254 characters is the most an address may have.
  const std::string longest = std::string(242, 'a') + "@example.org";
  // None of the refused addresses may have left an account behind.
  EXPECT_EQ(json_of({"account", "list"}).size(), 0u);
  EXPECT_FALSE(create_account(longest).empty());
}

TEST_F(ServiceCommandTest, PasswordFromStandardInputIsStoredAsScryptHash) {
  // Only the first line of standard input is the password. The second line is there to show that
  // it is neither stored nor needed to verify.
  const Json with = json_of({"account", "create", "--email", "ann@example.org", "--password-stdin"},
                            "correct horse battery\nnot this line\n");
  const std::string ann = with.value("account_id", "");
  const std::string stored = open_store()->password_hash(ann);
  // The fields are the scheme, three parameters, the salt and the hash, parted by dollar signs. In
  // base64, 22 characters and == hold a 16-byte salt, and 43 characters and = hold a 32-byte hash.
  EXPECT_TRUE(std::regex_match(stored, std::regex(R"(scrypt\$32768\$8\$1\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=)")))
      << stored;
  EXPECT_TRUE(verify_password("correct horse battery", stored));
  EXPECT_FALSE(verify_password("correct horse battery\nnot this line", stored));

  const std::string bob = create_account("bob@example.org");
  // Without --password-stdin the account exists but has no password, which the store reports as an
  // empty hash.
  EXPECT_EQ(open_store()->password_hash(bob), "");

  // The second input has nine characters before its newline. If the newline were counted it would
  // reach ten and be accepted.
  for (const std::string& input : {std::string(""), std::string("123456789\n")}) {
    SCOPED_TRACE(input);
    expect_failure({"account", "create", "--email", "carol@example.org", "--password-stdin"},
                   "Choose a password of at least 10 characters", input);
  }
  // The password is refused before any account is stored, so a failed attempt does not occupy the
  // address.
  EXPECT_FALSE(open_store()->find_account("carol@example.org"));
  // Ten characters, counted as characters rather than bytes.
  EXPECT_FALSE(json_of({"account", "create", "--email", "dan@example.org", "--password-stdin"},
                       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n")
                   .empty());
}

TEST(PasswordTest, HashesVerifyOnlyTheirOwnPassword) {
  const std::string first = hash_password("a long passphrase");
  const std::string second = hash_password("a long passphrase");
  EXPECT_NE(first, second);  // a salt of its own
  EXPECT_TRUE(verify_password("a long passphrase", first));
  EXPECT_TRUE(verify_password("a long passphrase", second));
  EXPECT_FALSE(verify_password("a long passphrasE", first));
  EXPECT_FALSE(verify_password("", first));

  std::string altered = first;
  // The very last character is the = padding, so the one before it is the last that carries hash
  // data. Choosing between A and B makes sure the text changes whatever stood there.
  altered[altered.size() - 2] = altered[altered.size() - 2] == 'A' ? 'B' : 'A';
  // "scrypt$32768$8$1" takes up positions 0 to 15, so the search from 16 finds the dollar sign
  // before the salt. The result keeps that sign, and can be joined straight to another set of
  // parameters.
  const std::string salt_and_hash = first.substr(first.find("$", 16));
  // A malformed or foreign hash must give false, not an exception. In the entry whose prefix ends
  // in a dollar sign, the joined text has two in a row and so an empty field where the salt
  // belongs; the last entry has a salt that is not base64 in front of a real hash.
  const std::vector<std::string> matching_nothing{
      "",
      "a long passphrase",
      altered,
      "bcrypt" + first.substr(6),
      "scrypt$16384$8$1" + salt_and_hash,       // other parameters, other hash
      "scrypt$1048577$8$1" + salt_and_hash,     // past the largest cost
      "scrypt$30000$8$1" + salt_and_hash,       // not a power of two
      "scrypt$32768$0$1" + salt_and_hash,
      "scrypt$32768$8$1$" + salt_and_hash,
      "scrypt$32768$8$1$!!!!$" + first.substr(first.rfind('$') + 1),
  };
  for (const std::string& stored : matching_nothing) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(verify_password("a long passphrase", stored));
  }
}

TEST_F(ServiceCommandTest, CodeCreateStoresACodeThatEnrolsOnce) {
  const std::string ann = create_account("ann@example.org");
  const std::int64_t before = unix_now();
  const Json made = json_of({"code", "create", "--account", "ann@example.org"});
  ASSERT_EQ(made.size(), 2u);
  const std::string code = made.value("code", "");
  // Four groups of five joined by hyphens, 23 characters in all.
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-Z0-9]{5}(-[A-Z0-9]{5}){3}"))) << code;
  const std::int64_t expires = unix_seconds(made["expires_at"]);
  // Without --hours a code lasts 24 hours. The two bounds allow for the time the command itself
  // takes.
  EXPECT_GE(expires, before + 24 * 3600);
  EXPECT_LE(expires, unix_now() + 24 * 3600);

  const std::int64_t hour = unix_seconds(json_of({"code", "create", "--account", ann, "--hours", "1"})["expires_at"]);
  EXPECT_LE(hour, unix_now() + 3600);
  EXPECT_GT(hour, before);
  // 720 hours, or 30 days, is the longest accepted; the usage test shows 721 being refused.
  const Json longest = json_of({"code", "create", "--account", ann, "--hours", "720"});
  EXPECT_GE(unix_seconds(longest["expires_at"]), before + 720 * 3600);

  // Stored as its digest: the code enrols, once, and not after it expires.
  auto store = open_store();
  DeviceRecord device;
  device.name = "Study PC";
  device.public_key = DeviceKey().public_key_base64();
  device.version = "0.3.3";
  // The order of these attempts matters. The plain code finds nothing, because the store looks for
  // a digest. The expired attempt must not use the code up, since the next one, at the present
  // time, has to succeed. Only after that success is the same digest refused. Each attempt brings
  // a different credential, so a refusal cannot come from a repeated one.
  EXPECT_FALSE(store->enrol(code, unix_now(), device, sha256_hex("credential 0")));
  EXPECT_FALSE(store->enrol(sha256_hex(code), expires + 1, device, sha256_hex("credential 1")));
  const auto enrolled = store->enrol(sha256_hex(code), unix_now(), device, sha256_hex("credential 2"));
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->account_id, ann);
  EXPECT_FALSE(store->enrol(sha256_hex(code), unix_now(), device, sha256_hex("credential 3")));

  expect_failure({"code", "create", "--account", "bob@example.org"}, "Unknown account");
  EXPECT_NE(json_of({"code", "create", "--account", ann})["code"], code);
}

TEST_F(ServiceCommandTest, DeviceCommandsListBlockAndUnblock) {
  const std::string ann = create_account("ann@example.org");
  const std::string bob = create_account("bob@example.org");
  // Enrols through the store, so no server is needed. The digest of the device's name serves as
  // its credential digest, which is enough here because no request is ever made with it.
  auto enrol = [this](const std::string& account, const std::string& name) {
    const std::string code = json_of({"code", "create", "--account", account})["code"];
    DeviceRecord device;
    device.name = name;
    device.public_key = DeviceKey().public_key_base64();
    device.version = "0.3.3";
    return open_store()->enrol(sha256_hex(code), unix_now(), device, sha256_hex(name))->id;
  };
  const std::string study = enrol(ann, "Study PC");
  const std::string laptop = enrol(bob, "Laptop");
  const std::int64_t heard = unix_now();
  // Only the first device reports in, so that the list shows one device with figures and one
  // without.
  open_store()->record_heartbeat(study, heard, Json{{"stored_bytes", 1234}, {"backup_bytes", 99}});

  const Json all = json_of({"device", "list"});
  ASSERT_EQ(all.size(), 2u);
  // Compares the whole object, so a field added to or dropped from the listing fails here too.
  EXPECT_EQ(all[0], (Json{{"device_id", study},
                          {"account_id", ann},
                          {"name", "Study PC"},
                          {"status", "active"},
                          {"last_heard", format_timestamp(std::chrono::system_clock::time_point(
                                             std::chrono::seconds(heard)))},
                          {"stored_bytes", 1234},
                          {"backup_bytes", 99}}));
  EXPECT_EQ(all[1]["device_id"], laptop);
  // A device that has never been heard from shows null, not zero, so it can be told from one that
  // reported storing nothing.
  EXPECT_EQ(all[1]["last_heard"], nullptr);
  EXPECT_EQ(all[1]["stored_bytes"], nullptr);
  EXPECT_EQ(all[1]["backup_bytes"], nullptr);

  const Json bobs = json_of({"device", "list", "--account", "bob@example.org"});
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_EQ(bobs[0]["device_id"], laptop);
  EXPECT_EQ(json_of({"device", "list", "--account", ann}).size(), 1u);
  expect_failure({"device", "list", "--account", "carol@example.org"}, "Unknown account");

  const Json blocked = json_of({"device", "block", laptop});
  EXPECT_EQ(blocked["device_id"], laptop);
  EXPECT_EQ(blocked["status"], "blocked");
  EXPECT_TRUE(open_store()->find_device(laptop)->blocked);
  EXPECT_EQ(json_of({"device", "list"})[1]["status"], "blocked");
  EXPECT_EQ(json_of({"device", "unblock", laptop})["status"], "active");
  EXPECT_FALSE(open_store()->find_device(laptop)->blocked);
  // An id that no device here has.
  expect_failure({"device", "block", std::string(32, '0')}, "Unknown device");
}

TEST_F(ServiceCommandTest, UsageErrorsExitTwoWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;   // the start of standard error
    std::string reason;  // a part of its last line
  };
  const std::vector<Case> cases{
      {{}, "usage: zelvo-service [-h] {serve,account,code,device} ...", "required: command"},
      {{"frobnicate"}, "usage: zelvo-service [-h]", "invalid choice: 'frobnicate'"},
      {{"account"}, "usage: zelvo-service account [-h] {create,approve,block,unblock,list}", "required"},
      {{"account", "rename"}, "usage: zelvo-service account", "invalid choice: 'rename'"},
      {{"account", "create"}, "usage: zelvo-service account create", "required: --email"},
      {{"account", "approve"}, "usage: zelvo-service account approve", "required: account"},
      {{"account", "block", "a@b", "c@d"}, "usage: zelvo-service account block", "unrecognised arguments: c@d"},
      {{"account", "list", "--verbose"}, "usage: zelvo-service account list", "verbose"},
      {{"code", "create"}, "usage: zelvo-service code create", "required: --account"},
      {{"code", "create", "--account", "a@b", "--hours", "0"}, "usage: zelvo-service code create", "--hours"},
      {{"code", "create", "--account", "a@b", "--hours", "721"}, "usage: zelvo-service code create", "--hours"},
      {{"code", "create", "--account", "a@b", "--hours", "two"}, "usage: zelvo-service code create", "--hours"},
      {{"device", "block"}, "usage: zelvo-service device block", "required: device_id"},
      {{"serve", "--cert", "server.crt"}, "usage: zelvo-service serve", "--cert and --key"},
      {{"serve", "--key", "server.key"}, "usage: zelvo-service serve", "--cert and --key"},
      {{"serve", "--listen", "127.0.0.1"}, "usage: zelvo-service serve", "--listen"},
      {{"serve", "--listen", "127.0.0.1:65536"}, "usage: zelvo-service serve", "--listen"},
      {{"serve", "--listen", ":8470"}, "usage: zelvo-service serve", "--listen"},
  };
  for (const Case& c : cases) {
    // Does not go through run(), which would add --database and so change the very command line
    // under test, above all the empty one. The working folder is the temporary one, so that a
    // default database, if one were created, would appear where the check after the loop looks.
    std::vector<std::string> argv{ZELVO_SERVICE_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult result = run_process(argv, in_folder(dir_.path()));
    SCOPED_TRACE(result.err);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(result.err.starts_with(c.usage));
    // Looks only from the last "error: " on, since the usage text above it may contain the same
    // words. If there is no such text, substr throws and the test fails.
    EXPECT_NE(result.err.substr(result.err.rfind("error: ")).find(c.reason), std::string::npos);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(fs::exists(dir_ / "zelvo-service.sqlite3"));  // nothing opened on a usage error

  // Help that was asked for is a success: it goes to standard output with status 0, while the
  // usage after an error goes to standard error.
  for (const std::vector<std::string>& help :
       {std::vector<std::string>{"--help"}, {"account", "-h"}, {"code", "create", "--help"}}) {
    std::vector<std::string> argv{ZELVO_SERVICE_BINARY};
    argv.insert(argv.end(), help.begin(), help.end());
    const ProcessResult result = run_process(argv);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.out.starts_with("usage: zelvo-service")) << result.out;
  }
}

TEST_F(ServiceCommandTest, DefaultDatabaseIsInTheCurrentFolder) {
  // A folder below the fixture's own, so the default database cannot be confused with the one that
  // run() uses.
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  const ProcessResult created = run_process(
      {ZELVO_SERVICE_BINARY, "account", "create", "--email", "ann@example.org"}, in_folder(work));
  ASSERT_EQ(created.exit_code, 0) << created.err;
  EXPECT_TRUE(fs::exists(work / "zelvo-service.sqlite3"));
  EXPECT_FALSE(fs::exists(dir_ / "service.sqlite3"));
  // A second process started in the same folder must find the account the first one made.
  const ProcessResult listed = run_process({ZELVO_SERVICE_BINARY, "account", "list"}, in_folder(work));
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json accounts = parse_json(listed.out);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["account_id"], parse_json(created.out)["account_id"]);
  auto store = open_service_store("sqlite:" + (work / "zelvo-service.sqlite3").string());
  EXPECT_TRUE(store->find_account("ann@example.org"));
}

// Any HTTP status comes back in the reply, so tests can check for 401 or 403, while a failed
// connection throws IoError. The extra headers follow the content type. The certificate is needed
// only for https; the plain HTTP tests leave it empty.
HttpReply post(const std::string& url, const Json& body, const std::vector<HttpHeader>& headers = {},
               const std::string& ca_pem = "") {
  HttpClientOptions options;
  options.ca_pem = ca_pem;
  const std::string text = write_json(body, JsonForm::compact);
  std::vector<HttpHeader> all{{"Content-Type", "application/json"}};
  all.insert(all.end(), headers.begin(), headers.end());
  return HttpClient(options).send({"POST", url, all, BytesView(text)});
}

// The parameter is the signal number. The fixture already derives from ::testing::Test, so only
// the parameter interface is added; TestWithParam would bring in Test a second time.
class ServiceCommandServeTest : public ServiceCommandTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServiceCommandServeTest, ServesUntilSignalledAndExitsZero) {
  ServeProcess serve({"serve", "--listen", "127.0.0.1:0", "--database", database()}, dir_.path());
  const std::uint16_t port = serve.listening_port();
  ASSERT_NE(port, 0);
  // Sent without credentials. The 401 with a JSON body shows that the server is really answering
  // requests, not merely that it printed its line.
  const HttpReply refused = post("http://127.0.0.1:" + std::to_string(port) + "/api/device/peers", Json::object());
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(parse_json(refused.body).contains("detail"));
  // Status 0 means the server caught the signal and shut down by itself; dying from it would give
  // -1.
  EXPECT_EQ(serve.signal_and_wait(GetParam()), 0);
  EXPECT_EQ(serve.rest_of_stderr(), "");
  // The port must be closed once the process has gone, so the same request now fails to connect.
  EXPECT_THROW(post("http://127.0.0.1:" + std::to_string(port) + "/api/device/peers", Json::object()),
               IoError);
}

// Names the two runs after their signals instead of by index.
INSTANTIATE_TEST_SUITE_P(Signals, ServiceCommandServeTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST_F(ServiceCommandTest, ServeRefusesPlainHttpBeyondLoopbackAndABusyPort) {
  for (const char* address : {"0.0.0.0:0", "127.0.0.2:0", "192.168.1.20:8470"}) {
    SCOPED_TRACE(address);
    expect_failure({"serve", "--listen", address},
                   "Plain HTTP is served only on 127.0.0.1; give --cert and --key");
  }
  ServeProcess first({"serve", "--listen", "127.0.0.1:0", "--database", database()}, dir_.path());
  const std::uint16_t port = first.listening_port();
  ASSERT_NE(port, 0);
  const std::string taken = "127.0.0.1:" + std::to_string(port);
  // The first server still holds the port, so the second must give up and name the address. The
  // first must be undisturbed by this and still end with status 0.
  expect_failure({"serve", "--listen", taken}, "Address already in use: " + taken);
  EXPECT_EQ(first.signal_and_wait(SIGINT), 0);
}

TEST_F(ServiceCommandTest, ServeOverTlsWithTheGivenCertificate) {
  const TlsIdentity identity = make_tls_identity();
  const TlsFiles files = write_tls_identity(identity, dir_.path());
  ServeProcess serve({"serve", "--listen", "127.0.0.1:0", "--cert", files.cert.string(), "--key",
                      files.key.string(), "--database", database()},
                     dir_.path());
  const std::uint16_t port = serve.listening_port(TLS_LINE);
  ASSERT_NE(port, 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/device/peers";
  // The server's own certificate is passed as the authority to check it against. A 401 means the
  // handshake succeeded and the request reached the service.
  EXPECT_EQ(post(url, Json::object(), {}, identity.cert_pem).status, 401);
  // With a certificate the port speaks TLS only: a plain request gets no HTTP answer, not even a
  // redirect or an error status.
  EXPECT_THROW(post("http://127.0.0.1:" + std::to_string(port) + "/api/device/peers", Json::object()),
               IoError);
  EXPECT_EQ(serve.signal_and_wait(SIGTERM), 0);
}

TEST_F(ServiceCommandTest, CommandsWhileServingShareTheDatabase) {
  ServeProcess serve({"serve", "--listen", "127.0.0.1:0", "--database", database()}, dir_.path());
  const std::uint16_t port = serve.listening_port();
  ASSERT_NE(port, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  // From here on the commands run as separate processes on the database the server has open, so
  // both sides must see each other's writes.
  const std::string ann = create_account("ann@example.org");
  const std::string code = json_of({"code", "create", "--account", ann})["code"];
  const DeviceKey key;
  // The device sends the code as the operator was shown it, not its digest. The reply carries the
  // credential that later requests present as a bearer token.
  const HttpReply enrolled = post(origin + "/api/device/enrol", Json{{"code", code},
                                                                     {"name", "Study PC"},
                                                                     {"public_key", key.public_key_base64()},
                                                                     {"version", "0.3.3"}});
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  const Json device = parse_json(enrolled.body);
  EXPECT_EQ(device["account_id"], ann);
  const std::string bearer = "Bearer " + device.value("credential", "");

  const HttpReply beat = post(origin + "/api/device/heartbeat",
                              Json{{"version", "0.3.3"}, {"allocated_bytes", 5000}, {"stored_bytes", 4096},
                                   {"backup_bytes", 2048}, {"backup_status", "idle"}, {"last_job", ""},
                                   {"last_result", ""}},
                              {{"Authorization", bearer}});
  ASSERT_EQ(beat.status, 200) << beat.body;
  // The figures went in through the server and are read back by a command, which covers the
  // direction opposite to the enrolment code.
  const Json listed = json_of({"device", "list"});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["device_id"], device["device_id"]);
  EXPECT_EQ(listed[0]["stored_bytes"], 4096);
  EXPECT_EQ(listed[0]["backup_bytes"], 2048);
  EXPECT_TRUE(listed[0]["last_heard"].is_string());

  // What the operator changes, the running server sees at once.
  json_of({"device", "block", device["device_id"]});
  // 403, not 401: the credential is still recognised, but its device is blocked. After unblocking,
  // the same credential works again without a new enrolment.
  EXPECT_EQ(post(origin + "/api/device/peers", Json::object(), {{"Authorization", bearer}}).status, 403);
  json_of({"device", "unblock", device["device_id"]});
  EXPECT_EQ(post(origin + "/api/device/peers", Json::object(), {{"Authorization", bearer}}).status, 200);
  EXPECT_EQ(serve.signal_and_wait(SIGINT), 0);
}

}  // namespace
}  // namespace zelvo::testing
