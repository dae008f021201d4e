// The virtual clock: its time moves only when every thread taking part waits on it, to the
// earliest wake-up; a thread that works (here: blocked on a gate outside the clock, as a thread in
// a request is) holds the time still, a signalled wait wakes with no time passing, and a thread
// that ends stops counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "companions/runtime/clock.hpp"
#include "companions/runtime/threads.hpp"
#include "companions/runtime/timeout.hpp"
#include "companions/runtime/virtual_clock.hpp"
#include "companions/runtime/work_pool.hpp"
#include "support/gate.hpp"

namespace vellumir {
namespace {

using testing::Gate;

// The clock in force for the guard's life.
class InstalledVirtualClock {
public:
    InstalledVirtualClock() : clock_(std::make_shared<VirtualClock>(0.0)), previous_(current_clock()) { set_clock(clock_); }
    ~InstalledVirtualClock() { set_clock(previous_); }
    InstalledVirtualClock(const InstalledVirtualClock&) = delete;
    InstalledVirtualClock& operator=(const InstalledVirtualClock&) = delete;
    const std::shared_ptr<VirtualClock>& clock() const { return clock_; }

private:
    std::shared_ptr<VirtualClock> clock_;
    std::shared_ptr<Clock> previous_;
};

// What happened, with the clock's time when it did, in the order it happened.
class Happenings {
public:
    void note(const std::string& what) {
        const double at = monotonic_now();
        std::lock_guard lock(mutex_);
        list_.emplace_back(what, at);
    }
    std::vector<std::pair<std::string, double>> list() const {
        std::lock_guard lock(mutex_);
        return list_;
    }
    bool has(const std::string& what) const {
        std::lock_guard lock(mutex_);
        for (const auto& [w, at] : list_)
            if (w == what) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, double>> list_;
};

using Timeline = std::vector<std::pair<std::string, double>>;

// Waits (for real, bounded) until `ready` answers true: an event, not a time, decides.
template <class Ready>
bool comes_about(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(VirtualClock, SleepersWakeInDeadlineOrderAtTheirDeadlines) {
    struct Case {
        const char* name;
        std::vector<double> sleeps;  // one thread each
        Timeline want;
    };
    const Case cases[] = {
        {"the shorter sleep first", {30, 10}, {{"1", 10}, {"0", 30}}},
        {"three, two alike", {20, 5, 5}, {{"1", 5}, {"2", 5}, {"0", 20}}},
        {"a wait of hours beside one of a second", {7200, 1}, {{"1", 1}, {"0", 7200}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledVirtualClock installed;
        Happenings happened;
        std::vector<std::thread> threads;
        {
            VirtualClock::Member member(installed.clock());
            for (std::size_t i = 0; i < c.sleeps.size(); ++i)
                threads.push_back(start_named_thread("sleeper", [&happened, i, s = c.sleeps[i]] {
                    sleep_for(s);
                    happened.note(std::to_string(i));
                }));
        }
        for (auto& t : threads) t.join();
        auto got = happened.list();
        // Threads woken at one instant run in any order.
        std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) {
            return a.second < b.second || (a.second == b.second && a.first < b.first);
        });
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(installed.clock()->members(), 0u);
    }
}

// A member that works holds the time still, however long the others sleep; so does one just
// started, before it first runs; and one that ends stops counting.
TEST(VirtualClock, TimeStandsWhileAMemberWorksAndMovesOnceItWaitsOrEnds) {
    struct Case {
        const char* name;
        bool worker_sleeps_after;  // else it ends
    };
    const Case cases[] = {
        {"the worker then sleeps an hour", true},
        {"the worker then ends", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledVirtualClock installed;
        Happenings happened;
        auto gate = std::make_shared<Gate>();
        std::thread sleeper, worker;
        {
            VirtualClock::Member member(installed.clock());
            sleeper = start_named_thread("sleeper", [&] {
                happened.note("sleeping");
                worker = start_named_thread("worker", [&, gate] {
                    happened.note("working");
                    gate->wait();  // work outside the clock
                    happened.note("worked");
                    if (c.worker_sleeps_after) {
                        sleep_for(3600);
                        happened.note("worker slept");
                    }
                });
                sleep_for(60);
                happened.note("sleeper woke");
            });
        }
        // The worker works while the sleeper sleeps (or, were the time to move, is out of it).
        ASSERT_TRUE(comes_about([&] {
            return happened.has("sleeper woke") || (happened.has("working") && installed.clock()->busy() == 1);
        }));
        EXPECT_FALSE(happened.has("sleeper woke")) << "the time moved while the worker worked";
        EXPECT_EQ(installed.clock()->monotonic(), 0.0);
        gate->release();
        sleeper.join();
        worker.join();
        Timeline want = {{"sleeping", 0}, {"working", 0}, {"worked", 0}, {"sleeper woke", 60}};
        if (c.worker_sleeps_after) want.push_back({"worker slept", 3600});
        EXPECT_EQ(happened.list(), want);
    }
}

// A wait on a condition ends at once when another member signals it, however long that member
// then sleeps; a wait whose condition never comes ends at its deadline.
TEST(VirtualClock, ASignalledWaitWakesWithoutTimePassing) {
    struct Case {
        const char* name;
        bool signal;        // the other member sets the token (else it only sleeps)
        double signaller_sleep;
        Timeline want;
    };
    const Case cases[] = {
        {"set, then the setter sleeps ten seconds", true, 10, {{"woke set", 0}, {"setter slept", 10}}},
        {"set, then the setter sleeps a day", true, 86400, {{"woke set", 0}, {"setter slept", 86400}}},
        {"never set: the wait ends at its hour", false, 86400, {{"woke unset", 3600}, {"setter slept", 86400}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledVirtualClock installed;
        Happenings happened;
        auto token = std::make_shared<CancelToken>();
        auto waiting = std::make_shared<Gate>();
        std::vector<std::thread> threads;
        {
            VirtualClock::Member member(installed.clock());
            threads.push_back(start_named_thread("waiter", [&, token, waiting] {
                waiting->release();
                happened.note(token->wait(3600) ? "woke set" : "woke unset");
            }));
            threads.push_back(start_named_thread("setter", [&, token, waiting] {
                waiting->wait();
                if (c.signal) token->set();
                sleep_for(c.signaller_sleep);
                happened.note("setter slept");
            }));
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(happened.list(), c.want);
    }
}

// An idle pool worker is waiting, not working: the time moves past it; and a task handed to it
// starts at the instant it was handed over, though its submitter goes to sleep at once.
TEST(VirtualClock, AnIdlePoolWorkerWaitsAndATaskHandedToItStartsAtOnce) {
    InstalledVirtualClock installed;
    Happenings happened;
    std::thread submitter;
    {
        VirtualClock::Member member(installed.clock());
        submitter = start_named_thread("submitter", [&] {
            WorkPool pool(2, {}, "vc-pool");
            sleep_for(100);  // the pool's workers idle meanwhile
            happened.note("submitting");
            const auto handed = pool.submit([&] { happened.note("task ran"); });
            sleep_for(5);
            happened.note("submitter slept");
            EXPECT_TRUE(handed.done());
            pool.close();
        });
    }
    submitter.join();
    const Timeline want = {{"submitting", 100}, {"task ran", 100}, {"submitter slept", 105}};
    EXPECT_EQ(happened.list(), want);
}


// Threads whose waits end at one instant go on one at a time, in the order of their places (the
// threads the test thread started in the order it started them, each followed by those it
// started), not in the order they began to wait; the next only when the one before waits again
// or ends. Each thread sleeps its first sleep, starts its own threads, sleeps the rest and notes
// its name; the first to note then holds a gate (it works), and nobody may go on meanwhile.
TEST(VirtualClock, WaitsEndingAtOneInstantGoOnOneAtATimeInTheThreadsOrder) {
    struct Sleeper {
        std::string name;
        int parent;  // index of the sleeper that starts it; -1: the test thread
        std::vector<double> sleeps;
    };
    struct Case {
        const char* name;
        std::vector<Sleeper> sleepers;
        Timeline want;
    };
    const Case cases[] = {
        {"the first started goes first, though it began its wait later",
         {{"a", -1, {5, 5}}, {"b", -1, {10}}},
         {{"a", 10}, {"b", 10}}},
        {"three at one instant, in the reverse of the order they began to wait",
         {{"a", -1, {2, 8}}, {"b", -1, {1, 9}}, {"c", -1, {10}}},
         {{"a", 10}, {"b", 10}, {"c", 10}}},
        {"a thread's own threads before the threads its starter started after it",
         {{"a", -1, {1, 19}}, {"b", -1, {10}}, {"a1", 0, {9}}},
         {{"a1", 10}, {"b", 10}, {"a", 20}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledVirtualClock installed;
        auto happened = std::make_shared<Happenings>();
        auto gate = std::make_shared<Gate>();
        auto noted = std::make_shared<std::atomic<int>>(0);
        // Starts sleeper i; it starts its own after its first sleep.
        std::function<void(int)> start = [&](int i) {
            const Sleeper s = c.sleepers[static_cast<std::size_t>(i)];
            start_detached_thread(s.name, [&, s, i, happened, gate, noted] {
                sleep_for(s.sleeps.front());
                for (std::size_t j = 0; j < c.sleepers.size(); ++j)
                    if (c.sleepers[j].parent == i) start(static_cast<int>(j));
                for (std::size_t k = 1; k < s.sleeps.size(); ++k) sleep_for(s.sleeps[k]);
                happened->note(s.name);
                if (++*noted == 1) gate->wait();  // works, outside the clock
            });
        };
        {
            VirtualClock::Member member(installed.clock());
            for (std::size_t j = 0; j < c.sleepers.size(); ++j)
                if (c.sleepers[j].parent == -1) start(static_cast<int>(j));
        }
        ASSERT_TRUE(comes_about([&] { return *noted >= 2 || (*noted == 1 && installed.clock()->busy() == 1); }));
        EXPECT_EQ(noted->load(), 1) << "another thread went on beside the first";
        gate->release();
        ASSERT_TRUE(comes_about([&] { return installed.clock()->members() == 0; }));
        EXPECT_EQ(happened->list(), c.want);
    }
}

// Whether `what` is noted within a short real while: here, where a thread may not go on, the
// answer is no however fast the machine; a thread that does go on notes at once.
bool noted_soon(const Happenings& happened, const std::string& what) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
        if (happened.has(what)) return true;
        std::this_thread::yield();
    }
    return happened.has(what);
}

// A thread that another one lets go on (by a signal, or by starting it) goes on in its turn,
// once that one waits, not beside it: what the first does before its next wait comes before
// anything the second does.
TEST(VirtualClock, AThreadLetGoOnByAnotherGoesOnOnlyOnceThatOneWaits) {
    struct Case {
        const char* name;
        std::function<void(Happenings&)> scene;  // run on a member
        Timeline want;
    };
    const Case cases[] = {
        {"a signalled waiter, while its signaller works",
         [](Happenings& happened) {
             auto token = std::make_shared<CancelToken>();
             start_detached_thread("waiter", [&happened, token] {
                 happened.note(token->wait(3600) ? "w woke" : "w timed out");
             });
             start_detached_thread("setter", [&happened, token] {
                 token->set();
                 happened.note(noted_soon(happened, "w woke") ? "w beside its setter" : "setter alone");
                 sleep_for(10);
                 happened.note("setter slept");
             });
         },
         {{"setter alone", 0}, {"w woke", 0}, {"setter slept", 10}}},
        {"two waiters of one signal, one after the other",
         [](Happenings& happened) {
             auto token = std::make_shared<CancelToken>();
             start_detached_thread("waiter", [&happened, token] {
                 token->wait(3600);
                 happened.note("w0 woke");
                 happened.note(noted_soon(happened, "w1 woke") ? "w1 beside w0" : "w0 alone");
             });
             start_detached_thread("waiter", [&happened, token] {
                 token->wait(3600);
                 happened.note("w1 woke");
             });
             start_detached_thread("setter", [token] { token->set(); });
         },
         {{"w0 woke", 0}, {"w0 alone", 0}, {"w1 woke", 0}}},
        {"a thread just started, while its starter works",
         [](Happenings& happened) {
             start_detached_thread("starter", [&happened] {
                 start_detached_thread("started", [&happened] { happened.note("started ran"); });
                 happened.note(noted_soon(happened, "started ran") ? "started beside its starter" : "starter alone");
                 sleep_for(1);
                 happened.note("starter slept");
             });
         },
         {{"starter alone", 0}, {"started ran", 0}, {"starter slept", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledVirtualClock installed;
        Happenings happened;
        {
            VirtualClock::Member member(installed.clock());
            c.scene(happened);
        }
        ASSERT_TRUE(comes_about([&] { return installed.clock()->members() == 0; }));
        EXPECT_EQ(happened.list(), c.want);
    }
}

}  // namespace
}  // namespace vellumir
