#pragma once
// The system's memory as the download engine sees it: whether to hold back, whether memory is
// critically low, and how large a piece to read at a time. Asked once per piece of every running
// download, so the system's figures are read at most once per second and shared by all callers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace vellumir {

// Under pressure when less than this share of memory is available; critical below the second.
inline constexpr double kPressureAvailableShare = 0.15;
inline constexpr double kCriticalAvailableShare = 0.05;
// Piece size in KiB normally and under pressure.
inline constexpr int kChunkSizeKb = 256;
inline constexpr int kPressureChunkSizeKb = 64;
// Seconds a reading is reused (on the replaceable clock).
inline constexpr double kMemoryReadingTtl = 1.0;

// /proc/meminfo's MemTotal and MemAvailable, in KiB.
struct MemoryReading {
    std::uint64_t total_kb = 0;
    std::uint64_t available_kb = 0;
};

// The system's figures; none when they cannot be read. An unreadable system counts as healthy:
// holding every download back on a missing /proc would stall the run for nothing.
std::optional<MemoryReading> read_system_memory();

bool memory_pressure_ok();  // false under pressure
bool memory_critical();
int get_chunk_size_kb();
// A no-op: C++ has no collector; freed memory returns to the allocator at once.
void collect_garbage(int generation);

// Tests: replace where readings come from (nullptr restores /proc). Drops the cached reading.
void set_memory_readings_for_testing(std::function<std::optional<MemoryReading>()> source);

// Tests: answers that take precedence over the readings, one hook per question (unset hooks
// fall through to the readings). Lets a test act on every single question a download asks.
struct MemoryHooks {
    std::function<bool()> pressure_ok;
    std::function<bool()> critical;
    std::function<int()> chunk_kb;
};
void set_memory_hooks(MemoryHooks hooks);

// ---- Start-up steps ----
// Sets aside a small reserve that is given back when memory runs out, so that the run can still
// log and clean up.
void allocate_padding();
// Logs the process's resident memory at INFO: "Memory status (<label>): ...".
void log_memory_status(std::string_view label);

}  // namespace vellumir
