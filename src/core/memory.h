// Allocator tuning for a long-running server process: tune_allocator once at start, before any
// thread is started (the arena bound only applies to arenas created afterwards; not
// thread-safe), and release_free_memory after large work.
#pragma once

namespace kovra::memory {

// Keeps freed blocks of request-sized bodies for reuse and bounds the number of malloc arenas,
// so that resident memory follows the work in hand rather than the number of threads that once
// ran. A no-op where the allocator offers no such knobs.
void tune_allocator();

// Gives the free memory of every arena back to the system. The allocator keeps freed blocks in
// its arenas for reuse, and the blocks of a large answer's build (thousands of small records)
// stay resident for good otherwise. Costs a walk over the free blocks: call it after large work
// only. Any thread may call.
void release_free_memory();

}  // namespace kovra::memory
