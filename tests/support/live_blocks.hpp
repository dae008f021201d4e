#pragma once
// Heap blocks this thread holds, for the checks of what a record holds: replaces the global
// operator new and delete, so include it in one file of a test program only.

#include <cstdlib>
#include <new>

namespace vellumir::testing {
inline thread_local long live_blocks = 0;
}  // namespace vellumir::testing

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    ++vellumir::testing::live_blocks;
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    --vellumir::testing::live_blocks;
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
