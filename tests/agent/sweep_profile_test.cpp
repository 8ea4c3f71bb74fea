// An agent killed while saving leaves the atomic writes' temporaries in its profile and the
// store's in its storage folder. The next agent on the profile removes them before it reads
// anything; an agent refused because the profile is in use touches none of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "support/test_support.h"

namespace zelvo::testing {
namespace {

// As a write killed midway leaves it: created exclusively, owner-only, part written.
void left_by_a_kill(const fs::path& file, const std::string& written) {
  File partial = create_exclusive(file);
  partial.write_all(written);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ProfileSweep : public ::testing::Test {
 protected:
  ProfileSweep() {
    Agent agent(profile_);
    agent.close();
  }

  // A partial copy of each record, and a put cut short in each kind of the store.
  std::vector<fs::path> leave_what_a_killed_agent_leaves() {
    std::vector<fs::path> left;
    const std::vector<std::pair<std::string, std::string>> records = {
        {".pending-c0nf1g_a", read_text(profile_ / "config.json").substr(0, 20)},
        {".pending-s3cr3ts_", read_text(profile_ / "secrets.bin").substr(0, 11)},
        {".pending-0000000_", ""},
    };
    for (const auto& [name, part] : records) {
      left.push_back(profile_ / name);
      left_by_a_kill(left.back(), part);
    }
    for (const char* kind : {"objects", "snapshots"}) {
      left.push_back(profile_ / "storage" / kind / (random_hex(32) + ".pending"));
      left_by_a_kill(left.back(), std::string(MiB / 2, 'p'));
    }
    return left;
  }

  TempDir folder_;
  fs::path profile_ = folder_ / "profile";
};

TEST_F(ProfileSweep, TheNextAgentRemovesWhatAKilledOneLeftAndCountsNoneOfIt) {
  const Bytes object = random_bytes(3000);
  {
    Agent agent(profile_);
    agent.store()->set_quota(MiB);
    agent.store()->put("objects", sha256_hex(object), object);
    agent.close();
  }
  const std::vector<std::string> before = names_in(profile_);
  const std::vector<fs::path> left = leave_what_a_killed_agent_leaves();

  Agent agent(profile_);
  for (const fs::path& file : left) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_EQ(names_in(profile_), before) << "the records themselves stay";
  EXPECT_EQ(agent.store()->used(), 3000);
  EXPECT_EQ(agent.summary()["stored_bytes"], 3000);
}

TEST_F(ProfileSweep, AnAgentRefusedForAProfileInUseRemovesNothing) {
  Agent running(profile_);
  const std::vector<fs::path> in_progress = leave_what_a_killed_agent_leaves();
  try {
    Agent second(profile_);
    ADD_FAILURE() << "a profile in use was opened twice";
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), "This Zelvo Backup profile is already running");
  }
  for (const fs::path& file : in_progress) EXPECT_TRUE(fs::exists(file)) << file;
}

}  // namespace
}  // namespace zelvo::testing
