/*
 * Checks the demo command from outside and from inside. One run of the real binary gives the
 * output and folder that the DemoCommandBinary tests share, so those tests only read the folder
 * or, in the second-run test, prove that it stays the same. The remaining tests call run_demo and
 * serve_dashboard in this process, where a subclass can damage a restored file and a stop can be
 * requested in advance.
 */
#include "demo/demo_command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "demo/demo.h"
#include "support/examine.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace zelvo::testing {
namespace {

// Kept in report order, because the list is compared with the member names as a sequence and not
// as a set.
const std::vector<std::string> CHECKS = {
    "three_copies_before_failure",      "recoverable_with_peer_offline",
    "restored_after_owner_loss",        "recovered_deleted_file",
    "repaired_to_three_copies",         "snapshot_discovered_from_recovery_kit",
};

// Damages the restored copy of one sample file before the real comparison looks at it.
class DamagedRestoreDemo : public Demo {
 public:
  using Demo::Demo;

 protected:
  // The damage goes in before the base class compares hashes, so the real comparison has to notice
  // it. One file is enough to fail the restore check while the other checks still pass.
  bool restored_copy_matches(const fs::path& restored, const std::string& original_sha256) const override {
    if (restored.filename() == "Welcome.txt") write_text(restored, "tampered\n");
    return Demo::restored_copy_matches(restored, original_sha256);
  }
};

}  // namespace

// The real binary, run once on a fresh folder.
class DemoCommandBinary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir;
    result_ = new ProcessResult(run_zelvo({"demo", "--data", (*folder_ / "demo").string()}));
  }
  static void TearDownTestSuite() {
    delete result_;
    delete folder_;
  }
  // An ASSERT that fails in SetUp keeps the test body from running, so after a failed run no test
  // goes on to read report_.
  void SetUp() override {
    ASSERT_EQ(result_->exit_code, 0) << result_->err;
    report_ = parse_json(result_->out);
  }
  static fs::path root() { return *folder_ / "demo"; }

  static inline TempDir* folder_ = nullptr;
  static inline ProcessResult* result_ = nullptr;
  Json report_;
};

TEST_F(DemoCommandBinary, ReportsEveryCheckTrueAndTheFixedFigures) {
  EXPECT_EQ(result_->err, "");
  EXPECT_EQ(member_names(report_),
            (std::vector<std::string>{"name", "mode", "checked_at", "devices_simulated",
                                      "storage_peers", "offline_device", "contribution_bytes",
                                      "allowance_bytes", "used_backup_bytes", "snapshots",
                                      "checks", "restore", "limitations"}));
  EXPECT_EQ(report_["name"], "Zelvo Backup");
  EXPECT_EQ(report_["mode"], "Local development simulation");
  EXPECT_EQ(report_["devices_simulated"], 6);
  EXPECT_EQ(report_["storage_peers"], 5);
  EXPECT_EQ(report_["contribution_bytes"], 50331648);
  // The allowance is a third of the contribution, 50331648 / 3 = 16777216, which fits three stored
  // copies of each byte.
  EXPECT_EQ(report_["allowance_bytes"], 16777216);
  const int offline = report_["offline_device"].get<int>();
  // The storage peers are devices 2 to 6. Which of them goes offline is left open, so only the
  // range is checked.
  EXPECT_GE(offline, 2);
  EXPECT_LE(offline, 6);

  EXPECT_EQ(member_names(report_["checks"]), CHECKS);
  for (const std::string& check : CHECKS) EXPECT_EQ(report_["checks"][check], true) << check;

  EXPECT_EQ(report_["limitations"],
            Json::parse(R"([
              "Six simulated devices on this computer; not six physical PCs.",
              "No Windows installer, internet transport, account login or billing yet.",
              "Thirty-day retention is planned; this version keeps all snapshots.",
              "The recovery kit contains secrets in plaintext; use only sample data."])"));
}

TEST_F(DemoCommandBinary, ListsTwoSnapshotsAndRestoresTheDeletedFile) {
  const Json& snapshots = report_["snapshots"];
  ASSERT_EQ(snapshots.size(), 2u);
  // The first snapshot holds three files and the second two, because one was deleted in between.
  const std::vector<int> expected_files{3, 2};
  std::int64_t total = 0;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    EXPECT_EQ(member_names(snapshots[i]), (std::vector<std::string>{"id", "created", "files", "bytes"}));
    EXPECT_EQ(snapshots[i]["files"], expected_files[i]) << i;
    total += snapshots[i]["bytes"].get<std::int64_t>();
  }
  EXPECT_EQ(report_["used_backup_bytes"], total);
  // Compared as text, which gives time order as long as both stamps share one format and offset.
  // Two equal stamps would fail.
  EXPECT_LT(snapshots[0]["created"].get<std::string>(), snapshots[1]["created"].get<std::string>());

  const Json& restore = report_["restore"];
  EXPECT_EQ(restore["files"], 3);
  // Three files and the first snapshot's byte count show that the older snapshot was restored, not
  // the newer one without the deleted file.
  EXPECT_EQ(restore["bytes"], snapshots[0]["bytes"]);
  EXPECT_TRUE(fs::equivalent(restore["destination"].get<std::string>(), root() / "restored-files"));
  EXPECT_EQ(read_text(root() / "restored-files" / "1-Documents" / "Private notes.txt"),
            "Only the recovery key should unlock this sample document.\n");
}

TEST_F(DemoCommandBinary, ReportFileCarriesWhatStandardOutputShows) {
  const std::string file_text = read_text(root() / "test-report.json");
  // The report file ends without a newline, and standard output adds exactly one.
  EXPECT_EQ(result_->out, file_text + "\n");
  EXPECT_EQ(parse_json(file_text), report_);
}

TEST_F(DemoCommandBinary, SecondRunOnTheSameFolderIsRefusedAndTouchesNothing) {
  const std::string before = describe_tree(root());
  ProcessResult again = run_zelvo({"demo", "--data", root().string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err.rfind("Zelvo Backup: ", 0), 0u) << again.err;
  EXPECT_EQ(describe_tree(root()), before);
}

TEST(DemoCommand, FailedCheckPropagatesWithoutReportAndClosesThePeers) {
  TempDir folder;
  DamagedRestoreDemo demo(folder / "demo");
  DemoCommand command;
  command.dashboard = true;  // and yet no dashboard may start
  std::ostringstream out;
  try {
    run_demo(demo, command, out);
    FAIL() << "a damaged restore passed";
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), "A demonstration recovery check failed");
  }
  EXPECT_EQ(out.str(), "");

  const Json written = parse_json(read_text(folder / "demo" / "test-report.json"));
  EXPECT_EQ(written, *demo.report());
  for (const std::string& check : CHECKS) {
    // Expects true for five checks and false for the one that the damaged copy breaks, so a
    // failure must not spill over into the other results.
    EXPECT_EQ(written["checks"][check], check != "restored_after_owner_loss") << check;
  }

  // Closed on the failure path: no peer answers any more, and closing again is harmless.
  demo.close();
  const Json status = demo.status();
  for (const Json& row : status["peers"]) {
    EXPECT_EQ(row["online"], false) << row["name"];
    EXPECT_EQ(row["quota"], 67108864);
  }
}

TEST(DemoCommand, DashboardLineNamesTheBoundPortAndAStopEndsServing) {
  TempDir folder;
  Demo demo(folder / "demo");
  demo.run();
  std::stop_source stop;
  stop.request_stop();  // before serving starts: serving must not begin at all
  std::ostringstream out;
  serve_dashboard(demo, DemoCommand{}, out, stop.get_token());
  const std::string line = out.str();
  const std::string prefix = "Dashboard: http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  ASSERT_EQ(line.back(), '\n');
  const int port = std::stoi(line.substr(prefix.size()));
  // stoi stops at the first character that is not a digit, so building the line again from the
  // number proves that nothing follows the port.
  EXPECT_EQ(line, prefix + std::to_string(port) + "\n");
  EXPECT_GT(port, 0);
  // The line is printed even though the stop came first, but nobody may accept a connection on
  // that port afterwards.
  EXPECT_FALSE(RawConnection(static_cast<std::uint16_t>(port)).connected());
}

}  // namespace zelvo::testing
