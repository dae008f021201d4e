// The worker pool the export loop and the retry passes run their tasks on.

#include "companions/run/errors.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/work_pool.hpp"
#include "support/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace vellumir {
namespace {

using testing::Gate;

TEST(WorkPool, RunsTasksOnAtMostThreadCountWorkersAndEndsFuturesHoweverTasksEnd) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> started{0}, worker_starts{0};
    WorkPool pool(2, [&] { ++worker_starts; });
    auto a = pool.submit([&, gate] { ++started; gate->wait(); });
    auto b = pool.submit([&, gate] { ++started; gate->wait(); throw std::runtime_error("task failed"); });
    auto c = pool.submit([&] { ++started; throw CancelledInterrupt(); });
    for (int i = 0; i < 500 && started < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(started.load(), 2) << "the third task waits for a free worker";
    EXPECT_FALSE(a.done());
    gate->release();
    auto waited = wait_first_completed({a, b, c}, 5);
    for (int i = 0; i < 500 && !(a.done() && b.done() && c.done()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(a.done() && b.done() && c.done());
    EXPECT_FALSE(a.error());
    EXPECT_TRUE(b.error()) << "a failure only ends its own future";
    EXPECT_TRUE(c.error()) << "so does the cancellation interrupt";
    EXPECT_EQ(worker_starts.load(), 2);
}

TEST(WorkPool, CallbackRunsOnceHoweverTheFutureEnds) {
    auto gate = std::make_shared<Gate>();
    WorkPool pool(1);
    std::atomic<int> calls_running{0}, calls_queued{0}, calls_after{0};
    std::atomic<bool> started{false};
    auto running = pool.submit([gate, &started] {
        started = true;
        gate->wait();
    });
    auto queued = pool.submit([] {});
    for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    running.add_done_callback([&] { ++calls_running; });
    queued.add_done_callback([&] { ++calls_queued; });
    pool.shutdown(true);  // never waits: the running task goes on, the queued one is cancelled
    EXPECT_TRUE(queued.cancelled());
    EXPECT_EQ(calls_queued.load(), 1);
    EXPECT_FALSE(running.done());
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
        pool.shutdown(false);
    }  // dropping the pool does not stop its workers
    for (int i = 0; i < 500 && ran < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ran.load(), 5);
}

TEST(WorkPool, WaitFirstCompletedTimesOutOnTheReplaceableClock) {
    ScopedFakeClock clock;
    auto gate = std::make_shared<Gate>();
    WorkPool pool(1);
    auto f = pool.submit([gate] { gate->wait(); });
    const double start = clock->monotonic();
    auto waited = wait_first_completed({f}, 30);
    EXPECT_GE(clock->monotonic() - start, 30.0);
    EXPECT_TRUE(waited.done.empty());
    ASSERT_EQ(waited.not_done.size(), 1u);
    EXPECT_EQ(waited.not_done[0], f);
    gate->release();
    waited = wait_first_completed({f}, 30);
    EXPECT_EQ(waited.done.size(), 1u);
    EXPECT_TRUE(wait_first_completed({}, 30).done.empty());
}

}  // namespace
}  // namespace vellumir
