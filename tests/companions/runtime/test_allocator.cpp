// The allocator settings the command makes at start, read back in a child process without the
// sanitizers (whose allocator ignores them): left at the defaults, where a large answer lands and
// what stays resident after it depend on the order the run's threads freed earlier blocks.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <sstream>
#include <string>

#include "host/child_process.hpp"
#include "support/test_env.hpp"

namespace vellumir {
namespace {

using testing::ChildProcess;
using testing::TempDir;

// The child's "measure value" lines, by measure.
std::map<std::string, std::size_t> allocator_measures(const char* mode) {
    TempDir dir("vellumir-allocator");
    ChildProcess child({VELLUMIR_ALLOCATOR_CHILD, mode}, dir / "out.txt", dir / "err.txt");
    const int status = child.wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << testing::read_file(dir / "err.txt");
    std::map<std::string, std::size_t> measures;
    std::istringstream lines(testing::read_file(dir / "out.txt"));
    std::string name;
    std::size_t value = 0;
    while (lines >> name >> value) measures[name] = value;
    return measures;
}

TEST(ConfigureAllocator, FixesWhereLargeBlocksGoWhatTheHeapKeepsAndTheArenas) {
    constexpr std::size_t kMiB = 1 << 20;
    struct Case {
        const char* measure;
        const char* setting;
        bool (*configured)(std::size_t);
        bool (*left_default)(std::size_t);  // the same measure without the settings: it can tell them apart
    };
    const Case cases[] = {
        {"fast_bin_bytes", "no fast bins", [](std::size_t v) { return v == 0; }, [](std::size_t v) { return v > 0; }},
        {"mapped_blocks", "a block of 4 MiB comes from the heap (mapped apart from 32 MiB on)",
         [](std::size_t v) { return v == 0; }, [](std::size_t v) { return v == 1; }},
        {"kept_at_top", "16 MiB freed at the heap's top stay (given back from 64 MiB on)",
         [](std::size_t v) { return v >= 16 * kMiB; }, [](std::size_t v) { return v < 16 * kMiB; }},
        {"arenas", "four threads share two arenas", [](std::size_t v) { return v == 2; },
         [](std::size_t v) { return v > 2; }},
    };
    const auto configured = allocator_measures("configured");
    const auto left_default = allocator_measures("default");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        ASSERT_TRUE(configured.contains(c.measure) && left_default.contains(c.measure)) << c.measure;
        EXPECT_TRUE(c.configured(configured.at(c.measure))) << c.measure << " " << configured.at(c.measure);
        EXPECT_TRUE(c.left_default(left_default.at(c.measure))) << c.measure << " " << left_default.at(c.measure);
    }
}

// The phases' trims give the allocator's free memory back, which the settings above keep: a
// phase's freed blocks in the middle of the heap, which free() alone never gives back, and the
// free top of the heap below the threshold from which it would. Read in the child (without the
// sanitizers, whose allocator has no trim) from its resident size and mallinfo2.
TEST(ReleaseFreeMemory, GivesBackWhatAPhaseFreedInTheHeapsMiddleAndItsTop) {
    const auto measures = allocator_measures("trim");
    for (const char* measure : {"freed_middle_kb", "trimmed_middle_kb", "top_before_trim", "top_after_trim"})
        ASSERT_TRUE(measures.contains(measure)) << measure;
    // 16 MiB of blocks were freed in the middle, 24 MiB at the top.
    EXPECT_LT(measures.at("freed_middle_kb"), 4u << 10) << "the free alone gives the middle back: the fixture shows nothing";
    EXPECT_GE(measures.at("trimmed_middle_kb"), 12u << 10) << "the trim gives the middle's pages back";
    EXPECT_GE(measures.at("top_before_trim"), std::size_t{24} << 20) << "the settings keep the freed top";
    EXPECT_LT(measures.at("top_after_trim"), std::size_t{1} << 20) << "the trim gives the top back";
}

}  // namespace
}  // namespace vellumir
