#include "core/memory.h"

namespace kovra::memory {

// The Windows heap keeps its low-fragmentation front end by default and has no arena knobs.
void tune_allocator() {}

}  // namespace kovra::memory
