// Stopping this run's lingering time-limited workers, and waiting for downloads still writing.

#include "retry/retry.hpp"

#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/timeout.hpp"
#include "support/console_capture.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace vellumir::testing {
namespace {

namespace fs = std::filesystem;

// A worker registered in the process-wide table; it ends on its cancel event when `obeys`.
struct FakeWorker {
    // Without `obeys` no thread is started, so the entry stands for a worker that never reacts to
    // a cancel request. It then looks alive until the test or the destructor marks it finished.
    FakeWorker(const std::string& key, bool obeys, std::function<void()> on_cancel = {})
        : key(key), entry(std::make_shared<WorkerEntry>("export_fs", "item")) {
        get_running_tasks().add(key, entry);
        if (obeys)
            thread = std::thread([e = entry, on_cancel] {
                while (!e->cancel_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // The hook runs before the entry is marked finished. Whatever it puts in the table
                // is therefore already there when a waiting caller sees this worker end.
                if (on_cancel) on_cancel();
                e->mark_finished();
            });
    }
    // The thread's loop tests only cancel_requested(), so the join relies on an obeying worker
    // having been cancelled by the code under test.
    ~FakeWorker() {
        entry->mark_finished();
        if (thread.joinable()) thread.join();
        // Only this worker's own entry is removed. A different entry registered since under the
        // same key is left alone.
        get_running_tasks().remove_if_same(key, entry);
    }
    std::string key;
    std::shared_ptr<WorkerEntry> entry;
    std::thread thread;
};

bool registered(const std::string& key) { return get_running_tasks().entry(key) != nullptr; }

TEST(CancelLingeringTimeoutTasks, OnlyThisRunsWorkersAreSignalledJoinedAndUnregistered) {
    ScopedFakeClock clock;
    ScopedLogCapture log;
    BackupState state;
    // Keys begin with the backup folder and a colon. The colon matters: "/backups/runAB:" also
    // begins with "/backups/runA", yet it belongs to another run.
    state.dirName = "/backups/runA";
    FakeWorker dead("/backups/runA:export_fs:1", false);
    // Marked finished before the call, so this is an entry whose worker ended without being
    // unregistered.
    dead.entry->mark_finished();
    FakeWorker obeys("/backups/runA:export_fs:2", true);
    FakeWorker ignores("/backups/runA:create_replica:3", false);
    auto replacement = std::make_shared<WorkerEntry>("export_fs", "item");
    // When cancelled, this worker registers a new entry under its own key. Removing by key alone
    // after the join would throw that new entry away.
    FakeWorker replaced("/backups/runA:export_fs:4", true,
                        [replacement] { get_running_tasks().add("/backups/runA:export_fs:4", replacement); });
    FakeWorker similar("/backups/runAB:export_fs:5", false);
    FakeWorker other("/backups/other:export_fs:6", false);

    // Of the four entries of this run, the dead one needs no cancelling and the ignoring one never
    // stops, which leaves 2.
    EXPECT_EQ(retry::_cancel_lingering_timeout_tasks(state), 2) << "the obeying worker and the replaced one";
    EXPECT_FALSE(registered(dead.key)) << "a dead entry goes, uncounted";
    EXPECT_FALSE(registered(obeys.key));
    EXPECT_TRUE(registered(ignores.key)) << "still running: kept for later code to see";
    EXPECT_EQ(get_running_tasks().entry(replaced.key), replacement) << "an entry registered anew stays";
    EXPECT_TRUE(registered(similar.key) && registered(other.key));
    EXPECT_FALSE(similar.entry->cancel_requested()) << "another run's worker is never signalled";
    EXPECT_FALSE(other.entry->cancel_requested());
    EXPECT_TRUE(log->has_exact(logging::INFO, "Cancelled lingering thread: /backups/runA:export_fs:2"));
    EXPECT_TRUE(log->has_exact(logging::INFO, "Cancelled lingering thread: /backups/runA:export_fs:4"));
    EXPECT_TRUE(log->has_exact(logging::INFO, "Lingering thread still running after cancel request: /backups/runA:create_replica:3"));
    EXPECT_FALSE(log->has("export_fs:1"));
    // The join time passes on the fake clock, so the test does not really wait ten seconds.
    EXPECT_GE(clock->total_slept(), 10.0) << "the ignoring worker was given its join time";
    // The destructor of `replaced` removes only its original entry, so the replacement has to be
    // taken out of the process-wide table here.
    get_running_tasks().remove_if_same(replaced.key, replacement);

    // No folder: the prefix is ":" alone.
    BackupState nameless;
    FakeWorker bare(":export_fs:7", false);
    bare.entry->mark_finished();
    ScopedLogCapture quiet;
    EXPECT_EQ(retry::_cancel_lingering_timeout_tasks(nameless), 0);
    EXPECT_FALSE(registered(bare.key));
    EXPECT_TRUE(registered(ignores.key));
    // Clearing away a dead entry is silent, and the ignoring worker of the other run, still in the
    // table, causes no line either.
    EXPECT_TRUE(quiet->records().empty());
}

// A clock whose 10-second sleeps (the folder samples) call a hook, so a test decides what
// happens in the backup folder between two samples; other sleeps call their own hook.
class SampleClock : public Clock {
public:
    double monotonic() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // A fixed start plus the fake seconds, so wall time and monotonic time advance together.
    double time() override { return 1'800'000'000.0 + monotonic(); }
    // Sleeping moves the fake time forward at once. The time is advanced before the hook is
    // called, so a hook sees the folder and the clock as they are at the end of the pause.
    void sleep(double seconds) override {
        int n = 0;
        {
            // The lock ends before the hooks run. A hook that read the clock while it was held
            // would lock the same non-recursive mutex twice.
            std::lock_guard lock(mutex_);
            now_ += seconds;
            // Samples are recognised by their exact length and numbered from 1. For any other
            // sleep n stays 0, which selects the on_wait branch.
            if (seconds == 10.0) n = ++samples_;
        }
        if (n && on_sample) on_sample(n);
        if (!n && on_wait) on_wait();
        if (!n) std::this_thread::sleep_for(std::chrono::microseconds(200));  // other threads move on
    }
    std::function<void(int)> on_sample;
    std::function<void()> on_wait;

private:
    std::mutex mutex_;
    double now_ = 0;
    int samples_ = 0;
};

struct WaitRun {
    // The members are built before this body runs, so the clock can be installed and the state
    // filled in here. One active download is listed because an empty list would make the disk
    // check return at once.
    WaitRun() {
        set_clock(clock);
        state->dirName = dir.path().string();
        // A recognisable phase is set so that the tests can check that it is restored after the
        // wait.
        state->current_phase.set(std::optional<std::string>("Retry Pass 10/11 bridge"));
        PortalItem p;
        p.id = "big";
        state->active_downloads.push_back(p);
        write_file(dir / "big.zip", std::string(1000, 'x'));
    }
    // Takes the fake clock out of global use before the members are destroyed, so the next test
    // does not inherit it.
    ~WaitRun() { set_clock(nullptr); }
    // Appends and does not overwrite, so repeated calls keep raising the folder's size. Missing
    // parent folders are created first.
    void grow(const std::string& name, std::size_t bytes) {
        fs::create_directories((dir / name).parent_path());
        std::ofstream(dir / name, std::ios::app) << std::string(bytes, 'y');
    }
    std::vector<std::string> lines_with(const std::string& needle) {
        std::vector<std::string> out;
        for (const auto& l : console->lines())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    std::string phase() { return state->current_phase.get().value_or(""); }

    std::shared_ptr<SampleClock> clock = std::make_shared<SampleClock>();
    TempDir dir{"vellumir-dlwait"};
    // Declared before `console`, whose initializer attaches to this state; members are built in
    // the order of declaration.
    std::shared_ptr<BackupState> state = std::make_shared<BackupState>();
    // Shared with the run state, which may outlive the test.
    std::shared_ptr<ConsoleCapture> console = ConsoleCapture::attach(*state);
};

TEST(CheckForActiveDl, FolderGrowthTable) {
    struct Case {
        const char* name;
        std::string grows;  // the file that grows at the first sample; empty: none
        bool counted;
    };
    const std::vector<Case> cases = {
        {"steady folder", "", false},
        {"an archive in a subfolder", "Feature Services/Parcels.zip", true},
        {"a log file", "Full_Log.log", false},
        {"a report", "inventory.csv", false},
        {"upper-case suffix counts", "NOTES.LOG", true},
    };
    for (const auto& c : cases) {
        ScopedLogCapture log;
        WaitRun run;
        // The file grows at the end of the first pause, just before the folder is measured, so
        // exactly one sample sees the extra 2 MB.
        run.clock->on_sample = [&](int n) {
            if (n == 1 && !c.grows.empty()) run.grow(c.grows, 2 * 1048576);
        };
        retry::_check_for_active_dl(*run.state);
        EXPECT_TRUE(log->has_exact(logging::INFO, "Checking disk for daemon writes (1 item(s) still in active_downloads)"));
        EXPECT_TRUE(log->has_exact(logging::INFO, "No file growth for 30s. Downloads appear complete.")) << c.name;
        EXPECT_EQ(run.lines_with("] Active download in progress (+2.0 MB in last 10s)").size(), c.counted ? 1u : 0u) << c.name;
        EXPECT_EQ(log->has("Backup folder still growing"), c.counted) << c.name;
        // Three quiet samples of 10 seconds end the wait at 30. Growth at the first sample
        // restarts that count, giving 10 + 30 = 40. The two ignored files leave the total at 30,
        // while "NOTES.LOG" counts because the suffix match is case-sensitive.
        EXPECT_EQ(run.clock->monotonic(), c.counted ? 40.0 : 30.0) << c.name;
        EXPECT_EQ(run.phase(), "Retry Pass 10/11 bridge") << "the caller's phase is back";
    }
}

TEST(CheckForActiveDl, ShrinkingCapsAndCancellation) {
    {
        // A partial file replaced by a smaller one counts as change, printed negative.
        ScopedLogCapture log;
        WaitRun run;
        std::string seen_phase;
        run.grow("part.zip", 2 * 1048576);
        run.clock->on_sample = [&](int n) {
            // The file drops from 2 MB to 1 MB, a change of -1.0 MB. The message has a fixed plus
            // sign before the number, hence "+-1.0".
            if (n == 1) write_file(run.dir / "part.zip", std::string(1048576, 'x'));
            // The phase is read at the second sample because the text for the first change is set
            // only after the first hook has returned.
            if (n == 2) seen_phase = run.phase();
        };
        retry::_check_for_active_dl(*run.state);
        EXPECT_EQ(run.lines_with("] Active download in progress (+-1.0 MB in last 10s)").size(), 1u);
        EXPECT_EQ(seen_phase, "Active download in progress (+-1.0 MB / 10s)");
        EXPECT_TRUE(log->has_exact(logging::INFO, "No file growth for 30s. Downloads appear complete."));
    }
    struct Cap {
        std::optional<std::int64_t> limit;
        const char* warning;
    };
    // The limit is in seconds. With none, or with 300 (5 minutes), the cap is 10 minutes; 7200
    // raises it to 7200 / 60 = 120 minutes.
    for (const Cap& c : {Cap{std::nullopt, "after 10 minutes (10-minute cap)"}, Cap{300, "after 10 minutes (10-minute cap)"},
                        Cap{7200, "after 120 minutes (120-minute cap)"}}) {
        ScopedLogCapture log;
        WaitRun run;
        run.state->timeout_limit = c.limit;
        // Half a megabyte at every sample means that the three quiet samples never come, so only
        // the cap can end the wait.
        run.clock->on_sample = [&](int) { run.grow("Parcels.zip", 1048576 / 2); };
        retry::_check_for_active_dl(*run.state);
        const auto warnings = log->find("Stopped waiting on backup-folder growth", logging::WARNING);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
        EXPECT_EQ(run.phase(), "Retry Pass 10/11 bridge");
    }
    {
        ScopedLogCapture log;
        WaitRun run;
        run.clock->on_sample = [&](int n) {
            run.grow("Parcels.zip", 1048576);
            // The folder grows in this same sample, so the wait would have gone on without the
            // cancellation.
            if (n == 2) run.state->_cancelled = true;
        };
        retry::_check_for_active_dl(*run.state);
        EXPECT_TRUE(log->has_exact(logging::INFO, "Active download wait interrupted by cancellation"));
        EXPECT_EQ(run.clock->monotonic(), 20.0) << "seen at the next iteration";
    }
    {
        ScopedLogCapture log;
        WaitRun run;
        run.state->item_registry.reset();
        {
            // The list is shared with worker threads elsewhere in the run, so it is changed under
            // its lock even though no worker is active here.
            std::lock_guard lock(run.state->threadLock);
            run.state->active_downloads.clear();
        }
        retry::_check_for_active_dl(*run.state);
        EXPECT_TRUE(log->has_exact(logging::INFO, "No items in active_downloads - skipping disk check"));
        EXPECT_FALSE(log->has("futures-based")) << "no registry: no tracker line";
        // The clock has not moved, so the check returned before its first sample.
        EXPECT_EQ(run.clock->monotonic(), 0.0);
    }
}

TEST(CheckForActiveDl, AnUnreadableFolderIsReportedOnceAndItsGrowthIsNotSeen) {
    // Permission checks do not bind root: the body runs as an unprivileged user there.
    EXPECT_TRUE(run_unprivileged([] {
        ScopedLogCapture log;
        WaitRun run;
        fs::create_directories(run.dir / "locked");
        run.grow("locked/Parcels.zip", 1000);
        // Locked only after the file is in place, so the first measurement already meets a folder
        // that it cannot enter.
        fs::permissions(run.dir / "locked", fs::perms::none);
        run.clock->on_sample = [&](int n) {
            if (n != 1) return;
            // The folder is opened just long enough to add 2 MB and is closed again before the
            // measurement. The growth is real but hidden.
            fs::permissions(run.dir / "locked", fs::perms::owner_all);
            run.grow("locked/Parcels.zip", 2 * 1048576);
            fs::permissions(run.dir / "locked", fs::perms::none);
        };
        retry::_check_for_active_dl(*run.state);
        // Access is given back so that the temporary directory can be removed with its contents.
        fs::permissions(run.dir / "locked", fs::perms::owner_all);
        const auto warnings = log->find("could not be read while measuring growth", logging::WARNING);
        ASSERT_EQ(warnings.size(), 1u) << "one warning, at the first sample";
        // rfind with position 0 matches only at the start of the text, so this checks the prefix
        // of the warning.
        EXPECT_EQ(warnings[0].rfind("1 directory/directories under the backup folder could not be read", 0), 0u) << warnings[0];
        EXPECT_NE(warnings[0].find("locked"), std::string::npos) << "names the first folder: " << warnings[0];
        EXPECT_TRUE(run.lines_with("Active download in progress").empty()) << "growth behind the folder is not seen";
        EXPECT_TRUE(log->has_exact(logging::INFO, "No file growth for 30s. Downloads appear complete."));
    }));
}

TEST(CheckForActiveDl, TrackedJobsAreWaitedForFirst) {
    ScopedLogCapture log;
    WaitRun run;
    {
        std::lock_guard lock(run.state->threadLock);
        // With the list emptied, the registry's future is the only sign of a running download, and
        // no folder samples follow.
        run.state->active_downloads.clear();
    }
    run.state->item_registry = std::make_shared<ItemRegistry>();
    PortalItem p;
    p.id = "slow";
    auto record = run.state->item_registry->register_item(p);
    auto gate = std::make_shared<Gate>();
    WorkPool pool(1);
    auto future = pool.submit([gate] { gate->wait(); });
    record->set_future(future.shared());
    // The job ends during the wait's first pause, however slowly its worker is scheduled.
    int pauses = 0;
    run.clock->on_wait = [&] {
        // Only the first pause releases the job. Later pauses are counted but do nothing.
        if (++pauses > 1) return;
        EXPECT_EQ(run.phase(), "Waiting for 1 active download(s)");
        gate->release();
        // Waiting here makes the future ready before the pause returns, so the result does not
        // depend on thread scheduling.
        future.shared().wait();
    };
    retry::_check_for_active_dl(*run.state);
    run.clock->on_wait = nullptr;
    EXPECT_GE(pauses, 1);
    EXPECT_TRUE(log->has_exact(logging::INFO, "Waiting for 1 active downloads (futures-based)"));
    EXPECT_TRUE(log->has_exact(logging::INFO, "Download wait complete: 1 completed, timed_out=0"));
    EXPECT_EQ(run.lines_with("] Waiting for 1 active downloads to complete").size(), 1u);
    EXPECT_EQ(run.phase(), "Retry Pass 10/11 bridge");

    // Nothing running any more; then a cancelled run with a job running skips the wait.
    ScopedLogCapture second;
    // The record still holds the first future, but it has finished and so does not count as
    // active.
    retry::_check_for_active_dl(*run.state);
    EXPECT_TRUE(second->has_exact(logging::INFO, "No active futures detected (futures-based check)"));
    auto gate2 = std::make_shared<Gate>();
    auto running = pool.submit([gate2] { gate2->wait(); });
    record->set_future(running.shared());
    // The job is really running this time, so the skip can come only from the cancel check.
    run.state->cancel_check = [] { return true; };
    ScopedLogCapture third;
    retry::_check_for_active_dl(*run.state);
    EXPECT_TRUE(third->has_exact(logging::INFO, "Skipping active download wait - cancelled"));
    EXPECT_FALSE(third->has("Download wait complete"));
    // The pool's single worker is still blocked on this gate and has to be let go before the pool
    // is destroyed.
    gate2->release();
}

}  // namespace
}  // namespace vellumir::testing
