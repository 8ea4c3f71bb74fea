/*
 * Checks the folder handles, file status and path comparison of the platform layer. The fixture
 * builds two separate trees, one holding links into the other. Each folder test works through a
 * handle opened on the inner tree, then examines the outer one to see that nothing there was added
 * or removed. The status test sets a file's times through an open handle and reads them back by
 * path and by handle, and the comparison test runs pairs of path strings through a table.
 */
#include "common/platform.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "support/examine.h"
#include "support/test_support.h"

namespace zelvo {
namespace {

using testing::names_in;
using testing::kind_of_failure;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A folder with a link to an outside folder in it, as someone sharing the parent could make.
class FolderTest : public ::testing::Test {
 protected:
  // Both link targets exist before the links are made, so neither link dangles, and an operation
  // that followed one would succeed visibly instead of failing for want of a target.
  void SetUp() override {
    ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
    write_text(outside_ / "precious.txt", "keep");
    fs::create_directories(inside_ / "real" / "deeper");
    write_text(inside_ / "real" / "deeper" / "file.txt", "mine");
    ::zelvo::testing::make_directory_symlink(outside_.path(), inside_ / "link");
    ::zelvo::testing::make_symlink(outside_ / "precious.txt", inside_ / "real" / "file-link");
  }

  // Each folder test expects this tree to hold nothing but precious.txt when it is done.
  TempDir outside_;
  TempDir inside_;
};

TEST_F(FolderTest, NeverFollowsALinkAtAName) {
  Folder folder = Folder::open(inside_.path());
  struct Case {
    const char* name;
    std::function<void()> action;
    std::string expected;
  };
  // The actions run in order on one folder, so a case that wrongly succeeded would also alter what
  // later cases find. An occupied name gives AlreadyExists even when a link occupies it, while a
  // link or a path where a plain folder name is needed gives IoError.
  const std::vector<Case> cases = {
      {"open a linked folder", [&] { folder.open_folder("link"); }, "IoError"},
      {"create folders through a link", [&] { folder.open_or_create_folders("link/new"); },
       "IoError"},
      {"create a file over a link", [&] { folder.create_file("link"); }, "AlreadyExists"},
      {"a name that is a path", [&] { folder.open_folder("real/deeper"); }, "IoError"},
      {"a step upwards", [&] { folder.open_or_create_folders("real/../escape"); }, "IoError"},
      {"rename onto an existing entry", [&] { folder.rename_without_replacing("real", "link"); },
       "AlreadyExists"},
      {"existing folders are fine", [&] { folder.open_or_create_folders("real/deeper"); },
       "no error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind_of_failure(c.action), c.expected);
  }
  // The kind of error would not reveal a call that created something before it failed, so both
  // places where a stray entry could land are examined.
  EXPECT_EQ(names_in(outside_.path()), std::vector<std::string>{"precious.txt"});
  EXPECT_FALSE(fs::exists(inside_ / "escape"));
  // The status describes the link itself, not the folder behind it, and a missing name gives an
  // empty result.
  EXPECT_EQ(folder.child_status("link")->type, EntryType::symlink);
  EXPECT_FALSE(folder.child_status("missing"));
}

TEST_F(FolderTest, WorkFollowsTheOpenFolderWhenItsNameIsSwapped) {
  ZELVO_SKIP_WITHOUT_SYMBOLIC_LINKS();
  Folder parent = Folder::open(inside_.path());
  Folder real = parent.open_folder("real");
  // The handle was opened before the rename, so it stays with the directory now called "renamed",
  // while the name "real" leads outside.
  fs::rename(inside_ / "real", inside_ / "renamed");
  ::zelvo::testing::make_directory_symlink(outside_.path(), inside_ / "real");

  File file = real.open_or_create_folders("made").create_file("new.txt");
  file.write_all("through the handle");
  file.close();
  EXPECT_EQ(read_text(inside_ / "renamed" / "made" / "new.txt"), "through the handle");
  // The parent looks names up anew: "real" is now the link, a different object from the one the
  // handle holds.
  EXPECT_FALSE(same_object(*parent.child_status("real"), real.status()));
  EXPECT_TRUE(same_object(*parent.child_status("renamed"), real.status()));
  EXPECT_EQ(names_in(outside_.path()), std::vector<std::string>{"precious.txt"});
}

// Covers a link at the top level and another nested inside a real folder; both must go without
// their targets being touched.
TEST_F(FolderTest, RemovingContentsLeavesWhatLinksPointAt) {
  Folder folder = Folder::open(inside_.path());
  folder.remove_contents();
  EXPECT_TRUE(fs::is_empty(inside_.path()));
  EXPECT_EQ(names_in(outside_.path()), std::vector<std::string>{"precious.txt"});
  EXPECT_EQ(read_text(outside_ / "precious.txt"), "keep");
}

// Setting a file's times is itself a change of its status: the change time moves on while
// the modification time goes back to what was set, so the two are read apart.
TEST(FileStatusTest, ChangeTimeIsReadApartFromTheModificationTime) {
  TempDir folder;
  write_text(folder / "file.txt", "content");
  constexpr std::int64_t YEAR_2001_NS = 978307200LL * 1000000000LL;
  {
    File file = open_without_following(folder / "file.txt");
    set_file_times(file, YEAR_2001_NS);
  }
  const std::optional<FileStatus> listed = status_without_following(folder / "file.txt");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->mtime_ns, YEAR_2001_NS);
  ASSERT_TRUE(listed->ctime_ns);
  // 978307200 plus 20 * 365 * 86400 is 1609027200 seconds, late December 2020, so the check relies
  // on the machine's clock being past that.
  EXPECT_GT(*listed->ctime_ns, YEAR_2001_NS + 20LL * 365 * 86400 * 1000000000LL) << "the change was made now";
  EXPECT_EQ(status_of_open(open_without_following(folder / "file.txt")).ctime_ns, listed->ctime_ns);
}

TEST(PathComparison, IsExactComponentByComponent) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows compares without regard to case; windows/tests checks that";
#endif
  struct Case {
    const char* a;
    const char* b;
    bool same;
    bool a_inside_b;
  };
  // A trailing slash makes no difference, letter case does, and a path is not inside itself.
  // "photos2" begins with the text "photos" but is a different component, so it is not inside it.
  const std::vector<Case> cases = {
      {"/home/ann/photos", "/home/ann/photos/", true, false},
      {"/home/ann/photos", "/home/ann/Photos", false, false},
      {"/home/ann/photos/2024", "/home/ann", false, true},
      {"/home/ann/photos2", "/home/ann/photos", false, false},
      {"/home/ann", "/home/ann", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
    EXPECT_EQ(path_is_inside(c.a, c.b), c.a_inside_b);
  }
}

}  // namespace
}  // namespace zelvo
