#pragma once

// Keeping freed image-sized buffers in the process, so that the next image of a batch reuses
// pages already mapped instead of having the kernel fault in fresh zeroed ones.
//
// On Linux: glibc's malloc serves large blocks from its heap instead of a mapping of their own
// per allocation (M_MMAP_MAX 0) and returns free memory at the top of the heap only beyond
// 512 MiB (M_TRIM_THRESHOLD). On macOS the system allocator keeps its large-block cache itself,
// and the call does nothing.
//
// Any thread; the engine calls it once, before its first image.

namespace platform {

void keepFreedBuffersForReuse();

} // namespace platform
