// The secret envelope and the instance lock as a Windows agent uses them.
#include "agent/persistence.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "tests/windows_support.h"

namespace zelvo {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr char FOREIGN[] = "Secrets belong to a different platform or Windows identity";
constexpr char RUNNING[] = "This Zelvo Backup profile is already running";

TEST(SecretEnvelope, RoundTripsThroughDataProtection) {
  // The empty payload checks that an envelope is made, prefix included, even when there is nothing
  // to protect.
  for (const Bytes& payload : {Bytes(), Bytes("{\"vault_key\": \"secret\"}"), Bytes(1000, '\x01')}) {
    const Bytes envelope = protect(payload);
    EXPECT_EQ(envelope.substr(0, 7), "DPAPI1\n");
    EXPECT_NE(envelope.find("secret"), 0u);
    // Only the middle payload holds this word, and it must not be readable anywhere in the
    // envelope.
    EXPECT_EQ(envelope.find("secret"), Bytes::npos);
    EXPECT_EQ(unprotect(envelope), payload);
  }
}

TEST(SecretEnvelope, RefusesForeignAndDamagedBlobs) {
  Bytes damaged = protect("payload");
  // The change falls near the end, so the prefix stays intact and the refusal has to come from the
  // protected data.
  damaged[damaged.size() - 5] ^= 0x55;
  // Another prefix, no prefix, the right prefix before bytes that were never protected, a damaged
  // envelope and a bare prefix must all give the same message.
  const std::vector<Bytes> foreign = {
      "LOCAL-DEV1\n{\"vault_key\": \"x\"}",
      "{\"vault_key\": \"x\"}",
      Bytes("DPAPI1\n") + Bytes(200, '\x07'),
      damaged,
      "DPAPI1\n",
  };
  for (const Bytes& envelope : foreign) {
    try {
      unprotect(envelope);
      ADD_FAILURE() << "accepted an envelope of " << envelope.size() << " bytes";
    } catch (const InvalidInput& error) {
      EXPECT_STREQ(error.what(), FOREIGN);
    }
  }
}

TEST(InstanceLock, OneByteFileLockedAgainstThisAndOtherProcesses) {
  TempDir dir;
  const fs::path path = dir / "agent.lock";
  InstanceLock first(path);
  EXPECT_EQ(read_text(path), "0");
  try {
    InstanceLock second(path);
    ADD_FAILURE() << "second lock taken";
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), RUNNING);
  }
  EXPECT_EQ(windows_tests::try_lock_in_another_process(path), windows_tests::LOCK_REFUSED);
  first.close();
  // The helper process has ended by the time its answer arrives and its lock has gone with it, so
  // the third lock can succeed.
  EXPECT_EQ(windows_tests::try_lock_in_another_process(path), windows_tests::LOCK_TAKEN);
  InstanceLock third(path);
  EXPECT_TRUE(third.held());

  // A file that already has content keeps it; the 0 seen above went into a file that did not exist
  // before.
  write_text(dir / "other.lock", "kept bytes");
  InstanceLock other(dir / "other.lock");
  EXPECT_EQ(read_text(dir / "other.lock"), "kept bytes");
}

}  // namespace
}  // namespace zelvo
