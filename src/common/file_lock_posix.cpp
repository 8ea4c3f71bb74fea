/*
 * Takes an exclusive flock without waiting, and retries only when a signal interrupts it.
 */
#include "common/file_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace zelvo {

bool try_lock_exclusive(const File& file) {
  for (;;) {
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace zelvo
