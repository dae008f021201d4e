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
}

void release_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace vellumir
