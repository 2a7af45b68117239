#pragma once

// Keeping freed image-sized buffers in the process, so that the next image of a batch reuses
// pages already mapped instead of having the kernel fault in fresh zeroed ones, on whichever
// thread the batch runs.
//
// The program's allocator on Linux is jemalloc (linked into the executable), which keeps freed
// extents per arena by itself: the calls leave it as it is, and the release purges its arenas.
// Without it (the tests, the instrumented builds) the C library's allocator is
// set up as follows: every thread shares the main heap (M_ARENA_MAX 1), large blocks come from
// that heap instead of a mapping of their own per allocation (M_MMAP_MAX 0), and free memory at
// its top is returned only beyond 512 MiB (M_TRIM_THRESHOLD). On macOS the system allocator keeps
// its large-block cache itself, and the calls do nothing.

namespace platform {

// Applies to the whole process: main thread, first thing in main(), before any other thread
// exists; a thread that allocated before keeps an arena of its own.
void keepFreedBuffersForReuse();

// Hands the free memory kept so far back to the system, when a batch is over. Any thread.
void releaseFreedBuffers();

} // namespace platform
