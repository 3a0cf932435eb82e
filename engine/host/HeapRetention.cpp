#include "engine/host/HeapRetention.h"

#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESS_FOREIGN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESS_FOREIGN_ALLOCATOR 1
#endif

namespace tess
{

void BoundHeapRetention()
{
#ifndef TESS_FOREIGN_ALLOCATOR
    constexpr int kArenas = 4;
    constexpr int kMmapThreshold = 1024 * 1024;
    constexpr int kTrimThreshold = 1024 * 1024;
    ::mallopt(M_ARENA_MAX, kArenas);
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

void TrimHeap()
{
#ifndef TESS_FOREIGN_ALLOCATOR
    ::malloc_trim(0);
#endif
}

} // namespace tess
