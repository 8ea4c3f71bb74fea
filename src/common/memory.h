// How the process keeps memory it has freed.
#pragma once

namespace zelvo {

// Every request moves objects of up to 8 MiB through a few buffers of that size. By default
// the C library hands such blocks back to the kernel when they are freed and the next request
// faults them in again page by page, which costs more than moving the bytes. This keeps them
// in the process for reuse, in one arena for every thread; the resident size stays at the
// peak of what is in use. Call it once at start-up, before any thread starts. Does nothing
// where the library differs.
void keep_freed_buffers_for_reuse();

}  // namespace zelvo
