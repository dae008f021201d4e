// The report and the inventory of a stopped run: made once the workers still on an item have
// ended (within a limit), so that no row contradicts the folder; and the banner's counts.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "companions/runtime/clock.hpp"
#include "companions/runtime/timeout.hpp"
#include "conductor/results/results_fixture.hpp"
#include "discovery/filters_detail.hpp"

namespace vellumir::conductor::testing {
namespace {

namespace fs = std::filesystem;

const std::string kStopHeader = "ID,Title,Type,owner,Result,Size,URL,Tags\n";

// Workers that a stop found on an item: each waits until the test lets the workers go, then
// saves its item's file and records its success, as an export that ends after the stop does.
class LateWorkers {
public:
    // Starts a route's time-limited worker for `id` whose caller gives up at once: the worker
    // goes on by itself, as one the stopped loop left behind.
    void start(const StatePtr& state, const std::string& id) {
        TimedCall call;
        call.folder = state->dirName;
        call.operation = "download_static";
        call.item_id = id;
        auto shared = shared_;
        const auto result = run_with_timeout<void>(timeout(0.0), call, [shared, state, id](const CancelToken&) {
            {
                std::unique_lock lock(shared->mutex);
                shared->cv.wait(lock, [&] { return shared->released; });
            }
            write_file(fs::path(state->dirName) / (id + ".pdf"), "%PDF-1.7 saved after the stop");
            state->item_registry->update_status(id, ItemStatus::SUCCESS);
            std::lock_guard lock(shared->mutex);
            ++shared->finished;
            shared->cv.notify_all();
        });
        EXPECT_TRUE(result.timed_out()) << "the caller did not wait for the worker";
        ++started_;
    }
    void release() {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->released = true;
        }
        shared_->cv.notify_all();
    }
    // Lets the workers go and waits for them: none may outlive the scratch folder it writes to.
    void release_and_wait() {
        release();
        std::unique_lock lock(shared_->mutex);
        EXPECT_TRUE(shared_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return shared_->finished == started_; }));
    }
    ~LateWorkers() { release_and_wait(); }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool released = false;
        int finished = 0;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    int started_ = 0;
};

// Every console line also goes to `also` (the fixture keeps its own copy of the console).
void also_on_console(ResultsFixture& f, std::function<void(const std::string&)> also) {
    auto kept = f.state->_stdout_callback;
    f.state->_stdout_callback = [kept, also = std::move(also)](const std::string& line) {
        kept(line);
        also(line);
    };
}

std::map<std::string, std::string> final_results(const ResultsFixture& f) {
    std::map<std::string, std::string> out;
    for (const auto& row : _read_inventory_rows(f.final_inventory()).rows) out[row[0]] = row[4];
    return out;
}

// A stop during the export: two exports still under way end after it and save their items (one
// left without a row when the loop's inventory writer was closed, one whose orphan row said
// "Backup error"); one download the stop cut short ended without an outcome; one item was never
// begun; one was excluded. The workers are let go once the report says it waits for them.
TEST(StopReport, ExportsThatEndAfterTheStopAreCountedAndEveryRowAgreesWithTheFolder) {
    ResultsFixture f;
    vellumir::testing::ScopedLogCapture logs;
    for (const char* id : {"kept", "late", "orphaned", "cut", "never", "excl"}) f.add(id, std::string("T-") + id, "PDF");
    f.succeed("kept");
    write_file(f.dir / "kept.pdf", "%PDF-1.7 saved before the stop");
    for (const char* id : {"late", "orphaned", "cut"}) f.state->item_registry->update_status(id, ItemStatus::IN_PROGRESS);
    f.fail("orphaned", "Backup was cancelled before this item completed");
    f.skip("excl", SkipCategory::EXCLUDED_TYPE, "Excluded (PDF)");
    write_file(f.temp_inventory(), kStopHeader + "kept,T-kept,PDF,,Success,1,,\norphaned,T-orphaned,PDF,,Backup error,1,,\n"
                                                 "excl,T-excl,PDF,,Excluded (PDF),1,,\n");
    f.state->_cancelled.store(true);
    f.state->_cancelled_phase.set(std::string("Exporting items"));

    LateWorkers workers;
    workers.start(f.state, "late");
    workers.start(f.state, "orphaned");
    also_on_console(f, [&workers](const std::string& line) {
        if (line.find("still being backed up") != std::string::npos) workers.release();
    });
    ScopedRunServices quiet(RunServices{.build_results_summary = [](const StatePtr&, const ConfigPtr&, StartTime) {}});

    _write_cancellation_results(f.state, f.config, std::nullopt);
    workers.release_and_wait();

    EXPECT_EQ(lines_of(f.printed()).front(),
              "Waiting for 2 item(s) still being backed up before finishing the inventory...")
        << f.printed();
    const auto results = final_results(f);
    EXPECT_EQ(results, (std::map<std::string, std::string>{
                           {"kept", "Success"},
                           {"late", "Success"},
                           {"orphaned", "Success"},
                           {"cut", "Not backed up (the backup was stopped while this item was being backed up)"},
                           {"never", "Not backed up (the backup was stopped before this item)"},
                           {"excl", "Excluded (PDF)"},
                       }));
    for (const auto& [id, result] : results)
        EXPECT_EQ(result.rfind("Success", 0) == 0, fs::exists(f.dir / (id + ".pdf"))) << id << ": " << result;
    const std::string report = read_file(f.dir / "Results.txt");
    EXPECT_TRUE(has_text(report, "Items discovered: 6\nExcluded (by the settings, or nothing to back up): 1\n"
                                 "Not backed up (failed, or not reached before the stop): 2\n"))
        << report;
    EXPECT_FALSE(logs->has("the inventory is finished without them"));
}

// A run stopped while its one item, a PDF, was under way, before the loop wrote its row.
void stopped_on(ResultsFixture& f, const std::string& id) {
    f.add(id, "T-" + id, "PDF");
    f.state->item_registry->update_status(id, ItemStatus::IN_PROGRESS);
    write_file(f.temp_inventory(), kStopHeader);
    f.state->_cancelled.store(true);
}

// A worker that does not end within the limit is not waited for longer: the report and the
// inventory are made, its item named as one the stop came upon, and the log says so.
TEST(StopReport, AWorkerPastTheLimitIsNotWaitedForAndItsItemIsNamedAsUnderWay) {
    ScopedFakeClock clock;
    ResultsFixture f;
    vellumir::testing::ScopedLogCapture logs;
    const ResultsLimits saved = results_limits();
    ResultsLimits limits = saved;
    limits.stopped_workers_wait = 5;
    set_results_limits(limits);
    stopped_on(f, "stuck");
    ScopedRunServices quiet(RunServices{.build_results_summary = [](const StatePtr&, const ConfigPtr&, StartTime) {}});
    LateWorkers workers;
    workers.start(f.state, "stuck");

    _write_cancellation_results(f.state, f.config, std::nullopt);
    set_results_limits(saved);

    EXPECT_TRUE(logs->has_exact(logging::WARNING, "1 worker(s) still on an item after 5 s; the inventory is finished "
                                                  "without them"))
        << logs->all();
    EXPECT_EQ(final_results(f), (std::map<std::string, std::string>{
                                    {"stuck",
                                     "Not backed up (the backup was stopped while this item was being backed up)"}}));
    EXPECT_TRUE(fs::exists(f.dir / "Results.txt"));
    EXPECT_FALSE(fs::exists(f.dir / "stuck.pdf"));
}

// A type folder is made when an item of the type is saved: a run stopped before any item of a
// type leaves no folder for it, nor one an export made for an item it did not save.
TEST(StopReport, LeavesNoEmptyTypeFolder) {
    ResultsFixture f;
    f.add("pdf", "Minutes", "PDF");
    f.add("map", "City Map", "Web Map");
    f.add("fs", "Parcels", "Feature Service");
    f.add("tiles", "Basemap", "Vector Tile Service");
    // Discovery names the folders the export will fill and checks their length.
    discovery::detail::_create_directory_structure(f.state, *f.config, f.state->items);
    // The PDF was saved; the web map's export made its folder and was stopped before its file.
    write_file(f.dir / "PDF" / "Minutes_pdf.pdf", "%PDF-1.7");
    f.succeed("pdf");
    fs::create_directories(f.dir / "Web Map" / "Thumbnails");
    f.state->item_registry->update_status("map", ItemStatus::IN_PROGRESS);
    write_file(f.temp_inventory(), kStopHeader + "pdf,Minutes,PDF,,Success,1,,\n");
    f.state->_cancelled.store(true);
    ScopedRunServices quiet(RunServices{.build_results_summary = [](const StatePtr&, const ConfigPtr&, StartTime) {}});

    _write_cancellation_results(f.state, f.config, std::nullopt);

    std::set<std::string> folders;
    for (const auto& entry : fs::recursive_directory_iterator(f.dir.path()))
        if (entry.is_directory()) folders.insert(fs::relative(entry.path(), f.dir.path()).string());
    EXPECT_EQ(folders, std::set<std::string>{"PDF"});
    EXPECT_TRUE(fs::exists(f.dir / "Results.txt"));
}

// A fake clock that, once its time has reached `at`, does `then` (on the thread that slept).
class ClockThatActsAt : public FakeClock {
public:
    ClockThatActsAt(double at, std::function<void()> then) : at_(at), then_(std::move(then)) {}
    void sleep(double seconds) override {
        FakeClock::sleep(seconds);
        if (then_ && monotonic() >= at_) std::exchange(then_, nullptr)();
    }

private:
    double at_;
    std::function<void()> then_;
};

// The stop's report waits for the workers on an item as long as the documented bound, ten
// minutes (docs/output.md), which the code's own limit sets: a worker that ends a second before
// it is waited for and its item counted, one still on its item at the bound is not. Read on a
// fake clock from the code's defaults, no limit of the test's own.
TEST(StopReport, TheWaitForTheWorkersOnAnItemIsTheDocumentedTenMinutes) {
    const double bound = ResultsLimits{}.stopped_workers_wait;
    EXPECT_EQ(bound, 600) << "docs/output.md: the workers are waited for at most 600 s";
    ASSERT_EQ(results_limits().stopped_workers_wait, bound) << "another test left its own limit";
    struct Case {
        const char* name;
        double ends_at;  // on the run's clock; past the bound: only once the report is made
        const char* result;
    };
    const Case cases[] = {
        {"a worker that ends a second before the bound", bound - 1, "Success"},
        {"a worker still on its item at the bound", bound + 1,
         "Not backed up (the backup was stopped while this item was being backed up)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResultsFixture f;
        vellumir::testing::ScopedLogCapture logs;
        stopped_on(f, "late");
        ScopedRunServices quiet(RunServices{.build_results_summary = [](const StatePtr&, const ConfigPtr&, StartTime) {}});
        LateWorkers workers;
        workers.start(f.state, "late");
        // The worker ends, and leaves the table of live workers, before the clock goes on.
        const auto on_items = [state = f.state] {
            auto& table = get_running_tasks();
            for (const auto& key : table.snapshot_keys(state->dirName + ":"))
                if (const auto e = table.entry(key); e && e->alive() && !e->item_id().empty()) return true;
            return false;
        };
        auto clock = std::make_shared<ClockThatActsAt>(c.ends_at, [&] {
            workers.release_and_wait();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (on_items() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        const auto previous = current_clock();
        set_clock(clock);
        _write_cancellation_results(f.state, f.config, std::nullopt);
        const double waited = clock->monotonic();
        set_clock(previous);

        EXPECT_EQ(final_results(f), (std::map<std::string, std::string>{{"late", c.result}}));
        if (c.ends_at < bound) {
            EXPECT_NEAR(waited, c.ends_at, 1.0) << "the report was made once the worker had ended";
            EXPECT_FALSE(logs->has("the inventory is finished without them"));
        } else {
            EXPECT_NEAR(waited, bound, 1e-6) << "the report was made at the bound";
            EXPECT_TRUE(logs->has_exact(logging::WARNING, "1 worker(s) still on an item after 600 s; the inventory is "
                                                          "finished without them"))
                << logs->all();
        }
    }
}

// The banner's count of what the stop cost leaves out the excluded items, which it counts apart;
// items discovery itself left out are not among the discovered ones.
TEST(StopReport, TheBannerCountsExcludedItemsApart) {
    struct Case {
        const char* name;
        int discovered;
        int succeeded;
        std::vector<SkipCategory> excluded;        // skips of discovered items
        std::vector<SkipCategory> left_by_discovery;  // skips of items discovery dropped
        std::string counts;                        // the banner's lines from "Items discovered: "
    };
    const std::vector<Case> cases = {
        {"nothing excluded", 3, 1, {}, {}, "Items discovered: 3\nNot backed up (failed, or not reached before the stop): 2\n"},
        {"excluded items apart",
         5,
         1,
         {SkipCategory::EXCLUDED_TYPE, SkipCategory::EMPTY_ITEM},
         {},
         "Items discovered: 5\nExcluded (by the settings, or nothing to back up): 2\n"
         "Not backed up (failed, or not reached before the stop): 2\n"},
        {"every item saved or excluded",
         3,
         1,
         {SkipCategory::REFERENCED_SERVICE, SkipCategory::NON_EXPORTABLE},
         {},
         "Items discovered: 3\nExcluded (by the settings, or nothing to back up): 2\n"
         "Not backed up (failed, or not reached before the stop): 0\n"},
        {"discovery's own skips are not discovered items",
         3,
         1,
         {},
         {SkipCategory::NOT_AUTHORITATIVE, SkipCategory::OFFLINE_RELIC},
         "Items discovered: 3\nNot backed up (failed, or not reached before the stop): 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResultsFixture f;
        for (int i = 0; i < c.discovered; ++i) f.add("d" + std::to_string(i), "D", "PDF");
        for (int i = 0; i < c.succeeded; ++i) f.succeed("d" + std::to_string(i));
        for (std::size_t i = 0; i < c.excluded.size(); ++i)
            f.skip("d" + std::to_string(c.succeeded + static_cast<int>(i)), c.excluded[i]);
        for (std::size_t i = 0; i < c.left_by_discovery.size(); ++i) {
            const auto item = PortalItem::from_json({{"id", "x" + std::to_string(i)}, {"title", "X"}, {"type", "PDF"}});
            f.state->item_registry->register_item(item);
            f.state->item_registry->update_status(item.id, ItemStatus::SKIPPED, {.skip_category = c.left_by_discovery[i]});
        }
        const std::string banner = _cancellation_banner(*f.state, std::string("Exporting items"));
        const std::string advice = "Re-run the backup to capture the items that were not backed up.\n\n";
        const auto from = banner.find("Items discovered: ");
        ASSERT_NE(from, std::string::npos) << banner;
        EXPECT_EQ(banner.substr(from), c.counts + advice);
    }
}

}  // namespace
}  // namespace vellumir::conductor::testing
