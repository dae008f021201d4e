// Reads back what the process's allocator settings do, in a process of its own: the test
// programs' sanitizers replace the allocator, and a setting, once made, stays for the process.
//
//   allocator_child configured|default|trim
//
// With "configured" the program calls configure_allocator() first. It prints one "measure value"
// line per effect the settings have, every figure taken before the first line is printed. With
// "trim" it makes the settings and then measures what release_free_memory() gives back.
//
// Every block is handed to escape() once it is taken: a block written and freed but never read
// is removed by an optimised build, and the measures would then see no allocation at all.

#include <malloc.h>
#include <unistd.h>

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

// The compiler cannot see what happens to `block` here, so it keeps the block and its writes.
void escape(void* block) { asm volatile("" : : "g"(block) : "memory"); }

// Bytes waiting in the fast bins once many small blocks are freed (more than the per-thread
// cache holds).
std::size_t fast_bin_bytes() {
    std::vector<void*> blocks(64);
    for (auto& block : blocks) escape(block = std::malloc(40));
    for (auto* block : blocks) std::free(block);
    return mallinfo2().fsmblks;
}

// Blocks mapped apart from the heap while one block of 4 MiB is held.
std::size_t mapped_blocks() {
    const std::size_t before = mallinfo2().hblks;
    auto* block = static_cast<char*>(std::malloc(4 << 20));
    std::memset(block, 1, 4 << 20);
    escape(block);
    const std::size_t held = mallinfo2().hblks - before;
    std::free(block);
    return held;
}

// The free bytes the heap's top keeps once a block of 16 MiB taken from it is freed.
std::size_t kept_at_top() {
    auto* block = static_cast<char*>(std::malloc(16 << 20));
    std::memset(block, 1, 16 << 20);
    escape(block);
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
            escape(block);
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

// The process's resident bytes.
std::size_t resident_bytes() {
    unsigned long size = 0, resident = 0;
    if (FILE* in = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(in, "%lu %lu", &size, &resident) != 2) resident = 0;
        std::fclose(in);
    }
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What release_free_memory() gives back once the settings keep freed memory: 16 MiB of small
// blocks freed in the middle of the heap (a block taken after them holds the heap's top where
// it is), then 24 MiB freed at the top. The free alone gives back nothing of the middle.
struct Trim {
    std::size_t freed_middle_kb = 0;    // resident bytes the free of the middle gave back
    std::size_t trimmed_middle_kb = 0;  // and the trim after it
    std::size_t top_before = 0;         // free bytes the heap's top keeps before the second trim
    std::size_t top_after = 0;          // and after it
};

Trim trim() {
    constexpr std::size_t kBlocks = 4096, kBlock = 4 << 10;
    std::vector<char*> blocks(kBlocks);
    for (auto& block : blocks) {
        block = static_cast<char*>(std::malloc(kBlock));
        std::memset(block, 1, kBlock);
        escape(block);
    }
    void* fence = std::malloc(64);
    escape(fence);
    Trim out;
    const std::size_t held = resident_bytes();
    for (auto* block : blocks) std::free(block);
    const std::size_t freed = resident_bytes();
    vellumir::release_free_memory();
    const std::size_t trimmed = resident_bytes();
    out.freed_middle_kb = held > freed ? (held - freed) >> 10 : 0;
    out.trimmed_middle_kb = freed > trimmed ? (freed - trimmed) >> 10 : 0;

    auto* top = static_cast<char*>(std::malloc(24 << 20));
    std::memset(top, 1, 24 << 20);
    escape(top);
    std::free(top);
    out.top_before = mallinfo2().keepcost;
    vellumir::release_free_memory();
    out.top_after = mallinfo2().keepcost;
    std::free(fence);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const bool trimming = argc == 2 && std::strcmp(argv[1], "trim") == 0;
    if (argc != 2 || (std::strcmp(argv[1], "configured") != 0 && std::strcmp(argv[1], "default") != 0 && !trimming)) {
        std::fprintf(stderr, "usage: allocator_child configured|default|trim\n");
        return 2;
    }
    if (trimming) {
        vellumir::configure_allocator();
        const Trim t = trim();
        std::printf("freed_middle_kb %zu\ntrimmed_middle_kb %zu\ntop_before_trim %zu\ntop_after_trim %zu\n",
                    t.freed_middle_kb, t.trimmed_middle_kb, t.top_before, t.top_after);
        return 0;
    }
    if (std::strcmp(argv[1], "configured") == 0) vellumir::configure_allocator();
    const std::size_t fast = fast_bin_bytes();
    const std::size_t mapped = mapped_blocks();
    const std::size_t kept = kept_at_top();
    const std::size_t arenas = arenas_with_four_threads();
    std::printf("fast_bin_bytes %zu\nmapped_blocks %zu\nkept_at_top %zu\narenas %zu\n", fast, mapped, kept, arenas);
    return 0;
}
