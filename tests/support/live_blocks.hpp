#pragma once
// Counts this thread's heap blocks and bytes (heap_counts.hpp): replaces the global operator new
// and delete, so include it in one file of a test program only.

#include <malloc.h>

#include <cstdlib>
#include <new>

#include "support/heap_counts.hpp"

// An optimised build inlines these into the library's own deletes and takes the free() below for
// one of a block from operator new: the block came from malloc() in the operator new below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    ++vellumir::testing::live_blocks;
    vellumir::testing::live_bytes += static_cast<long long>(malloc_usable_size(p));
    if (vellumir::testing::live_bytes > vellumir::testing::peak_bytes)
        vellumir::testing::peak_bytes = vellumir::testing::live_bytes;
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    --vellumir::testing::live_blocks;
    vellumir::testing::live_bytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
// The no-throw forms (the standard library's temporary buffers) must come from the same place.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

#pragma GCC diagnostic pop
