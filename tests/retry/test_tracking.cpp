// Tracked submission of retry jobs, queue de-duplication, the finished counts and the pass guard.

#include "retry/retry.hpp"

#include "companions/runtime/errors.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "support/console_capture.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace vellumir::testing {
namespace {

using retry::_deduplicate;

// An empty title becomes "T-" and the id, so this helper cannot make an item without a title; a
// test that needs one builds a PortalItem itself.
PortalItem tracked_item(const std::string& id, const std::string& title = "") {
    PortalItem p;
    p.id = id;
    p.title = title.empty() ? "T-" + id : title;
    return p;
}

// A run state with a registry, whose console lines a test can read.
struct TrackRun {
    // The body runs after the member initializers, so state already exists here although it is
    // declared further down.
    TrackRun() { state->item_registry = std::make_shared<ItemRegistry>(); }
    std::vector<std::string> lines() { return console->lines(); }
    // Must stay above console, whose initializer uses *state: members are initialized in the order
    // of their declaration.
    std::shared_ptr<BackupState> state = std::make_shared<BackupState>();
    // Shared with the run state: a tracking thread may print after the test.
    std::shared_ptr<ConsoleCapture> console = ConsoleCapture::attach(*state);
};

// Polls for real, with a limit that only ends a wait for something that never comes.
template <class F>
bool eventually(F done) {
    // 30000 turns of 2 ms are at least a minute. done is asked once more after the loop, so it
    // must be harmless to call again after it has answered true.
    for (int i = 0; i < 30000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

// The result is dropped on purpose: if the job never ends, the test's own checks after the call
// are what fail.
void wait_done(const PoolFuture& f) { eventually([&] { return f.done(); }); }

TEST(SubmitWithTracking, RecordHoldsTheFutureWhileTheJobRunsAndAFailureIsLoggedOnce) {
    ScopedLogCapture log;
    TrackRun run;
    const auto a = tracked_item("a1", "Roads");
    run.state->item_registry->register_item(a);
    // Shared with the job, which holds its own copy of the pointer, so the gate lives as long as
    // whichever side needs it longer.
    auto gate = std::make_shared<Gate>();
    // Atomic because the hooks below need not run on the test's thread, which reads the counts.
    std::atomic<int> registered{0}, unregistered{0};
    StdoutHandle seen_handle = 0;
    // Hands out a recognizable handle. The unregister hook notes what it is given, and the end of
    // the test checks that the same 42 comes back.
    run.state->_register_stdout = [&](StdoutCallback cb) -> std::optional<StdoutHandle> {
        EXPECT_TRUE(cb);
        ++registered;
        return 42;
    };
    run.state->_unregister_stdout = [&](StdoutHandle h) {
        seen_handle = h;
        ++unregistered;
    };
    WorkPool pool(1);
    // The job waits at the gate, so the test can look at the record while the job is certainly
    // unfinished. Then it fails with a message holding a token, to show what the log makes of it.
    auto future = retry::_submit_with_tracking(pool, run.state, a, [gate] {
        gate->wait();
        throw std::runtime_error("lost it token=SECRET123");
    });
    // Fetched before the gate opens and kept, so the same record can be watched first holding the
    // future and then losing it.
    auto record = run.state->item_registry->get("a1");
    ASSERT_TRUE(record->future().has_value()) << "the running job's future is on the record";
    // A wait of zero only asks for the state: timeout means the future on the record belongs to a
    // job that has not ended.
    EXPECT_EQ(record->future()->wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    gate->release();
    wait_done(future);
    // Logging the failure does not consume it; the caller still finds the original exception on
    // the returned future.
    ASSERT_TRUE(future.error());
    EXPECT_THROW(std::rethrow_exception(future.error()), std::runtime_error);
    // The record is cleared by a callback that runs once the job has ended, not with the end itself.
    EXPECT_TRUE(eventually([&] { return !record->future().has_value(); })) << "cleared once the job ended";
    const auto lines = log->find("Retry worker failed for ");
    ASSERT_EQ(lines.size(), 1u);
    // The line names the item by title and id, and the token's value is masked before it is
    // written.
    EXPECT_EQ(lines[0], "Retry worker failed for Roads (a1): lost it token=<redacted>");
    EXPECT_EQ(registered.load(), 1);
    EXPECT_EQ(unregistered.load(), 1) << "routing undone after a failure too";
    EXPECT_EQ(seen_handle, 42u);
}

TEST(SubmitWithTracking, UntrackedCasesStillRunTheJob) {
    ScopedLogCapture log;
    struct Case {
        const char* name;
        bool registry;
        bool registered;
    };
    // In the last case the job is so short that it may end before its future is put on the record.
    // Whichever comes first, the record must end up empty.
    for (const Case& c : {Case{"no registry", false, false}, Case{"no record", true, false}, Case{"ended before tracking", true, true}}) {
        TrackRun run;
        // TrackRun always creates a registry, so the first case has to take it away again.
        if (!c.registry) run.state->item_registry.reset();
        const auto a = tracked_item("x", "");
        if (c.registered) run.state->item_registry->register_item(a);
        WorkPool pool(1);
        std::atomic<bool> ran{false};
        auto future = retry::_submit_with_tracking(pool, run.state, a, [&ran] { ran = true; });
        wait_done(future);
        EXPECT_TRUE(ran.load()) << c.name;
        EXPECT_FALSE(future.error()) << c.name;
        if (c.registered) {
            // Cleared by a callback that may run on either thread; never left holding a finished job.
            for (int i = 0; i < 500 && run.state->item_registry->get("x")->future(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_FALSE(run.state->item_registry->get("x")->future().has_value()) << c.name;
        }
    }
    // An item without a title and a cancellation: no failure line.
    TrackRun run;
    WorkPool pool(1);
    // A cancellation is not a failure of the worker: it stays on the future for the caller, but no
    // error line is written. The item has no record, as it was never registered.
    auto cancelled = retry::_submit_with_tracking(pool, run.state, tracked_item("c"), [] { throw CancelledInterrupt(); });
    wait_done(cancelled);
    EXPECT_TRUE(cancelled.error());
    EXPECT_FALSE(log->has("Retry worker failed"));
    // Neither id nor title is set, and the failure line puts "?" in place of each.
    PortalItem untitled;
    auto failing = retry::_submit_with_tracking(pool, run.state, untitled, [] { throw std::runtime_error("x"); });
    wait_done(failing);
    EXPECT_TRUE(log->has_exact(logging::ERROR, "Retry worker failed for ? (?): x"));
}

// For A, B, A the result is A, B: A keeps its place at the front but carries the title "second",
// as the later object is the one kept.
TEST(Deduplicate, KeepsFirstPlaceAndLastObject) {
    struct Case {
        const char* name;
        std::vector<PortalItem> in;
        std::vector<std::pair<std::string, std::string>> out;  // (id, title)
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"A B A", {tracked_item("A", "first"), tracked_item("B"), tracked_item("A", "second")}, {{"A", "second"}, {"B", "T-B"}}},
        {"A A A", {tracked_item("A", "1"), tracked_item("A", "2"), tracked_item("A", "3")}, {{"A", "3"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& p : _deduplicate(c.in)) got.emplace_back(p.id, p.title);
        EXPECT_EQ(got, c.out) << c.name;
    }
}

TEST(DedupeCrossrouteQueues, RewritesInPlaceUnderTheLockAndKeepsConcurrentAppends) {
    TrackRun run;
    auto& st = *run.state;
    st.send_to_item_export = {tracked_item("A", "1"), tracked_item("B"), tracked_item("A", "2")};
    // B is also in the other queue. Each queue is cleaned by itself, so neither loses its B.
    st.send_to_replica = {tracked_item("B")};
    const auto* export_data = &st.send_to_item_export;
    retry::_dedupe_crossroute_queues(st);
    ASSERT_EQ(st.send_to_item_export.size(), 2u);
    EXPECT_EQ(st.send_to_item_export[0].title, "2");
    EXPECT_EQ(&st.send_to_item_export, export_data);
    ASSERT_EQ(st.send_to_replica.size(), 1u) << "an item in both queues stays in both";

    // An append made under threadLock while the rewrite waits for the lock survives it.
    std::unique_lock held(st.threadLock);
    // Stops at threadLock, which this thread holds, until the appends below are made.
    std::thread dedupe([&] { retry::_dedupe_crossroute_queues(st); });
    // Gives the thread time to reach the lock. If it is slower than that, the result is the same,
    // only the contention is not exercised.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // By the time the lock is released the queue is B, C, B, which becomes B, C. A rewrite working
    // from a copy taken before it had the lock would lose C.
    st.send_to_replica.push_back(tracked_item("C"));
    st.send_to_replica.push_back(tracked_item("B"));
    // Must come before the join: the thread needs this lock to finish, so joining first would
    // deadlock.
    held.unlock();
    dedupe.join();
    std::vector<std::string> ids;
    for (const auto& p : st.send_to_replica) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "C"}));
}

TEST(FinishedCount, UnitesRegistryAndStateListsById) {
    TrackRun run;
    auto& st = *run.state;
    auto& reg = *st.item_registry;
    // "p" is registered but never given a status, so it must not be counted.
    for (const auto* id : {"s", "k", "f", "p"}) reg.register_item(tracked_item(id));
    reg.update_status("s", ItemStatus::SUCCESS);
    reg.update_status("k", ItemStatus::SKIPPED);
    reg.update_status("f", ItemStatus::FAILED, {.is_final = true});
    // Plain ids here, whole items in tracking_services. "s" is also a success in the registry and
    // "f" a final failure, so adding up the lists would give 8 where the distinct ids are 6.
    st.webmap_items = {"w1", "s"};
    st.webapp_items = {"a1"};
    st.tracking_services = {tracked_item("f"), tracked_item("t1")};
    EXPECT_EQ(retry::_finished_count(st), 6u) << "s, k, f, w1, a1, t1: the failed id listed twice counts once";

    TrackRun bare;
    bare.state->item_registry.reset();
    bare.state->webmap_items = {"w1"};
    bare.state->tracking_services = {tracked_item("t1")};
    EXPECT_EQ(retry::_finished_count(*bare.state), 2u) << "without a registry only the lists count";
}

TEST(ItemsRemaining, TrueOnlyWhileBothCountsAreBelowTheItemCount) {
    struct Case {
        const char* name;
        int item_count;
        int processed;  // successes in the registry
        int listed;     // extra ids on webmap_items
        bool expected;
    };
    // "work left" has 1 processed and 1 finished, both below 3. In the last row processed is still
    // 1, but 1 + 2 listed ids reach the item count of 3, and that alone is enough to stop. With an
    // item count of 0 neither count can be below it.
    const std::vector<Case> cases = {
        {"nothing to do", 0, 0, 0, false},
        {"work left", 3, 1, 0, true},
        {"all processed", 2, 2, 0, false},
        {"finished through the lists", 3, 1, 2, false},
    };
    for (const auto& c : cases) {
        ScopedLogCapture log;
        TrackRun run;
        auto& st = *run.state;
        st.item_count = c.item_count;
        for (int i = 0; i < c.processed; ++i) {
            const auto id = "p" + std::to_string(i);
            st.item_registry->register_item(tracked_item(id));
            st.item_registry->update_status(id, ItemStatus::SUCCESS);
        }
        // The "w" ids never match the "p" ids of the registry, so each adds one to the finished
        // count and the expected line can simply add the two.
        for (int i = 0; i < c.listed; ++i) st.webmap_items.push_back("w" + std::to_string(i));
        EXPECT_EQ(retry::_items_remaining(st), c.expected) << c.name;
        const auto line = "_items_remaining=False: processed=" + std::to_string(c.processed) +
                          ", finished=" + std::to_string(c.processed + c.listed) +
                          ", item_count=" + std::to_string(c.item_count);
        // The line explains why the passes stop, so it is written exactly when the answer is
        // false.
        EXPECT_EQ(log->has_exact(logging::INFO, line), !c.expected) << c.name;
    }
}

TEST(RunPassSafe, ResultsErrorsAndInterrupts) {
    ScopedLogCapture log;
    TrackRun run;
    // A pass that returns normally has its own answer handed on, true or false, and nothing is
    // printed for either.
    EXPECT_TRUE(retry::_run_pass_safe([] { return true; }, "Retry Pass 1", run.state.get()));
    EXPECT_FALSE(retry::_run_pass_safe([] { return false; }, "Retry Pass 2", run.state.get()));
    EXPECT_TRUE(run.lines().empty());

    // An ordinary exception becomes false and the caller can go on to the next pass. The lambda
    // needs its explicit bool, since a body that only throws would be deduced as void.
    EXPECT_FALSE(retry::_run_pass_safe([]() -> bool { throw GeneralRuntimeError("token renewal failed token=ABC"); },
                                       "Retry Pass 4", run.state.get()));
    EXPECT_TRUE(log->has_exact(
        logging::WARNING,
        "Retry Pass 4 did not complete (GeneralRuntimeError: token renewal failed token=<redacted>); continuing to the "
        "next retry pass so a transient token or network failure cannot abort the pipeline or prematurely fail items "
        "that a later pass would recover."));
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 1), "[");
    // The eight characters after the opening bracket are left out of the comparison; the text is
    // checked from the closing bracket on.
    EXPECT_EQ(lines[0].substr(9),
              "] [i] A retry stage hit a temporary error and was skipped. Its items are still covered by the later "
              "stages and the final sweep.\n");

    // A cancellation and an exit request must get through the guard. Turned into false like other
    // errors, they would only lead on to the next pass and the run would not stop.
    EXPECT_THROW(retry::_run_pass_safe([]() -> bool { throw CancelledInterrupt(); }, "Retry Pass 5", run.state.get()),
                 CancelledInterrupt);
    EXPECT_THROW(retry::_run_pass_safe([]() -> bool { throw ExitRequest(2); }, "Retry Pass 6", run.state.get()), ExitRequest);
    // Still the one line from the failed pass above.
    EXPECT_EQ(run.lines().size(), 1u) << "interrupts print nothing";
}

}  // namespace
}  // namespace vellumir::testing
