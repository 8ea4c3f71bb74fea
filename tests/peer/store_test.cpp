#include "peer/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <future>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "support/test_support.h"

namespace zelvo::testing {
namespace {

const std::string TOKEN(32, 't');

Bytes payload_of(std::size_t size, char fill = 'x') { return Bytes(size, fill); }

// Runs action and returns the message of the error of kind E that it must raise.
template <typename E, typename Action>
std::string message_of(Action action) {
  try {
    action();
  } catch (const E& error) {
    return error.what();
  }
  ADD_FAILURE() << "expected an error";
  return {};
}

ino_t inode_of(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(stat(file.c_str(), &info), 0);
  return info.st_ino;
}

class StoreTest : public ::testing::Test {
 protected:
  Store open(std::int64_t quota = 64 * MiB, std::int64_t reserve = 0) {
    return Store(folder_ / "store", TOKEN, quota, reserve);
  }
  // Stores bytes under kind "objects", named by their digest; returns the id.
  static std::string put_object(Store& store, const Bytes& payload) {
    std::string id = sha256_hex(payload);
    store.put("objects", id, payload);
    return id;
  }

  TempDir folder_;
};

TEST_F(StoreTest, CreatesLayoutAndIdentity) {
  Store store = open();
  EXPECT_TRUE(fs::is_directory(folder_ / "store" / "objects"));
  EXPECT_TRUE(fs::is_directory(folder_ / "store" / "snapshots"));
  EXPECT_EQ(read_text(folder_ / "store" / "identity"), store.id());
  EXPECT_TRUE(is_identifier(store.id())) << store.id();
  EXPECT_EQ(store.used(), 0);
}

TEST_F(StoreTest, ReopenedStoreKeepsItsIdentity) {
  std::string first = open().id();
  EXPECT_EQ(open().id(), first);
  EXPECT_NE(Store(folder_ / "other", TOKEN, 0, 0).id(), first);
}

TEST_F(StoreTest, IdentityIsReadWithoutSurroundingWhiteSpace) {
  fs::create_directories(folder_ / "store");
  std::string id(64, 'a');
  write_text(folder_ / "store" / "identity", " " + id + "\n");
  EXPECT_EQ(open().id(), id);
  EXPECT_EQ(read_text(folder_ / "store" / "identity"), " " + id + "\n") << "never rewritten";
}

TEST_F(StoreTest, RefusesShortTokensAndNegativeLimitsWithoutCreatingAnything) {
  struct Case {
    std::string token;
    std::int64_t quota;
    std::int64_t reserve;
  } cases[] = {
      {std::string(31, 't'), 0, 0},
      {"", 0, 0},
      {TOKEN, -1, 0},
      {TOKEN, 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of<InvalidInput>([&] { Store(folder_ / "store", c.token, c.quota, c.reserve); }),
              "Use a long token and nonnegative storage limits");
    EXPECT_FALSE(fs::exists(folder_ / "store"));
  }
  EXPECT_NO_THROW(Store(folder_ / "store", TOKEN, 0, 0));
}

TEST_F(StoreTest, LimitsAreAssignableButNeverNegative) {
  Store store = open(10, 20);
  store.set_quota(30);
  store.set_reserve(40);
  EXPECT_EQ(store.quota(), 30);
  EXPECT_EQ(store.reserve(), 40);
  EXPECT_THROW(store.set_quota(-1), InvalidInput);
  EXPECT_THROW(store.set_reserve(-1), InvalidInput);
  EXPECT_EQ(store.quota(), 30);
}

TEST_F(StoreTest, AcceptsOnlyObjectSizesWithinTheLimits) {
  Store store = open();
  struct Case {
    std::int64_t size;
    bool stored;
  } cases[] = {{0, false}, {27, false}, {28, true}, {MAX_OBJECT, true}, {MAX_OBJECT + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes payload = payload_of(static_cast<std::size_t>(c.size), 's');
    std::string id = sha256_hex(payload);
    if (c.stored) {
      store.put("objects", id, payload);
      EXPECT_EQ(read_file(store.path("objects", id)), payload);
    } else {
      EXPECT_EQ(message_of<InvalidInput>([&] { store.put("objects", id, payload); }),
                "Invalid object size");
      EXPECT_FALSE(fs::exists(store.path("objects", id)));
    }
  }
}

TEST_F(StoreTest, RefusesEveryNameThatIsNotAKindAndAnIdentifier) {
  Store store = open();
  Bytes payload = payload_of(40);
  std::string id = sha256_hex(payload);
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string kind;
    std::string id;
  } cases[] = {
      {"objects", upper},
      {"objects", id.substr(0, 63)},
      {"objects", id + "0"},
      {"objects", id + "\n"},
      {"objects", " " + id},
      {"objects", std::string(62, 'a') + "/."},
      {"objects", ""},
      {"object", id},
      {"Objects", id},
      {"identity", id},
      {"", id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + "/" + c.id);
    EXPECT_EQ(message_of<InvalidInput>([&] { store.path(c.kind, c.id); }), "Invalid object path");
    EXPECT_EQ(message_of<InvalidInput>([&] { store.put(c.kind, c.id, payload); }), "Invalid object path");
  }
  EXPECT_EQ(store.used(), 0);
  EXPECT_EQ(store.path("snapshots", id), folder_ / "store" / "snapshots" / id);
}

TEST_F(StoreTest, NameChecksComeBeforeSizeChecks) {
  Store store = open();
  EXPECT_EQ(message_of<InvalidInput>([&] { store.put("object", std::string(64, 'a'), "short"); }),
            "Invalid object path");
}

TEST_F(StoreTest, DigestIsCheckedForObjectsOnly) {
  Store store = open();
  Bytes payload = payload_of(100, 'm');
  std::string other_id(64, 'b');
  EXPECT_EQ(message_of<InvalidInput>([&] { store.put("objects", other_id, payload); }),
            "Object checksum does not match");
  EXPECT_FALSE(fs::exists(store.path("objects", other_id)));
  store.put("snapshots", other_id, payload);
  EXPECT_EQ(read_file(store.path("snapshots", other_id)), payload);
}

TEST_F(StoreTest, IdenticalRePutSucceedsWithoutWriting) {
  Store store = open();
  Bytes payload = payload_of(64, 'i');
  std::string id = put_object(store, payload);
  ino_t first = inode_of(store.path("objects", id));
  EXPECT_NO_THROW(store.put("objects", id, payload));
  EXPECT_EQ(inode_of(store.path("objects", id)), first);
  EXPECT_EQ(store.used(), 64);
}

TEST_F(StoreTest, DifferentBytesUnderAnExistingNameAreRefused) {
  Store store = open();
  std::string id(64, 'c');
  Bytes first = payload_of(50, '1');
  store.put("snapshots", id, first);
  for (const Bytes& other : {payload_of(50, '2'), payload_of(51, '1'), payload_of(49, '1')}) {
    EXPECT_EQ(message_of<AlreadyExists>([&] { store.put("snapshots", id, other); }),
              "Immutable object already exists");
  }
  EXPECT_EQ(read_file(store.path("snapshots", id)), first);
  EXPECT_FALSE(fs::exists(store.path("snapshots", id).string() + ".pending"));
}

TEST_F(StoreTest, QuotaMayBeReachedExactlyButNotPassed) {
  Store store = open(100);
  put_object(store, payload_of(60, 'a'));
  put_object(store, payload_of(40, 'b'));
  EXPECT_EQ(store.used(), 100);
  Bytes extra = payload_of(28, 'c');
  EXPECT_EQ(message_of<PeerError>([&] { put_object(store, extra); }), "Storage allocation is full");
  EXPECT_FALSE(fs::exists(store.path("objects", sha256_hex(extra))));
  store.set_quota(128);
  EXPECT_NO_THROW(put_object(store, extra)) << "every write reads the current quota";
}

TEST_F(StoreTest, ZeroQuotaRefusesNewObjectsButAcceptsIdenticalRePuts) {
  Store store = open();
  Bytes kept = payload_of(30, 'k');
  std::string id = put_object(store, kept);
  store.put("snapshots", std::string(64, 'd'), kept);
  store.set_quota(0);
  EXPECT_NO_THROW(store.put("objects", id, kept));
  EXPECT_NO_THROW(store.put("snapshots", std::string(64, 'd'), kept));
  EXPECT_EQ(message_of<PeerError>([&] { put_object(store, payload_of(30, 'n')); }),
            "Storage allocation is full");
  EXPECT_EQ(message_of<AlreadyExists>([&] { store.put("snapshots", std::string(64, 'd'), payload_of(30, 'n')); }),
            "Immutable object already exists")
      << "the existence test comes before the quota test";
}

TEST_F(StoreTest, ReserveRefusesWritesThatWouldLeaveTooLittleFreeSpace) {
  Store store = open();
  store.set_reserve(free_space(folder_.path()) + GiB);
  Bytes payload = payload_of(30, 'r');
  EXPECT_EQ(message_of<PeerError>([&] { put_object(store, payload); }),
            "Minimum disk free-space reserve reached");
  EXPECT_FALSE(fs::exists(store.path("objects", sha256_hex(payload))));
  store.set_quota(0);
  EXPECT_EQ(message_of<PeerError>([&] { put_object(store, payload); }), "Storage allocation is full")
      << "the quota test comes first";
  store.set_quota(GiB);
  store.set_reserve(0);
  EXPECT_NO_THROW(put_object(store, payload));
}

TEST_F(StoreTest, StalePendingFileFailsOnePutThenClearsItself) {
  Store store = open();
  Bytes payload = payload_of(80, 'p');
  std::string id = sha256_hex(payload);
  fs::path pending = store.path("objects", id).string() + ".pending";
  write_text(pending, "left by a crash");
  EXPECT_EQ(store.used(), 15) << "a stale temporary counts until it is removed";
  EXPECT_THROW(store.put("objects", id, payload), AlreadyExists);
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_FALSE(fs::exists(store.path("objects", id)));
  store.put("objects", id, payload);
  EXPECT_EQ(read_file(store.path("objects", id)), payload);
  EXPECT_EQ(store.used(), 80);
}

TEST_F(StoreTest, UsageCountsRegularFilesDirectlyInBothFolders) {
  Store store = open();
  fs::path objects = folder_ / "store" / "objects";
  fs::path snapshots = folder_ / "store" / "snapshots";
  write_text(objects / "not-an-object", std::string(7, 'x'));
  write_text(snapshots / "notes.txt", std::string(5, 'x'));
  fs::create_directories(objects / "sub");
  write_text(objects / "sub" / "hidden", std::string(1000, 'x'));
  write_text(folder_ / "outside", std::string(11, 'x'));
  fs::create_symlink(folder_ / "outside", snapshots / "link");
  fs::create_symlink(folder_ / "missing", snapshots / "dangling");
  write_text(folder_ / "store" / "beside-the-folders", std::string(100, 'x'));
  EXPECT_EQ(store.used(), 7 + 5 + 11);
  EXPECT_EQ(stored_bytes(folder_ / "store"), 23);
}

TEST_F(StoreTest, UsageFunctionReplacesTheFolderCountEverywhere) {
  Store store = open(1000);
  std::int64_t reported = 990;
  store.set_usage([&] { return reported; });
  EXPECT_EQ(store.used(), 990);
  EXPECT_EQ(message_of<PeerError>([&] { put_object(store, payload_of(28)); }),
            "Storage allocation is full");
  reported = 0;
  EXPECT_NO_THROW(put_object(store, payload_of(28)));
  EXPECT_EQ(store.used(), 0);
  EXPECT_EQ(stored_bytes(folder_ / "store"), 28);
}

TEST_F(StoreTest, ReplacedLockIsHeldWhileWriting) {
  Store first = open();
  Store second(folder_ / "second", TOKEN, MiB, 0);
  auto shared = std::make_shared<std::recursive_mutex>();
  first.set_lock(shared);
  second.set_lock(shared);
  int checks = 0;
  auto held_elsewhere = [&] {
    ++checks;
    // try_lock from another thread fails only while a writer of either store holds it.
    bool free = std::async(std::launch::async, [&] {
                  bool taken = shared->try_lock();
                  if (taken) shared->unlock();
                  return taken;
                }).get();
    EXPECT_FALSE(free);
    return std::int64_t{0};
  };
  first.set_usage(held_elsewhere);
  second.set_usage(held_elsewhere);
  put_object(first, payload_of(28, '1'));
  put_object(second, payload_of(28, '2'));
  EXPECT_EQ(checks, 2);
}

}  // namespace
}  // namespace zelvo::testing
