// The platform layer's behaviour on Windows: what it shares with the POSIX side, and the
// Windows-only parts (attributes, 100 ns times, access lists, names without letter case).
#include "common/platform.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <winioctl.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "common/errors.h"
#include "common/files.h"
#include "tests/windows_support.h"

namespace zelvo {
namespace {

using testing::kind_of_failure;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Folder listings come in no promised order, so tests that expect several names sort them before
// comparing.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A junction at link leading to target, made the way the system's mklink /J makes one.
bool make_junction(const fs::path& link, const fs::path& target) {
  // A junction is an empty folder with reparse data attached, so the folder has to exist first. If
  // a later step fails, it stays behind as a plain folder.
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  // Backup semantics are what let CreateFileW open a folder at all, and the reparse flag opens the
  // entry itself instead of following it.
  HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + target.native();
  const std::wstring print = target.native();
  // Follows the layout Windows expects for mount point data: an 8-byte header, four name fields,
  // then both names in one array. Zero-filling it supplies the terminator after each name, and the
  // names with their terminators must fit in 1024 characters.
  struct {
    DWORD tag;
    WORD length;
    WORD reserved;
    WORD substitute_offset, substitute_length, print_offset, print_length;
    wchar_t path[1024];
  } buffer{};
  buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
  buffer.substitute_offset = 0;
  // Offsets and lengths are in bytes and leave out the terminators. For the target C:\t, the
  // substitute name has 8 characters, so its length is 16, the print name starts at 18 and its
  // length is 8.
  buffer.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  buffer.print_offset = static_cast<WORD>(buffer.substitute_length + sizeof(wchar_t));
  buffer.print_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
  substitute.copy(buffer.path, substitute.size());
  print.copy(buffer.path + substitute.size() + 1, print.size());
  // Counts only what follows the header: the four fields, both names and both terminators. For
  // C:\t that is 8 + 18 + 8 + 2 = 36, and the call below passes 44 to include the header.
  buffer.length = static_cast<WORD>(4 * sizeof(WORD) + buffer.print_offset + buffer.print_length + sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &buffer, buffer.length + 8, nullptr, 0,
                                    &returned, nullptr);
  CloseHandle(handle);
  return made;
}

// Gives each test its own tree, real/deeper/file.txt, in a temporary folder. The file's 4 bytes
// are what the status test expects as its size.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(inside_ / "real" / "deeper");
    write_text(inside_ / "real" / "deeper" / "file.txt", "mine");
  }
  TempDir inside_;
};

TEST_F(FolderTest, RefusesNamesThatAreNotOneEntryAndTargetsThatExist) {
  write_text(inside_ / "taken", "");
  Folder folder = Folder::open(inside_.path());
  struct Case {
    const char* name;
    std::function<void()> action;
    std::string expected;
  };
  // The cases run in order on one open folder. The refusals must leave the tree as it was, or
  // later cases would meet different entries; the last case shows that a nested path is fine where
  // folders may be created.
  const std::vector<Case> cases = {
      {"a name that is a path", [&] { folder.open_folder("real\\deeper"); }, "IoError"},
      {"a forward separator", [&] { folder.open_folder("real/deeper"); }, "IoError"},
      {"a stream of a file", [&] { folder.create_file("real:stream"); }, "IoError"},
      {"a step upwards", [&] { folder.open_or_create_folders("real/../escape"); }, "IoError"},
      {"create a folder that exists", [&] { folder.create_folder("real"); }, "AlreadyExists"},
      {"create a file that exists, in other letter case", [&] { folder.create_file("REAL"); },
       "AlreadyExists"},
      {"rename onto an entry in other letter case", [&] { folder.rename_without_replacing("real", "TAKEN"); },
       "AlreadyExists"},
      {"open a file as a folder", [&] { folder.open_folder("real").open_folder("deeper").open_folder("file.txt"); },
       "IoError"},
      {"existing folders are fine", [&] { folder.open_or_create_folders("real/deeper"); }, "no error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind_of_failure(c.action), c.expected);
  }
  // The path would resolve to this name, so its absence shows that the step upwards was refused
  // before anything was made.
  EXPECT_FALSE(fs::exists(inside_ / "escape"));
  EXPECT_FALSE(folder.child_status("missing"));
  EXPECT_EQ(folder.child_status("real")->type, EntryType::directory);
}

TEST_F(FolderTest, CreatesRenamesAndRemovesThroughTheHandle) {
  Folder folder = Folder::open(inside_.path());
  folder.create_folder("new");
  // Folder takes names as UTF-8 bytes. The check below opens the same entries by their UTF-16
  // names, which proves the conversion on the way to disk.
  File file = folder.open_folder("new").create_file("caf\xc3\xa9.txt");
  file.write_all("written");
  file.sync();
  // Closed before the rename, because Windows can refuse to rename a folder while a file below it
  // is open.
  file.close();
  folder.rename_without_replacing("new", "\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(read_text(inside_.path() / fs::path(L"\u65e5\u672c") / fs::path(L"caf\u00e9.txt")), "written");
  EXPECT_EQ(sorted(list_folder(inside_.path())),
            (std::vector<std::string>{"real", "\xe6\x97\xa5\xe6\x9c\xac"}));
  // The folder still holds deeper, and this call must not delete recursively. Only remove_contents
  // does that, and it keeps the opened folder itself.
  EXPECT_EQ(kind_of_failure([&] { folder.remove_empty_folder("real"); }), "IoError");
  folder.sync();
  folder.remove_contents();
  EXPECT_TRUE(fs::is_empty(inside_.path()));
}

TEST_F(FolderTest, WorkFollowsTheOpenFolderWhenItIsRenamed) {
  // Wine loses track of what lies below a folder handle once the folder is renamed.
  if (windows_tests::running_under_wine()) GTEST_SKIP() << "Wine differs from Windows here";
  Folder parent = Folder::open(inside_.path());
  Folder real = parent.open_folder("real");
  fs::rename(inside_ / "real", inside_ / "renamed");
  // A decoy under the old name: work that looked the path up again would land here instead of in
  // the renamed folder.
  fs::create_directory(inside_ / "real");

  File file = real.open_or_create_folders("made").create_file("new.txt");
  file.write_all("through the handle");
  file.close();
  EXPECT_EQ(read_text(inside_ / "renamed" / "made" / "new.txt"), "through the handle");
  // A lookup by name finds the decoy, while the handle still stands for the original folder, now
  // found as renamed.
  EXPECT_FALSE(same_object(*parent.child_status("real"), real.status()));
  EXPECT_TRUE(same_object(*parent.child_status("renamed"), real.status()));
  EXPECT_TRUE(fs::is_empty(inside_ / "real"));
}

TEST_F(FolderTest, StatusNamesTheObjectItsTypeAndSize) {
  Folder folder = Folder::open(inside_ / "real" / "deeper");
  // The same file is reached by path, by name within a folder and later through an open handle;
  // all three must agree on its identity.
  const std::optional<FileStatus> by_path = status_without_following(inside_ / "real" / "deeper" / "file.txt");
  const std::optional<FileStatus> by_name = folder.child_status("file.txt");
  ASSERT_TRUE(by_path && by_name);
  EXPECT_EQ(by_path->type, EntryType::regular);
  EXPECT_EQ(by_path->size, 4);
  EXPECT_TRUE(same_object(*by_path, *by_name));
  File open = open_without_following(inside_ / "real" / "deeper" / "file.txt");
  ASSERT_TRUE(open.is_open());
  EXPECT_TRUE(same_object(status_of_open(open), *by_path));
  EXPECT_EQ(open.read_up_to(10), "mine");
  EXPECT_FALSE(same_object(*by_path, *status_without_following(inside_ / "real")));
  // A missing entry, even below a missing folder, gives an empty result rather than an error,
  // unlike file_attributes, which throws.
  EXPECT_FALSE(status_without_following(inside_ / "missing" / "file"));
  EXPECT_TRUE(folder.owned_by_current_user());
}

TEST(FileTimes, KeepHundredNanosecondStepsRoundingDown) {
  TempDir dir;
  struct Case {
    const char* name;
    std::int64_t set_ns;
    std::int64_t read_ns;
  };
  // Times are kept in steps of 100 ns and rounded towards the past, also before 1970. So -1
  // becomes -100, where plain integer division would cut it to 0, and a time ending in 050 before
  // the epoch moves back to 100.
  const std::vector<Case> cases = {
      {"a whole step", 1700000000123456700, 1700000000123456700},
      {"between steps", 1700000000123456789, 1700000000123456700},
      {"the epoch", 0, 0},
      {"just before the epoch", -1, -100},
      {"in 1950, between steps", -631152000000000050, -631152000000000100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    File file = create_exclusive(path);
    set_file_times(file, c.set_ns);
    file.close();
    const std::optional<FileStatus> status = status_without_following(path);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->mtime_ns, c.read_ns);
    EXPECT_TRUE(status->mtime_in_range);
  }
}

TEST(FileAttributes, ReportTheEntryItselfWithTheReparseBitOnJunctions) {
  TempDir dir;
  write_text(dir / "hidden.txt", "x");
  ASSERT_TRUE(SetFileAttributesW((dir / "hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));
  fs::create_directory(dir / "folder");
  EXPECT_EQ(*file_attributes(dir / "hidden.txt") & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
  // Masking with both bits and expecting only the directory bit also proves that an ordinary
  // folder has no reparse bit.
  EXPECT_EQ(*file_attributes(dir / "folder") & (FILE_ATTRIBUTE_DIRECTORY | REPARSE_POINT_ATTRIBUTE),
            FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(kind_of_failure([&] { file_attributes(dir / "missing"); }), "IoError");

  // Wine keeps no reparse points on its Unix file systems, so junctions are tried only where
  // the system can make one.
  if (!make_junction(dir / "junction", dir / "folder")) GTEST_SKIP() << "this system makes no junctions";
  EXPECT_EQ(*file_attributes(dir / "junction") & REPARSE_POINT_ATTRIBUTE, REPARSE_POINT_ATTRIBUTE);
  // Junctions count as symlinks here, so code that refuses to follow links refuses them too, as
  // open_folder does below.
  EXPECT_EQ(status_without_following(dir / "junction")->type, EntryType::symlink);
  Folder folder = Folder::open(dir.path());
  EXPECT_EQ(kind_of_failure([&] { folder.open_folder("junction"); }), "IoError");
  write_text(dir / "folder" / "kept.txt", "kept");
  // The junction and its target lie in the same folder, so both must go, along with kept.txt,
  // whichever is met first.
  folder.remove_contents();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PrivateFolders, NewLevelsGetAProtectedOwnerOnlyAccessList) {
  TempDir dir;
  create_private_folders(dir / "a" / "b");
  EXPECT_NO_THROW(create_private_folders(dir / "a" / "b"));  // an existing folder is fine
  write_text(dir / "file", "x");
  // A file stands where a folder level is needed, so the call has to fail instead of replacing it.
  EXPECT_EQ(kind_of_failure([&] { create_private_folders(dir / "file" / "below"); }), "IoError");
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW((dir / "a" / "b").c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &acl, nullptr, &descriptor),
            ERROR_SUCCESS);
  // The access list points into the descriptor's memory, so only the descriptor is freed, and it
  // has to outlive the checks on acl.
  std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
  // Wine keeps no access list on its Unix folders and reports one made from the Unix mode.
  if (windows_tests::running_under_wine()) GTEST_SKIP() << "Wine keeps no access lists";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  // The protected flag stops entries from being inherited from the parent folder, so the list
  // holds only what was set on creation.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(acl->AceCount, 3);
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    ASSERT_TRUE(GetAce(acl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
    // Both inherit flags are needed for files and folders made later below this one to receive the
    // same entries.
    EXPECT_EQ(ace->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  }
}

TEST(PathComparison, IgnoresLetterCaseComponentByComponent) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    bool same;
    bool a_inside_b;
  };
  // Being inside is strict: a path is not inside itself. Photos2 begins with the text Photos but
  // is a different component, so a plain prefix test would wrongly accept it. The last pair needs
  // case folding beyond ASCII.
  const std::vector<Case> cases = {
      {L"C:\\Users\\Ann\\Photos", L"c:\\users\\ann\\PHOTOS", true, false},
      {L"C:\\Users\\Ann\\Photos\\", L"C:\\Users\\Ann\\Photos", true, false},
      {L"C:\\Users\\Ann\\Photos\\2024", L"C:\\USERS\\ann", false, true},
      {L"C:\\Users\\Ann\\Photos2", L"C:\\Users\\Ann\\Photos", false, false},
      {L"C:\\Users\\\u00c9mile", L"C:\\Users\\\u00e9mile", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fs::path(c.a).string());
    EXPECT_EQ(same_path(c.a, c.b), c.same);
    EXPECT_EQ(path_is_inside(c.a, c.b), c.a_inside_b);
    EXPECT_FALSE(path_is_inside(c.b, c.a) && c.same);
  }
}

TEST(FileHelpers, AtomicWritesExclusiveCreationAndFolderFlushes) {
  TempDir dir;
  write_file_atomically(dir / "state.json", "old");
  write_file_atomically(dir / "state.json", "new");
  EXPECT_EQ(read_text(dir / "state.json"), "new");
  // The exact listing shows that neither write left a temporary file beside the target.
  EXPECT_EQ(list_folder(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(kind_of_failure([&] { create_exclusive(dir / "state.json"); }), "AlreadyExists");
  fs::create_directory(dir / "folder");
  // A folder can't be replaced by a file. The listing after it checks that the failed write
  // cleaned up as well.
  EXPECT_EQ(kind_of_failure([&] { write_file_atomically(dir / "folder", "x"); }), "IoError");
  EXPECT_EQ(sorted(list_folder(dir.path())), (std::vector<std::string>{"folder", "state.json"}));
  EXPECT_EQ(kind_of_failure([&] { sync_folder(dir / "state.json"); }), "IoError");
  EXPECT_EQ(kind_of_failure([&] { sync_folder(dir.path()); }), "no error");
  EXPECT_GT(free_space(dir.path()), 0);
  EXPECT_EQ(read_file(dir / "state.json"), "new");
  try {
    open_for_reading(dir / "missing.txt");
    ADD_FAILURE() << "opened a missing file";
  } catch (const IoError& error) {
    // Only the start is compared, since the reason after the colon comes from the system and can
    // differ between machines.
    EXPECT_EQ(std::string(error.what()).rfind("Cannot open " + (dir / "missing.txt").string() + ": ", 0), 0u)
        << error.what();
  }
}

}  // namespace
}  // namespace zelvo
