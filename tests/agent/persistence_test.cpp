/*
 * Pins down how the agent's profile files behave on disk, using a fresh temporary folder wherever
 * a test touches files. The cases go from atomic replacement and the sweep of its leftovers,
 * through JSON layout and the secret envelope, to the instance lock. Results are read back as raw
 * bytes, modes and directory entries, so a change to the stored format fails here even if writer
 * and reader still agree with each other. Refusals are matched on exception type and, where two
 * causes could be confused, on the exact message.
 */
#include "agent/persistence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "support/examine.h"
#include "support/test_support.h"

namespace zelvo {
namespace {

using testing::TempDir;
using testing::mode_of;
using testing::read_text;
using testing::write_text;

constexpr char FOREIGN[] = "Secrets belong to a different platform or Windows identity";
constexpr char RUNNING[] = "This Zelvo Backup profile is already running";

// Matches on the prefix alone, which is looser than the sweep's own rule, so a temporary with any
// suffix counts as left behind. It doesn't descend into subfolders, so callers pass the folder
// that holds the target.
std::vector<std::string> pending_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".pending-")) names.push_back(name);
  }
  return names;
}

TEST(AtomicBytesTest, CreatesMissingFoldersAndAnOwnerOnlyFileWithNoTemporaryLeft) {
  TempDir dir;
  const fs::path target = dir / "a" / "b" / "secrets.bin";
  // The explicit length of 7 keeps the NUL and what follows it; without it the string would stop
  // at "one".
  atomic_bytes(target, std::string("one\0two", 7));
  EXPECT_EQ(read_text(target), std::string("one\0two", 7));
#ifndef _WIN32  // Windows keeps no permission bits
  EXPECT_EQ(mode_of(target), 0600u);
#endif
  EXPECT_TRUE(pending_files(target.parent_path()).empty());

  // Replacing an existing file goes through the same checks, since the new content must not come
  // back with wider permissions.
  atomic_bytes(target, "replaced");
  EXPECT_EQ(read_text(target), "replaced");
#ifndef _WIN32  // Windows keeps no permission bits
  EXPECT_EQ(mode_of(target), 0600u);
#endif
}

TEST(AtomicBytesTest, AFailedWriteKeepsNothingAndLeavesTheTargetAlone) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  write_text(dir / "folder" / "inside", "kept");
  // The target is a non-empty folder, which file content cannot replace, so the write has to fail
  // and clean up after itself.
  EXPECT_THROW(atomic_bytes(dir / "folder", "data"), IoError);
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_EQ(read_text(dir / "folder" / "inside"), "kept");
  EXPECT_TRUE(pending_files(dir.path()).empty());
}

// What a write killed midway leaves goes; so does nothing else, whatever its name is like.
TEST(AtomicBytesTest, LeftoverTemporariesAreRemovedAndNothingElse) {
  ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
  TempDir dir;
  const std::vector<std::string> leftovers = {".pending-abcdefgh", ".pending-0_9az_12",
                                              ".pending-________"};
  for (const std::string& name : leftovers) {
    File partial = create_exclusive(dir / name);  // as the write creates it, then killed
    partial.write_all("{\n  \"fol");
  }
  // Each name misses the pattern of ".pending-" plus eight lowercase letters, digits or
  // underscores in one way: seven characters, nine, capitals, a dot inside, a prefix in front,
  // another name altogether, no leading dot.
  const std::vector<std::string> kept = {
      ".pending-abcdefg", ".pending-abcdefghi", ".pending-ABCDEFGH", ".pending-abc.efgh",
      "x.pending-abcdefgh", "config.json", "pending-abcdefgh"};
  for (const std::string& name : kept) write_text(dir / name, "kept");
  // The folder and the link both have fitting eight-character endings, so only their file type can
  // spare them.
  fs::create_directory(dir / ".pending-folder00");
  ::zelvo::testing::make_symlink(dir / "config.json", dir / ".pending-linked00");

  remove_leftover_temporaries(dir.path());
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const std::string& name : kept) EXPECT_EQ(read_text(dir / name), "kept") << name;
  EXPECT_TRUE(fs::is_directory(dir / ".pending-folder00"));
  EXPECT_TRUE(fs::is_symlink(dir / ".pending-linked00"));
}

TEST(SaveJsonTest, WritesTheIndentedAsciiFormWithoutAFinalLineFeed) {
  TempDir dir;
  Json value = Json::object();
  value["name"] = "caf\xC3\xA9";
  value["list"] = Json::array({1, true});
  save_json(dir / "config.json", value);
  EXPECT_EQ(read_text(dir / "config.json"),
            "{\n  \"name\": \"caf\\u00e9\",\n  \"list\": [\n    1,\n    true\n  ]\n}");
}

TEST(SecretEnvelopeTest, RoundTripsAnyPayloadInThePlainForm) {
  for (const std::string& payload : {std::string(), std::string("{\"key\": \"x\"}"),
                                    std::string("\0\n\xff", 3)}) {
    const Bytes envelope = protect(payload);
    // The header is 11 bytes including its line feed, so an empty payload still gives a valid
    // 11-byte envelope.
    EXPECT_EQ(envelope, "LOCAL-DEV1\n" + payload);
    EXPECT_EQ(unprotect(envelope), payload);
  }
}

TEST(SecretEnvelopeTest, RefusesEveryEnvelopeThatIsNotThisPlatforms) {
  // The third entry lacks only the line feed and the fourth differs only in case, so the header
  // must match in full.
  for (const std::string& envelope :
       {std::string("DPAPI1\nblob"), std::string("{\"key\": \"x\"}"), std::string("LOCAL-DEV1"),
        std::string("local-dev1\nx"), std::string()}) {
    try {
      unprotect(envelope);
      ADD_FAILURE() << "accepted " << envelope;
    } catch (const InvalidInput& error) {
      EXPECT_STREQ(error.what(), FOREIGN);
    }
  }
}

TEST(InstanceLockTest, GivesANewFileOneByteAndLeavesAnExistingOneAlone) {
  TempDir dir;
  {
    InstanceLock lock(dir / "agent.lock");
    EXPECT_EQ(read_text(dir / "agent.lock"), "0");
  }
  write_text(dir / "other.lock", "kept bytes");
  InstanceLock lock(dir / "other.lock");
  EXPECT_EQ(read_text(dir / "other.lock"), "kept bytes");
}

TEST(InstanceLockTest, ASecondHolderIsRefusedAtOnceUntilTheFirstCloses) {
  TempDir dir;
  const fs::path path = dir / "agent.lock";
  InstanceLock first(path);
  try {
    // Both locks live in one process, so the lock has to belong to the open file; one owned by the
    // process would be granted twice.
    InstanceLock second(path);
    ADD_FAILURE() << "second lock taken";
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), RUNNING);
  }
  // Another process is refused too; flock(1) asks without waiting.
  EXPECT_EQ(testing::run_process({"/usr/bin/flock", "-n", path.string(), "true"}).exit_code, 1);

  first.close();
  EXPECT_FALSE(first.held());
  InstanceLock third(path);
  EXPECT_TRUE(third.held());
}

TEST(InstanceLockTest, AnUnopenableLockFileIsAnIoErrorNotTheRunningMessage) {
  TempDir dir;
  try {
    // The parent folder doesn't exist, and unlike atomic_bytes the lock doesn't create it.
    InstanceLock lock(dir / "missing" / "agent.lock");
    ADD_FAILURE() << "lock taken";
  } catch (const StateError&) {
    ADD_FAILURE() << "reported as running";
  } catch (const IoError&) {
  }
}

}  // namespace
}  // namespace zelvo
