#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelvo::testing {

TEST(Usage, NoArgumentsPrintsUsageAndExits2) {
  ProcessResult result = run_zelvo({});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("usage:"), std::string::npos);
  EXPECT_TRUE(result.out.empty());
}

}  // namespace zelvo::testing
