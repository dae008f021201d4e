// `vellumir backup` against the sample organization saving onto a drive with far less than the
// 1 GB the run keeps free: the run stops exporting, says why, records the items it did not reach
// as failed for that reason, and the command exits with status 1, never 0 or 2.
#include <gtest/gtest.h>

#include <string>

#include "host/sample_backup.hpp"
#include "support/small_drive.hpp"

namespace vellumir::testing {
namespace {

TEST(SampleRun, ALowDiskStopEndsTheCommandWithStatusOne) {
    TempDir tmp("vellumir-sample-disk");
    SmallDrive drive(tmp.path() / "backups", "64m");
    if (!drive.mounted()) GTEST_SKIP() << "mounting a small drive needs root";
    SamplePortal sample;

    const auto run = run_sample_backup(tmp, sample);
    ASSERT_NE(run.status, -1) << run.out;
    EXPECT_EQ(run.status, 1) << run.out;
    ASSERT_FALSE(run.folder.empty()) << run.out;
    const std::string results = read_file(run.folder / "Results.txt");
    EXPECT_NE(run.out.find("Low disk space detected. Stopping new item exports..."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Backup stopped before completion (low disk space)"), std::string::npos) << run.out;
    // The retry finalisation gives each unreached item its final failure with the stop's reason.
    EXPECT_NE(results.find("  Backup was stopped (low disk space) before this item completed ("), std::string::npos)
        << results;
}

}  // namespace
}  // namespace vellumir::testing
