/*
 * Answers the download engine's questions about memory from one cached system reading shared by
 * all threads. Each question first looks for its own hook and otherwise turns the cached reading
 * into an available share, which it compares with the thresholds. An unknown share counts as
 * healthy in all three answers. The cache, the hooks and the start-up reserve each have their own
 * mutex and are never destroyed, so late threads can still use them.
 */
#include "companions/runtime/memory_manager.hpp"

#include "companions/runtime/clock.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/never_destroyed.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <new>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

namespace vellumir {

namespace {

struct Cache {
    std::mutex mutex;
    std::function<std::optional<MemoryReading>()> source;  // empty: /proc
    // Separate from `reading`, because a failed read is cached too: valid with an empty reading
    // means "asked, and unknown".
    bool valid = false;
    double read_at = 0.0;
    std::optional<MemoryReading> reading;
};

// Downloads ask the cache until the process ends: it is never destroyed, nor are the hooks.
Cache& cache() {
    static NeverDestroyed<Cache> c;
    return *c;
}

struct HookSlot {
    std::mutex mutex;
    std::shared_ptr<const MemoryHooks> hooks;  // under mutex
};

HookSlot& hook_slot() {
    static NeverDestroyed<HookSlot> slot;
    return *slot;
}

// Whether any hook is set, so that the common case takes no extra lock.
std::atomic<bool> g_hooked{false};

std::shared_ptr<const MemoryHooks> hooks() {
    if (!g_hooked.load(std::memory_order_acquire)) return nullptr;
    auto& slot = hook_slot();
    std::lock_guard lock(slot.mutex);
    // The caller gets shared ownership and runs the hook after the lock is released, so a hook may
    // call set_memory_hooks without deadlock or destroying itself mid-call. The result can be null
    // if the hooks were cleared after the flag was read.
    return slot.hooks;
}

std::optional<MemoryReading> current_reading() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    const double now = monotonic_now();
    // A reading taken at 10.0 s is reused at 10.9 s and replaced at 11.0 s. The lock is held
    // during the read, so simultaneous callers wait and share its result; a source must therefore
    // not ask these questions itself.
    if (!c.valid || now - c.read_at >= kMemoryReadingTtl) {
        c.reading = c.source ? c.source() : read_system_memory();
        c.read_at = now;
        c.valid = true;
    }
    return c.reading;
}

// The available share of memory; none when unknown.
std::optional<double> available_share() {
    const auto r = current_reading();
    // A zero total is treated as unknown, which also avoids dividing by zero.
    if (!r || r->total_kb == 0) return std::nullopt;
    return static_cast<double>(r->available_kb) / static_cast<double>(r->total_kb);
}

}  // namespace

std::optional<MemoryReading> read_system_memory() {
    std::ifstream in("/proc/meminfo");
    if (!in) return std::nullopt;
    std::optional<std::uint64_t> total, available;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t kb = 0;
        // Lines without a number after the key are skipped; the trailing "kB" is simply not read.
        if (!(fields >> key >> kb)) continue;
        if (key == "MemTotal:") total = kb;
        else if (key == "MemAvailable:") available = kb;
    }
    // Both figures are required, so a kernel that does not report MemAvailable gives no reading at
    // all.
    if (!total || !available) return std::nullopt;
    return MemoryReading{*total, *available};
}

bool memory_pressure_ok() {
    if (auto h = hooks(); h && h->pressure_ok) return h->pressure_ok();
    const auto share = available_share();
    // With 16,000,000 kB in total and 1,600,000 available the share is 0.10: under pressure (below
    // 0.15) but not critical (not below 0.05), and pieces shrink to 64 KiB.
    return !share || *share >= kPressureAvailableShare;
}

bool memory_critical() {
    if (auto h = hooks(); h && h->critical) return h->critical();
    const auto share = available_share();
    return share && *share < kCriticalAvailableShare;
}

int get_chunk_size_kb() {
    if (auto h = hooks(); h && h->chunk_kb) return h->chunk_kb();
    const auto share = available_share();
    return share && *share < kPressureAvailableShare ? kPressureChunkSizeKb : kChunkSizeKb;
}

void collect_garbage(int /*generation*/) {}

void set_memory_readings_for_testing(std::function<std::optional<MemoryReading>()> source) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.source = std::move(source);
    // Without this, the old source's reading could be served for up to another second.
    c.valid = false;
    c.reading.reset();
}

void set_memory_hooks(MemoryHooks hooks) {
    // A value with no hook set clears the slot and restores the lock-free path in hooks().
    const bool any = hooks.pressure_ok || hooks.critical || hooks.chunk_kb;
    auto& slot = hook_slot();
    std::lock_guard lock(slot.mutex);
    slot.hooks = any ? std::make_shared<const MemoryHooks>(std::move(hooks)) : nullptr;
    // Stored last and under the slot's mutex, so the flag and the slot change in the same order
    // when two callers set hooks at once.
    g_hooked.store(any, std::memory_order_release);
}

// ---------------------------------------------------------------- start-up steps

namespace {
// 8 << 20 is 8,388,608 bytes, or 8 MiB.
constexpr std::size_t kPaddingBytes = 8u << 20;
std::mutex g_padding_mutex;
// The reserve is held to the end of the process (under g_padding_mutex).
std::unique_ptr<char[]>& padding() {
    static NeverDestroyed<std::unique_ptr<char[]>> reserve;
    return *reserve;
}

// Resident set size in kB from /proc; 0 when unknown.
long resident_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}
}  // namespace

void allocate_padding() {
    std::lock_guard lock(g_padding_mutex);
    auto& reserve = padding();
    if (reserve) return;
    // A failed allocation leaves the reserve null instead of throwing at start-up, and a later
    // call tries again.
    reserve.reset(new (std::nothrow) char[kPaddingBytes]);
    // Touch the pages so the reserve is really held.
    if (reserve)
        for (std::size_t i = 0; i < kPaddingBytes; i += 4096) reserve[i] = 1;
}

void log_memory_status(std::string_view label) {
    // Resident size is in kB, so 51,200 prints as 50.0 MB; an unknown size prints as 0.0. At the
    // root's initial WARNING threshold this INFO line is dropped.
    logging::root().info(fmt::format("Memory status ({}): resident {:.1f} MB", label, resident_kb() / 1024.0));
}

}  // namespace vellumir
