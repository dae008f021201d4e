// The end-of-run judgement of a backup's speed and the advisories made of it.
#include "companions/files/destination_probes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumir {
namespace {

// Size and duration are checked first, and a run that fails either gets a rate of 0.0. The rate is
// in millions of bytes per second: 4,990,000,000 bytes in 1000 seconds is 4.99. A rate below 5 is
// slow unless a probe speaks against it.
TEST(Throughput, SlowOnlyForALargeBackupUnderFiveMegabytesPerSecondWithSlowProbedWrites) {
    // An average of 50 ms already counts as slow writes. The last value is a null JSON, a probe
    // that ran without a result.
    const nlohmann::json slow_probe = {{"files", 5}, {"avg_ms", 80.0}}, line_probe = {{"avg_ms", 50.0}},
                         fast_probe = {{"files", 5}, {"avg_ms", 12.0}}, no_average = {{"files", 5}}, unmeasured;
    struct Case {
        const char* name;
        std::uint64_t bytes;
        double seconds;
        // No probe at all leaves the verdict to the rate alone, but a probe without an average
        // prevents a slow verdict. The two must not be treated alike.
        const nlohmann::json* probe;  // nullptr: a destination without a probe
        bool slow;
        // A probe that overrules the verdict leaves the rate in place, so 4.99 is still reported
        // with slow false.
        double rate;
    };
    const std::vector<Case> cases = {
        {"10 MB/s", 10'000'000'000, 1000, nullptr, false, 10.0},
        {"just under the line", 4'990'000'000, 1000, nullptr, true, 4.99},
        {"on the line is not slow", 5'000'000'000, 1000, nullptr, false, 5.0},
        {"1 GB is judged", 1'000'000'000, 1000, nullptr, true, 1.0},
        {"under 1 GB is not judged", 999'999'999, 1000, nullptr, false, 0.0},
        {"a small backup over a long window", 7'000'000, 3600, &slow_probe, false, 0.0},
        {"too short a window to judge", 2'000'000'000, 30, nullptr, false, 0.0},
        {"nothing written", 0, 3600, nullptr, false, 0.0},
        {"probe found slow writes", 4'990'000'000, 1000, &slow_probe, true, 4.99},
        {"probe on its line", 4'990'000'000, 1000, &line_probe, true, 4.99},
        {"probe found fast writes", 4'990'000'000, 1000, &fast_probe, false, 4.99},
        {"probe without an average", 4'990'000'000, 1000, &no_average, false, 4.99},
        {"probe measured nothing", 4'990'000'000, 1000, &unmeasured, false, 4.99},
    };
    for (const auto& c : cases) {
        const auto [slow, rate] = assess_throughput(c.bytes, c.seconds, c.probe);
        EXPECT_EQ(slow, c.slow) << c.name;
        EXPECT_NEAR(rate, c.rate, 1e-9) << c.name;
    }
}

TEST(Throughput, AdvisoriesNameTheDestinationAndWhatToDo) {
    const auto local = slow_backup_advisory(nlohmann::json{{"avg_ms", 41.7}}, "/srv/backups", 1.26);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->first, "Slow backup: 1.3 MB/s to a local disk");
    EXPECT_NE(local->second.find("consider excluding /srv/backups from scanning"), std::string::npos);
    EXPECT_NE(local->second.find("took 42 ms per file on average"), std::string::npos);
    // Without a probe result the advisory is still made, only without the sentence about the write
    // test, as there is no average to quote.
    const auto unmeasured = slow_backup_advisory(nullptr, "/srv/backups", 1.26);
    ASSERT_TRUE(unmeasured);
    EXPECT_EQ(unmeasured->second.find("write test"), std::string::npos);
    const auto share = slow_network_destination_advisory("//nas/backups", 0.5);
    ASSERT_TRUE(share);
    EXPECT_EQ(share->first, "Slow backup: 0.5 MB/s to a network share");
    EXPECT_NE(share->second.find("//nas/backups"), std::string::npos);
}

}  // namespace
}  // namespace vellumir
