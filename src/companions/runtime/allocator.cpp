#include "companions/runtime/allocator.hpp"

#include <malloc.h>

namespace vellumir {

void configure_allocator() {
    // 0 disables the fast bins. A sanitizer's allocator ignores the call, which is harmless:
    // the setting changes speed, never behaviour.
    mallopt(M_MXFAST, 0);
}

void release_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace vellumir
