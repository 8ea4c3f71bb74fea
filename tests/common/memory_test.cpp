#include "common/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/bytes.h"

#if defined(__GLIBC__)
#include <malloc.h>

namespace zelvo {
namespace {

// A block of the largest object's size is touched and freed, as a request's buffers are.
void use_and_free_object_sized_block() {
  auto* block = static_cast<char*>(std::malloc(MAX_OBJECT));
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, MAX_OBJECT);
  std::free(block);
}

TEST(Memory, ObjectSizedBlocksStayInTheProcessForReuse) {
  if (ZELVO_SANITIZED) GTEST_SKIP() << "a sanitizer's allocator keeps no glibc heap statistics";
  keep_freed_buffers_for_reuse();
  std::size_t mapped_before = mallinfo2().hblkhd;
  use_and_free_object_sized_block();
  // Served from the heap rather than a mapping of its own, and kept there once freed.
  EXPECT_EQ(mallinfo2().hblkhd, mapped_before);
  EXPECT_GE(mallinfo2().fordblks, static_cast<std::size_t>(MAX_OBJECT));
}

}  // namespace
}  // namespace zelvo
#endif
