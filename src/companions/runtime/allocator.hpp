#pragma once
// The process's memory allocator settings, set once at start, before any other thread runs.

namespace vellumir {

// Turns off the allocator's fast bins. A run holds hundreds of thousands of items of about 30
// small blocks each and drops most of them in bulk (discovery's filters). With fast bins those
// frees are only queued, and the next large allocation merges every queued block with its
// neighbours, on memory gone cold: that made about half of the filters' time. Without them a
// freed block merges at once with its neighbours, most often the item's other blocks just freed.
// Small blocks freed and taken again at once still come from the per-thread cache. Also caps the
// number of arenas and fixes where large blocks go and when free memory goes back (see the
// definition).
void configure_allocator();

// Gives the allocator's free memory back to the system (glibc; elsewhere nothing). For the end of
// a phase that freed much memory in the middle of the heap, which the allocator gives back by
// itself only from its top; the threads of later phases allocate from arenas of their own and
// would not take it again.
void release_free_memory();

}  // namespace vellumir
