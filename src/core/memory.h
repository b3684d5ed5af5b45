// Allocator tuning for a long-running server process: call once at start, before any thread
// is started (the arena bound only applies to arenas created afterwards). Not thread-safe.
#pragma once

namespace kovra::memory {

// Keeps freed blocks of request-sized bodies for reuse and bounds the number of malloc arenas,
// so that resident memory follows the work in hand rather than the number of threads that once
// ran. A no-op where the allocator offers no such knobs.
void tune_allocator();

}  // namespace kovra::memory
