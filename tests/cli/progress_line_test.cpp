#include "cli/progress_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace zelvo {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says so.
struct ManualClock {
  ProgressLine::Clock::time_point now{};
  std::function<ProgressLine::Clock::time_point()> source() {
    return [this] { return now; };
  }
};

// The text of the last redraw in out, or "" when the last thing written was not a redraw.
std::string last_line(const std::string& out) {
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
  const std::vector<Step> steps{
      {50ms, 1, 1 * MiB, ""},
      {99ms, 1, 1 * MiB, ""},
      {2000ms, 2, 4 * MiB, "2/4 items  4.0/8.0 MiB  2.0 MiB/s  0:02 left"},
      {2050ms, 3, 6 * MiB, ""},
      {4000ms, 4, 8 * MiB, "4/4 items  8.0/8.0 MiB  2.0 MiB/s  0:00 left"},
  };
  for (const Step& step : steps) {
    std::size_t before = out.str().size();
    clock.now = ProgressLine::Clock::time_point{} + step.at;
    line.advance(step.items, step.bytes);
    if (step.shown.empty()) EXPECT_EQ(out.str().size(), before) << "redrawn at " << step.at.count() << " ms";
    else EXPECT_EQ(last_line(out.str()), step.shown);
  }
}

TEST(ProgressLine, TimeLeftFollowsBytesOrItemsWhenNoBytesAreCounted) {
  struct Case {
    std::int64_t total_items, total_bytes, items_done, bytes_done;
    std::chrono::seconds elapsed;
    std::string shown;
  };
  const std::vector<Case> cases{
      {10, 0, 2, 0, 4s, "2/10 items  0:16 left"},
      {2, 3600 * MiB, 1, 1 * MiB, 1s, "1/2 items  1.0/3600.0 MiB  1.0 MiB/s  59:59 left"},
      {2, 7200 * MiB, 1, 1 * MiB, 1s, "1/2 items  1.0/7200.0 MiB  1.0 MiB/s  1:59:59 left"},
      {3, 3 * MiB, 0, 0, 5s, "0/3 items  0.0/3.0 MiB  0.0 MiB/s  --:-- left"},
      {0, 0, 0, 0, 1s, "0/0 items  0:00 left"},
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
  clock.now += 99s;
  line.advance(6, 60 * MiB);  // "0.6 MiB/s": narrower
  std::string narrow = out.str().substr(out.str().rfind('\r'));
  EXPECT_EQ(narrow.size(), wide.size());
  EXPECT_EQ(last_line(out.str()), "6/10 items  60.0/100.0 MiB  0.6 MiB/s  1:07 left");
  line.finish();
  EXPECT_TRUE(out.str().ends_with("\r" + std::string(wide.size() - 1, ' ') + "\r"));
}

}  // namespace
}  // namespace zelvo
