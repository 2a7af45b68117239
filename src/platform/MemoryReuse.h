#pragma once

// Keeping freed image-sized buffers in the process, so that the next image of a batch reuses
// pages already mapped instead of having the kernel fault in fresh zeroed ones, on whichever
// thread the batch runs.
//
// On Linux (glibc) every thread shares the main heap (M_ARENA_MAX 1), large blocks come from that
// heap instead of a mapping of their own per allocation (M_MMAP_MAX 0), and free memory at its top
// is returned only beyond 512 MiB (M_TRIM_THRESHOLD). A thread of its own arena could not keep
// them: its heaps are at most 64 MiB, so a larger block (the pixels of a 24-megapixel image, the
// libraries' own full-size arrays) is always a fresh mapping, unmapped when freed. On macOS the
// system allocator keeps its large-block cache itself, and the calls do nothing.

namespace platform {

// Applies to the whole process: main thread, first thing in main(), before any other thread
// exists; a thread that allocated before keeps an arena of its own.
void keepFreedBuffersForReuse();

// Hands the free memory kept so far back to the system, when a batch is over. Any thread.
void releaseFreedBuffers();

} // namespace platform
