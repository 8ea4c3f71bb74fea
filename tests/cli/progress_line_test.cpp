/*
 * Checks the one-line progress display alone, against a string stream and a hand-moved clock, and
 * then through the real binary. The unit tests move the clock before they report progress, so
 * rates, times left and redraw gaps are exact. Each redraw starts with a carriage return, which is
 * how the tests find the newest one and measure its width. The tests of the binary share a fixture
 * with peers, a kit and two files; one captures the streams, the other gives the process a
 * pseudo-terminal.
 */
#include "cli/progress_line.h"

#include <gtest/gtest.h>
#include <pty.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "cli/child_process.h"
#include "common/bytes.h"
#include "common/json.h"
#include "support/peer_fixture.h"
#include "support/test_support.h"
#include "support/vault_support.h"
#include "vault/vault.h"

namespace zelvo {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says so.
struct ManualClock {
  ProgressLine::Clock::time_point now{};
  // The returned function points at this object and reads now at each call, so the clock must stay
  // in place and outlive the line that uses it.
  std::function<ProgressLine::Clock::time_point()> source() {
    return [this] { return now; };
  }
};

// The text of the last redraw in out, or "" when the last thing written was not a redraw.
std::string last_line(const std::string& out) {
  // An erase ends with a carriage return, so nothing follows it: find_last_not_of gives npos, npos
  // + 1 wraps to 0, and the result is empty.
  std::size_t at = out.rfind('\r');
  if (at == std::string::npos) return "";
  std::string line = out.substr(at + 1);
  return line.substr(0, line.find_last_not_of(' ') + 1);
}

TEST(ProgressLine, RedrawsAtMostTenTimesASecondWithCountsRateAndTimeLeft) {
  std::ostringstream out;
  ManualClock clock;
  ProgressLine line(out, clock.source());
  line.start(4, 8 * MiB);
  EXPECT_EQ(out.str(), "\r0/4 items  0.0/8.0 MiB  0.0 MiB/s  --:-- left");

  struct Step {
    std::chrono::milliseconds at;
    std::int64_t items;
    std::int64_t bytes;
    std::string shown;  // empty: too soon after the last redraw
  };
  // Start drew at 0 ms, so 99 ms is still too soon, and 2050 ms is only 50 ms after the redraw at
  // 2000 ms. There, 4 MiB in 2 s makes 2.0 MiB/s, and the 4 MiB left need 0:02.
  const std::vector<Step> steps{
      {50ms, 1, 1 * MiB, ""},
      {99ms, 1, 1 * MiB, ""},
      {2000ms, 2, 4 * MiB, "2/4 items  4.0/8.0 MiB  2.0 MiB/s  0:02 left"},
      {2050ms, 3, 6 * MiB, ""},
      {4000ms, 4, 8 * MiB, "4/4 items  8.0/8.0 MiB  2.0 MiB/s  0:00 left"},
  };
  for (const Step& step : steps) {
    // Compares the length, because a redraw of the same text would leave last_line unchanged.
    std::size_t before = out.str().size();
    clock.now = ProgressLine::Clock::time_point{} + step.at;
    line.advance(step.items, step.bytes);
    if (step.shown.empty())
      EXPECT_EQ(out.str().size(), before) << "redrawn at " << step.at.count() << " ms";
    else
      EXPECT_EQ(last_line(out.str()), step.shown);
  }
}

TEST(ProgressLine, TimeLeftFollowsBytesOrItemsWhenNoBytesAreCounted) {
  struct Case {
    std::int64_t total_items, total_bytes, items_done, bytes_done;
    std::chrono::milliseconds elapsed;
    std::string shown;
  };
  constexpr std::int64_t LARGEST = std::numeric_limits<std::int64_t>::max();
  // Without bytes, 2 items in 4 s leave 8 items at 2 s each, 0:16. With them, 3599 MiB left at 1
  // MiB/s is 59:59. In the last two rows, 2562047788015215:30:07 is 9223372036854775807 seconds,
  // the largest 64-bit value, and the rate stops at LARGEST bytes a second although that many took
  // only a tenth of one.
  const std::vector<Case> cases{
      {10, 0, 2, 0, 4s, "2/10 items  0:16 left"},
      {2, 3600 * MiB, 1, 1 * MiB, 1s, "1/2 items  1.0/3600.0 MiB  1.0 MiB/s  59:59 left"},
      {2, 7200 * MiB, 1, 1 * MiB, 1s, "1/2 items  1.0/7200.0 MiB  1.0 MiB/s  1:59:59 left"},
      {3, 3 * MiB, 0, 0, 5s, "0/3 items  0.0/3.0 MiB  0.0 MiB/s  --:-- left"},
      {0, 0, 0, 0, 1s, "0/0 items  0:00 left"},
      // A damaged manifest's total near the integer limit: time left and rate stay in range.
      {1, LARGEST, 0, 1, 1s, "0/1 items  0.0/8796093022208.0 MiB  0.0 MiB/s  2562047788015215:30:07 left"},
      {1, LARGEST, 1, LARGEST, 100ms,
       "1/1 items  8796093022208.0/8796093022208.0 MiB  8796093022208.0 MiB/s  0:00 left"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    ManualClock clock;
    ProgressLine line(out, clock.source());
    line.start(c.total_items, c.total_bytes);
    clock.now += c.elapsed;
    line.advance(c.items_done, c.bytes_done);
    EXPECT_EQ(last_line(out.str()), c.shown);
  }
}

TEST(ProgressLine, ErasesWhatItShowedOnceAndLeavesAnUntouchedLineAlone) {
  std::ostringstream out;
  ManualClock clock;
  std::size_t after_erase = 0;
  {
    ProgressLine line(out, clock.source());
    line.start(1, 5 * MiB);
    // One redraw has been written so far, so all but its carriage return is the visible width.
    std::size_t width = out.str().size() - 1;
    line.finish();
    EXPECT_TRUE(out.str().ends_with("\r" + std::string(width, ' ') + "\r")) << out.str();
    after_erase = out.str().size();
    line.finish();
  }
  EXPECT_EQ(out.str().size(), after_erase) << "erased again by a second finish or by destruction";

  std::ostringstream untouched;
  { ProgressLine line(untouched, clock.source()); }
  EXPECT_EQ(untouched.str(), "");
}

TEST(ProgressLine, DestructionErasesALineThatIsStillShown) {
  std::ostringstream out;
  ManualClock clock;
  std::size_t width = 0;
  {
    ProgressLine line(out, clock.source());
    line.start(3, 0);
    // Measured while the line is still shown; the closing brace then destroys it without a call to
    // finish.
    width = out.str().size() - 1;
  }
  EXPECT_TRUE(out.str().ends_with("\r" + std::string(width, ' ') + "\r")) << out.str();
}

TEST(ProgressLine, AShorterRedrawCoversTheTailOfTheLongerOne) {
  std::ostringstream out;
  ManualClock clock;
  ProgressLine line(out, clock.source());
  line.start(10, 100 * MiB);
  clock.now += 1s;
  line.advance(5, 50 * MiB);  // "50.0 MiB/s": wider than the first line
  std::string wide = out.str().substr(out.str().rfind('\r'));
  // 60 MiB in 100 s is 0.6 MiB/s, one character shorter than 50.0; the 40 MiB left take 66.7 s,
  // shown as 1:07.
  clock.now += 99s;
  line.advance(6, 60 * MiB);  // "0.6 MiB/s": narrower
  std::string narrow = out.str().substr(out.str().rfind('\r'));
  // Equal sizes mean that the shorter text was padded with spaces; otherwise the end of the older
  // one would stay on screen.
  EXPECT_EQ(narrow.size(), wide.size());
  EXPECT_EQ(last_line(out.str()), "6/10 items  60.0/100.0 MiB  0.6 MiB/s  1:07 left");
  line.finish();
  EXPECT_TRUE(out.str().ends_with("\r" + std::string(wide.size() - 1, ' ') + "\r"));
}

}  // namespace
}  // namespace zelvo

namespace zelvo::testing {
namespace {

// Three peers, a kit for them and a folder of two files worth showing progress for.
class ProgressThroughTheBinary : public ::testing::Test {
 protected:
  PeerFixture peers{3};
  TempDir folder;
  fs::path kit = folder / "kit.json";
  fs::path documents = folder / "Documents";

  void SetUp() override {
    vault_on(peers, 30 * MiB).export_kit(kit);  // a 10 MiB allowance
    fs::create_directory(documents);
    // With the 6 bytes of b.txt this makes 300006 bytes, the 0.3 MiB that the terminal test
    // expects.
    write_text(documents / "a.bin", std::string(300000, 'a'));
    write_text(documents / "b.txt", "letter");
  }
};

TEST_F(ProgressThroughTheBinary, StandardErrorThatIsNoTerminalGetsNothingExtra) {
  ProcessResult backup = run_zelvo({"backup", "--kit", kit.string(), documents.string()});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_EQ(backup.err, "");
  Json manifest = parse_json(backup.out);
  EXPECT_EQ(manifest["files"].size(), 2u);
  std::string id = manifest["id"];

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"verify", "--kit", kit.string(), id},
        std::vector<std::string>{"restore", "--kit", kit.string(), id,
                                 (folder / "restored").string()}}) {
    ProcessResult result = run_zelvo(args);
    EXPECT_EQ(result.exit_code, 0) << args[0] << ": " << result.err;
    EXPECT_EQ(result.err, "") << args[0];
    EXPECT_TRUE(result.out.ends_with("}\n")) << args[0] << ": " << result.out;
  }

  ProcessResult into_existing =
      run_zelvo({"restore", "--kit", kit.string(), id, documents.string()});
  EXPECT_EQ(into_existing.exit_code, 1);
  EXPECT_TRUE(into_existing.err.starts_with("Zelvo Backup: ")) << into_existing.err;
  EXPECT_EQ(into_existing.err.find('\n'), into_existing.err.size() - 1) << into_existing.err;
  EXPECT_EQ(read_text(documents / "b.txt"), "letter");
}

// Both streams on one terminal, as in a console: the line must be gone when the summary starts.
TEST_F(ProgressThroughTheBinary, TerminalGetsALiveLineErasedBeforeTheResult) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ChildZelvo child({"backup", "--kit", kit.string(), documents.string()}, slave, slave);
  // Only the child may hold this end now, or reading the master would never see it close.
  close(slave);
  // Reads before waiting, since a child blocked on a full terminal buffer would never exit.
  std::string terminal = read_until_closed(master);
  close(master);
  ProcessResult result = child.wait();
  ASSERT_EQ(result.exit_code, 0) << terminal;

  std::size_t result_start = terminal.find("Snapshot: ");
  ASSERT_NE(result_start, std::string::npos) << terminal;
  std::string progress = terminal.substr(0, result_start);
  EXPECT_TRUE(progress.starts_with("\r0/2 items  0.0/0.3 MiB")) << progress;
  EXPECT_EQ(progress.find('\n'), std::string::npos) << progress;
  // The text ends with the closing carriage return of the erase; starting one character earlier
  // finds its opening one.
  std::size_t erase_start = progress.rfind('\r', progress.size() - 2);
  ASSERT_NE(erase_start, std::string::npos) << progress;
  EXPECT_EQ(progress.substr(erase_start),
            "\r" + std::string(progress.size() - erase_start - 2, ' ') + "\r")
      << "the line is not erased before the result: " << progress;
  // The terminal turns a written line break into a carriage return and a line break.
  EXPECT_NE(terminal.find("\nFiles: 2\r\n", result_start), std::string::npos) << terminal;
}

}  // namespace
}  // namespace zelvo::testing
