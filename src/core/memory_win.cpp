#include "core/memory.h"

#include <malloc.h>

namespace kovra::memory {

// The Windows heap keeps its low-fragmentation front end by default and has no arena knobs.
void tune_allocator() {}

// The C runtime's heaps give their free blocks back to the system.
void release_free_memory() { _heapmin(); }

}  // namespace kovra::memory
