// Advisory locks that keep a second process (or a second opening in this one) away from a
// file: a whole-file flock on POSIX systems, a one-byte range lock at offset 0 on Windows.
// The lock belongs to the open file and ends when it is closed.
#pragma once

#include "common/files.h"

namespace zelvo {

// Takes an exclusive lock without waiting; false when anyone else holds one (errno is set).
bool try_lock_exclusive(const File& file);

}  // namespace zelvo
