// `vellumir backup` against the sample organization saving onto a drive with less than the 1 GB
// the run keeps free, from the start or from part-way through the export: the run stops as a
// cancellation does (no archive, no retention, no other step of the end of a run), puts the
// portal back, says in Results.txt why it stopped, keeps the older backup beside it, and the
// command exits with status 1, never 0 or 2.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/sample_backup.hpp"
#include "support/item_export_fakes.hpp"
#include "support/small_drive.hpp"

namespace vellumir::testing {
namespace {

namespace fs = std::filesystem;

// The entries of the save folder other than `older`: the run's backup folder and anything else
// it left there (an archive).
std::vector<fs::path> entries_beside(const fs::path& save, const fs::path& older) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(save))
        if (e.path() != older) out.push_back(e.path());
    return out;
}

TEST(SampleRun, ALowDiskStopEndsTheRunAsACancellationAndKeepsTheOlderBackup) {
    struct Case {
        const char* name;
        const char* drive;    // the small drive's size
        bool before_exports;  // under the floor before the first export
    };
    const Case cases[] = {
        {"under the floor from the start", "64m", true},
        // A few MB above the floor: the first items fit, and the drive falls under the floor
        // while the rest are exported.
        {"under the floor part-way", "1028m", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp("vellumir-sample-disk");
        SmallDrive drive(tmp.path() / "backups", c.drive);
        if (!drive.mounted()) GTEST_SKIP() << "mounting a small drive needs root";
        // An older backup that retention would delete: named as the run names its folders, years old.
        const fs::path older = drive.path() / "VellumirDemo_2020-01-01_00-00-00";
        fs::create_directories(older);
        { std::ofstream(older / "Results.txt") << "an older night\n"; }
        SamplePortal sample;

        const auto run = run_sample_backup(tmp, sample, {"days_to_delete=7", "zip_results=true"});
        ASSERT_NE(run.status, -1) << run.out;
        EXPECT_EQ(run.status, 1) << run.out;

        // The older night is kept, and the run left its folder as it was: no archive.
        EXPECT_TRUE(fs::exists(older / "Results.txt")) << run.out;
        const auto beside = entries_beside(drive.path(), older);
        ASSERT_EQ(beside.size(), 1u) << run.out;
        const fs::path folder = beside[0];
        ASSERT_TRUE(fs::is_directory(folder)) << folder;

        // Through the cancellation: the portal's clean-up when the run had worked on it, the
        // low-disk report, none of the end of a finished run (its clean-up, archive, retention).
        if (c.before_exports) {
            EXPECT_NE(run.out.find("Low disk space detected. Stopping new item exports..."), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("\nBackup cancelled.\n"), std::string::npos) << run.out;
        } else {
            EXPECT_NE(run.out.find("Backup stopped (low disk). Cleaning up temporary items in portal..."), std::string::npos)
                << run.out;
        }
        EXPECT_NE(run.out.find("Backup stopped before completion (low disk space)"), std::string::npos) << run.out;
        for (const char* end_of_run :
             {"Finishing: Running cleanup and finalization...", "Skipping the zip step", "Retention skipped"})
            EXPECT_EQ(run.out.find(end_of_run), std::string::npos) << end_of_run << "\n" << run.out;
        const std::string results = read_file(folder / "Results.txt");
        const std::string bang(70, '!');
        EXPECT_TRUE(results.starts_with(bang + "\nPARTIAL BACKUP - STOPPED (LOW DISK SPACE)\n" + bang + "\n")) << results;
        EXPECT_NE(results.find("\" because free space on the backup drive fell below 1.0 GB.\n"), std::string::npos)
            << results;
        const std::string inventory = read_file(folder / "Inventory.csv");
        EXPECT_FALSE(fs::exists(folder / "temp_do_not_open.csv"));
        if (c.before_exports) {
            EXPECT_NE(inventory.find(",Not backed up (the backup was stopped before this item),"), std::string::npos)
                << inventory;
        }

        // No temporary export item of the run stays on the portal; what is left carrying the
        // marker is the hosted service of that name, which is no export item.
        EXPECT_EQ(temporary_items(sample.portal), std::vector<std::string>{"7a1c0000000000000000000000000005"}) << run.out;
    }
}

}  // namespace
}  // namespace vellumir::testing
