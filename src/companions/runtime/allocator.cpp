#include "companions/runtime/allocator.hpp"

#include <malloc.h>

namespace vellumir {

void configure_allocator() {
    // 0 disables the fast bins. A sanitizer's allocator ignores the call, which is harmless:
    // the setting changes speed, never behaviour.
    mallopt(M_MXFAST, 0);
    // Two arenas, not the default of eight per core. Each thread allocates from an arena of its
    // own; a run's workers and its short-lived time-limit threads each left freed memory resident
    // in theirs, where no other thread took it again: at 50,000 items that was about half of
    // the run's resident memory. The per-thread cache keeps small allocations off the arenas'
    // locks, so two are enough for a run's threads, which mostly wait on the network.
    mallopt(M_ARENA_MAX, 2);
    // Fixed sizes from which a block is mapped apart from the arenas, and from which the free
    // top of an arena goes back to the system. By default both start low and rise with the
    // largest mapped block freed so far, so where a large answer held in memory landed, and what
    // stayed resident after it was freed, depended on the order in which the run's threads had
    // freed earlier ones: the same backup peaked anywhere from 52 to 77 MB. These are the values
    // the defaults rise to; low ones gave a lower peak but cost a fifth more CPU, every large
    // answer then taking fresh pages from the system. The phases' trims give memory back.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void release_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace vellumir
