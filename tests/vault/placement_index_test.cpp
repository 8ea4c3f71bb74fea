/*
 * Exercises an SQLite-backed record of where the chunks of each backed-up file were placed, looked
 * up by path and file identity. The fixture opens the index at one fixed path in a temporary
 * folder, so a later opening reads what an earlier one left, and it collects the warnings that
 * opening gives. Tests write with begin_file, add_chunk and complete_file, in that order, and then
 * look with find through the same opening or another. Snapshots and the sizes of their distinct
 * chunks are recorded separately. The remaining tests cover commit timing, damaged files, access
 * modes and the location of the index file.
 */
#include "vault/placement_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "common/errors.h"
#include "common/sqlite.h"
#include "support/examine.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace zelvo {
namespace {

using testing::kind_of_failure;
using testing::mode_of;
using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

const std::string VAULT_IDENTITY(64, 'c');

// The high bits of device and inode are set, as Windows file indexes often have them.
const FileIdentity IDENTITY{4096, 1'700'000'000'123'456'789, 0xfd01'0000'0000'0001ULL, 0xffff'ffff'ffff'fff0ULL,
                            1'700'000'001'987'654'321};

// Only the last digit goes into the ids, while the size uses the whole number: chunk(3) and
// chunk(13) share an id but have 1003 and 1013 bytes. Tests that compare chunks therefore keep to
// numbers below ten.
IndexedChunk chunk(int number) {
  const std::string digit = std::to_string(number % 10);
  return IndexedChunk{std::string(63, 'a') + digit, 1000 + number, {"peer-a", "peer-b-" + digit, "peer-c"},
                      std::string(63, 'f') + digit};
}

// The one chunk listed is chunk(0) however many chunks a test records, since the entry is compared
// as a whole and the recorded chunks come back separately from it.
Json entry_for(const std::string& path) {
  // Members deliberately out of alphabetical order: the entry comes back as it was written.
  return Json{{"path", path}, {"bytes", 4096}, {"sha256", std::string(64, 'e')}, {"mtime_ns", IDENTITY.mtime_ns},
              {"chunks", Json::array({Json{{"id", chunk(0).id}, {"bytes", 1000}}})}};
}

std::string compact(const Json& value) { return write_json(value, JsonForm::compact); }

class PlacementIndexTest : public ::testing::Test {
 protected:
  // Two folders deep under the temporary folder, neither of them made here: open creates them, and
  // tests that plant a file themselves must create them first.
  fs::path file() const { return dir_ / "cache" / "index" / (VAULT_IDENTITY + ".sqlite3"); }
  fs::path damaged() const { return file().string() + ".damaged"; }

  std::unique_ptr<PlacementIndex> open() {
    return PlacementIndex::open(file(), [this](const std::string& warning) { warnings_.push_back(warning); });
  }

  // A file recorded whole: begun, its chunks placed, its entry written.
  static void record(PlacementIndex& index, const std::string& path, const FileIdentity& identity, int chunks) {
    // The order matters: adding a chunk to a path that was not begun, or completing it, throws
    // StateError. Nothing is flushed here, so another opening may not see the record until the
    // index commits or closes.
    index.begin_file(path, identity);
    for (int position = 0; position < chunks; ++position) index.add_chunk(path, position, chunk(position));
    index.complete_file(path, entry_for(path));
  }

  // A real index holding many files, so that it spans many pages.
  void write_full_index() {
    // 400 files of 4 chunks make 1600 chunk records. The index closes when the function returns,
    // which commits pending writes, so callers damage a finished file.
    auto index = open();
    for (int file = 0; file < 400; ++file) record(*index, "1-home/file-" + std::to_string(file), IDENTITY, 4);
  }

  std::string damage_warning() const {
    return "Placement index " + file().string() + " was damaged and was set aside as " + damaged().string() +
           "; the next backup sends every file";
  }

  TempDir dir_;
  std::vector<std::string> warnings_;
};

// A lookup must match the path and each part of the identity. One difference is enough to miss, so
// a changed file is not taken for the one recorded.
TEST_F(PlacementIndexTest, FindsAFileOnlyUnderTheIdentityItWasRecordedWith) {
  auto index = open();
  record(*index, "1-home/notes.txt", IDENTITY, 2);
  // A record may lack a change time. It then matches only a lookup that lacks one too: an absent
  // value does not act as a wildcard in either direction.
  FileIdentity without_ctime = IDENTITY;
  without_ctime.ctime_ns.reset();
  record(*index, "1-home/no-ctime.txt", without_ctime, 1);

  struct Case {
    const char* name;
    std::string path;
    std::function<void(FileIdentity&)> change;
    bool found;
  };
  // Size, times and inode move by just one. The device case flips the top bit, turning a leading
  // 0xfd01 into 0x7d01, a difference that would vanish if that bit were lost on the way into the
  // database.
  const std::vector<Case> cases = {
      {"the same", "1-home/notes.txt", [](FileIdentity&) {}, true},
      {"size", "1-home/notes.txt", [](FileIdentity& i) { i.size += 1; }, false},
      {"modification time", "1-home/notes.txt", [](FileIdentity& i) { i.mtime_ns -= 1; }, false},
      {"device", "1-home/notes.txt", [](FileIdentity& i) { i.device ^= 1ULL << 63; }, false},
      {"inode", "1-home/notes.txt", [](FileIdentity& i) { i.inode += 1; }, false},
      {"change time", "1-home/notes.txt", [](FileIdentity& i) { *i.ctime_ns += 1; }, false},
      {"change time missing", "1-home/notes.txt", [](FileIdentity& i) { i.ctime_ns.reset(); }, false},
      {"without change time, the same", "1-home/no-ctime.txt", [](FileIdentity& i) { i.ctime_ns.reset(); }, true},
      {"without change time, now with one", "1-home/no-ctime.txt", [](FileIdentity&) {}, false},
      {"another path", "1-home/notes.txt.bak", [](FileIdentity&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileIdentity identity = IDENTITY;
    c.change(identity);
    const std::optional<IndexedFile> found = index->find(c.path, identity);
    ASSERT_EQ(found.has_value(), c.found);
    if (!found) continue;
    ASSERT_TRUE(found->entry);
    EXPECT_EQ(compact(*found->entry), compact(entry_for(c.path)));
  }
}

TEST_F(PlacementIndexTest, KeepsChunksAsTheyArePlacedAndTheEntryOnceTheFileIsDone) {
  const std::string path = "1-home/movie.mkv";
  {
    auto index = open();
    index->begin_file(path, IDENTITY);
    for (int position = 0; position < 3; ++position) index->add_chunk(path, position, chunk(position));
    const std::optional<IndexedFile> partial = index->find(path, IDENTITY);
    ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->entry);
    EXPECT_EQ(partial->chunks, (std::vector<IndexedChunk>{chunk(0), chunk(1), chunk(2)}));

    // Writing position 1 a second time replaces chunk(1) with chunk(7) and leaves positions 0 and
    // 2 alone, so the list stays three long.
    index->add_chunk(path, 1, chunk(7));  // placed again, elsewhere
    index->complete_file(path, entry_for(path));
  }
  auto reopened = open();
  const std::optional<IndexedFile> done = reopened->find(path, IDENTITY);
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->entry);
  EXPECT_EQ(compact(*done->entry), compact(entry_for(path)));
  EXPECT_EQ(done->chunks, (std::vector<IndexedChunk>{chunk(0), chunk(7), chunk(2)}));
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(PlacementIndexTest, BeginningAFileAgainKeepsItsChunksOnlyUnderTheSameIdentity) {
  const std::string path = "1-home/big.iso";
  // The other path is a prefix of this one, so clearing chunks by prefix instead of by exact path
  // would empty the neighbour and fail the last check.
  const std::string neighbour = "1-home/big.iso.part";
  auto index = open();
  record(*index, neighbour, IDENTITY, 2);
  index->begin_file(path, IDENTITY);
  index->add_chunk(path, 0, chunk(0));
  index->add_chunk(path, 1, chunk(1));

  index->begin_file(path, IDENTITY);  // a backup that resumes
  std::optional<IndexedFile> resumed = index->find(path, IDENTITY);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->chunks, (std::vector<IndexedChunk>{chunk(0), chunk(1)}));

  index->complete_file(path, entry_for(path));
  index->begin_file(path, IDENTITY);  // read again although it looks the same
  resumed = index->find(path, IDENTITY);
  ASSERT_TRUE(resumed);
  EXPECT_FALSE(resumed->entry) << "a record begun again is not complete until its file is";
  EXPECT_EQ(resumed->chunks.size(), 2u);

  FileIdentity changed = IDENTITY;
  // One second later, in nanoseconds. The new identity takes over the path: the old one is no
  // longer found, and the two old chunks are dropped because they belong to the content recorded
  // under it.
  changed.mtime_ns += 1'000'000'000;
  index->begin_file(path, changed);
  EXPECT_FALSE(index->find(path, IDENTITY));
  const std::optional<IndexedFile> fresh = index->find(path, changed);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->entry);
  EXPECT_TRUE(fresh->chunks.empty());

  const std::optional<IndexedFile> untouched = index->find(neighbour, IDENTITY);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->chunks.size(), 2u);
}

TEST_F(PlacementIndexTest, RecordingForAFileNotBegunIsRefused) {
  auto index = open();
  EXPECT_THROW(index->add_chunk("1-home/never.txt", 0, chunk(0)), StateError);
  EXPECT_THROW(index->complete_file("1-home/never.txt", entry_for("1-home/never.txt")), StateError);
  EXPECT_FALSE(index->find("1-home/never.txt", IDENTITY));
}

TEST_F(PlacementIndexTest, SnapshotsCountEachDistinctChunkOnce) {
  // Each size fills its own decimal places, so the sum shows which chunks were counted: 3210 is a,
  // b and c once each. Counting repeats would give more, and counting d would add 40000.
  const IndexedChunk a{"a", 10, {}, {}}, b{"b", 200, {}, {}}, c{"c", 3000, {}, {}}, d{"d", 40000, {}, {}};
  {
    auto index = open();
    EXPECT_EQ(index->stored_bytes(), 0);
    EXPECT_FALSE(index->knows_catalogue());
    index->record_snapshot("snapshot-2", {a, b, a});
    // b and a are counted already, so only c adds to the sum and 210 becomes 3210. The ids are
    // later listed in name order, not in the order recorded.
    index->record_snapshot("snapshot-1", {b, c, a});
    index->record_snapshot("snapshot-2", {d});  // recorded already: nothing changes
    index->set_knows_catalogue();
  }
  auto index = open();
  EXPECT_EQ(index->stored_bytes(), 3210);
  EXPECT_EQ(index->snapshot_ids(), (std::vector<std::string>{"snapshot-1", "snapshot-2"}));
  EXPECT_TRUE(index->has_snapshot("snapshot-1"));
  EXPECT_FALSE(index->has_snapshot("snapshot-3"));
  EXPECT_TRUE(index->counts_chunk("c"));
  EXPECT_FALSE(index->counts_chunk("d"));
  EXPECT_TRUE(index->knows_catalogue());
}

TEST_F(PlacementIndexTest, PendingWritesReachAnotherOpeningOnFlushAndOnClose) {
  // Two openings of the same file at once. The writer sees its uncommitted group straight away,
  // while the reader sees it only after a commit, which lets the test tell the two states apart.
  auto writer = open();
  auto reader = open();
  writer->begin_file("1-home/a", IDENTITY);
  EXPECT_TRUE(writer->find("1-home/a", IDENTITY)) << "the writer sees its own pending writes";
  EXPECT_FALSE(reader->find("1-home/a", IDENTITY)) << "committed before the group was due";
  writer->flush();
  EXPECT_TRUE(reader->find("1-home/a", IDENTITY));

  writer->record_snapshot("snapshot", {IndexedChunk{"x", 5, {}, {}}});
  EXPECT_FALSE(reader->has_snapshot("snapshot"));
  writer.reset();
  EXPECT_TRUE(reader->has_snapshot("snapshot"));
  EXPECT_EQ(reader->stored_bytes(), 5);
}

TEST_F(PlacementIndexTest, AGroupOfWritesCommitsByItselfOnceItIsAFractionOfASecondOld) {
  auto writer = open();
  auto reader = open();
  writer->begin_file("1-home/a", IDENTITY);
  // A generous limit, so that a commit that never comes fails the test instead of hanging it. The
  // loop ends as soon as the reader sees the file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int writes = 0;
  while (!reader->find("1-home/a", IDENTITY)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no commit after " << writes << " writes";
    writer->add_chunk("1-home/a", 0, chunk(writes++));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a backup's pace, not a wait for the result
  }
  // Zero writes would mean that begin_file was committed on its own, and one would mean that the
  // first add_chunk committed it.
  EXPECT_GT(writes, 1) << "committed at once rather than grouped";
  EXPECT_TRUE(writer->find("1-home/a", IDENTITY));
}

TEST_F(PlacementIndexTest, WhatAProcessCommittedOutlivesItsSuddenEnd) {
#ifdef _WIN32
  GTEST_SKIP() << "the sudden end is a forked child's _exit, and Windows has no fork";
#else
  open().reset();  // the folders and the file exist before the child starts
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit on each path. Returning, or letting an exception out, would
  // make it run the rest of the test program alongside its parent.
  if (child == 0) {
    try {
      auto index = open();
      index->begin_file("1-home/committed", IDENTITY);
      index->record_snapshot("snapshot", {IndexedChunk{"x", 7, {}, {}}});
      index->flush();
      // _exit runs no destructors, so the commit that closing would make does not happen and this
      // write stays pending.
      index->begin_file("1-home/pending", IDENTITY);
      ::_exit(0);  // neither flushed nor closed
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto index = open();
  EXPECT_TRUE(index->find("1-home/committed", IDENTITY));
  EXPECT_EQ(index->stored_bytes(), 7);
  EXPECT_FALSE(index->find("1-home/pending", IDENTITY)) << "the uncommitted group is lost whole";
  EXPECT_TRUE(warnings_.empty());
#endif
}

// Opens path as a plain SQLite database and runs constant SQL on it.
void run_sql(const fs::path& path, const char* sql) {
  // The create flag matters: two of the damage cases call this when no index file exists yet.
  Database db(path, "Test database");
  db.open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, std::chrono::milliseconds(1000));
  db.exec(sql);
}

void overwrite(const fs::path& path, std::int64_t offset, const std::string& bytes) {
  // The file keeps its length as long as the range lies inside it. An offset past the end makes
  // replace throw std::out_of_range.
  std::string content = read_text(path);
  content.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
  write_text(path, content);
}

TEST_F(PlacementIndexTest, ADamagedFileIsSetAsideWithOneWarningAndANewIndexServes) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const auto full = [this] { write_full_index(); };
  const std::vector<Case> cases = {
      {"not SQLite at all", [this] { write_text(file(), std::string(5000, 'z')); }},
      {"another program's database",
       [this] { run_sql(file(), "CREATE TABLE files (name TEXT); INSERT INTO files VALUES ('x');"); }},
      {"another program's database with a schema version",
       [this] { run_sql(file(), "CREATE TABLE schema_version (version INTEGER); INSERT INTO schema_version VALUES (1);"); }},
      {"truncated",
       [&] {
         full();
         fs::resize_file(file(), fs::file_size(file()) / 2);
       }},
      {"a page overwritten",
       [&] {
         full();
         // Bytes 12288 to 16383, well past the header, so the file still begins like a sound
         // database.
         overwrite(file(), 3 * 4096, std::string(4096, '\xff'));
       }},
      {"from a later version",
       [&] {
         full();
         run_sql(file(), "UPDATE schema_version SET version = 1000");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without an index or leftovers. The folders are made here because some cases
    // write the file before any index was opened.
    fs::remove_all(dir_ / "cache");
    fs::create_directories(file().parent_path());
    c.damage();
    // An older set-aside file must give way to the new one and not block the move.
    write_text(damaged(), "an earlier damaged index");
    warnings_.clear();
    const std::string damaged_bytes = read_text(file());

    {
      auto index = open();
      EXPECT_EQ(warnings_, std::vector<std::string>{damage_warning()});
      EXPECT_EQ(read_text(damaged()), damaged_bytes);
      EXPECT_FALSE(index->find("1-home/file-1", IDENTITY));
      EXPECT_EQ(index->stored_bytes(), 0);
      record(*index, "1-home/new", IDENTITY, 1);
    }
    auto reopened = open();
    EXPECT_EQ(warnings_.size(), 1u) << "the new index is sound";
    EXPECT_TRUE(reopened->find("1-home/new", IDENTITY));
  }
}

TEST_F(PlacementIndexTest, NoLogOfADamagedFileReachesTheNewIndexOrTheSetAsideOne) {
  fs::create_directories(file().parent_path());
  write_text(file(), std::string(5000, 'z'));
  // SQLite finds a log by the database's name, so a leftover one could be applied to the new index
  // created under that name.
  write_text(file().string() + "-wal", "a log beside it");
  for (const char* suffix : {"-wal", "-shm"}) write_text(damaged().string() + suffix, "of an earlier damaged index");
  {
    auto index = open();
    ASSERT_EQ(warnings_.size(), 1u);
    record(*index, "1-home/new", IDENTITY, 1);
  }
  EXPECT_EQ(names_in(file().parent_path()),
            (std::vector<std::string>{VAULT_IDENTITY + ".sqlite3", VAULT_IDENTITY + ".sqlite3.damaged"}));
  auto reopened = open();
  EXPECT_TRUE(reopened->find("1-home/new", IDENTITY));
  EXPECT_EQ(warnings_.size(), 1u);
}

TEST_F(PlacementIndexTest, FailuresOtherThanDamageAreIoErrorsAndSetNothingAside) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  // Neither case says anything about the contents of an index, so opening raises an error and no
  // fresh index takes its place.
  const std::vector<Case> cases = {
      {"its folder is a file",
       [this] {
         fs::create_directories(file().parent_path().parent_path());
         write_text(file().parent_path(), "not a folder");
       }},
      {"it is a folder", [this] { fs::create_directories(file()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "cache");
    c.prepare();
    EXPECT_EQ(kind_of_failure([this] { open(); }), "IoError");
    EXPECT_TRUE(warnings_.empty());
    EXPECT_FALSE(fs::exists(damaged()));
  }
}

TEST_F(PlacementIndexTest, OnlyItsOwnerCanReadIt) {
#ifdef _WIN32
  GTEST_SKIP() << "owner-only is a POSIX mode here; Windows folders take the access their parent passes on";
#endif
  auto index = open();
  record(*index, "1-home/a", IDENTITY, 1);
  // The index stays open through the checks below, because the -wal and -shm files exist only
  // while it is in use; closing it would remove them.
  index->flush();
  EXPECT_EQ(mode_of(dir_ / "cache"), 0700u);
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  EXPECT_EQ(names_in(file().parent_path()),
            (std::vector<std::string>{VAULT_IDENTITY + ".sqlite3", VAULT_IDENTITY + ".sqlite3-shm",
                                      VAULT_IDENTITY + ".sqlite3-wal"}));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(mode_of(file().string() + suffix), 0600u);
  }
}

TEST(PlacementIndexLocation, TheFileIsNamedByTheVaultIdentity) {
  EXPECT_EQ(index_file("/cache/index", VAULT_IDENTITY), fs::path("/cache/index/" + VAULT_IDENTITY + ".sqlite3"));
  // The identity becomes part of a path, so other forms are refused: one that climbs out of the
  // folder, an empty one, and one of the right length whose letter is not a hex digit.
  for (const std::string& identity : {std::string("../../elsewhere"), std::string(), std::string(64, 'G')}) {
    SCOPED_TRACE(identity);
    EXPECT_THROW(index_file("/cache/index", identity), InvalidInput);
  }
}

#ifdef _WIN32
TEST(PlacementIndexLocation, TheCommandLineKeepsIndexesInTheUsersLocalAppDataFolder) {
  {
    testing::ScopedEnv local({{"LOCALAPPDATA", std::string("C:\\Users\\ann\\AppData\\Local")}});
    EXPECT_EQ(command_line_index_folder(), fs::path(L"C:\\Users\\ann\\AppData\\Local\\Zelvo Backup\\index"));
  }
  testing::ScopedEnv unset({{"LOCALAPPDATA", std::nullopt}});
  EXPECT_THROW(command_line_index_folder(), StateError);
}
#else
TEST(PlacementIndexLocation, TheCommandLineKeepsIndexesInTheUsersCacheFolder) {
  struct Case {
    std::optional<std::string> xdg_cache_home;
    std::optional<std::string> home;
    std::optional<std::string> folder;  // nullopt: none can be found
  };
  // XDG_CACHE_HOME wins when it is an absolute path, and HOME is then not needed. Unset, empty or
  // relative, it gives way to .cache under HOME.
  const std::vector<Case> cases = {
      {"/var/cache/ann", "/home/ann", "/var/cache/ann/zelvo-backup/index"},
      {std::nullopt, "/home/ann", "/home/ann/.cache/zelvo-backup/index"},
      {"", "/home/ann", "/home/ann/.cache/zelvo-backup/index"},
      {"relative/cache", "/home/ann", "/home/ann/.cache/zelvo-backup/index"},
      {"/var/cache/ann", std::nullopt, "/var/cache/ann/zelvo-backup/index"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg_cache_home.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    testing::ScopedEnv variables({{"XDG_CACHE_HOME", c.xdg_cache_home}, {"HOME", c.home}});
    if (c.folder) {
      EXPECT_EQ(command_line_index_folder(), fs::path(*c.folder));
    } else {
      EXPECT_THROW(command_line_index_folder(), StateError);
    }
  }
}
#endif

}  // namespace
}  // namespace zelvo
