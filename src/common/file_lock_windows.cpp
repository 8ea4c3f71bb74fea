#include <windows.h>

#include <cerrno>

#include "common/file_lock.h"
#include "common/platform_windows.h"

namespace zelvo {

bool try_lock_exclusive(const File& file) {
  // One byte at offset 0: byte-range locks belong to the handle, so a second opening in this
  // process is refused like another process.
  OVERLAPPED at_start{};
  if (LockFileEx(windows::handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at_start)) {
    return true;
  }
  errno = GetLastError() == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : EACCES;
  return false;
}

}  // namespace zelvo
