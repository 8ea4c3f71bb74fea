/*
 * Runs the file helpers against real temporary folders and checks both what they produce and what
 * they leave on disk when they fail. Failures arrive as IoError, and AlreadyExists is a narrower
 * kind of it, kept for a path that is already taken; several tests depend on telling the two
 * apart. Each test that touches the disk makes its own folder, so the order of the tests does not
 * matter. Checks of permission bits are left out on Windows.
 */
#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "support/examine.h"
#include "support/test_support.h"

namespace zelvo {
namespace {

using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::mode_of;
using testing::write_text;

// With i * 7 alone the bytes would repeat every 256 positions, and a misplaced block could go
// unnoticed. The second term shifts the sequence every 251 bytes: byte 0 is 0, but byte 256 is
// (1792 + 1) & 0xFF = 1.
std::string pattern_of(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return data;
}

TEST(CreateExclusive, CreatesWithTheGivenMode) {
#ifdef _WIN32
  GTEST_SKIP() << "the mode is a POSIX permission; Windows keeps access lists";
#endif
  TempDir dir;
  // With 0400 the file is read-only and the write below still has to work, since permissions are
  // checked when a file is opened and not at each write. The names carry the mode in decimal, so
  // 0600 gives "mode-384".
  for (unsigned mode : {0600u, 0400u, 0700u}) {
    SCOPED_TRACE(mode);
    const fs::path path = dir / ("mode-" + std::to_string(mode));
    File file = create_exclusive(path, mode);
    file.write_all("data");
    file.close();
    EXPECT_EQ(mode_of(path), mode);
    EXPECT_EQ(read_text(path), "data");
  }
}

TEST(CreateExclusive, RefusesAnythingAlreadyAtThePath) {
  ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
  TempDir dir;
  write_text(dir / "file", "keep");
  fs::create_directory(dir / "folder");
  ::zelvo::testing::make_symlink(dir / "missing-target", dir / "dangling");
  // The link to a missing target is the subtle case: a creation that followed it would succeed and
  // make the target, which the last check of this test rules out.
  for (const char* name : {"file", "folder", "dangling"}) {
    SCOPED_TRACE(name);
    try {
      create_exclusive(dir / name);
      ADD_FAILURE() << "created over an existing entry";
    } catch (const AlreadyExists& error) {
      EXPECT_NE(std::string(error.what()).find(std::strerror(EEXIST)), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(read_text(dir / "file"), "keep");
  EXPECT_FALSE(fs::exists(dir / "missing-target"));
}

TEST(CreateExclusive, MissingFolderIsAPlainIoError) {
  TempDir dir;
  const fs::path path = dir / "absent" / "file";
  // AlreadyExists has to be caught first: as a kind of IoError it would otherwise land in the
  // general handler, and the wrong kind would pass unnoticed.
  try {
    create_exclusive(path);
    ADD_FAILURE() << "created in a missing folder";
  } catch (const AlreadyExists&) {
    ADD_FAILURE() << "reported as AlreadyExists";
  } catch (const IoError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find(path.string()), std::string::npos) << message;
    EXPECT_NE(message.find(std::strerror(ENOENT)), std::string::npos) << message;
  }
}

TEST(FileIo, ReadsBackWhatWasWrittenInPieces) {
  TempDir dir;
  const std::string data = pattern_of(100000);
  {
    File file = create_exclusive(dir / "data");
    file.write_all(BytesView(data).substr(0, 12345));
    file.write_all(BytesView(data).substr(12345));
    file.sync();
    file.close();
    EXPECT_FALSE(file.is_open());
  }
  File file = open_for_reading(dir / "data");
  std::string read;
  // The three reads take 69632 of the 100000 bytes, and each must return its full size because
  // enough data remains.
  for (std::size_t piece : {1, 4095, 65536}) read += file.read_up_to(piece);
  EXPECT_EQ(read.size(), 1 + 4095 + 65536u);
  // Asking for more than is left gives just the remaining 30368 bytes; after that, an empty result
  // marks the end of the file.
  const Bytes rest = file.read_up_to(1000000);
  EXPECT_EQ(read + rest, data);
  EXPECT_TRUE(file.read_up_to(10).empty());
}

TEST(FileIo, MovedFileKeepsItsDescriptor) {
  TempDir dir;
  File first = create_exclusive(dir / "data");
  const int fd = first.fd();
  File second = std::move(first);
  // The moved-from object is examined on purpose: it must have let go of the descriptor, so that
  // only one of the two objects closes it.
  EXPECT_FALSE(first.is_open());
  EXPECT_EQ(second.fd(), fd);
  second.write_all("moved");
  second.close();
  EXPECT_EQ(read_text(dir / "data"), "moved");
}

TEST(ReadFile, ReadsWholeFilesOfAnySize) {
  TempDir dir;
  // Besides empty and tiny files, the sizes include exact multiples of 64 KiB, where no short read
  // announces the end, and one that is no such multiple.
  for (std::size_t size : {0u, 1u, 65536u, 131072u, 200003u}) {
    SCOPED_TRACE(size);
    const fs::path path = dir / ("size-" + std::to_string(size));
    write_text(path, pattern_of(size));
    EXPECT_EQ(read_file(path), pattern_of(size));
  }
  EXPECT_THROW(read_file(dir / "absent"), IoError);
  EXPECT_THROW(read_file(dir.path()), IoError);
}

TEST(WriteFileAtomically, CreatesAndReplacesOwnerOnlyWithNoTemporaryLeft) {
  TempDir dir;
  const fs::path path = dir / "state.json";
  write_file_atomically(path, "first");
  EXPECT_EQ(read_text(path), "first");
#ifndef _WIN32  // Windows keeps no permission bits
  EXPECT_EQ(mode_of(path), 0600u);
  // Group read access is added here so that the next write shows the replacement to be owner-only
  // again, not a copy of the old file's mode.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif

  write_file_atomically(path, pattern_of(70000));
  EXPECT_EQ(read_file(path), pattern_of(70000));
#ifndef _WIN32  // Windows keeps no permission bits
  EXPECT_EQ(mode_of(path), 0600u);
#endif
  // Replacing 70000 bytes with nothing shows that no tail of the earlier content survives.
  write_file_atomically(path, "");
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomically, FailureKeepsTargetAndRemovesTemporary) {
  TempDir dir;
  fs::create_directory(dir / "occupied");
  write_text(dir / "occupied" / "inside", "x");
  // Renaming a file over a non-empty folder fails after the temporary was written.
  EXPECT_THROW(write_file_atomically(dir / "occupied", "new"), IoError);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied"});
  EXPECT_EQ(read_text(dir / "occupied" / "inside"), "x");

  // A missing parent folder is an error and is not created along the way, as the unchanged listing
  // confirms.
  EXPECT_THROW(write_file_atomically(dir / "absent" / "file", "new"), IoError);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied"});
}

TEST(PublishRename, MovesOverTheTarget) {
  TempDir dir;
  write_text(dir / "new", "new");
  write_text(dir / "old", "old");
  publish_rename(dir / "new", dir / "old");
  EXPECT_EQ(read_text(dir / "old"), "new");
  EXPECT_FALSE(fs::exists(dir / "new"));
  // The source was moved away by the first call, so a second rename has nothing to move and must
  // report that.
  EXPECT_THROW(publish_rename(dir / "new", dir / "other"), IoError);
}

TEST(SyncFolder, AcceptsFoldersOnly) {
  TempDir dir;
  write_text(dir / "file", "x");
  EXPECT_NO_THROW(sync_folder(dir.path()));
  EXPECT_THROW(sync_folder(dir / "file"), IoError);
  EXPECT_THROW(sync_folder(dir / "absent"), IoError);
}

TEST(CreatePrivateFolders, CreatesMissingLevelsOwnerOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "owner-only is a POSIX mode here; Windows folders take the access their parent passes on";
#endif
  TempDir dir;
  // The existing parent's mode is noted so that the test can show that only newly made levels get
  // 0700.
  const unsigned parent_mode = mode_of(dir.path());
  const fs::path deep = dir / "a" / "b" / "c";
  create_private_folders(deep);
  for (const fs::path& level : {dir / "a", dir / "a" / "b", deep}) {
    SCOPED_TRACE(level.string());
    EXPECT_TRUE(fs::is_directory(level));
    EXPECT_EQ(mode_of(level), 0700u);
  }
  EXPECT_EQ(mode_of(dir.path()), parent_mode);

  // This changes the existing level to 0750: 0700 for the owner plus read and search for the
  // group. A second call must not tighten it back to 0700.
  fs::permissions(dir / "a", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  create_private_folders(deep);  // existing levels are accepted and left as they are
  EXPECT_EQ(mode_of(dir / "a"), 0750u);

  create_private_folders(dir / "t" / "u" / "");  // a trailing separator names the same folder
  EXPECT_TRUE(fs::is_directory(dir / "t" / "u"));
}

TEST(CreatePrivateFolders, RefusesAFileInThePath) {
  TempDir dir;
  write_text(dir / "file", "x");
  // The file stands once as the last part of the path and once in the middle, where a folder would
  // have to be made below it.
  for (const fs::path& path : {dir / "file", dir / "file" / "below"}) {
    SCOPED_TRACE(path.string());
    EXPECT_THROW(create_private_folders(path), IoError);
  }
  EXPECT_EQ(read_text(dir / "file"), "x");
}

TEST(FreeSpace, ReportsTheVolumeOrFails) {
  TempDir dir;
  EXPECT_GT(free_space(dir.path()), 0);
  EXPECT_THROW(free_space(dir / "absent"), IoError);
}

TEST(ThrowSystemError, NamesWhatFailedWithTheSystemMessage) {
  const struct {
    int code;
    fs::path path;
    std::string prefix;
    // Of the codes below, only EEXIST may produce the narrower type; the cast in the handler
    // checks this in both directions.
    bool already_exists;
  } cases[] = {
      {ENOENT, "/some/where", "Cannot open /some/where: ", false},
      {ENOSPC, "/some/where", "Cannot open /some/where: ", false},
      {EIO, fs::path(), "Cannot open: ", false},
      {EEXIST, "/some/where", "Cannot open /some/where: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    try {
      // The code is set directly before the call because the function takes it from errno, which
      // any system call in between could overwrite.
      errno = c.code;
      throw_system_error("Cannot open", c.path);
    } catch (const IoError& error) {
      EXPECT_EQ(dynamic_cast<const AlreadyExists*>(&error) != nullptr, c.already_exists);
      // The whole message is compared, so an empty path must leave no gap: "Cannot open: " and not
      // "Cannot open : ".
      EXPECT_EQ(std::string(error.what()), c.prefix + std::strerror(c.code));
    }
  }
}

}  // namespace
}  // namespace zelvo
