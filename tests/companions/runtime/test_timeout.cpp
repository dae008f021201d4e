// The time-limit wrapper, its table of live workers, and bounded runs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/threads.hpp"
#include "companions/runtime/timeout.hpp"

namespace vellumir {
namespace {

// A gate that a worker blocks on (in real time) until the test opens it.
struct TimeoutGate {
    // Guards `open`; the condition variable only tells waiters to look at it again.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            // The flag changes under the lock, so a waiter cannot check it, find it closed and
            // then miss the notification before it blocks.
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        // The predicate covers a gate opened before the wait began as well as spurious wake-ups.
        // The 20 seconds are a real-time cap that keeps a failed test from blocking its worker for
        // good; the wait then returns just as if the gate had opened.
        cv.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
    }
};

// Waits briefly in real time for a worker's own clean-up (it unregisters right after it ends).
bool eventually(const std::function<bool()>& condition) {
    // Up to 500 checks with 2 ms between them, so at least a second of real time before giving up.
    // A condition that already holds costs no sleep.
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look, since the condition may have come true during the final sleep.
    return condition();
}

// Keeps the message of each record it is handed. The mutex lets a thread log while the test thread
// counts.
struct CapturedLog : logging::Handler {
    std::mutex mutex;
    std::vector<std::string> lines;
    void emit(const logging::LogRecord& r) override {
        std::lock_guard lock(mutex);
        lines.push_back(r.message);
    }
    int count(std::string_view needle) {
        std::lock_guard lock(mutex);
        int n = 0;
        // The comparison adds 0 or 1, so this counts lines, not occurrences: a line holding the
        // needle twice counts once.
        for (const auto& l : lines) n += l.find(needle) != std::string::npos;
        return n;
    }
};

// The root logger is shared by the whole process, so the fixture saves its level, lowers it to
// INFO to let heartbeat lines through, and puts everything back afterwards. Otherwise later tests
// would log into this fixture's handler.
class CaptureRootLog : public ::testing::Test {
protected:
    void SetUp() override {
        previous_level_ = logging::root().level();
        logging::root().set_level(logging::INFO);
        logging::root().add_handler(log_);
    }
    void TearDown() override {
        logging::root().remove_handler(log_);
        logging::root().set_level(previous_level_);
    }
    std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
    int previous_level_ = logging::WARNING;
};

// Sets only what identifies the worker. A test that needs a run limit, a cancel check or a start
// hook sets that field on the returned call.
TimedCall call_for(std::string folder, std::string operation, std::string item = "item1") {
    TimedCall call;
    call.folder = std::move(folder);
    call.operation = std::move(operation);
    call.item_id = std::move(item);
    return call;
}

TEST(TimeLimit, TheThreeFormsGiveTheirLimits) {
    // A limit given in seconds wins over the run limit; otherwise the limit is the run limit times
    // the share, 3600 * 0.75 = 2700. With a run limit of 0 the share is taken of 7200, hence 5400
    // in the last row.
    struct {
        TimeLimit limit;
        double run_limit;
        double expected;
    } cases[] = {
        {timeout(300), 7200, 300},                        // fixed, whatever the run says
        {timeout(), 0, kDefaultTimeoutLimit},             // run limit unset
        {timeout(), 1800, 1800},
        {timeout({"create_replica"}, 0.75), 3600, 2700},  // Item Export's share
        {timeout({"create_replica"}, 0.75), 0, 5400},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.limit.limit_for(c.run_limit), c.expected);
}

TEST(TimedRun, AnswersTheResultOrRaisesTheErrorWithinTheLimit) {
    auto call = call_for("/runs/a", "download_static");
    auto ok = run_with_timeout<std::string>(timeout(30), call, [](const CancelToken&) { return std::string("Success"); });
    // Fatal when timed out, because the value is dereferenced next and a timed-out call has none
    // to give.
    ASSERT_FALSE(ok.timed_out());
    EXPECT_EQ(*ok.value, "Success");

    // The work throws on the worker's thread, and the error must come out of run_with_timeout on
    // the caller's thread with its type kept.
    EXPECT_THROW(run_with_timeout<int>(timeout(30), call,
                                       [](const CancelToken&) -> int { throw std::runtime_error("portal said no"); }),
                 std::runtime_error);
    EXPECT_THROW(run_with_timeout<void>(timeout(30), call, [](const CancelToken&) { throw CancelledInterrupt(); }),
                 CancelledInterrupt);
    EXPECT_FALSE(run_with_timeout<void>(timeout(30), call, [](const CancelToken&) {}).timed_out());
}

TEST(TimedRun, WorkerRunsNamedAfterTheStartHook) {
    auto call = call_for("/runs/a", "export_tiles");
    // Shared with both lambdas by value, so it stays valid however long the worker lives.
    auto hooked = std::make_shared<std::atomic<bool>>(false);
    call.on_thread_start = [hooked] { hooked->store(true); };
    // The name and the flag are read inside the work itself, which shows that both were set on
    // this thread before the work began.
    auto seen = run_with_timeout<std::string>(timeout(30), call, [hooked](const CancelToken&) {
        return current_thread_name() + (hooked->load() ? " hooked" : " not hooked");
    });
    EXPECT_EQ(*seen.value, "timeout-export_tiles hooked");
}

TEST(TimedRun, TimesOutWhileTheWorkerFinishesLaterOnItsOwnData) {
    // The caller's limit runs on the fake clock and passes without a real minute of waiting, while
    // the gate holds the worker in real time.
    ScopedFakeClock clock;
    auto gate = std::make_shared<TimeoutGate>();
    auto results = std::make_shared<std::vector<std::string>>();  // owned by the worker, not the caller
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    const std::string folder = "/runs/late";
    {
        auto call = call_for(folder, "create_replica");
        // The wrapper below is given no limit of its own, so this run limit decides when the
        // caller gives up.
        call.run_limit = 60;
        // The worker outlives this block, so its lambda copies the shared pointers. A reference to
        // anything declared inside the block would dangle once the gate opens.
        auto answer = run_with_timeout<std::string>(timeout({"export_fs"}), call,
                                                    [gate, results, done](const CancelToken&) {
                                                        gate->wait();
                                                        results->push_back("recorded late");
                                                        done->set_value();
                                                        return std::string("Success");
                                                    });
        EXPECT_TRUE(answer.timed_out());
        EXPECT_GE(clock->monotonic(), 60.0);
    }  // the caller's frame is gone before the worker goes on

    // Keys begin with folder and operation, each followed by a colon. The time-out must leave the
    // entry in the table, or a later clean-up could not find the worker still running.
    auto keys = get_running_tasks().snapshot_keys(folder + ":create_replica:");
    ASSERT_EQ(keys.size(), 1u);
    // The test keeps its own pointer to the entry, so it can still join the worker after the table
    // has dropped the key.
    auto entry = get_running_tasks().entry(keys[0]);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->alive());
    EXPECT_EQ(entry->item_id(), "item1");

    gate->release();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The promise is fulfilled before the work returns, so a ready future does not yet mean an
    // ended worker; the join covers the rest. It also makes the unlocked read of the results below
    // sound.
    EXPECT_TRUE(entry->join_for(5));
    EXPECT_TRUE(eventually([&] { return !get_running_tasks().entry(keys[0]); }));  // unregistered itself
    EXPECT_EQ(*results, std::vector<std::string>{"recorded late"});
}

TEST(TimedRun, CancelledRunNeverStartsTheWorker) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto call = call_for("/runs/c", "download_json_with_resources");
    // The check already answers true when the run begins, and the caller sees that as a timed-out
    // answer, not as an exception.
    call.cancelled = [] { return true; };
    auto answer = run_with_timeout<int>(timeout(), call, [ran](const CancelToken&) {
        ran->store(true);
        return 1;
    });
    EXPECT_TRUE(answer.timed_out());
    // Gives a worker started by mistake some real time to show itself before the flag is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ran->load());
    EXPECT_TRUE(get_running_tasks().snapshot_keys("/runs/c:").empty());
}

// Starts a worker that runs until its cancel event is set (or a safety limit passes), and
// lets the caller time out on it.
std::shared_ptr<WorkerEntry> start_lingering(const std::string& folder, const std::string& operation,
                                             const std::string& item, std::string& key) {
    // Lives only as long as this function: the 2 second limit passes in fake time, and the callers
    // go on with the clock they had before.
    ScopedFakeClock clock;
    auto call = call_for(folder, operation, item);
    auto answer = run_with_timeout<int>(timeout(2), call, [](const CancelToken& token) {
        // Polls the token every 5 ms, so a cancel is noticed quickly. Uncancelled, it ends after
        // 2000 rounds, at least 10 real seconds.
        for (int i = 0; i < 2000 && !token.is_set(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    });
    EXPECT_TRUE(answer.timed_out());
    // The prefix does not include the item, so two workers of one folder and operation are told
    // apart by the entry's own item id. An entry can vanish between the snapshot and the lookup,
    // hence the null check.
    for (const auto& k : get_running_tasks().snapshot_keys(folder + ":" + operation + ":")) {
        auto entry = get_running_tasks().entry(k);
        if (entry && entry->item_id() == item) {
            key = k;
            return entry;
        }
    }
    // Records the failure without leaving the function, so the callers must check the returned
    // pointer before using it.
    ADD_FAILURE() << "no registered worker for " << item;
    return nullptr;
}

TEST(WorkerTable, SupportsTheCancelAndBoundedJoinContract) {
    std::string key;
    auto entry = start_lingering("/runs/d", "export_fs", "item1", key);
    ASSERT_TRUE(entry);

    // Another run's folder that merely starts the same way is not part of this run's prefix.
    std::string other_key;
    auto other = start_lingering("/runs/dx", "export_fs", "item1", other_key);
    ASSERT_TRUE(other);
    // The colon closes the folder part: "/runs/d:" does not match a key that begins "/runs/dx:".
    EXPECT_EQ(get_running_tasks().snapshot_keys("/runs/d:"), std::vector<std::string>{key});

    // An entry is removed only while the key still maps to the very entry examined.
    EXPECT_FALSE(get_running_tasks().remove_if_same(key, other));
    EXPECT_EQ(get_running_tasks().entry(key), entry);

    EXPECT_FALSE(entry->join_for(0.05));  // still running: the bounded join gives up
    // Cancelling only sets the request. The worker ends when its loop next reads the token, so the
    // join must come after this.
    entry->cancel();
    EXPECT_TRUE(entry->cancel_requested());
    EXPECT_TRUE(entry->join_for(10));
    EXPECT_FALSE(entry->alive());
    EXPECT_TRUE(eventually([&] { return !get_running_tasks().entry(key); }));
    EXPECT_FALSE(get_running_tasks().remove_if_same(key, entry));  // already gone

    EXPECT_TRUE(other->alive());  // untouched
    // Ended here so that it does not linger into the tests that follow.
    other->cancel();
    EXPECT_TRUE(other->join_for(10));
}

TEST(WorkerTable, StartingARouteStopsTheRouteItCancelsForTheSameItemOnly) {
    std::string key_a, key_b;
    // Both workers share folder and operation and differ only in the item, which is what the
    // cancelling below has to tell apart.
    auto replica_a = start_lingering("/runs/e", "create_replica", "itemA", key_a);
    auto replica_b = start_lingering("/runs/e", "create_replica", "itemB", key_b);
    ASSERT_TRUE(replica_a && replica_b);
    EXPECT_NE(key_a, key_b);

    auto call = call_for("/runs/e", "export_fs", "itemA");
    // The listed operation is the route to stop. Of the two live create_replica workers only the
    // one for itemA, the item of this call, may be cancelled.
    auto answer = run_with_timeout<std::string>(timeout({"create_replica"}, 0.75), call,
                                                [](const CancelToken&) { return std::string("Success"); });
    EXPECT_EQ(*answer.value, "Success");
    EXPECT_TRUE(replica_a->cancel_requested());
    EXPECT_FALSE(replica_b->cancel_requested());
    EXPECT_TRUE(replica_a->join_for(10));

    replica_b->cancel();
    EXPECT_TRUE(replica_b->join_for(10));
}

TEST_F(CaptureRootLog, BoundedRunAnswersOrAbandonsWithHeartbeats) {
    // The numbers are the budget and the heartbeat interval, in seconds. An empty answer means the
    // wait was abandoned, so a result of 42 and giving up cannot be confused.
    auto answer = run_bounded("compute backup size", [] { return 42; }, 1800, 30);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, 42);
    EXPECT_THROW(run_bounded("failing", []() -> int { throw std::runtime_error("walk failed"); }, 10, 3),
                 std::runtime_error);
    // An unknown policy word is refused with an exception instead of falling back to a default.
    EXPECT_THROW(run_bounded("policy", [] { return 1; }, 10, 3, "wait"), std::invalid_argument);

    ScopedFakeClock clock;
    auto gate = std::make_shared<TimeoutGate>();
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    // The work is abandoned, not stopped, so it holds the gate and the promise by value and can
    // finish after the call has returned.
    auto abandoned = run_bounded("secondary portal cleanup", [gate, finished] {
        gate->wait();
        finished->set_value();
    }, 10, 3);
    EXPECT_FALSE(abandoned);
    EXPECT_GE(clock->monotonic(), 10.0);
    EXPECT_EQ(log_->count("secondary portal cleanup: still running after"), 3);  // at 3, 6 and 9 s
    EXPECT_EQ(log_->count("secondary portal cleanup: gave up waiting after 10s"), 1);

    gate->release();  // the abandoned work goes on to its end
    // Waits for the abandoned work to reach its end, so that it does not run on behind the next
    // test.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(CaptureRootLog, BoundedRunGivesUpWhenTheBudgetsLastSliverCannotMoveTheClock) {
    // Far along a clock, 0.1 s of waiting reads back a hair short of 0.1, and a wait for that hair
    // is below what the clock can add: the run must still give up at its budget, not spin until
    // the work happens to end.
    ScopedFakeClock clock;
    // Near 1e7 neighbouring doubles lie about 1.9e-9 apart, so adding less than half of that
    // leaves the clock where it was.
    clock->advance(1e7);
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // The work ends by itself after 3 real seconds. A run that spun on the stuck clock would then
    // return as completed, and the check below would fail instead of the test hanging.
    auto abandoned = run_bounded("slow search", [released] { released.wait_for(std::chrono::seconds(3)); }, 0.1, 0);
    release->set_value();
    EXPECT_FALSE(abandoned) << "the budget passed while the work was still running";
    // The message shows whole seconds, so a budget of 0.1 reads as 0s.
    EXPECT_EQ(log_->count("slow search: gave up waiting after 0s"), 1);
}

}  // namespace
}  // namespace vellumir
