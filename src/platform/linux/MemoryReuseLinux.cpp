#include "platform/MemoryReuse.h"

#include <malloc.h>

void platform::keepFreedBuffersForReuse()
{
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
#endif
}

void platform::releaseFreedBuffers()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}
