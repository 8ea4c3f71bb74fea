// The space a managed computer lends: one store per account on real folders, with one quota,
// one reserve and one lock over all of them.
#include "managed/managed_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "support/error_message.h"
#include "support/test_support.h"

namespace zelvo::testing {
namespace {

const std::string ANN(32, 'a');
const std::string BOB = "0123456789abcdef0123456789abcdef";

// Bytes named by their digest under "objects"; returns the id.
std::string put_object(Store& store, const Bytes& payload) {
  const std::string id = sha256_hex(payload);
  store.put("objects", id, payload);
  return id;
}

class ManagedStorageTest : public ::testing::Test {
 protected:
  fs::path root() const { return folder_ / "profile" / "managed-storage"; }
  TempDir folder_;
};

TEST(PeerIdentityTest, IsTheDigestOfTheTaggedDeviceId) {
  // SHA-256 of the text "zelvo-managed:a", computed apart from this code.
  EXPECT_EQ(peer_identity("a"), "1b9a2c984d58aaed797ed5fc729c91b91aba94edceb4293426b82099e9c94ec3");
  EXPECT_NE(peer_identity("b"), peer_identity("a"));
}

TEST_F(ManagedStorageTest, CreatesAnOwnerOnlyRootAndRefusesNegativeLimits) {
  ManagedStorage storage(root(), 100);
  struct stat info {};
  ASSERT_EQ(stat(root().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(storage.reserve(), GiB);
  EXPECT_EQ(storage.used(), 0);

  const fs::path other = folder_ / "other";
  EXPECT_EQ(message_of<InvalidInput>([&] { ManagedStorage(other, -1); }), "Invalid storage limits");
  EXPECT_TRUE(fs::is_directory(other));  // made before the limits are looked at
  EXPECT_EQ(message_of<InvalidInput>([&] { ManagedStorage(other, 0, -1); }), "Invalid storage limits");
  EXPECT_EQ(message_of<InvalidInput>([&] { storage.set_quota(-1); }), "Invalid storage limits");
  EXPECT_EQ(message_of<InvalidInput>([&] { storage.set_reserve(-1); }), "Invalid storage limits");
  EXPECT_EQ(storage.quota(), 100);
}

TEST_F(ManagedStorageTest, AccountsAreScopedByWellFormedIdsOnly) {
  ManagedStorage storage(root(), MiB, 0);
  const std::vector<std::string> refused{
      std::string(31, 'a'), std::string(33, 'a'), "0123456789ABCDEF0123456789abcdef",
      std::string(31, 'a') + "g", std::string(31, 'a') + "/", "", "../" + std::string(29, 'a')};
  for (const std::string& id : refused) {
    SCOPED_TRACE(id);
    EXPECT_EQ(message_of<InvalidInput>([&] { storage.account(id); }), "Invalid account scope");
  }
  EXPECT_TRUE(fs::is_empty(root())) << "a refused scope touches nothing";

  auto ann = storage.account(ANN);
  EXPECT_EQ(ann->root(), root() / ANN);
  EXPECT_TRUE(fs::is_directory(root() / ANN / "objects"));
  EXPECT_TRUE(fs::is_directory(root() / ANN / "snapshots"));
  EXPECT_EQ(storage.account(ANN), ann) << "one store per account";
  EXPECT_NE(storage.account(BOB), ann);
}

TEST_F(ManagedStorageTest, UsageCountsEveryAccountFolderPendingFilesIncluded) {
  {
    ManagedStorage earlier(root(), MiB, 0);
    put_object(*earlier.account(ANN), Bytes(60, 'a'));
  }
  ManagedStorage storage(root(), MiB, 0);
  storage.account(BOB)->put("snapshots", std::string(64, 'b'), Bytes(50, 'b'));
  write_text(root() / BOB / "snapshots" / (std::string(64, 'c') + ".pending"), std::string(7, 'p'));
  // Ann's folder is on disk from the earlier run, though this storage has not opened it.
  EXPECT_EQ(storage.used(), 117);
  EXPECT_EQ(storage.account(ANN)->used(), 117) << "an account store counts all accounts";
  // Once opened, Ann's folder is counted as it changes, not as it was first found.
  put_object(*storage.account(ANN), Bytes(40, 'x'));
  write_text(root() / ANN / "objects" / (std::string(64, 'd') + ".pending"), std::string(3, 'p'));
  EXPECT_EQ(storage.used(), 160);
}

TEST_F(ManagedStorageTest, OneQuotaCoversAllAccounts) {
  ManagedStorage storage(root(), 120, 0);
  auto ann = storage.account(ANN);
  auto bob = storage.account(BOB);
  const std::string ann_object = put_object(*ann, Bytes(60, 'a'));
  put_object(*bob, Bytes(50, 'b'));
  for (const auto& account : {ann, bob}) {
    SCOPED_TRACE(account->root().string());
    EXPECT_EQ(message_of<PeerError>([&] { put_object(*account, Bytes(28, 'n')); }), "Storage allocation is full");
  }
  EXPECT_NO_THROW(ann->put("objects", ann_object, Bytes(60, 'a'))) << "a stored object is accepted again";
  storage.set_quota(138);
  bob->set_quota(138);
  EXPECT_NO_THROW(put_object(*bob, Bytes(28, 'n'))) << "reaching the shared quota exactly is allowed";
  EXPECT_EQ(storage.used(), 138);
}

TEST_F(ManagedStorageTest, AccountStoresStartWithTheStoragesLimits) {
  ManagedStorage storage(root(), 300, 0);
  storage.set_reserve(free_space(root()) + GiB);
  auto ann = storage.account(ANN);
  EXPECT_EQ(ann->quota(), 300);
  EXPECT_EQ(message_of<PeerError>([&] { put_object(*ann, Bytes(28, 'r')); }),
            "Minimum disk free-space reserve reached");
}

TEST_F(ManagedStorageTest, WritersOfDifferentAccountsNeverShareTheSameFreeBytes) {
  // Each round: room for two of eight writers, each writing to an account of its own at once.
  // Writers that took locks of their own would all pass the quota check on the same bytes.
  constexpr int WRITERS = 8;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ManagedStorage storage(folder_ / std::to_string(round), 2 * 100, 0);
    std::vector<std::shared_ptr<Store>> accounts;
    for (int i = 0; i < WRITERS; ++i) accounts.push_back(storage.account(std::string(31, 'c') + std::to_string(i)));
    std::atomic<bool> go{false};
    std::atomic<int> stored{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < WRITERS; ++i) {
      writers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        try {
          put_object(*accounts[i], Bytes(100, static_cast<char>('A' + i)));
          ++stored;
        } catch (const PeerError&) {
        }
      });
    }
    go = true;
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(stored.load(), 2);
    EXPECT_EQ(storage.used(), 200);
  }
}

}  // namespace
}  // namespace zelvo::testing
