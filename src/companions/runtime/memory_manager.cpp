#include "companions/runtime/memory_manager.hpp"

#include "companions/runtime/clock.hpp"
#include "companions/runtime/logging.hpp"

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
    bool valid = false;
    double read_at = 0.0;
    std::optional<MemoryReading> reading;
};

Cache& cache() {
    static Cache c;
    return c;
}

std::mutex g_hooks_mutex;
std::shared_ptr<const MemoryHooks> g_hooks;  // under g_hooks_mutex
// Whether any hook is set, so that the common case takes no extra lock.
std::atomic<bool> g_hooked{false};

std::shared_ptr<const MemoryHooks> hooks() {
    if (!g_hooked.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

std::optional<MemoryReading> current_reading() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    const double now = monotonic_now();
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
        if (!(fields >> key >> kb)) continue;
        if (key == "MemTotal:") total = kb;
        else if (key == "MemAvailable:") available = kb;
    }
    if (!total || !available) return std::nullopt;
    return MemoryReading{*total, *available};
}

bool memory_pressure_ok() {
    if (auto h = hooks(); h && h->pressure_ok) return h->pressure_ok();
    const auto share = available_share();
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
    c.valid = false;
    c.reading.reset();
}

void set_memory_hooks(MemoryHooks hooks) {
    const bool any = hooks.pressure_ok || hooks.critical || hooks.chunk_kb;
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = any ? std::make_shared<const MemoryHooks>(std::move(hooks)) : nullptr;
    g_hooked.store(any, std::memory_order_release);
}

// ---------------------------------------------------------------- start-up steps

namespace {
constexpr std::size_t kPaddingBytes = 8u << 20;
std::mutex g_padding_mutex;
std::unique_ptr<char[]> g_padding;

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
    if (g_padding) return;
    g_padding.reset(new (std::nothrow) char[kPaddingBytes]);
    // Touch the pages so the reserve is really held.
    if (g_padding)
        for (std::size_t i = 0; i < kPaddingBytes; i += 4096) g_padding[i] = 1;
}

void log_memory_status(std::string_view label) {
    logging::root().info(fmt::format("Memory status ({}): resident {:.1f} MB", label, resident_kb() / 1024.0));
}

}  // namespace vellumir
