// `vellumir backup` stopped from outside while it has temporary export items on the sample portal:
// SIGTERM (systemctl stop, timeout, a shutdown) and SIGHUP (a closed terminal) cancel the run as
// Ctrl-C does, so it deletes what it made, writes its partial report and exits with 128 + the
// signal; a second signal while it cleans up ends it at once. The handler is also tried alone.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/sample_backup.hpp"
#include "host/stop_signals.hpp"

namespace vellumir::testing {
namespace {

namespace fs = std::filesystem;


// Polls `done` for up to two minutes: a sanitized command reaches its first export in seconds on
// an idle machine and in a minute on a loaded one.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 12000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// The handler itself, in a child process of its own (its signals end that process): the first
// stop signal cancels and is remembered, a second one of any kind ends the process by that
// signal, and a hang-up inherited as ignored (nohup) changes nothing.
TEST(StopSignals, TheFirstCancelsASecondEndsAndAnIgnoredHangUpStaysIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto stopped_by = [](int first, int second) {
        std::atomic<bool> cancelled{false};
        host::install_stop_handlers(cancelled);
        raise(first);
        if (!cancelled.load() || host::first_stop_signal() != first) std::_Exit(3);
        raise(second);
        std::_Exit(4);  // the second signal did not end the process
    };
    EXPECT_EXIT(stopped_by(SIGTERM, SIGINT), ::testing::KilledBySignal(SIGINT), "");
    EXPECT_EXIT(stopped_by(SIGHUP, SIGHUP), ::testing::KilledBySignal(SIGHUP), "");
    EXPECT_EXIT(stopped_by(SIGINT, SIGTERM), ::testing::KilledBySignal(SIGTERM), "");
    const auto under_nohup = [] {
        std::signal(SIGHUP, SIG_IGN);
        std::atomic<bool> cancelled{false};
        host::install_stop_handlers(cancelled);
        raise(SIGHUP);
        std::_Exit(cancelled.load() || host::first_stop_signal() != 0 ? 3 : 0);
    };
    EXPECT_EXIT(under_nohup(), ::testing::ExitedWithCode(0), "");
}

struct StopCase {
    const char* name;
    int signal;
    int second = 0;  // sent once the clean-up deletes its first item; 0: none
};

TEST(StopSignals, AStopCancelsTheRunWhichCleansUpReportsAndExitsWith128PlusTheSignal) {
    const StopCase cases[] = {
        {"SIGTERM", SIGTERM},
        {"SIGHUP", SIGHUP},
        {"a second SIGTERM during the clean-up", SIGTERM, SIGTERM},
    };
    const SampleRunEnvironment environment;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp("vellumir-stop");
        SamplePortal sample;
        // The export jobs never finish: the run holds its temporary items until it is stopped.
        sample.fakes.item_exports.script_jobs({nlohmann::json{{"status", "processing"}}});
        const std::string deletes = "/sharing/rest/content/users/[^/]+/items/[^/]+/delete";
        // One member's items: a few hosted services to export keep the run short.
        const auto child = start_sample_backup(tmp, sample, {"owner_filter=bob_viewer"});

        // Stopped once an export item exists and the run polls its job.
        const bool exporting = eventually([&] { return sample.fakes.item_exports.status_reads() > 0; });
        // The clean-up's deletions (the run swept older temporary items before it began) are slow.
        const std::size_t swept = sample.portal.requests(deletes).size();
        if (c.second) sample.portal.script(deletes, std::vector<Fault>(8, Fault::delay(std::chrono::minutes(2))));
        child->signal(c.signal);
        bool cleaning = false;
        if (c.second) {
            cleaning = eventually([&] { return sample.portal.requests(deletes).size() > swept; });
            child->signal(c.second);
        }
        const int status = child->wait(c.second ? std::chrono::seconds(60) : whole_run_limit());
        const auto run = sample_backup_result(tmp, status);
        ASSERT_TRUE(exporting) << run.out << read_file(tmp.path() / "err.txt");
        const auto jobs = sample.fakes.item_exports.jobs();
        ASSERT_FALSE(jobs.empty());

        if (c.second) {
            EXPECT_TRUE(cleaning) << run.out;
            // Ended by the signal itself while its first deletion still waits for its answer.
            EXPECT_EQ(status, 128 + c.second) << run.out;
            continue;
        }
        EXPECT_EQ(status, 128 + c.signal) << run.out;
        if (run.folder.empty() || !fs::exists(run.folder / "Results.txt")) {
            ADD_FAILURE() << "no Results.txt\n" << run.out;
            continue;
        }
        const std::string results = read_file(run.folder / "Results.txt");
        EXPECT_TRUE(contains(results, "PARTIAL BACKUP - CANCELLED\n")) << results;
        EXPECT_TRUE(fs::exists(run.folder / "Inventory.csv"));
        EXPECT_FALSE(fs::exists(run.folder / "temp_do_not_open.csv"));
        EXPECT_TRUE(contains(run.out, "Backup cancelled. Cleaning up temporary items in portal...")) << run.out;
        for (const auto& job : jobs) {
            const bool left = sample.portal.with_org([&](FakeOrg& org) { return org.find_item(job.export_item_id) != nullptr; });
            EXPECT_TRUE(!left || contains(results, job.export_item_id)) << job.export_item_id << " left unnamed";
        }
    }
}

}  // namespace
}  // namespace vellumir::testing
