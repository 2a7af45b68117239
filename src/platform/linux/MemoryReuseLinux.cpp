#include "platform/MemoryReuse.h"

#include <dlfcn.h>
#include <malloc.h>

namespace {

// jemalloc's control entry, when jemalloc is the process's allocator (the program links it).
using Mallctl = int (*)(const char *, void *, size_t *, void *, size_t);

Mallctl jemallocControl()
{
    static const Mallctl control = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
    return control;
}

} // namespace

// Read by jemalloc at its start, where it is the allocator (inert with the C library's). Its
// default serves allocations of 8 MiB and more, every image buffer, from an arena of their own
// that returns their pages at once, so each further image of a batch faulted in its buffers anew
// (about 400 MiB of fresh pages per 24-megapixel AVIF); here they are kept for reuse as the
// smaller ones are. Unused pages go back within about a second, by jemalloc's own thread, so that
// buffers freed by the preview's and the estimates' threads do not stay resident beside the memory
// budget; the batch's end purges them all.
extern "C" {
__attribute__((visibility("default"))) const char *malloc_conf = "oversize_threshold:0,dirty_decay_ms:1000,background_thread:true";
}

void platform::keepFreedBuffersForReuse()
{
    // jemalloc keeps freed extents for reuse itself, per thread and arena.
    if (jemallocControl())
        return;
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
#endif
}

void platform::releaseFreedBuffers()
{
    if (const Mallctl control = jemallocControl()) {
        // Every arena's unused pages (MALLCTL_ARENAS_ALL is 4096).
        control("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        return;
    }
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}
