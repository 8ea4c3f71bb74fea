// The test executable's entry; it also serves as the second process of the lock tests.
#include <gtest/gtest.h>

#include <cstring>

#include "common/file_lock.h"
#include "common/files.h"
#include "tests/windows_support.h"

namespace {

int try_lock(const wchar_t* path) {
  zelvo::File file = zelvo::open_for_appending(std::filesystem::path(path));
  return zelvo::try_lock_exclusive(file) ? zelvo::windows_tests::LOCK_TAKEN
                                         : zelvo::windows_tests::LOCK_REFUSED;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"--try-lock") == 0) return try_lock(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
