#include "common/memory.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#include "common/bytes.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelvo {

#if defined(__GLIBC__)
void keep_freed_buffers_for_reuse() {
  // Blocks below this size come from the heap instead of mappings of their own; it covers
  // the largest object with room to spare and stays under the library's maximum.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(2 * MAX_OBJECT));
  // Free memory at the top of the heap is returned only beyond this much.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(8 * MAX_OBJECT));
  // Each arena keeps its own freed buffers, and the library gives busy threads arenas of
  // their own: with one per request thread the kept memory grows with the threads. One
  // arena keeps it to one peak; the buffers are few and large, so threads seldom wait on it.
  mallopt(M_ARENA_MAX, 1);
}
#else
void keep_freed_buffers_for_reuse() {}
#endif

}  // namespace zelvo
