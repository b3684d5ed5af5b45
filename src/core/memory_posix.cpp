#include "core/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kovra::memory {

void tune_allocator() {
#if defined(__GLIBC__)
  // Request and answer bodies of up to a few MB pass through the server (forwarded uploads,
  // market data): keep freed memory for the next one instead of handing it back to the kernel
  // after every request, which costs a page fault per 4 KB when it is touched again. Larger
  // blocks (big uploads) still come from the kernel and go back at once.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
  // glibc gives busy threads arenas of their own, up to eight per core; each keeps its freed
  // memory, so a burst of request threads would leave resident memory high for good.
  mallopt(M_ARENA_MAX, 4);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kovra::memory
