/*
 * Tests Store on real folders under a temporary directory, comparing what the store reports with
 * what lies on disk. Error messages are matched word for word, because they show which check
 * refused a write: the name before the size, the digest before existing content, existing content
 * before the quota, and the quota before the reserve. Usage is checked as a running total through
 * used(), often beside stored_bytes(), which counts the folders independently. The later tests
 * replace the lock and the usage function while threads work, and plant leftover temporaries to
 * show which opener may remove them.
 */
#include "peer/store.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/platform.h"
#include "support/error_message.h"
#include "support/test_support.h"

namespace zelvo::testing {
namespace {

// Exactly as long as the store demands: one character less is refused in the test of short tokens.
const std::string TOKEN(32, 't');

// A different fill gives a different digest, so objects of equal size still get separate ids.
Bytes payload_of(std::size_t size, char fill = 'x') { return Bytes(size, fill); }

// What a writer killed midway leaves: its exclusively created owner-only file, part written.
void left_by_a_kill(const fs::path& file, BytesView written) {
  // The file keeps its temporary name, since nothing here renames or removes it, just as when the
  // writing process dies.
  File partial = create_exclusive(file);
  partial.write_all(written);
}

// An unchanged inode shows that a file was not replaced by a new one renamed over it. A missing
// file fails the test but yields 0 and lets it run on, because a function that returns a value
// cannot use ASSERT.
std::uint64_t inode_of(const fs::path& file) {
  const auto status = status_without_following(file);
  EXPECT_TRUE(status.has_value());
  return status ? status->inode : 0;
}

// GoogleTest builds a new fixture for each test, so no test sees the store folder of another.
class StoreTest : public ::testing::Test {
 protected:
  // Every call uses the same folder: a second call reopens the store, or opens it a second time if
  // the first is still alive. The zero reserve keeps the disk's free space from deciding a test.
  Store open(std::int64_t quota = 64 * MiB, std::int64_t reserve = 0) {
    return Store(folder_ / "store", TOKEN, quota, reserve);
  }
  // Stores bytes under kind "objects", named by their digest; returns the id.
  static std::string put_object(Store& store, const Bytes& payload) {
    std::string id = sha256_hex(payload);
    store.put("objects", id, payload);
    return id;
  }

  // Outlives the stores, which are locals of the test bodies and so are destroyed before the
  // fixture's members.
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
  // This store is a temporary that dies at the semicolon, so the next line reads the identity back
  // from disk.
  std::string first = open().id();
  EXPECT_EQ(open().id(), first);
  // A quota of 0 does not stop a store from being created with its identity.
  EXPECT_NE(Store(folder_ / "other", TOKEN, 0, 0).id(), first);
}

TEST_F(StoreTest, IdentityIsReadWithoutSurroundingWhiteSpace) {
  fs::create_directories(folder_ / "store");
  std::string id(64, 'a');
  // The blank and the newline must be stripped on reading yet stay in the file, which the last
  // check compares in full.
  write_text(folder_ / "store" / "identity", " " + id + "\n");
  EXPECT_EQ(open().id(), id);
  EXPECT_EQ(read_text(folder_ / "store" / "identity"), " " + id + "\n") << "never rewritten";
}

TEST_F(StoreTest, RefusesShortTokensAndNegativeLimitsWithoutCreatingAnything) {
  // Each case breaks a single rule, so none can pass on the strength of another. The folder must
  // still be missing after each, which puts validation ahead of any creation.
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
  // The lowest values allowed, all at once: 32 characters, quota 0 and reserve 0.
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
  // A refused assignment leaves the value set before it.
  EXPECT_EQ(store.quota(), 30);
}

TEST_F(StoreTest, AcceptsOnlyObjectSizesWithinTheLimits) {
  Store store = open();
  struct Case {
    std::int64_t size;
    // Both edges of the range are tried from each side: 27 is refused and 28 stored, MAX_OBJECT is
    // stored and one byte more refused. One store serves the whole loop, so its quota has to hold
    // both stored objects together.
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
      // The id itself is well formed, so path() answers even though the put was refused.
      EXPECT_FALSE(fs::exists(store.path("objects", id)));
    }
  }
}

TEST_F(StoreTest, RefusesEveryNameThatIsNotAKindAndAnIdentifier) {
  Store store = open();
  Bytes payload = payload_of(40);
  std::string id = sha256_hex(payload);
  std::string upper = id;
  // toupper is defined only for EOF and values of unsigned char, hence the cast. The result spells
  // the same digest, but identifiers are lower case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each case spoils either the kind or the id. The one ending in "/." is 62 + 2 = 64 characters
  // long, so a check of length alone would let it through.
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
  // The same id is fine under a proper kind, and path() needs no such file to exist.
  EXPECT_EQ(store.path("snapshots", id), folder_ / "store" / "snapshots" / id);
}

TEST_F(StoreTest, NameChecksComeBeforeSizeChecks) {
  Store store = open();
  // The five bytes are too few for an object and the kind is wrong as well, so the message tells
  // which check ran first.
  EXPECT_EQ(message_of<InvalidInput>([&] { store.put("object", std::string(64, 'a'), "short"); }),
            "Invalid object path");
}

TEST_F(StoreTest, DigestIsCheckedForObjectsOnly) {
  Store store = open();
  Bytes payload = payload_of(100, 'm');
  // A well-formed identifier that is not the digest of the payload, so only the digest check can
  // object to it.
  std::string other_id(64, 'b');
  EXPECT_EQ(message_of<InvalidInput>([&] { store.put("objects", other_id, payload); }),
            "Object checksum does not match");
  EXPECT_FALSE(fs::exists(store.path("objects", other_id)));
  // A digest taken beforehand names the bytes as surely as one taken here.
  const DigestedBytes digested(payload);
  EXPECT_EQ(message_of<InvalidInput>([&] { store.put("objects", other_id, digested); }),
            "Object checksum does not match");
  EXPECT_FALSE(fs::exists(store.path("objects", other_id)));
  store.put("objects", digested.sha256_hex(), digested);
  EXPECT_EQ(read_file(store.path("objects", digested.sha256_hex())), payload);
  // Under "snapshots" the same mismatched id is accepted: there the name says nothing about the
  // content.
  store.put("snapshots", other_id, payload);
  EXPECT_EQ(read_file(store.path("snapshots", other_id)), payload);
}

TEST_F(StoreTest, IdenticalRePutSucceedsWithoutWriting) {
  Store store = open();
  Bytes payload = payload_of(64, 'i');
  std::string id = put_object(store, payload);
  std::uint64_t first = inode_of(store.path("objects", id));
  EXPECT_NO_THROW(store.put("objects", id, payload));
  // A rewrite through a temporary would have put a new inode under the name, since the old file
  // still exists while the new one is written.
  EXPECT_EQ(inode_of(store.path("objects", id)), first);
  EXPECT_EQ(store.used(), 64);
}

TEST_F(StoreTest, DifferentBytesUnderAnExistingNameAreRefused) {
  Store store = open();
  std::string id(64, 'c');
  Bytes first = payload_of(50, '1');
  store.put("snapshots", id, first);
  // One case has equal length and other bytes; the other two have equal bytes but are one longer
  // and one shorter. A comparison of only the sizes, or only the common part, would miss some of
  // them.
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
  // 28 bytes is the smallest size the store accepts, so the refusal comes from the quota. Under
  // the new quota, 100 + 28 = 128 fits exactly.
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
  // The quota is lowered after both writes, leaving the store above its limit. Identical puts
  // still succeed because they add nothing.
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
  // The extra GiB keeps the reserve out of reach even if other programs free some disk space
  // during the test.
  store.set_reserve(free_space(folder_.path()) + GiB);
  Bytes payload = payload_of(30, 'r');
  EXPECT_EQ(message_of<PeerError>([&] { put_object(store, payload); }),
            "Minimum disk free-space reserve reached");
  EXPECT_FALSE(fs::exists(store.path("objects", sha256_hex(payload))));
  // Now both limits are broken, so the message reveals the order of the two tests.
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
  // Planted after opening, because a store that opens a folder alone removes such files.
  write_text(pending, "left by a crash");
  EXPECT_EQ(store.used(), 15) << "a stale temporary counts until it is removed";
  // The first put fails but removes the file that stood in its way, without storing the object.
  // The caller has to put again, and that second put succeeds.
  EXPECT_THROW(store.put("objects", id, payload), AlreadyExists);
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_FALSE(fs::exists(store.path("objects", id)));
  store.put("objects", id, payload);
  EXPECT_EQ(read_file(store.path("objects", id)), payload);
  EXPECT_EQ(store.used(), 80);
}

TEST_F(StoreTest, UsageCountsRegularFilesDirectlyInBothFolders) {
  ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
  Store store = open();
  fs::path objects = folder_ / "store" / "objects";
  fs::path snapshots = folder_ / "store" / "snapshots";
  write_text(objects / "not-an-object", std::string(7, 'x'));
  write_text(snapshots / "notes.txt", std::string(5, 'x'));
  fs::create_directories(objects / "sub");
  write_text(objects / "sub" / "hidden", std::string(1000, 'x'));
  write_text(folder_ / "outside", std::string(11, 'x'));
  ::zelvo::testing::make_symlink(folder_ / "outside", snapshots / "link");
  ::zelvo::testing::make_symlink(folder_ / "missing", snapshots / "dangling");
  write_text(folder_ / "store" / "beside-the-folders", std::string(100, 'x'));
  // The link adds the 11 bytes of its target. The dangling link, the 1000 bytes in the subfolder,
  // the 100 beside the two folders and the identity file add nothing.
  EXPECT_EQ(store.used(), 7 + 5 + 11);
  EXPECT_EQ(stored_bytes(folder_ / "store"), 23);
}

TEST_F(StoreTest, UsageFunctionReplacesTheFolderCountEverywhere) {
  Store store = open(1000);
  std::int64_t reported = 990;
  // Captures by reference, so a later assignment to reported changes what the store sees without
  // another set_usage.
  store.set_usage([&] { return reported; });
  EXPECT_EQ(store.used(), 990);
  // 990 + 28 = 1018 exceeds the quota of 1000, although the folders are still empty.
  EXPECT_EQ(message_of<PeerError>([&] { put_object(store, payload_of(28)); }),
            "Storage allocation is full");
  reported = 0;
  EXPECT_NO_THROW(put_object(store, payload_of(28)));
  // The function's answer stands even after the write, while the folders really hold 28 bytes.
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
  // Put calls this while it tests the quota. The probe needs a thread of its own, because a
  // recursive mutex can be locked again by the thread that holds it. It unlocks what it took, so a
  // failed check does not leave the mutex held by a finished thread.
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
  // One count for each put, which also proves that the probe ran in both stores.
  EXPECT_EQ(checks, 2);
}

// Object sizes are remembered between counts; every other change to the folders must still
// show in the next count, whoever made it.
TEST_F(StoreTest, UsageFollowsChangesMadeBehindTheStoresBack) {
  ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
  Store store = open();
  fs::path objects = folder_ / "store" / "objects";
  fs::path snapshots = folder_ / "store" / "snapshots";
  std::string kept = put_object(store, payload_of(100, 'k'));
  std::string gone = put_object(store, payload_of(50, 'g'));
  std::string linked(64, 'e');
  ASSERT_EQ(store.used(), 150);
  struct Case {
    const char* change;
    std::function<void()> make;
    std::int64_t used;
  };
  // The cases build on one another, so their order matters and each figure is a running total.
  // Removing the 50-byte object leaves 100, its neighbour's replacement makes 300, and the
  // temporary, the foreign file and the link target finally bring 30 + 9 + 70 for 409. Moving the
  // 300-byte object out leaves 109.
  const std::vector<Case> cases = {
      {"an object removed", [&] { fs::remove(objects / gone); }, 100},
      {"an object replaced under its name",
       [&] {
         // Written outside the store and then renamed over the object, so the name stays while
         // inode and size change.
         write_text(folder_ / "replacement", std::string(300, 'r'));
         fs::rename(folder_ / "replacement", objects / kept);
       },
       300},
      {"a temporary appears", [&] { write_text(objects / (gone + ".pending"), std::string(10, 'p')); }, 310},
      {"the temporary grows", [&] { write_text(objects / (gone + ".pending"), std::string(30, 'p')); }, 330},
      {"a foreign file grows", [&] { write_text(snapshots / "notes", std::string(5, 'n')); }, 335},
      {"the foreign file grows again", [&] { write_text(snapshots / "notes", std::string(9, 'n')); }, 339},
      {"an identifier names a link", [&] {
         write_text(folder_ / "target", std::string(20, 't'));
         ::zelvo::testing::make_symlink(folder_ / "target", snapshots / linked);
       }, 359},
      {"the link's target grows", [&] { write_text(folder_ / "target", std::string(70, 't')); }, 409},
      {"an identifier names a folder", [&] { fs::create_directory(objects / std::string(64, 'f')); }, 409},
      {"the folder's own attributes change",
       [&] { fs::permissions(objects, fs::perms::owner_all, fs::perm_options::replace); }, 409},
      {"a subfolder's content changes", [&] { write_text(objects / std::string(64, 'f') / "x", "inside"); }, 409},
      {"an object moved between the folders", [&] { fs::rename(objects / kept, snapshots / kept); }, 409},
      {"the object moved out of the store", [&] { fs::rename(snapshots / kept, folder_ / "moved-out"); }, 109},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    c.make();
    EXPECT_EQ(store.used(), c.used);
    EXPECT_EQ(stored_bytes(folder_ / "store"), c.used) << "the uncounted rule agrees";
  }
  // The first store is still open, so this one leaves the 30-byte temporary alone. A sole opener
  // would have removed it and counted 79.
  EXPECT_EQ(open().used(), 109) << "a store opened afresh counts the same";
}

// Without change notices the count lists the folders on every call; what it remembers of a
// name must not hide a file that was rewritten in place, keeping its name and inode.
TEST_F(StoreTest, UsageWithoutChangeNoticesSeesFilesRewrittenInPlace) {
  Store store = open();
  fs::path objects = folder_ / "store" / "objects";
  std::string id = put_object(store, payload_of(100, 'w'));
  ASSERT_EQ(store.used(), 100);
  // The folder moved away and back keeps its content but ends the store's watch of it.
  fs::rename(objects, folder_ / "away");
  fs::rename(folder_ / "away", objects);
  ASSERT_EQ(store.used(), 100);
  std::uint64_t before = inode_of(objects / id);
  // Covers growing, shrinking, a rewrite to the same size and an emptied file.
  const std::pair<std::size_t, std::int64_t> rewrites[] = {{250, 250}, {40, 40}, {40, 40}, {0, 0}};
  for (const auto& [size, used] : rewrites) {
    SCOPED_TRACE(size);
    {
      // Truncating keeps the inode. The inner block closes the stream, so all bytes have reached
      // the file before the count.
      std::ofstream rewrite(objects / id, std::ios::binary | std::ios::trunc);
      rewrite << std::string(size, 'r');
    }
    ASSERT_EQ(inode_of(objects / id), before) << "rewritten in place";
    EXPECT_EQ(store.used(), used);
    EXPECT_EQ(stored_bytes(folder_ / "store"), used) << "the uncounted rule agrees";
  }
}

// A usage count whose copies of its answer are poisoned when it is destroyed, so a call that
// runs on a count already replaced and freed gives itself away.
class PoisonedOnDestruction {
 public:
  explicit PoisonedOnDestruction(std::int64_t answer) { copies_.fill(answer); }
  // std::function needs a copyable target, and each copy poisons only its own array.
  PoisonedOnDestruction(const PoisonedOnDestruction&) = default;
  ~PoisonedOnDestruction() {
    // Writing through volatile keeps the compiler from dropping stores into an object whose
    // lifetime is ending.
    for (auto& copy : copies_) const_cast<volatile std::int64_t&>(copy) = -1;
  }
  std::int64_t operator()() const {
    // Volatile reads fetch what memory holds now. Any mixture of values means that destruction
    // overlapped this call and gives -1, as does an array already poisoned throughout.
    std::int64_t first = const_cast<const volatile std::int64_t&>(copies_[0]);
    for (const auto& copy : copies_) {
      if (const_cast<const volatile std::int64_t&>(copy) != first) return -1;
    }
    return first;
  }

 private:
  std::array<std::int64_t, 16> copies_{};  // too large to live inside the function object
};

// Connection threads count and write while the owner replaces the lock or the usage count.
TEST_F(StoreTest, LockAndUsageMayBeReplacedWhileOtherThreadsUseThem) {
  Store store = open();
  constexpr auto REPLACING = std::chrono::milliseconds(300);
  // Set before any thread starts, so 7 and 11 are the only right answers from the first count on.
  store.set_usage(PoisonedOnDestruction(7));
  std::atomic<bool> replacing = true;
  auto count = [&] {
    std::int64_t wrong = 0;
    while (replacing) {
      std::int64_t used = store.used();
      // Either answer is right while the owner alternates between them; -1 or a folder count is
      // not.
      wrong += used != 7 && used != 11;
    }
    return wrong;
  };
  std::vector<std::future<std::int64_t>> counters;
  for (int i = 0; i < 3; ++i) counters.push_back(std::async(std::launch::async, count));
  auto writer = std::async(std::launch::async, [&] {
    int stored = 0;
    // Every letter makes a new 28-byte object, so the writer really writes, and stops after 26
    // objects if time has not run out.
    for (char fill = 'a'; replacing && fill <= 'z'; ++fill, ++stored) put_object(store, payload_of(28, fill));
    return stored;
  });
  auto until = std::chrono::steady_clock::now() + REPLACING;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    store.set_usage(PoisonedOnDestruction(i % 2 ? 7 : 11));
    // The test keeps no reference to the lock it replaces, so a put still holding the old one
    // relies on the store to keep it alive.
    store.set_lock(std::make_shared<std::recursive_mutex>());
  }
  // Must come before the get() calls, which wait for loops that end only on this flag.
  replacing = false;
  for (auto& counter : counters) EXPECT_EQ(counter.get(), 0) << "counts that ran on a replaced usage count";
  EXPECT_GT(writer.get(), 0);
  store.set_usage({});
  EXPECT_EQ(store.used(), stored_bytes(folder_ / "store")) << "an empty function restores the folder count";
}

TEST_F(StoreTest, UsageCountedConcurrentlyWithWritesStaysExact) {
  Store store = open();
  constexpr int OBJECTS = 40;
  constexpr std::int64_t SIZE = 100;
  std::atomic<bool> writing = true;
  std::vector<std::future<std::int64_t>> counters;
  for (int i = 0; i < 4; ++i) {
    counters.push_back(std::async(std::launch::async, [&] {
      std::int64_t counts = 0;
      while (writing) {
        std::int64_t used = store.used();
        EXPECT_GE(used, 0);
        // Puts run one after another on the main thread, so at most one temporary exists: 41 * 100
        // = 4100 bytes.
        EXPECT_LE(used, (OBJECTS + 1) * SIZE) << "at most the objects and one temporary";
        ++counts;
      }
      return counts;
    }));
  }
  for (int i = 0; i < OBJECTS; ++i) {
    // The fills run from 'A' to 'h', 40 different characters, so no put repeats an earlier object.
    put_object(store, payload_of(SIZE, static_cast<char>('A' + i)));
  }
  writing = false;
  for (auto& counter : counters) EXPECT_GT(counter.get(), 0);
  EXPECT_EQ(store.used(), OBJECTS * SIZE);
}

// A wrong digest outranks every other refusal of a write and leaves the folders as they
// were, whatever the size of the object and the state of the store.
TEST_F(StoreTest, MisnamedObjectsAreRefusedFirstWhateverTheirSize) {
  for (std::size_t size : {std::size_t{64}, static_cast<std::size_t>(MiB)}) {
    SCOPED_TRACE(size);
    Bytes payload = random_bytes(size);
    // The digest of one byte more: a valid identifier that cannot pass the digest check.
    std::string wrong_id = sha256_hex(payload + "x");
    fs::path final_path = folder_ / "store" / "objects" / wrong_id;
    fs::path pending = final_path.string() + ".pending";
    struct Case {
      const char* state;
      std::function<void(Store&)> prepare;
    };
    // Each state but the first would on its own refuse or disturb the write, so the checksum
    // message shows that the digest is tested ahead of it.
    const std::vector<Case> cases = {
        {"an empty store", [](Store&) {}},
        {"a full store", [](Store& store) { store.set_quota(0); }},
        {"a reserve beyond the free space",
         [&](Store& store) { store.set_reserve(free_space(folder_.path()) + GiB); }},
        {"another object under the name", [&](Store&) { write_text(final_path, "earlier content of this name"); }},
        {"a temporary left by a crash", [&](Store&) { write_text(pending, "left by a crash"); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.state);
      // The store of the previous round is already destroyed here, so every state starts from a
      // new folder.
      fs::remove_all(folder_ / "store");
      Store store = open();
      // Has to follow opening, which would otherwise sweep away the planted temporary.
      c.prepare(store);
      std::int64_t before = stored_bytes(folder_ / "store");
      bool had_final = fs::exists(final_path);
      bool had_pending = fs::exists(pending);
      EXPECT_EQ(message_of<InvalidInput>([&] { store.put("objects", wrong_id, payload); }),
                "Object checksum does not match");
      EXPECT_EQ(fs::exists(final_path), had_final);
      EXPECT_EQ(fs::exists(pending), had_pending) << "nothing is removed either";
      EXPECT_EQ(stored_bytes(folder_ / "store"), before);
    }
  }
}

TEST_F(StoreTest, LargeObjectsAreStoredOnceAndClearStaleTemporaries) {
  Store store = open();
  Bytes payload = random_bytes(static_cast<std::size_t>(MiB));
  std::string id = sha256_hex(payload);
  fs::path pending = store.path("objects", id).string() + ".pending";
  write_text(pending, "left by a crash");
  EXPECT_THROW(store.put("objects", id, payload), AlreadyExists);
  EXPECT_FALSE(fs::exists(pending)) << "a temporary goes once the content is known to be fit";
  store.put("objects", id, payload);
  std::uint64_t first = inode_of(store.path("objects", id));
  store.put("objects", id, payload);
  EXPECT_EQ(inode_of(store.path("objects", id)), first);
  // Comparing inside EXPECT_TRUE keeps a failure from printing a megabyte of binary data.
  EXPECT_TRUE(read_file(store.path("objects", id)) == payload);
  EXPECT_EQ(store.used(), MiB);
}

// Every backup sends new ids, so a temporary of a killed put would otherwise count against
// the quota for ever. Only the store's own temporaries go; whatever else is there stays.
TEST_F(StoreTest, OpeningRemovesWhatKilledWritersLeftAndCountsOnlyTheObjects) {
  const fs::path root = folder_ / "store";
  const Bytes kept = random_bytes(5000);
  const Bytes cut_short = random_bytes(4096);
  const std::string snapshot_id(64, '5');
  std::string kept_id;
  {
    // The block closes this store, so that the later open is the folder's sole opener and may
    // sweep.
    Store store = open();
    kept_id = put_object(store, kept);
  }
  const std::string cut_id = sha256_hex(cut_short);
  const std::vector<fs::path> leftovers = {
      root / "objects" / (cut_id + ".pending"),
      root / "snapshots" / (snapshot_id + ".pending"),
      root / ".pending-k1ll_ed0",  // an identity write
  };
  for (const fs::path& leftover : leftovers) left_by_a_kill(leftover, cut_short.substr(0, 1000));
  // Near misses of the temporaries' names: a stem that is no identifier, a further suffix after
  // ".pending", and an identifier one character short.
  const std::vector<std::pair<fs::path, std::int64_t>> foreign = {
      {root / "objects" / "notes.pending", 7},
      {root / "objects" / (cut_id + ".pending.txt"), 9},
      {root / "snapshots" / (std::string(63, '5') + ".pending"), 11},
  };
  for (const auto& [file, size] : foreign) {
    write_text(file, std::string(static_cast<std::size_t>(size), 'f'));
  }

  Store store = open();
  for (const fs::path& leftover : leftovers) EXPECT_FALSE(fs::exists(leftover)) << leftover;
  for (const auto& [file, size] : foreign) EXPECT_TRUE(fs::exists(file)) << file;
  // The 27 foreign bytes count like any regular file, while the 1000-byte leftovers are gone from
  // the total.
  EXPECT_EQ(store.used(), 5000 + 7 + 9 + 11);
  EXPECT_EQ(stored_bytes(root), store.used());
  // With the leftover still there, this put would fail with AlreadyExists and have to be repeated.
  EXPECT_NO_THROW(put_object(store, cut_short)) << "the next put of a swept id succeeds at once";
  EXPECT_NO_THROW(store.put("snapshots", snapshot_id, cut_short));
  EXPECT_EQ(read_file(store.path("objects", kept_id)), kept);
  EXPECT_EQ(store.used(), 5000 + 4096 + 4096 + 27);
}

// A second store on a folder that one has open cannot tell a temporary of a killed writer
// from one of a write in progress: it removes nothing. The next opener that is alone does.
TEST_F(StoreTest, OnlyTheFoldersSoleOpenerRemovesTemporaries) {
  const fs::path root = folder_ / "store";
  const fs::path in_progress = root / "objects" / (std::string(64, 'a') + ".pending");
  const fs::path record_write = root / ".pending-inflight";
  {
    Store first = open();
    // Planted after the first store has opened, which would have removed both files otherwise.
    left_by_a_kill(in_progress, "being written");
    left_by_a_kill(record_write, "being written");
    {
      Store second = open();
      EXPECT_TRUE(fs::exists(in_progress));
      EXPECT_TRUE(fs::exists(record_write));
      // "being written" is 13 bytes long and lies there twice, but the file beside the two folders
      // is not counted.
      EXPECT_EQ(second.used(), 13) << "what it leaves, it counts";
    }
    // The second store has closed by now, and its closing must not make the folder look unused.
    Store third = open();
    EXPECT_TRUE(fs::exists(in_progress)) << "the first store still has the folder open";
  }
  // The block has closed the other stores, so this opener is alone and removes both files before
  // it counts.
  EXPECT_EQ(open().used(), 0);
  EXPECT_FALSE(fs::exists(in_progress));
  EXPECT_FALSE(fs::exists(record_write));
}

}  // namespace
}  // namespace zelvo::testing
