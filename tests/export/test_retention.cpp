// Retention of older backups under the save path: what is old, what always stays, and what is
// never touched.

#include <ctime>

#include "companions/files/cleanup.hpp"
#include "export/finalize_fixture.hpp"
#include "support/log_capture.hpp"

namespace vellumir::finalize_testing {
namespace {

// The tests fill a temporary save path with named folders and files, run delete_old_backups on it
// and compare what is left. Everything is created within moments, so it is the stamp in a name,
// measured against a fixed time, that makes a backup old. The fixture's run() holds that time at
// noon on 14 December 2026, while the test with partial nights sets its own for each night. A save
// path that does not exist has to raise.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h = 12) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    // A negative value has mktime work out whether summer time applies on that date; 0 could put a
    // summer noon an hour off.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class RetentionTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root_.path()); }
    fs::path folder(const std::string& name) {
        fs::create_directories(root_.path() / name);
        write_text(root_.path() / name / "Results.txt", "r");
        return root_.path() / name;
    }
    fs::path file(const std::string& name) {
        write_text(root_.path() / name, "PK");
        return root_.path() / name;
    }
    // Returns the count delete_old_backups reports. With now at 14 December 12:00, 30 days puts
    // the limit at 14 November 12:00 and 7 days at 7 December 12:00.
    std::size_t run(std::int64_t days, bool keep_monthly, bool dry_run = false, const std::string& current = "") {
        RetentionOptions o;
        o.dry_run = dry_run;
        o.filename_prefix = "Backup";
        o.current_backup = current;
        o.now = local_time(2026, 12, 14);
        return delete_old_backups(root_.path().string(), days, keep_monthly, nullptr, o);
    }
    vellumir::testing::TempDir root_{"vellumir-retention"};
};

// With the limit at 14 November, only the backups of 1 and 2 November may go. The entries stamped
// 2019 and 2020 are far older, so their name or kind has to keep them.
TEST_F(RetentionTest, OldBackupsGoAndEverythingElseStays) {
    const auto old_folder = folder("Backup_2026-11-01_08-00-00");
    const auto old_zip = file("Backup_2026-11-02_08-00-00.zip");
    const auto young = folder("Backup_2026-12-10_08-00-00");
    const auto newest = folder("Backup_2026-12-13_08-00-00");
    const auto other_prefix = folder("Other_2020-01-01_00-00-00");
    const auto bad_stamp = folder("Backup_2020-01-01_00-00");
    const auto suffixed = folder("Backup_2020-01-01_00-00-00_copy");
    const auto loose_file = file("Backup_2020-01-01_00-00-00");  // a file named like a folder
    const auto partial = file("Backup_2020-01-02_00-00-00.zip.tmp.Ab12Cd");  // no backup: never counted
    const auto target = folder("Elsewhere");
    // The link has the name of an old backup. Following it would empty Elsewhere, so both the link
    // and its target are checked below.
    fs::create_directory_symlink(target, root_.path() / "Backup_2019-01-01_00-00-00");
    // A well-formed old name one level further down stays: only direct children of the save path
    // count.
    const auto nested = root_.path() / "Elsewhere" / "Backup_2019-01-01_00-00-00";
    fs::create_directories(nested);

    EXPECT_EQ(run(30, false), 2u);
    EXPECT_FALSE(fs::exists(old_folder));
    EXPECT_FALSE(fs::exists(old_zip));
    for (const auto& kept : {young, newest, other_prefix, bad_stamp, suffixed, loose_file, partial, target, nested})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    // fs::exists follows a link and would speak for Elsewhere; is_symlink looks at the link
    // itself.
    EXPECT_TRUE(fs::is_symlink(root_.path() / "Backup_2019-01-01_00-00-00"));
}

TEST_F(RetentionTest, WhatAlwaysStays) {
    struct Case {
        const char* name;
        std::vector<std::string> backups;
        bool keep_monthly;
        std::string current;
        std::vector<std::string> kept;
    };
    // The limit is 7 December 12:00. In the monthly case 3 September and 1 October stay as the
    // first of their months, while 20 September and 15 October go. In the last case 2020 stays as
    // the current backup and 2021 as the newest, so nothing is deleted.
    const Case cases[] = {
        {"the newest backup, however old", {"Backup_2020-01-01_00-00-00", "Backup_2021-01-01_00-00-00"}, false, "",
         {"Backup_2021-01-01_00-00-00"}},
        {"a folder and its archive go together",
         {"Backup_2020-01-01_00-00-00", "Backup_2020-01-01_00-00-00.zip", "Backup_2026-12-14_10-00-00.zip"}, false, "",
         {"Backup_2026-12-14_10-00-00.zip"}},
        {"the oldest of each month with keep_monthly",
         {"Backup_2026-09-03_00-00-00", "Backup_2026-09-20_00-00-00", "Backup_2026-10-01_00-00-00",
          "Backup_2026-10-15_00-00-00", "Backup_2026-12-14_10-00-00"},
         true, "", {"Backup_2026-09-03_00-00-00", "Backup_2026-10-01_00-00-00", "Backup_2026-12-14_10-00-00"}},
        {"this run's backup", {"Backup_2020-01-01_00-00-00", "Backup_2021-01-01_00-00-00"}, false,
         "Backup_2020-01-01_00-00-00", {"Backup_2020-01-01_00-00-00", "Backup_2021-01-01_00-00-00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_.path());
        fs::create_directories(root_.path());
        for (const auto& b : c.backups) b.ends_with(".zip") ? file(b) : folder(b);
        run(7, c.keep_monthly, false, c.current);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(root_.path())) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.kept);
    }
}

// Nights that each save only part of the organization (a portal outage) never age out the last
// complete backup, whatever days_to_delete says; the standing is read from the backup itself (its
// record, here inside an archive renamed since), and the protection moves on once a later night
// is complete again.
TEST_F(RetentionTest, TheNewestCompleteBackupOutlivesNightsOfPartialOnes) {
    vellumir::testing::ScopedLogCapture log;
    auto night = [&](int day, bool complete) {
        const std::string name = "Backup_2026-12-" + std::to_string(day) + "_02-00-00";
        write_text(folder(name) / "Backup_Status.json",
                   complete ? "{\"complete\": true, \"status\": 0}\n" : "{\"complete\": false, \"status\": 2}\n");
        return name;
    };
    // Runs retention at 03:00 with one day to keep, an hour after that night's backup. The limit
    // is then 03:00 the day before, so the previous night's backup of 02:00, 25 hours old, is just
    // past it.
    auto retention_after = [&](const std::string& current, int day) {
        RetentionOptions o;
        o.filename_prefix = "Backup";
        o.current_backup = current;
        o.now = local_time(2026, 12, day, 3);
        delete_old_backups(root_.path().string(), 1, false, nullptr, o);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(root_.path())) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        return left;
    };
    // The complete night, packed, and its archive renamed since.
    const std::string first = night(10, true);
    const std::string archive = create_zip_archive((root_.path() / first).string(), nullptr);
    ASSERT_FALSE(archive.empty());
    fs::remove_all(root_.path() / first);
    // The new stamp, 9 December 02:00, lies before the first limit of 10 December 03:00, so by age
    // alone the archive would go at once.
    const fs::path renamed = root_.path() / "Backup_2026-12-09_02-00-00.zip";
    fs::rename(archive, renamed);

    const std::string kept = renamed.filename().string();
    EXPECT_EQ(retention_after(night(11, false), 11), (std::vector<std::string>{kept, "Backup_2026-12-11_02-00-00"}));
    EXPECT_EQ(retention_after(night(12, false), 12), (std::vector<std::string>{kept, "Backup_2026-12-12_02-00-00"}));
    EXPECT_EQ(retention_after(night(13, false), 13), (std::vector<std::string>{kept, "Backup_2026-12-13_02-00-00"}));
    EXPECT_TRUE(log->has("Kept " + renamed.string() + ": the newest complete backup", logging::INFO)) << log->all();
    // The 14th is now both the newest and the newest complete, so the archive loses its protection
    // and goes with the 13th.
    EXPECT_EQ(retention_after(night(14, true), 14), std::vector<std::string>{"Backup_2026-12-14_02-00-00"});
}

TEST_F(RetentionTest, ADryRunDeletesNothing) {
    const auto old = folder("Backup_2020-01-01_00-00-00");
    // Without this newer backup the old one would be the newest, would stay, and the count would
    // be 0.
    folder("Backup_2026-12-14_10-00-00");
    EXPECT_EQ(run(7, false, true), 1u);
    EXPECT_TRUE(fs::exists(old));
}

TEST_F(RetentionTest, AMissingSavePathRaises) {
    EXPECT_THROW(delete_old_backups((root_.path() / "missing").string(), 7, false, nullptr, {}),
                 fs::filesystem_error);
}

}  // namespace
}  // namespace vellumir::finalize_testing
