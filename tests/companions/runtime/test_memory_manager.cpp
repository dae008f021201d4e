// The memory manager's answers from the system's readings, and how often it reads them.
#include "companions/runtime/clock.hpp"
#include "companions/runtime/memory_manager.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace vellumir {
namespace {

// Readings from `source` for one test; the system's own afterwards.
struct ScopedReadings {
    // The source is installed for the whole process, and those used here capture locals by
    // reference. Declare this object after those locals, so that it is destroyed, and the source
    // removed, before they are.
    explicit ScopedReadings(std::function<std::optional<MemoryReading>()> source) {
        set_memory_readings_for_testing(std::move(source));
    }
    ~ScopedReadings() { set_memory_readings_for_testing(nullptr); }
};

// The share is available over total, and both limits are strict. 150 of 1000 (15%) is still fine
// while 100 is pressure; 50 of 1000 (5%) is not yet critical while 30 is. A missing reading or a
// total of zero counts as plenty, so an unreadable system never shrinks the chunks.
TEST(MemoryManager, AnswersFollowTheAvailableShare) {
    struct Case {
        const char* label;
        std::optional<MemoryReading> reading;
        bool pressure_ok;
        bool critical;
        int chunk_kb;
    };
    const Case cases[] = {
        {"plenty", MemoryReading{1000, 500}, true, false, 256},
        {"exactly the pressure share", MemoryReading{1000, 150}, true, false, 256},
        {"pressure", MemoryReading{1000, 100}, false, false, 64},
        {"exactly the critical share", MemoryReading{1000, 50}, false, false, 64},
        {"critical", MemoryReading{1000, 30}, false, true, 64},
        {"unreadable", std::nullopt, true, false, 256},
        {"no total", MemoryReading{0, 0}, true, false, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases follow each other well within a second, so they need a newly set source to be
        // read at once, not answered from the previous case's reading.
        const ScopedReadings readings([&] { return c.reading; });
        EXPECT_EQ(memory_pressure_ok(), c.pressure_ok);
        EXPECT_EQ(memory_critical(), c.critical);
        EXPECT_EQ(get_chunk_size_kb(), c.chunk_kb);
    }
}

TEST(MemoryManager, ReadsTheSystemAtMostOncePerSecond) {
    ScopedFakeClock clock;
    int reads = 0;
    MemoryReading next{1000, 500};
    const ScopedReadings readings([&] {
        ++reads;
        return std::optional<MemoryReading>(next);
    });
    EXPECT_TRUE(memory_pressure_ok());
    next = {1000, 30};  // memory runs low, but the cached reading still stands
    // At 0.9 s the first reading still answers all three questions, so the source has been called
    // once.
    clock->advance(0.9);
    EXPECT_TRUE(memory_pressure_ok());
    EXPECT_FALSE(memory_critical());
    EXPECT_EQ(get_chunk_size_kb(), 256);
    EXPECT_EQ(reads, 1);
    // Now a full second has passed since the first reading. The next question reads again, and the
    // two after it share that result, which makes two reads in all.
    clock->advance(0.1);
    EXPECT_FALSE(memory_pressure_ok());
    EXPECT_TRUE(memory_critical());
    EXPECT_EQ(get_chunk_size_kb(), 64);
    EXPECT_EQ(reads, 2);
}

TEST(MemoryManager, HooksTakePrecedenceOverReadings) {
    const ScopedReadings readings([] { return std::optional<MemoryReading>(MemoryReading{1000, 30}); });
    // Only two of the hooks are set. The readings say 3% is available, so each hooked answer
    // differs from what the readings alone would give.
    set_memory_hooks({.pressure_ok = [] { return true; }, .chunk_kb = [] { return 384; }});
    const bool ok = memory_pressure_ok();
    const bool critical = memory_critical();  // no hook: from the readings
    const int chunk = get_chunk_size_kb();
    // The answers are kept in locals so that the hooks are gone before anything is checked. The
    // last check then shows the readings deciding again.
    set_memory_hooks({});
    EXPECT_TRUE(ok);
    EXPECT_TRUE(critical);
    EXPECT_EQ(chunk, 384);
    EXPECT_FALSE(memory_pressure_ok());
}

TEST(MemoryManager, ReadsThisSystem) {
    const auto reading = read_system_memory();
    // Stops the test here if there is no reading, as the next lines dereference it.
    ASSERT_TRUE(reading.has_value());
    EXPECT_GT(reading->total_kb, 0u);
    EXPECT_LE(reading->available_kb, reading->total_kb);
}

}  // namespace
}  // namespace vellumir
