// Reads back what the process's allocator settings do, in a process of its own: the test
// programs' sanitizers replace the allocator, and a setting, once made, stays for the process.
//
//   allocator_child configured|default
//
// With "configured" the program calls configure_allocator() first. It prints one "measure value"
// line per effect the settings have, every figure taken before the first line is printed.

#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "companions/runtime/allocator.hpp"

namespace {

// Bytes waiting in the fast bins once many small blocks are freed (more than the per-thread
// cache holds).
std::size_t fast_bin_bytes() {
    std::vector<void*> blocks(64);
    for (auto& block : blocks) block = std::malloc(40);
    for (auto* block : blocks) std::free(block);
    return mallinfo2().fsmblks;
}

// Blocks mapped apart from the heap while one block of 4 MiB is held.
std::size_t mapped_blocks() {
    const std::size_t before = mallinfo2().hblks;
    auto* block = static_cast<char*>(std::malloc(4 << 20));
    std::memset(block, 1, 4 << 20);
    const std::size_t held = mallinfo2().hblks - before;
    std::free(block);
    return held;
}

// The free bytes the heap's top keeps once a block of 16 MiB taken from it is freed.
std::size_t kept_at_top() {
    auto* block = static_cast<char*>(std::malloc(16 << 20));
    std::memset(block, 1, 16 << 20);
    std::free(block);
    return mallinfo2().keepcost;
}

// The arenas in use while four threads each hold a block of their own.
std::size_t arenas_with_four_threads() {
    constexpr int kThreads = 4;
    std::latch allocated(kThreads + 1), release(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            void* block = std::malloc(64);
            allocated.count_down();
            release.wait();
            std::free(block);
        });
    allocated.arrive_and_wait();
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    malloc_info(0, out);
    std::fclose(out);
    release.count_down();
    for (auto& thread : threads) thread.join();
    std::size_t heaps = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++heaps;
    std::free(text);
    return heaps;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "configured") != 0 && std::strcmp(argv[1], "default") != 0)) {
        std::fprintf(stderr, "usage: allocator_child configured|default\n");
        return 2;
    }
    if (std::strcmp(argv[1], "configured") == 0) vellumir::configure_allocator();
    const std::size_t fast = fast_bin_bytes();
    const std::size_t mapped = mapped_blocks();
    const std::size_t kept = kept_at_top();
    const std::size_t arenas = arenas_with_four_threads();
    std::printf("fast_bin_bytes %zu\nmapped_blocks %zu\nkept_at_top %zu\narenas %zu\n", fast, mapped, kept, arenas);
    return 0;
}
