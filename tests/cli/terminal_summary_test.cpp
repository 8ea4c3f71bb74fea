// A person at a terminal gets a few plain lines from list, backup, restore and verify;
// scripts, which read a pipe or ask with --json, keep the JSON.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <regex>

#include "cli/child_process.h"
#include "common/json.h"
#include "support/peer_fixture.h"
#include "support/test_support.h"
#include "support/vault_support.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

// What one run of the program left behind; the exit code stays -1 until the child has been waited
// for.
struct Shown {
  int exit_code = -1;
  std::string text;  // what the terminal received, line ends as "\n"
  std::string err;
};

// Standard output on a terminal, standard error on a pipe (so no progress line is drawn).
Shown on_terminal(const std::vector<std::string>& args) {
  int master = -1, slave = -1;
  EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Pipe err;
  // The child writes to the slave side, so it finds a terminal as its standard output, while this
  // process reads the master side.
  ChildZelvo child(args, slave, err.write_end);
  // This process gives up its own slave and its own write end once the child is started: as long
  // as either stayed open, the matching read below would not come to an end.
  close(slave);
  err.close_write();
  Shown shown;
  std::string raw = read_until_closed(master);
  close(master);
  shown.err = read_until_closed(err.read_end);
  // The status is collected after the reads, because a child blocked on a full terminal buffer
  // would never exit to be waited for.
  shown.exit_code = child.wait().exit_code;
  // The terminal turns each line break into "\r\n".
  for (char c : raw)
    if (c != '\r') shown.text += c;
  return shown;
}

// Puts a backslash before each character that a regular expression treats specially, so a path can
// stand inside an expected pattern: "/tmp/a.b" becomes "/tmp/a\.b". In the replacement, "$&" is
// the matched character.
std::string literally(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The pattern has to cover the whole text, so a surplus line or a missing final line break fails
// as well.
void expect_lines(const std::string& text, const std::string& pattern) {
  EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << "shown:\n"
                                                           << text << "\nexpected:\n"
                                                           << pattern;
}

class TerminalSummary : public ::testing::Test {
 protected:
  // The two files hold 300000 and 6 bytes. The tests therefore expect 300006 bytes, which divided
  // by 1024 is 292.97 and is shown as 293.0 KiB.
  void SetUp() override {
    owner_.export_kit(kit_);
    fs::create_directories(documents_);
    write_text(documents_ / "a.bin", std::string(300000, 'a'));
    write_text(documents_ / "b.txt", "letter");
  }

  // Puts the subcommand and the kit in front of the rest: "verify" with an id becomes verify,
  // --kit, the kit's path, the id. The first element is thus the subcommand, which the JSON test
  // uses as its trace label.
  std::vector<std::string> args(const std::string& subcommand, std::vector<std::string> rest) {
    rest.insert(rest.begin(), {subcommand, "--kit", kit_.string()});
    return rest;
  }

  // Members are initialised in the order they are declared: the vault needs the peers, and both
  // paths need the work folder, so these must keep their order.
  PeerFixture peers_{3};
  TempDir work_;
  Vault owner_ = vault_on(peers_);
  fs::path kit_ = work_ / "kit.json";
  fs::path documents_ = work_ / "Documents";
};

TEST_F(TerminalSummary, EachCommandShowsAFewPlainLines) {
  Shown empty = on_terminal(args("list", {}));
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.text, "No saved versions\n");

  Shown backup = on_terminal(args("backup", {documents_.string()}));
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_EQ(backup.err, "");
  // The id comes from the vault itself rather than from the printed text, so the summary is
  // checked against a separate source.
  std::vector<Json> saved = owner_.snapshots();
  ASSERT_EQ(saved.size(), 1u);
  const std::string id = saved[0]["id"];
  // Only the time varies from run to run, so it alone is matched by shape, with one decimal;
  // counts and sizes are fixed.
  expect_lines(backup.text, "Snapshot: " + id +
                                "\nFiles: 2\nBytes: 300006 \\(293\\.0 KiB\\)\nTime: [0-9]+\\.[0-9] s\n");

  Shown list = on_terminal(args("list", {}));
  EXPECT_EQ(list.exit_code, 0) << list.err;
  expect_lines(list.text, id + "  [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC  2 files  "
                               "293\\.0 KiB\n");
  // Characters 0 to 9 of the stored time are the date and 11 to 18 the clock time; the separator
  // at 10 is skipped. The list must show the stored reading without shifting it to a local zone.
  std::string created = saved[0]["created"];
  EXPECT_TRUE(list.text.starts_with(id + "  " + created.substr(0, 10) + " " + created.substr(11, 8)))
      << list.text;

  fs::path destination = work_ / "restored";
  Shown restore = on_terminal(args("restore", {id, destination.string()}));
  EXPECT_EQ(restore.exit_code, 0) << restore.err;
  expect_lines(restore.text, "Snapshot: " + id + "\nDestination: " + literally(destination.string()) +
                                 "\nFiles: 2\nBytes: 300006 \\(293\\.0 KiB\\)\nTime: [0-9]+\\.[0-9] s\n");
  // The saved folder comes back inside the destination as "1-Documents", not directly in it.
  EXPECT_EQ(read_text(destination / "1-Documents" / "b.txt"), "letter");

  Shown verify = on_terminal(args("verify", {id}));
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
  EXPECT_EQ(verify.text, "Snapshot: " + id +
                             "\nRecoverable now: yes\nMinimum copies: 3 of 3\nFully replicated: yes\n"
                             "Objects checked: 2\n");  // the manifest and the one chunk both small files share

  // Losing a peer leaves two copies of both objects. The snapshot can still be restored, yet the
  // exit status changes from 0 to 4, so a caller can notice the lost redundancy without reading
  // the text.
  peers_.take_offline(2);
  Shown degraded = on_terminal(args("verify", {id}));
  EXPECT_EQ(degraded.exit_code, 4) << degraded.err;
  EXPECT_EQ(degraded.text, "Snapshot: " + id +
                               "\nRecoverable now: yes\nMinimum copies: 2 of 3\nFully replicated: no\n"
                               "Objects checked: 2, 2 with fewer than 3 copies\n");
}

// What the backup passed over is counted; the files it saved are not.
TEST_F(TerminalSummary, BackupCountsWhatItSkipped) {
  // The link points to a file that is saved anyway. If it were followed, the summary would show 3
  // files and 300012 bytes instead of 2 and 300006.
  fs::create_symlink(documents_ / "b.txt", documents_ / "shortcut");
  Shown backup = on_terminal(args("backup", {documents_.string()}));
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  expect_lines(backup.text, "Snapshot: [0-9a-f]{64}\nFiles: 2\nBytes: 300006 \\(293\\.0 KiB\\)\n"
                            "Skipped \\(links and special files\\): 1\nTime: [0-9]+\\.[0-9] s\n");
}

// --json on a terminal, or no terminal at all, gives the JSON documents of before.
TEST_F(TerminalSummary, JsonWhenAskedForOrWhenNoTerminalReads) {
  Shown backup = on_terminal(args("backup", {"--json", documents_.string()}));
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  Json manifest = parse_json(backup.text);
  const std::string id = manifest["id"];
  EXPECT_EQ(manifest["files"].size(), 2u);

  // The expected start fixes the indentation and the first key, and parsing then covers the rest
  // of the document. The flag stands before the other arguments in one case and after them in
  // another.
  struct Case {
    std::vector<std::string> args;
    std::string expected_start;
  };
  const std::vector<Case> cases{
      {args("list", {"--json"}), "[\n  {\n"},
      {args("verify", {id, "--json"}), "{\n  \"snapshot\": \"" + id + "\",\n"},
      {args("restore", {"--json", id, (work_ / "one").string()}), "{\n  \"files\": 2,\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Shown shown = on_terminal(c.args);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_TRUE(shown.text.starts_with(c.expected_start)) << shown.text;
    EXPECT_NO_THROW(parse_json(shown.text)) << shown.text;
  }

  // No --json here: the output is captured instead of going to a terminal, and that alone must
  // select JSON. The copies are then a plain number, not "3 of 3".
  ProcessResult piped = run_zelvo(args("verify", {id}));
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(parse_json(piped.out)["minimum_copies"], 3);
  ProcessResult listed = run_zelvo(args("list", {}));
  EXPECT_EQ(parse_json(listed.out).size(), 1u);
}

}  // namespace
}  // namespace zelvo::testing
