// The first export pass: permits, cancellation, low disk, the memory gate and breaker, and the
// early retries' scheduling, on the fake clock with scripted routes.

#include "courier/courier_fixture.hpp"

#include "companions/ledgers/disk_guard.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/runtime/memory_manager.hpp"
#include "companions/runtime/timeout.hpp"
#include "companions/runtime/work_pool.hpp"
#include "harvest/outcomes/outcomes.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace vellumir::testing {
namespace {

// Memory answers for the gate, restored afterwards.
class ScopedMemory {
public:
    explicit ScopedMemory(MemoryHooks hooks) { set_memory_hooks(std::move(hooks)); }
    ~ScopedMemory() { set_memory_hooks({}); }
};

class ScopedFreeSpace {
public:
    explicit ScopedFreeSpace(std::uint64_t bytes) {
        set_free_space_probe([bytes](const std::string&) { return bytes; });
    }
    ~ScopedFreeSpace() { set_free_space_probe(nullptr); }
};

class Breaker : public MemoryCircuitBreaker {
public:
    std::atomic<bool> trip{false};
    std::atomic<int> pressure{0}, progress{0};
    void note_pressure() override { ++pressure; }
    void note_progress() override { ++progress; }
    bool tripped() const override { return trip.load(); }
};

void add_items(CourierRun& run, int n, const std::string& type = "Web Map") {
    for (int i = 0; i < n; ++i) run.state->items.push_back(run.item("i" + std::to_string(i), type));
}

void run_loop(CourierRun& run) { courier::run_export_loop(run.state, run.config, run.csv_writer, run.csv_file); }

TEST(ExportLoop, EveryItemOnceWithNoMoreThanThreadCountInRoutesAtOnce) {
    ScopedFakeClock clock;
    ScopedLogCapture log;
    CourierRun run(true, 2);
    std::atomic<int> active{0}, peak{0};
    harvest::Routes r;
    r.download_json_with_resources = [&](const harvest::StatePtr&, const harvest::ConfigPtr&, const PortalItem&,
                                         const std::string&, int) -> harvest::RouteAnswer {
        const int now = ++active;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --active;
        return std::string("Success");
    };
    r.download_static = r.download_json_with_resources;  // the package item
    harvest::ScopedRoutes scoped(r);
    add_items(run, 8);
    run.state->items.push_back(run.item("vt", "Vector Tile Package"));

    run_loop(run);

    EXPECT_LE(peak.load(), 2);
    EXPECT_EQ(run.rows().size(), 9u);
    EXPECT_EQ(run.state->vtpk_titles, std::vector<std::string>{"T-vt"});
    EXPECT_EQ(run.state->_executor.get(), nullptr);
    EXPECT_TRUE(log->has("Initial item processing complete. Moving on to retries...", logging::INFO));
    EXPECT_EQ(run.state->semaphore->available(), 2);
}

// Queued all at once, every item's task waited in the pool from the pass's start to its turn.
TEST(ExportLoop, TheFirstPassKeepsOnlyABacklogQueued) {
    ScopedFakeClock clock;
    CourierRun run(true, 1);
    const int items = 300;
    const std::size_t backlog = 4 * 1 + 64;
    add_items(run, items);
    std::mutex mutex;
    std::size_t most_queued = 0;
    std::map<std::string, int> calls;
    harvest::Routes r;
    r.download_json_with_resources = [&](const harvest::StatePtr& state, const harvest::ConfigPtr&, const PortalItem& item,
                                         const std::string&, int) -> harvest::RouteAnswer {
        const auto pool = state->_executor.get();
        std::lock_guard lock(mutex);
        if (pool) most_queued = std::max(most_queued, pool->queued());
        ++calls[item.id];
        return std::string("Success");
    };
    harvest::ScopedRoutes scoped(r);
    run_loop(run);
    EXPECT_EQ(run.rows().size(), static_cast<std::size_t>(items));
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(items));
    for (const auto& [id, n] : calls) EXPECT_EQ(n, 1) << id;
    EXPECT_GT(most_queued, 0u);
    EXPECT_LE(most_queued, backlog);
}

TEST(ExportLoop, CancellationAndLowDiskStopSubmissions) {
    struct Case {
        const char* name;
        std::function<void(CourierRun&)> arrange;
        std::vector<std::string> console;
        const char* log_line;
    };
    const std::vector<Case> cases = {
        {"cancelled_flag", [](CourierRun& r) { r.state->_cancelled = true; },
         {"Cancellation detected. Stopping new item exports...", "Cancelling: Waiting for in-progress exports to finish..."},
         "Cancellation detected in export loop. Stopping new submissions."},
        {"cancel_check_only", [](CourierRun& r) { r.state->cancel_check = [] { return true; }; },
         {"Cancellation detected. Stopping new item exports..."},
         "Cancellation detected in export loop. Stopping new submissions."},
        {"low_disk", nullptr, {"Low disk space detected. Stopping new item exports..."},
         "Low-disk stop detected in export loop. Stopping new submissions."},
    };
    for (const auto& c : cases) {
        ScopedFakeClock clock;
        ScopedLogCapture log;
        CourierRun run;
        ScriptedRoutes routes;
        std::optional<ScopedFreeSpace> disk;
        if (!c.arrange) disk.emplace(DISK_STOP_FLOOR_BYTES - 1);
        add_items(run, 3);
        if (c.arrange) c.arrange(run);
        run_loop(run);
        EXPECT_TRUE(ScriptedRoutes::calls().empty()) << c.name;
        for (const auto& line : c.console) EXPECT_EQ(run.console_with(line).size(), 1u) << c.name << ": " << line;
        EXPECT_TRUE(log->has(c.log_line, logging::INFO)) << c.name;
        EXPECT_TRUE(log->has("Initial item processing complete. Moving on to retries...")) << c.name;
        if (!c.arrange) {
            EXPECT_EQ(run.state->disk_stop_reason.get(), "free space on the backup drive fell below 1.0 GB");
        }
    }
}

// The low-disk stop's CRITICAL line is logged whichever check sees the drive first: the loop's
// own, or a worker's disk guard, which raises the cancel flag as well.
TEST(ExportLoop, LowDiskDuringTheRunCancelsQueuedWork) {
    for (const bool worker_guard_first : {false, true}) {
        SCOPED_TRACE(worker_guard_first ? "a worker's guard sees it first" : "the loop sees it");
        ScopedFakeClock clock;
        ScopedLogCapture log;
        CourierRun run(true, 1);
        ScriptedRoutes routes;
        add_items(run, 4);
        std::atomic<bool> low{false};
        std::atomic<int> started{0};
        set_free_space_probe([&](const std::string&) { return low ? std::uint64_t{1} : DISK_STOP_FLOOR_BYTES * 4; });
        harvest::Routes r;
        r.download_json_with_resources = [&](const harvest::StatePtr& st, const harvest::ConfigPtr& cf,
                                             const PortalItem&, const std::string&, int) -> harvest::RouteAnswer {
            ++started;
            low = true;
            if (worker_guard_first) disk_should_stop(*st, *cf);
            const double end = monotonic_now() + 45;  // longer than one completion wait
            while (monotonic_now() < end) sleep_for(0.5);
            return std::string("Success");
        };
        harvest::ScopedRoutes scoped(r);
        run_loop(run);
        set_free_space_probe(nullptr);
        EXPECT_TRUE(log->has("Stopping backup for low disk space; winding down in-flight exports.", logging::CRITICAL))
            << log->all();
        EXPECT_TRUE(run.state->disk_stop.load());
        EXPECT_LT(started.load(), 4) << "queued items never start";
    }
}

TEST(ExportLoop, MemoryGateProceedsAfter119WaitsUnlessMemoryIsCritical) {
    ScopedFakeClock clock(0.00005);
    ScopedLogCapture log;
    CourierRun run;
    ScriptedRoutes routes;
    add_items(run, 1);
    ScopedMemory memory({.pressure_ok = [] { return false; }, .critical = [] { return false; }});
    run_loop(run);
    EXPECT_EQ(log->find("High memory pressure. Delaying spawn of new thread for 30 seconds.", logging::WARNING).size(), 119u);
    EXPECT_TRUE(log->has_exact(logging::ERROR,
                               "Memory pressure did not resolve after 60 minutes. Proceeding anyway to avoid indefinite stall."));
    EXPECT_EQ(run.rows().size(), 1u);
}

TEST(ExportLoop, CriticalMemoryHoldsSubmissionsPastTheCap) {
    ScopedFakeClock clock(0.00005);
    ScopedLogCapture log;
    CourierRun run;
    ScriptedRoutes routes;
    add_items(run, 1);
    std::atomic<int> probes{0};
    // Memory recovers at the 136th probe of the gate.
    ScopedMemory memory({.pressure_ok = [&] { return ++probes > 135; }, .critical = [] { return true; }});
    run_loop(run);
    EXPECT_EQ(log->find("Memory critically low after 60 minutes; holding new thread spawns instead of proceeding.",
                        logging::ERROR)
                  .size(),
              2u);  // at 120 and 130
    EXPECT_TRUE(log->has("(wait 121/120)", logging::WARNING));
    EXPECT_FALSE(log->has("Proceeding anyway"));
    EXPECT_EQ(run.rows().size(), 1u);
}

TEST(ExportLoop, BreakerTripInTheGateLeavesQueuedTasksToRun) {
    ScopedFakeClock clock;
    ScopedLogCapture log;
    CourierRun run(true, 1);
    ScriptedRoutes routes;
    add_items(run, 3);
    auto breaker = std::make_shared<Breaker>();
    breaker->trip = true;
    run.state->mem_circuit_breaker = breaker;
    std::atomic<int> probes{0};
    // Room for two items, then pressure.
    ScopedMemory memory({.pressure_ok = [&] { return ++probes <= 2; }, .critical = [] { return false; }});
    EXPECT_THROW(run_loop(run), MemoryCircuitBreakerTripped);
    EXPECT_EQ(run.state->_executor.get(), nullptr);
    EXPECT_FALSE(log->has("Initial item processing complete."));
    // The two queued items still run on the pool that was shut down without cancelling them.
    for (int i = 0; i < 200 && run.rows().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(run.rows().size(), 2u);
    EXPECT_GE(breaker->pressure.load(), 1);
}

TEST(ExportLoop, BreakerTripInTheMonitorCancelsQueuedTasks) {
    ScopedFakeClock clock;
    CourierRun run(true, 1);
    run.state->timeout_limit = 60;  // the hanging route's wrapper gives up soon after the test
    ScriptedRoutes routes;
    add_items(run, 3);
    routes.set("i0", Answer::hang());
    auto breaker = std::make_shared<Breaker>();
    breaker->trip = true;
    run.state->mem_circuit_breaker = breaker;
    EXPECT_THROW(run_loop(run), MemoryCircuitBreakerTripped);
    EXPECT_EQ(run.state->_executor.get(), nullptr);
    const auto calls = ScriptedRoutes::calls();
    for (const auto& c : calls) EXPECT_EQ(c.item_id, "i0") << "queued items never start";
}

TEST(ExportLoop, EmptyItemListRemovesOnlyAnEmptyBackupFolder) {
    for (const bool with_log : {false, true}) {
        ScopedFakeClock clock;
        CourierRun run;
        const auto folder = run.dir / "run";
        std::filesystem::create_directories(folder);
        if (with_log) write_file(folder / "Full_Log.log", "live log");
        run.state->dirName = folder.string();
        run.cfg().incremental_days = with_log ? 7 : 0;
        ScopedLogCapture logs;
        run_loop(run);
        EXPECT_EQ(std::filesystem::exists(folder), with_log);
        // The debug line says what was done, and promises nothing more.
        EXPECT_EQ(logs->has("Backup directory " + folder.string() + " kept for its log: ", logging::DEBUG), with_log);
        EXPECT_FALSE(logs->any_contains("below"));
        EXPECT_EQ(run.console_with(with_log ? "No items matching the parameters provided have been created or edited in the "
                                              "past 7 days."
                                            : "No items matched the parameters provided.")
                      .size(),
                  1u);
        EXPECT_TRUE(run.state->vtpk_titles.empty());
    }
}

// A task the test holds where it is until the test lets it go.
class HeldTask {
public:
    void hold() {
        std::unique_lock lock(shared_->mutex);
        shared_->cv.wait(lock, [&] { return shared_->released; });
    }
    void release() {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->released = true;
        }
        shared_->cv.notify_all();
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool released = false;
    };
    // Shared with the task, which may still be held once the test has failed.
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The items of the loop's tasks that stand in the run's table of live workers.
std::vector<std::string> loop_tasks_on(const CourierRun& run) {
    std::vector<std::string> ids;
    auto& table = get_running_tasks();
    for (const auto& key : table.snapshot_keys(run.state->dirName + ":"))
        if (const auto e = table.entry(key); e && e->alive() && e->operation() == "export_loop") ids.push_back(e->item_id());
    return ids;
}

// A stop lets the loop's pool go without waiting for its running tasks; a task still on its item
// may yet record the item's outcome, so it stays in the run's table of live workers, under its
// item, until it ends. The host's output hook holds the task (outside any route) until the test
// lets it go; the stop comes meanwhile.
TEST(ExportLoop, AStoppedLoopsRunningTaskStaysAmongTheRunsWorkersUntilItEnds) {
    ScopedFakeClock clock;
    CourierRun run(true, 1);
    ScriptedRoutes routes;
    add_items(run, 2);
    HeldTask held;
    if (!run.state->_stdout_callback) run.state->_stdout_callback = [](const std::string&) {};
    std::weak_ptr<BackupState> weak = run.state;
    run.state->_register_stdout = [weak, held](StdoutCallback) mutable -> std::optional<StdoutHandle> {
        if (const auto st = weak.lock()) st->_cancelled = true;
        held.hold();
        return std::nullopt;
    };

    run_loop(run);
    const auto on_items = loop_tasks_on(run);
    held.release();  // before any assertion can leave the test with the task held
    EXPECT_EQ(on_items, std::vector<std::string>{"i0"}) << "the queued item never started";
    EXPECT_TRUE(wait_until([&] { return loop_tasks_on(run).empty(); }, 600)) << "the task ended and left the table";
    EXPECT_TRUE(ScriptedRoutes::calls().empty()) << "the stopped task started no export";
}

// ---- Early retries ----

// A first-pass item that keeps its worker busy for `seconds` of fake time, so that the monitor
// finds idle capacity while it runs; with `until`, it stays busy until that holds instead (the
// fake time runs on every thread's waits, so a fixed span may end before a slow machine got
// through the early retries), giving up after a few thousand turns.
harvest::Routes busy_first_item(double seconds, std::function<bool(BackupState&)> until = {}) {
    // The scripted routes in force stay; only the tile route is made slow.
    harvest::Routes r = harvest::routes();
    r.export_tiles = [seconds, until](const harvest::StatePtr& state, const harvest::ConfigPtr&, const PortalItem& item,
                                      const std::string& folder) -> harvest::RouteAnswer {
        harvest::record_route_call({"export_tiles", item.id, std::nullopt, folder});
        const double end = monotonic_now() + seconds;
        for (int turn = 0; until ? (!until(*state) && turn < 5000) : monotonic_now() < end; ++turn) sleep_for(0.5);
        return std::string("Success");
    };
    return r;
}

TEST(EarlyRetries, SnapshotTakesEachItemOnceFromItsHighestQueue) {
    ScopedFakeClock clock;
    ScopedLogCapture log;
    ScopedMemory memory({.pressure_ok = [] { return true; }, .critical = [] { return false; }});
    CourierRun run(true, 4);
    ScriptedRoutes routes;
    // Busy until D, escalated from the bad-feature isolation, was taken for the fallback step.
    harvest::ScopedRoutes busy(busy_first_item(0, [](BackupState& st) {
        std::lock_guard lock(st.threadLock);
        return st.early_pass_12_done.contains("D");
    }));
    run.state->items.push_back(run.item("busy", "Vector Tile Service"));
    auto a = run.item("A", "Web Map");
    auto b = run.item("B", "Web Map");
    auto c = run.item("C", "Feature Service", {{"typeKeywords", {"Hosted Service"}}});
    auto d = run.item("D", "Feature Service", {{"typeKeywords", {"Hosted Service"}}});
    auto e = run.item("E", "Web Map");
    {
        std::lock_guard lock(run.state->threadLock);
        run.state->right_back_through = {a, a, b, e};
        run.state->early_pass_1_done.insert("E");  // taken once already: stays for the retry passes
        run.state->send_to_replica = {c};
        run.state->send_to_item_export = {d};
        run.state->send_to_find_bad_features = {d};
    }
    run_loop(run);

    EXPECT_TRUE(log->has_exact(logging::INFO, "EARLY_RETRY: 4 items (rbt=2, retry=0, export_fs=0, replica=1, fbf=1, shp=0) "
                                              "while 1 initial items in progress"))
        << log->all();
    EXPECT_EQ(run.console_with("Starting 4 retries early while 1 exports finish").size(), 1u);
    std::lock_guard lock(run.state->threadLock);
    EXPECT_EQ(run.state->early_pass_1_done, (std::set<std::string>{"A", "B", "E"}));
    EXPECT_TRUE(run.state->early_pass_11_fbf_done.contains("D"));
    EXPECT_TRUE(run.state->send_to_item_export.empty()) << "the lower queue's entry goes with the claim";
    ASSERT_EQ(run.state->right_back_through.size(), 1u);
    EXPECT_EQ(run.state->right_back_through[0].id, "E");
    EXPECT_TRUE(run.state->early_retry_in_flight.empty());
    EXPECT_EQ(run.state->early_pass_12_done.contains("D"), true) << "unresolved after isolation: the fallback step";
}

// An early retry's task stands in the run's table of live workers as a first-pass task does: a
// stop lets the pool go without waiting for it, and the stop's report waits only for the tasks
// in the table; one left out may save its item after the report named it "Not backed up". The
// retry's route holds it, having stopped the run, while the first pass's item ends on the stop.
TEST(EarlyRetries, AStoppedLoopsRetryStaysAmongTheRunsWorkersUntilItEnds) {
    struct Case {
        const char* name;
        void (*queue)(BackupState&, const PortalItem&);
    };
    const Case cases[] = {
        {"run right back through", [](BackupState& st, const PortalItem& item) { st.right_back_through = {item}; }},
        {"a static or JSON retry", [](BackupState& st, const PortalItem& item) { st.retry_items = {item}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock clock;
        ScopedMemory memory({.pressure_ok = [] { return true; }, .critical = [] { return false; }});
        CourierRun run(true, 2);
        ScriptedRoutes routes;
        HeldTask held;
        harvest::Routes r = busy_first_item(0, [](BackupState& st) { return st._cancelled.load(); });
        r.download_json_with_resources = [held](const harvest::StatePtr& state, const harvest::ConfigPtr&, const PortalItem&,
                                                const std::string&, int) mutable -> harvest::RouteAnswer {
            state->_cancelled = true;
            held.hold();
            return std::string("Success");
        };
        harvest::ScopedRoutes scoped(r);
        run.state->items.push_back(run.item("busy", "Vector Tile Service"));
        {
            std::lock_guard lock(run.state->threadLock);
            c.queue(*run.state, run.item("A", "Web Map"));
        }

        run_loop(run);
        const auto on_items = loop_tasks_on(run);
        held.release();  // before any assertion can leave the test with the task held
        EXPECT_NE(std::find(on_items.begin(), on_items.end(), "A"), on_items.end())
            << "the retry's task is not among the run's workers";
        EXPECT_TRUE(wait_until([&] { return loop_tasks_on(run).empty(); }, 600)) << "the task ended and left the table";
    }
}

TEST(EarlyRetries, NoSnapshotWhileTheBacklogExceedsTheThreadCount) {
    ScopedFakeClock clock;
    ScopedLogCapture log;
    ScopedMemory memory({.pressure_ok = [] { return true; }, .critical = [] { return false; }});
    CourierRun run(true, 1);
    ScriptedRoutes routes;
    harvest::ScopedRoutes busy(busy_first_item(40));
    run.state->items.push_back(run.item("busy", "Vector Tile Service"));
    run.state->items.push_back(run.item("next", "Vector Tile Service"));
    {
        std::lock_guard lock(run.state->threadLock);
        run.state->right_back_through = {run.item("A", "Web Map")};
    }
    run_loop(run);
    // With one worker and two unfinished futures the queue waits; once one is left it is drained.
    const auto lines = log->find("EARLY_RETRY: ");
    ASSERT_EQ(lines.size(), 1u) << log->all();
    EXPECT_NE(lines[0].find("while 1 initial items in progress"), std::string::npos);
}

}  // namespace
}  // namespace vellumir::testing
