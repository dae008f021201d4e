// The worker pool the export loop and the retry passes run their tasks on.

#include "companions/runtime/errors.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/work_pool.hpp"
#include "support/gate.hpp"
#include "support/held_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vellumir {
namespace {

using testing::Gate;

TEST(WorkPool, RunsTasksOnAtMostThreadCountWorkersAndEndsFuturesHoweverTasksEnd) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> started{0}, worker_starts{0};
    WorkPool pool(2, [&] { ++worker_starts; });
    // This task and the next hold both workers at the gate, so the third has to stay queued until
    // it opens.
    auto a = pool.submit([&, gate] { ++started; gate->wait(); });
    auto b = pool.submit([&, gate] { ++started; gate->wait(); throw std::runtime_error("task failed"); });
    auto c = pool.submit([&] { ++started; throw CancelledInterrupt(); });
    // Leaves as soon as both tasks have begun; the cap of 500 rounds keeps a broken pool from
    // hanging the test.
    for (int i = 0; i < 500 && started < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Extra real time in which a third worker, if the pool wrongly started one, would raise the
    // count to 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(started.load(), 2) << "the third task waits for a free worker";
    EXPECT_FALSE(a.done());
    gate->release();
    auto waited = wait_first_completed({a, b, c}, 5);
    // The wait above may return once a single future has ended, so this goes on until all three
    // have.
    for (int i = 0; i < 500 && !(a.done() && b.done() && c.done()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(a.done() && b.done() && c.done());
    EXPECT_FALSE(a.error());
    EXPECT_TRUE(b.error()) << "a failure only ends its own future";
    EXPECT_TRUE(c.error()) << "so does the cancellation interrupt";
    // The hook runs once for each worker thread, not for each task: three tasks, two starts.
    EXPECT_EQ(worker_starts.load(), 2);
}

TEST(WorkPool, CallbackRunsOnceHoweverTheFutureEnds) {
    auto gate = std::make_shared<Gate>();
    // With a single worker the first task occupies it, and the second is sure to be still queued
    // at shutdown.
    WorkPool pool(1);
    std::atomic<int> calls_running{0}, calls_queued{0}, calls_after{0};
    std::atomic<bool> started{false};
    auto running = pool.submit([gate, &started] {
        started = true;
        gate->wait();
    });
    auto queued = pool.submit([] {});
    // The first task must have begun before the shutdown, or it too would be cancelled as queued.
    for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    running.add_done_callback([&] { ++calls_running; });
    queued.add_done_callback([&] { ++calls_queued; });
    pool.shutdown(true);  // never waits: the running task goes on, the queued one is cancelled
    EXPECT_TRUE(queued.cancelled());
    // The cancelled future's callback has already run when shutdown returns, so no waiting is
    // needed here.
    EXPECT_EQ(calls_queued.load(), 1);
    EXPECT_FALSE(running.done());
    // Refusing new work does not depend on the running task, which is still blocked at this point.
    EXPECT_THROW(pool.submit([] {}), PoolShutDown);
    gate->release();
    for (int i = 0; i < 500 && !running.done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(calls_running.load(), 1);
    running.add_done_callback([&] { ++calls_after; });
    EXPECT_EQ(calls_after.load(), 1) << "added after the end: runs at once";
    pool.shutdown(true);
    EXPECT_EQ(calls_queued.load(), 1) << "never a second time";
}

TEST(WorkPool, ShutdownWithoutCancellingLetsQueuedTasksRun) {
    std::atomic<int> ran{0};
    {
        WorkPool pool(1);
        for (int i = 0; i < 5; ++i) pool.submit([&] { ++ran; });
        // Passing false keeps the queue: the single worker goes on through all five tasks,
        // although no new ones are accepted.
        pool.shutdown(false);
    }  // dropping the pool does not stop its workers
    // The tasks count into a local by reference, and the pool's end does not wait for them, so the
    // test has to.
    for (int i = 0; i < 500 && ran < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ran.load(), 5);
}

TEST(WorkPool, WaitFirstCompletedTimesOutOnTheReplaceableClock) {
    auto gate = std::make_shared<Gate>();
    WorkPool pool(1);
    // The gate stays closed through the first wait, so that wait can end only by its limit.
    auto f = pool.submit([gate] { gate->wait(); });
    {
        // Confined to this block so that the 30 seconds pass in fake time and the second wait gets
        // a different clock.
        ScopedFakeClock clock;
        const double start = clock->monotonic();
        auto waited = wait_first_completed({f}, 30);
        EXPECT_GE(clock->monotonic() - start, 30.0);
        EXPECT_TRUE(waited.done.empty());
        ASSERT_EQ(waited.not_done.size(), 1u);
        // Futures compare equal when they stand for the same task, so the one handed back can be
        // matched with the one submitted.
        EXPECT_EQ(waited.not_done[0], f);
    }
    gate->release();
    // Decided by the task's end: on this clock the waiter's own sleeps stand still, so the limit
    // cannot pass before a worker that a loaded machine schedules late has finished.
    testing::ScopedHeldWaiterClock clock;
    const auto waited = wait_first_completed({f}, 30);
    EXPECT_EQ(waited.done.size(), 1u);
    EXPECT_TRUE(waited.not_done.empty());
    // With nothing to wait for the answer is empty at once; waiting for a first completion would
    // use up the whole limit.
    EXPECT_TRUE(wait_first_completed({}, 30).done.empty());
}

TEST(WorkPool, SharedViewEndsAsTheTaskEnds) {
    auto gate = std::make_shared<Gate>();
    WorkPool pool(1);
    // Tells the test that the first task holds the only worker, so that the shutdown cancels just
    // the two behind it.
    std::atomic<bool> started{false};
    auto ok = pool.submit([gate, &started] {
        started = true;
        gate->wait();
    });
    auto failing = pool.submit([] { throw std::runtime_error("job failed"); });
    auto never_ran = pool.submit([] {});
    for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::shared_future<void> ok_view = ok.shared();
    // A wait of zero seconds only asks for the state and does not block.
    EXPECT_EQ(ok_view.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "not ready while it runs";
    pool.shutdown(true);  // the two queued tasks end cancelled
    // The task's own runtime_error cannot appear, because its body was never entered. The view
    // still ends, with a std::future_error, so whoever reads it is not left blocked.
    EXPECT_THROW(failing.shared().get(), std::future_error) << "a task that never ran";
    gate->release();
    ok_view.wait();
    EXPECT_NO_THROW(ok_view.get());

    // The first pool accepts no more tasks after its shutdown, so the case of a task that runs and
    // throws needs a new one.
    WorkPool second(1);
    auto raises = second.submit([] { throw std::runtime_error("job failed"); });
    EXPECT_THROW(raises.shared().get(), std::runtime_error) << "the view carries the task's error";
    EXPECT_TRUE(never_ran.cancelled());
}

TEST(WorkPool, CloseWaitsForRunningAndQueuedTasks) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> ran{0}, callbacks{0};
    auto pool = std::make_shared<WorkPool>(2);
    std::vector<PoolFuture> futures;
    // Six tasks on two workers: at most two are blocked at the gate and the others are queued, so
    // close has both kinds to wait for.
    for (int i = 0; i < 6; ++i) {
        futures.push_back(pool->submit([&ran, gate] {
            gate->wait();
            ++ran;
        }));
        futures.back().add_done_callback([&callbacks] { ++callbacks; });
    }
    // Decided by events: close has begun once the pool reports itself shut down, and what the
    // tasks had done when close returned is read on the closer's thread at that moment.
    std::atomic<bool> closed{false};
    // Starts at -1, which no real count can be, so a closer that never stored its reading cannot
    // pass for one that saw zero.
    std::atomic<int> ran_at_close{-1}, callbacks_at_close{-1};
    // Close blocks until the tasks end, and they end only when this thread opens the gate, so
    // close needs a thread of its own.
    std::thread closer([&] {
        pool->close();
        ran_at_close = ran.load();
        callbacks_at_close = callbacks.load();
        closed = true;
    });
    for (int i = 0; i < 5000 && !pool->is_shut_down(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(pool->is_shut_down()) << "close shuts the pool down first";
    EXPECT_THROW(pool->submit([] {}), PoolShutDown);
    // A close that did not wait would have returned by now on all but the slowest machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(closed.load()) << "close waits while tasks are blocked";
    // Has to come before the join: the closer waits for the tasks and the tasks wait for this
    // gate.
    gate->release();
    closer.join();
    EXPECT_EQ(ran_at_close.load(), 6) << "queued tasks ran before close returned";
    EXPECT_EQ(callbacks_at_close.load(), 6) << "and their callbacks too";
}

TEST(WorkPool, CompletionOrderHandsBackFuturesAsTheyEndWithinTheOverallLimit) {
    // Only the order's limit runs on this clock. The polling loops below sleep in real time and
    // use up none of the 100 seconds.
    ScopedFakeClock clock;
    auto first = std::make_shared<Gate>(), second = std::make_shared<Gate>();
    // One worker for each task, so the empty one can end while the other two are held at their
    // gates.
    WorkPool pool(3);
    auto slow = pool.submit([first] { first->wait(); });
    auto quick = pool.submit([second] { second->wait(); });
    auto done = pool.submit([] {});
    for (int i = 0; i < 500 && !done.done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));

    // The limit covers the whole series and not each call. The first two calls find futures that
    // have already ended, so nearly all of it is left for the third, which the check for 99
    // seconds relies on.
    CompletionOrder order({slow, quick, done}, 100);
    EXPECT_EQ(order.next(), done) << "an ended future comes first";
    second->release();
    for (int i = 0; i < 500 && !quick.done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(order.next(), quick);
    const double before = clock->monotonic();
    EXPECT_THROW(order.next(), PoolTimeout) << "the last one outlives the overall limit";
    EXPECT_GE(clock->monotonic() - before, 99.0);
    first->release();
    for (int i = 0; i < 500 && !slow.done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(order.next(), slow) << "a pending future can still be read after the time-out";
    // Once each future has been handed back the answer is empty, which a caller can use to end its
    // loop.
    EXPECT_FALSE(order.next().has_value());

    // An empty list with no time at all gives an empty answer, not a time-out.
    CompletionOrder none({}, 0);
    EXPECT_FALSE(none.next().has_value());
}

}  // namespace
}  // namespace vellumir
