// Backups that keep a placement index: what did not change is not read, encrypted or sent
// again, a backup cut short resumes, usage counts each stored chunk once, and a peer may be off.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/interrupt.h"
#include "common/files.h"
#include "common/platform.h"
#include "support/examine.h"
#include "support/peer_fixture.h"
#include "support/test_support.h"
#include "support/vault_support.h"
#include "vault/placement_index.h"
#include "vault/vault.h"

namespace zelvo::testing {
namespace {

constexpr std::int64_t SECOND_NS = 1000000000;

// Where each file of a manifest lies, by path: its chunk ids, or its pack chunk and offset.
std::map<std::string, std::vector<std::string>> chunk_ids(const Json& manifest) {
  std::map<std::string, std::vector<std::string>> ids;
  for (const Json& file : manifest.at("files")) {
    auto& list = ids[file.at("path").get<std::string>()];
    for (const Json& chunk : file.at("chunks")) list.push_back(chunk.at("id").get<std::string>());
    if (file.contains("packed")) {
      // The offset is part of the entry: a file moved from offset 0 to 11 within the same pack
      // would count as changed.
      list.push_back(file["packed"]["id"].get<std::string>() + "@" + file["packed"]["offset"].dump());
    }
  }
  return ids;
}

// The paths whose chunks differ between two manifests of the same tree.
std::set<std::string> sent_again(const Json& before, const Json& after) {
  std::set<std::string> paths;
  const auto earlier = chunk_ids(before);
  for (const auto& [path, ids] : chunk_ids(after)) {
    // A path that is new in the later manifest counts as sent, and one that has gone is not
    // reported.
    if (!earlier.contains(path) || earlier.at(path) != ids) paths.insert(path);
  }
  return paths;
}

void set_mtime(const fs::path& path, std::int64_t time_ns) {
  File file = open_without_following(path);
  set_file_times(file, time_ns);
}

std::int64_t mtime_of(const fs::path& path) { return status_without_following(path)->mtime_ns; }

// The files (not folders) opened in the watched folders from its making until opened() is asked.
class OpenedFiles {
 public:
  explicit OpenedFiles(const std::vector<fs::path>& folders) : fd_(inotify_init1(IN_NONBLOCK)) {
    // inotify does not watch below a folder, so tree() and its sub folder have to be given
    // separately.
    for (const fs::path& folder : folders) inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
  }
  ~OpenedFiles() { close(fd_); }

  // Takes what was queued since the last call. A test's own reads are queued too, so this has to
  // be asked before the test opens a watched file itself.
  std::set<std::string> opened() {
    std::set<std::string> names;
    alignas(inotify_event) char buffer[65536];
    // The descriptor is nonblocking: with no event left, read() gives -1 and the loop ends. A
    // blocking one would wait here for good.
    for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && !(event->mask & IN_ISDIR)) names.insert(event->name);
        // len counts the name with its padding, so header plus len is where the next record
        // starts.
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};

Bytes random_text_key() { return random_bytes(AES_KEY_BYTES); }

// Five peers, a tree of a large and two small files, and a vault with an index on disk.
class BackupIndexTest : public ::testing::Test {
 protected:
  // The index is attached in the body, because its callback writes to warnings_, which is built
  // after vault_.
  BackupIndexTest() : peers_(PeerFixtureOptions{.count = 5}), vault_(vault_on(peers_)) {
    fs::create_directories(tree() / "sub");
    // In chunks of 1 MiB this makes three, the last of 5 bytes, while the two small files share a
    // pack.
    write_text(tree() / "large.bin", random_text(2 * MiB + 5));
    write_text(tree() / "notes.txt", "first notes");
    write_text(tree() / "sub" / "small.txt", "a small file");
    attach_index();
  }

  fs::path tree() const { return folder_ / "Documents"; }
  fs::path index_path() const { return folder_ / "index" / "vault.sqlite3"; }

  void attach_index(bool reread = false) {
    vault_.use_index(PlacementIndex::open(index_path(), [this](const std::string& w) { warnings_.push_back(w); }),
                     reread);
  }

  Json backup() { return vault_.backup({tree()}); }

  // Objects (chunks) held by all peers together: every upload of a chunk adds some.
  std::size_t objects_held() const {
    std::size_t count = 0;
    // Three copies of a chunk count as three here, whereas objects_on() counts the id once.
    for (std::size_t i = 0; i < peers_.size(); ++i) count += names_in(peers_.store(i).root() / "objects").size();
    return count;
  }

  static std::string random_text(std::size_t size) {
    std::string text(size, '\0');
    // Despite the name the text is fixed: the same size gives the same text, and a longer one
    // starts with the shorter. The i / 13 term breaks the repeat every 26 letters.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7919 + i / 13) % 26);
    return text;
  }

  TempDir folder_;
  PeerFixture peers_;
  Vault vault_;
  std::vector<std::string> warnings_;
};

TEST_F(BackupIndexTest, AnUnchangedTreeSendsNoChunkAgainAndRestoresTheSame) {
  const Json first = backup();
  const std::size_t held = objects_held();
  OpenedFiles watch({tree(), tree() / "sub"});
  const Json second = backup();
  EXPECT_EQ(watch.opened(), std::set<std::string>{}) << "no unchanged file was even opened";
  EXPECT_EQ(objects_held(), held) << "no chunk was uploaded again";
  // Content encrypted again gets a new id, as the touched file in the next test shows, so equal
  // ids mean the recorded chunks were used.
  EXPECT_EQ(chunk_ids(second), chunk_ids(first));
  EXPECT_NE(second.at("id"), first.at("id"));
  EXPECT_EQ(second.at("files"), first.at("files")) << "entries, peers included, as recorded";

  const fs::path restored = folder_ / "restored";
  vault_.restore(second.at("id").get<std::string>(), restored);
  EXPECT_EQ(read_text(restored / "1-Documents" / "large.bin"), read_text(tree() / "large.bin"));
  EXPECT_EQ(read_text(restored / "1-Documents" / "sub" / "small.txt"), "a small file");
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(BackupIndexTest, WhatLooksDifferentIsReadAndSentAgainAndOnlyThat) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& tree)> change;
    std::set<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"one byte changed, size and time kept",
       [](const fs::path& tree) {
         const std::int64_t time = mtime_of(tree / "notes.txt");
         // Both texts have 11 characters and the time is put back afterwards, so comparing size
         // and modification time alone would miss this change.
         write_text(tree / "notes.txt", "First notes");
         set_mtime(tree / "notes.txt", time);
       },
       {"1-Documents/notes.txt"}},
      {"touched, content equal",
       [](const fs::path& tree) { set_mtime(tree / "sub" / "small.txt", mtime_of(tree / "sub" / "small.txt") + SECOND_NS); },
       {"1-Documents/sub/small.txt"}},
      {"replaced by a copy with the same size and time",
       [](const fs::path& tree) {
         const std::int64_t time = mtime_of(tree / "large.bin");
         const std::string content = read_text(tree / "large.bin");
         // A new file takes the path, with content, size and time as before. It is still sent
         // again, so more than size and time is compared.
         fs::remove(tree / "large.bin");
         write_text(tree / "large.bin", content);
         set_mtime(tree / "large.bin", time);
       },
       {"1-Documents/large.bin"}},
      {"a new file", [](const fs::path& tree) { write_text(tree / "new.txt", "new"); }, {"1-Documents/new.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The changes pile up in one tree, so a fresh backup comes first and the comparison shows just
    // this case's change.
    const Json before = backup();
    c.change(tree());
    const Json after = backup();
    // The sets have to match exactly: a neighbour in the same pack that moved along with the
    // changed file would fail the case.
    EXPECT_EQ(sent_again(before, after), c.sent);
  }
}

TEST_F(BackupIndexTest, RereadReadsEveryFileButSendsOnlyChunksThatReadDifferently) {
  const Json first = backup();
  const std::size_t held = objects_held();
  // The same index file is opened again, this time with reread on, so the records of the first
  // backup are there to compare with.
  attach_index(true);
  OpenedFiles watch({tree(), tree() / "sub"});
  const Json again = backup();
  EXPECT_EQ(watch.opened(), (std::set<std::string>{"large.bin", "notes.txt", "small.txt"}));
  EXPECT_EQ(objects_held(), held);
  EXPECT_EQ(chunk_ids(again), chunk_ids(first));
}

TEST_F(BackupIndexTest, ChunksOnAPeerThatLeftTheVaultAreSentAgain) {
  const Json first = backup();
  // The vault without the peer that holds a copy of the large file's first chunk.
  const std::string leaving = first.at("files").at(0).at("chunks").at(0).at("peers").at(0);
  std::vector<ClientPtr> remaining;
  for (ClientPtr& client : clients_of(peers_)) {
    if (client->id() != leaving) remaining.push_back(std::move(client));
  }
  // The key and contribution stay the same, but a new vault starts without an index;
  // attach_index() brings back the records that still name the peer that left.
  vault_ = Vault(vault_.key(), std::move(remaining), vault_.contribution());
  attach_index();
  const Json second = backup();
  for (const Json& file : second.at("files")) {
    for (const Json& chunk : file.at("chunks")) {
      for (const Json& peer : chunk.at("peers")) EXPECT_NE(peer, leaving) << file.at("path");
    }
  }
  // Contains rather than equal, because whether the small files' pack also had a copy on that peer
  // depends on the placement.
  EXPECT_TRUE(sent_again(first, second).contains("1-Documents/large.bin"));
}

// Stops the backup once a number of files were stored.
class StopAfterFiles : public Progress {
 public:
  StopAfterFiles(std::stop_source& stop, std::int64_t files) : stop_(stop), files_(files) {}
  void start(std::int64_t, std::int64_t) override {}
  void advance(std::int64_t files_done, std::int64_t) override {
    // The count may pass the limit between two calls, hence >=. Asking a stop source again has no
    // further effect.
    if (files_done >= files_) stop_.request_stop();
  }
  void finish() override {}

 private:
  std::stop_source& stop_;
  std::int64_t files_;
};

std::set<std::string> objects_on(const PeerFixture& peers) {
  std::set<std::string> ids;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    for (const std::string& name : names_in(peers.store(i).root() / "objects")) ids.insert(name);
  }
  return ids;
}

TEST_F(BackupIndexTest, ABackupStoppedHalfWayResumesWithTheFilesItStored) {
  write_text(tree() / "large.bin", random_text(6 * MiB));
  std::stop_source stop;
  StopAfterFiles progress(stop, 1);
  EXPECT_THROW(vault_.backup({tree()}, &progress, stop.get_token()), Interrupted);
  // Taken before the next backup, so that it holds just what the stopped one uploaded.
  const std::set<std::string> placed = objects_on(peers_);

  const Json resumed = backup();
  const std::vector<std::string> large = chunk_ids(resumed).at("1-Documents/large.bin");
  ASSERT_EQ(large.size(), 6u);
  // The stopped backup threw and returned no manifest; that its chunk ids turn up in the new one
  // shows that the index kept them.
  for (const std::string& id : large) EXPECT_TRUE(placed.contains(id)) << "placed before the stop: " << id;
  const fs::path restored = folder_ / "restored";
  vault_.restore(resumed.at("id").get<std::string>(), restored);
  EXPECT_EQ(read_text(restored / "1-Documents" / "large.bin"), read_text(tree() / "large.bin"));
}

// A peer reached one request at a time, so that chunks are placed strictly one after another.
class OneAtATimeClient : public Client {
 public:
  explicit OneAtATimeClient(const Json& descriptor)
      : Client(descriptor["url"], descriptor["token"], descriptor["peer_id"]) {}
  bool carries_concurrent_requests() const override { return false; }
};

TEST(BackupIndexResume, AFileCutShortKeepsTheChunksItPlacedFromItsFirstOn) {
  TempDir folder;
  fs::create_directories(folder / "Documents");
  std::string content(6 * MiB, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 4099);
  write_text(folder / "Documents" / "large.bin", content);
  // Room for three stored chunks on each peer: the fourth of the file finds every peer full.
  PeerFixture peers(PeerFixtureOptions{.count = 3, .quota = 3 * (MiB + 28) + 100});
  std::vector<ClientPtr> clients;
  // Requests going one at a time fix the order, so the chunks that fit are the first three of the
  // file and not some other three.
  for (const Json& descriptor : peers.descriptors()) clients.push_back(std::make_shared<OneAtATimeClient>(descriptor));
  Vault vault(random_text_key(), std::move(clients), GiB);
  vault.use_index(PlacementIndex::open(folder / "index.sqlite3", [](const std::string&) {}));
  // Three copies are required and there are three peers, so each peer gets each chunk and they are
  // full at the same one.
  EXPECT_EQ(failure_of([&] { vault.backup({folder / "Documents"}); }),
            "PeerError: Backup incomplete: three verified peer copies are required");
  const std::set<std::string> placed = objects_on(peers);
  ASSERT_EQ(placed.size(), 3u);

  // With room again the same vault can finish; its index was not reopened.
  for (std::size_t i = 0; i < peers.size(); ++i) peers.store(i).set_quota(64 * MiB);
  const Json resumed = vault.backup({folder / "Documents"});
  const std::vector<std::string> chunks = chunk_ids(resumed).at("1-Documents/large.bin");
  ASSERT_EQ(chunks.size(), 6u);
  EXPECT_EQ(std::set<std::string>(chunks.begin(), chunks.begin() + 3), placed) << "the first three reused";
  // Had the first three been sent again under new ids, the peers would hold nine.
  EXPECT_EQ(objects_on(peers).size(), 6u) << "and only the last three sent";
}

TEST_F(BackupIndexTest, ALostOrDamagedIndexCostsOneFullBackupAndNothingElse) {
  const Json first = backup();
  for (const char* damage : {"deleted", "garbage"}) {
    SCOPED_TRACE(damage);
    // The vault lets go of the index before its files are removed below.
    vault_.use_index(nullptr);
    fs::remove(index_path());
    // SQLite keeps recent writes in these side files. Old ones left next to a new database would
    // not match it.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(index_path().string() + suffix);
    if (std::string(damage) == "garbage") write_text(index_path(), std::string(8192, 'x'));
    warnings_.clear();
    attach_index();
    // A missing index is simply made anew, whereas an unreadable one is reported once.
    EXPECT_EQ(warnings_.size(), std::string(damage) == "garbage" ? 1u : 0u);
    const Json full = backup();
    EXPECT_EQ(sent_again(first, full).size(), 3u) << "every file sent again";
    const Json next = backup();
    // Compared with full and not with first, since the ids of the full backup are the ones the new
    // index knows.
    EXPECT_TRUE(sent_again(full, next).empty()) << "and the index is whole again";
  }
}

// The pack chunk each file's bytes lie in, by path; empty for a file in chunks of its own.
std::map<std::string, std::string> packs_of(const Json& manifest) {
  std::map<std::string, std::string> packs;
  for (const Json& file : manifest.at("files")) {
    // The offset is left out, unlike in chunk_ids(), so two files in the same pack compare equal.
    packs[file.at("path").get<std::string>()] = file.contains("packed") ? file["packed"]["id"].get<std::string>() : "";
  }
  return packs;
}

TEST_F(BackupIndexTest, SmallFilesShareChunksAndKeepTheirPlaceWhenOthersChange) {
  fs::create_directories(tree() / "letters");
  for (int i = 0; i < 50; ++i) write_text(tree() / "letters" / ("letter-" + std::to_string(i) + ".txt"), "Dear " + std::to_string(i));
  const std::size_t held_before = objects_held();
  const Json first = backup();
  // The large file's three chunks and one pack for all 52 small files, three copies each.
  EXPECT_EQ(objects_held() - held_before, 3u * (3 + 1));
  const auto packs = packs_of(first);
  EXPECT_EQ(packs.at("1-Documents/large.bin"), "");
  EXPECT_NE(packs.at("1-Documents/letters/letter-7.txt"), "");
  EXPECT_EQ(packs.at("1-Documents/letters/letter-7.txt"), packs.at("1-Documents/notes.txt"));

  write_text(tree() / "letters" / "letter-7.txt", "Dear seven, again");
  fs::remove(tree() / "letters" / "letter-8.txt");
  const Json second = backup();
  const auto repacked = packs_of(second);
  EXPECT_FALSE(repacked.contains("1-Documents/letters/letter-8.txt"));
  EXPECT_NE(repacked.at("1-Documents/letters/letter-7.txt"), packs.at("1-Documents/letters/letter-7.txt"));
  EXPECT_EQ(repacked.at("1-Documents/letters/letter-9.txt"), packs.at("1-Documents/letters/letter-9.txt"))
      << "an unchanged small file keeps its place in the old pack";
  // letter-8 is gone from the second manifest and so not listed, and the other files still have
  // their pack and offset.
  EXPECT_EQ(sent_again(first, second), std::set<std::string>{"1-Documents/letters/letter-7.txt"});

  const fs::path restored = folder_ / "restored";
  // This restore draws on two packs: letter-7 lies in the new one and letter-9 in the old.
  vault_.restore(second.at("id").get<std::string>(), restored);
  EXPECT_EQ(read_text(restored / "1-Documents" / "letters" / "letter-7.txt"), "Dear seven, again");
  EXPECT_EQ(read_text(restored / "1-Documents" / "letters" / "letter-9.txt"), "Dear 9");
  EXPECT_FALSE(fs::exists(restored / "1-Documents" / "letters" / "letter-8.txt"));
  EXPECT_EQ(read_text(restored / "1-Documents" / "large.bin"), read_text(tree() / "large.bin"));
}

TEST_F(BackupIndexTest, ALostCopyOfAPackIsRepairedForEveryFileInIt) {
  const Json first = backup();
  // The order of files is assumed here and checked in the next line before the pack id is used.
  const Json& notes = first.at("files").at(1);
  ASSERT_EQ(notes.at("path"), "1-Documents/notes.txt");
  const std::string pack = notes.at("packed").at("id");
  std::size_t removed = 0;
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    const fs::path copy = peers_.store(i).root() / "objects" / pack;
    // The test for removed == 0 stops after one copy, so two of three remain.
    if (removed == 0 && fs::exists(copy)) removed += fs::remove(copy);
  }
  ASSERT_EQ(removed, 1u);
  const std::string id = first.at("id");
  EXPECT_EQ(vault_.verify(id)["minimum_copies"], 2);
  // The second argument has the lost copy replaced, and the count given is the one after the
  // repair. The plain call that follows shows that it lasted.
  EXPECT_EQ(vault_.verify(id, true)["minimum_copies"], 3);
  EXPECT_EQ(vault_.verify(id)["minimum_copies"], 3);
  const fs::path restored = folder_ / "restored";
  vault_.restore(id, restored);
  EXPECT_EQ(read_text(restored / "1-Documents" / "notes.txt"), "first notes");
  EXPECT_EQ(read_text(restored / "1-Documents" / "sub" / "small.txt"), "a small file");
}

TEST(BackupIndexAllowance, ChunksSharedBySnapshotsCountOnce) {
  TempDir folder;
  fs::create_directories(folder / "Documents");
  write_text(folder / "Documents" / "a.bin", std::string(MiB, 'a'));
  PeerFixture peers(3);
  // An allowance of 1.5 MiB: one copy of the tree fits, two would not.
  Vault vault = vault_on(peers, 3 * (MiB + MiB / 2));
  vault.use_index(PlacementIndex::open(folder / "index.sqlite3", [](const std::string&) {}));
  vault.backup({folder / "Documents"});
  // Counted per snapshot, the tree would now take 2 MiB. The allowance is 1.5 MiB, the 4.5 MiB
  // given above divided by three copies.
  EXPECT_NO_THROW(vault.backup({folder / "Documents"})) << "the unchanged file adds nothing";
  write_text(folder / "Documents" / "b.bin", std::string(MiB / 2, 'b'));
  EXPECT_NO_THROW(vault.backup({folder / "Documents"})) << "reaching the allowance exactly is allowed";
  // The allowance is used up, so a single byte is enough to go over it. Nothing frees room in
  // between, since earlier snapshots still count.
  write_text(folder / "Documents" / "c.bin", "c");
  EXPECT_EQ(failure_of([&] { vault.backup({folder / "Documents"}); }),
            "PeerError: Backup allowance exceeded; older versions also count");
}

TEST(BackupIndexPeers, OnePeerOffIsNoObstacleOnceTheIndexKnowsTheCatalogue) {
  TempDir folder;
  fs::create_directories(folder / "Documents");
  write_text(folder / "Documents" / "a.txt", "a");
  PeerFixture peers(5);
  Vault vault = vault_on(peers);
  vault.backup({folder / "Documents"});
  // Stopped before the index is attached, so neither of the next two backups can learn what this
  // peer holds.
  peers.take_offline(4);
  EXPECT_EQ(failure_of([&] { vault.backup({folder / "Documents"}); }),
            "PeerError: All configured peers must be online to account for storage")
      << "without an index the peers are the only account";

  vault.use_index(PlacementIndex::open(folder / "index.sqlite3", [](const std::string&) {}));
  EXPECT_EQ(failure_of([&] { vault.backup({folder / "Documents"}); }),
            "PeerError: All configured peers must be online to account for storage")
      << "a new index has not seen every peer's catalogue yet";
}

TEST(BackupIndexPeers, ABackupPlacesOnThePeersThatAnswerWhenOneIsOff) {
  TempDir folder;
  fs::create_directories(folder / "Documents");
  write_text(folder / "Documents" / "a.txt", "a");
  PeerFixture peers(5);
  Vault vault = vault_on(peers);
  // Attached before the first backup, while the five peers are up, so the index has seen their
  // catalogues when one goes off. This is the difference from the test above.
  vault.use_index(PlacementIndex::open(folder / "index.sqlite3", [](const std::string&) {}));
  vault.backup({folder / "Documents"});
  peers.take_offline(4);
  write_text(folder / "Documents" / "b.txt", "b");
  const Json second = vault.backup({folder / "Documents"});
  // The new file's chunk went to three of the four that answer (the unchanged one keeps its
  // recorded peers, the stopped one among them perhaps).
  const Json& added = second.at("files").at(1);
  ASSERT_EQ(added.at("path"), "1-Documents/b.txt");
  const Json& holders = added.at("packed").at("peers");  // a small file, in a pack of its own
  EXPECT_EQ(holders.size(), 3u);
  for (const Json& peer : holders) EXPECT_NE(peer, peers.store(4).id());
  EXPECT_EQ(vault.snapshots().size(), 2u);
}

}  // namespace
}  // namespace zelvo::testing
