// The end-of-run judgement of a backup's speed and the advisories made of it.
#include "companions/files/destination_probes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumir {
namespace {

TEST(Throughput, SlowOnlyUnderFiveMegabytesPerSecondOverAWindowWorthJudging) {
    struct Case {
        std::uint64_t bytes;
        double seconds;
        bool slow;
        double rate;
    };
    const std::vector<Case> cases = {
        {1'000'000'000, 100, false, 10.0},   // 10 MB/s
        {499'000'000, 100, true, 4.99},      // just under the line
        {500'000'000, 100, false, 5.0},      // on the line is not slow
        {1'000'000, 30, false, 0.0},         // too short a window to judge
        {0, 3600, false, 0.0},               // nothing written
    };
    for (const auto& c : cases) {
        const auto [slow, rate] = assess_throughput(c.bytes, c.seconds);
        EXPECT_EQ(slow, c.slow) << c.bytes << " bytes in " << c.seconds << " s";
        EXPECT_NEAR(rate, c.rate, 1e-9) << c.bytes << " bytes in " << c.seconds << " s";
    }
}

TEST(Throughput, AdvisoriesNameTheDestinationAndWhatToDo) {
    const auto local = slow_backup_advisory(nlohmann::json{{"avg_ms", 41.7}}, "/srv/backups", 1.26);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->first, "Slow backup: 1.3 MB/s to a local disk");
    EXPECT_NE(local->second.find("consider excluding /srv/backups from scanning"), std::string::npos);
    EXPECT_NE(local->second.find("took 42 ms per file on average"), std::string::npos);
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
