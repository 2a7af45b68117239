#include "platform/MemoryReuse.h"

#include <malloc.h>

void platform::keepFreedBuffersForReuse()
{
#ifdef __GLIBC__
    // Blocks above the mapping threshold would each get a fresh mapping, returned on free; a
    // thread's own arena cannot hold blocks of this size, so they come from the main heap.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
#endif
}
