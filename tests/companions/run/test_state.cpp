/*
 * Exercises BackupState and the helpers around it: its defaults, cancellation, status updates, log
 * routing for each thread, concurrent counters, item queues, BoundedSemaphore and RunThread. Small
 * recording classes take the place of the host's log router and status writer and keep what they
 * receive for the test to inspect. Where timing matters, latches and atomic flags hold threads at
 * a known point, and a fake clock lets long waits pass without real delay. Threads are released
 * before they are joined, since the reverse order would hang.
 */
#include "companions/runtime/clock.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/run/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vellumir {
namespace {

// Drops what it is given; the routing tests compare handlers by pointer, so an instance serves
// purely as an identity.
class NullHandler : public logging::Handler {
public:
    void emit(const logging::LogRecord&) override {}
};

class RecordingRouter : public logging::ThreadRouter {
public:
    void register_thread(std::uint64_t id, std::shared_ptr<logging::Handler> handler) override {
        std::lock_guard lock(mutex);
        // A later registration replaces the earlier one, so the last handler registered for a
        // thread gets its records.
        routes[id] = std::move(handler);
    }
    void unregister_thread(std::uint64_t id, const std::shared_ptr<logging::Handler>& handler) override {
        std::lock_guard lock(mutex);
        // Removes the route only while it still leads to the given handler. A thread that ends
        // after another run took over its route therefore leaves the new route in place.
        if (auto it = routes.find(id); it != routes.end() && it->second == handler) routes.erase(it);
    }
    // Returns a copy of the shared pointer, so the handler stays valid after the lock is released.
    // A thread without a route gives nullptr.
    std::shared_ptr<logging::Handler> route_of(std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = routes.find(id);
        return it == routes.end() ? nullptr : it->second;
    }
    // Public so that a test can hold it while looking at routes directly.
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<logging::Handler>> routes;
};

// Keeps each update in order and has no lock, so it suits updates made from a single thread.
class RecordingStatusWriter : public StatusWriter {
public:
    void set_backup_dir(const std::string&, const std::string&) override {}
    void set_username(const std::string&) override {}
    void update(const std::optional<std::string>& phase, const std::optional<std::string>& item,
                const std::optional<std::string>& type) override {
        calls.push_back({phase, item, type});
    }
    std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>> calls;
};

PortalItem titled_item(const std::string& id) {
    PortalItem i;
    i.id = id;
    i.title = "Title " + id;
    return i;
}

TEST(BackupStateDefaults, AFreshStateWorksWithoutAnySetUp) {
    auto state = std::make_shared<BackupState>();
    EXPECT_EQ(state->global_token.get(), "");
    EXPECT_EQ(state->status_writer, nullptr);
    EXPECT_FALSE(state->current_phase.get().has_value());
    EXPECT_FALSE(state->is_cancelled());
    EXPECT_FALSE(state->disk_stop.load());
    EXPECT_EQ(state->timeout_limit_or_default(), 7200);
    ASSERT_NE(state->semaphore, nullptr);
    // The permit is given back on the next line, because the state's semaphore should be left as
    // it was found.
    EXPECT_TRUE(state->semaphore->try_acquire());
    state->semaphore->release();
    ASSERT_NE(state->item_registry, nullptr);
    EXPECT_EQ(state->item_registry->all_ids().size(), 0u);
    EXPECT_EQ(state->big_download_semaphore, nullptr);
    EXPECT_EQ(state->gis.get(), nullptr);

    // Hooks that are not there are harmless.
    state->update_scheduled_status("Exporting items");
    // Without a router and a handler there is nothing to register with, so no thread id may be
    // recorded either.
    state->register_log_thread();
    EXPECT_TRUE(state->log_thread_ids->get().empty());

    state->timeout_limit = 1800;
    EXPECT_EQ(state->timeout_limit_or_default(), 1800);
}

TEST(BackupStateOperations, IsCancelledHonoursTheFlagAndTheHostCheck) {
    struct Case {
        const char* label;
        bool flag;
        std::function<bool()> check;
        bool expected;
    };
    // A nullptr check becomes an empty std::function, which is_cancelled() must not call, as that
    // would throw bad_function_call. The throwing lambdas spell out their bool return type because
    // it would otherwise be deduced as void.
    const std::vector<Case> cases = {
        {"nothing set", false, nullptr, false},
        {"flag only", true, nullptr, true},
        {"check answers true", false, [] { return true; }, true},
        {"check answers false", false, [] { return false; }, false},
        {"throwing check is not a cancellation", false, []() -> bool { throw std::runtime_error("host gone"); }, false},
        {"flag wins over a throwing check", true, []() -> bool { throw std::runtime_error("host gone"); }, true},
    };
    for (const auto& c : cases) {
        BackupState state;
        state._cancelled = c.flag;
        state.cancel_check = c.check;
        EXPECT_EQ(state.is_cancelled(), c.expected) << c.label;
    }
}

TEST(BackupStateOperations, ScheduledStatusReachesTheStatusWriter) {
    BackupState state;
    auto writer = std::make_shared<RecordingStatusWriter>();
    state.status_writer = writer;
    state.update_scheduled_status("Discovering items");
    // The missing phase must arrive as nullopt, neither as an empty text nor as the phase of the
    // previous call.
    state.update_scheduled_status(std::nullopt, "Parcels", "Feature Service");
    ASSERT_EQ(writer->calls.size(), 2u);
    EXPECT_EQ(std::get<0>(writer->calls[0]), "Discovering items");
    EXPECT_FALSE(std::get<1>(writer->calls[0]).has_value());
    EXPECT_FALSE(std::get<0>(writer->calls[1]).has_value());
    EXPECT_EQ(std::get<1>(writer->calls[1]), "Parcels");
    EXPECT_EQ(std::get<2>(writer->calls[1]), "Feature Service");
}

TEST(BackupStateThreads, ConcurrentRegisterLogThreadRoutesEveryThread) {
    auto state = std::make_shared<BackupState>();
    auto router = std::make_shared<RecordingRouter>();
    auto handler = std::make_shared<NullHandler>();
    state->_routing_handler.set(router);
    state->_queue_handler.set(handler);

    constexpr int kThreads = 8;
    std::vector<std::uint64_t> ids(kThreads);
    // The first latch tells the test that all eight threads have registered; the second keeps them
    // alive while their routes are checked.
    std::latch registered_all(kThreads), checked(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([state, &ids, &registered_all, &checked, i] {
            ids[static_cast<std::size_t>(i)] = logging::current_thread_id();
            // Registering again from the same thread must add nothing: 50 calls on each of 8
            // threads still leave 8 ids.
            for (int k = 0; k < 50; ++k) state->register_log_thread();
            registered_all.count_down();
            checked.wait();  // a route lasts as long as its thread
        });
    registered_all.wait();

    // The threads wrote their ids before counting down, so reading the ids vector after the wait
    // above is not a race.
    const auto registered = state->log_thread_ids->get();
    EXPECT_EQ(registered.size(), static_cast<std::size_t>(kThreads));
    for (auto id : ids) {
        EXPECT_TRUE(registered.count(id)) << id;
        EXPECT_EQ(router->route_of(id), handler) << id;
    }
    // Must come before the joins, because the threads are still waiting on this latch.
    checked.count_down();
    for (auto& t : threads) t.join();

    // Ended threads leave neither a route nor an id behind.
    EXPECT_TRUE(state->log_thread_ids->get().empty());
    std::lock_guard lock(router->mutex);
    EXPECT_TRUE(router->routes.empty());
}

// One thread's registrations with one or two runs, undone as the thread ends.
TEST(BackupStateThreads, AnEndedThreadLeavesOnlyTheRouteItNoLongerOwns) {
    struct Case {
        const char* label;
        std::vector<int> registrations;  // runs the thread registers with, in turn
        int taken_over_by;               // run that then claims the thread's route directly, or -1
        bool first_run_gone;             // the first run's state is destroyed before the thread ends
        int route_while_running;         // run the route leads to before the thread ends
        int route_after_end;             // run the route leads to after it ended, or -1
    };
    // In the fourth case the thread registers with run 0, and run 1's handler then claims the
    // route on the router itself. When the thread ends, its cleanup for handler 0 no longer
    // matches, so the route to run 1 stays. In the fifth case the route must go although the state
    // that made it is already destroyed.
    const std::vector<Case> cases = {
        {"one run", {0}, -1, false, 0, -1},
        {"two runs in turn: the last one wins", {0, 1}, -1, false, 1, -1},
        {"back to the first run", {0, 1, 0}, -1, false, 0, -1},
        {"a run claimed the route directly afterwards", {0}, 1, false, 1, 1},
        {"the run state is gone before the thread ends", {0}, -1, true, 0, -1},
        {"the first run is gone, the second still routes", {0, 1}, -1, true, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto router = std::make_shared<RecordingRouter>();
        std::vector<std::shared_ptr<BackupState>> states;
        std::vector<std::shared_ptr<logging::Handler>> handlers;
        // Both runs share one router but have separate handlers, so the handler found on a route
        // tells which run owns it.
        for (int r = 0; r < 2; ++r) {
            states.push_back(std::make_shared<BackupState>());
            handlers.push_back(std::make_shared<NullHandler>());
            states.back()->_routing_handler.set(router);
            states.back()->_queue_handler.set(handlers.back());
        }
        // Weak pointers let the test look at a run's ids after its state is gone without keeping
        // the set alive itself.
        const std::vector<std::weak_ptr<Synchronized<std::set<std::uint64_t>>>> ids_of = {states[0]->log_thread_ids,
                                                                                         states[1]->log_thread_ids};

        std::uint64_t id = 0;
        std::latch registered(1), may_end(1);
        std::thread thread([&] {
            id = logging::current_thread_id();
            for (int r : c.registrations) states[static_cast<std::size_t>(r)]->register_log_thread();
            if (c.taken_over_by >= 0) router->register_thread(id, handlers[static_cast<std::size_t>(c.taken_over_by)]);
            registered.count_down();
            may_end.wait();
        });
        registered.wait();
        EXPECT_EQ(router->route_of(id), handlers[static_cast<std::size_t>(c.route_while_running)]);
        // A run keeps the thread's id even after another run has taken the route. This has to be
        // checked before the reset below, which may destroy the first state.
        for (int r : c.registrations) EXPECT_TRUE(states[static_cast<std::size_t>(r)]->log_thread_ids->get().count(id));
        if (c.first_run_gone) states[0].reset();
        may_end.count_down();
        thread.join();

        // The join has completed, so the thread's cleanup at exit is finished and the route is
        // final.
        EXPECT_EQ(router->route_of(id),
                  c.route_after_end < 0 ? nullptr : handlers[static_cast<std::size_t>(c.route_after_end)]);
        // The set must disappear together with its state, which also shows that the ended thread
        // holds no reference to it.
        EXPECT_EQ(ids_of[0].expired(), c.first_run_gone);
        for (const auto& ids : ids_of) {
            if (const auto live = ids.lock()) {
                EXPECT_FALSE(live->get().count(id));
            }
        }
    }
}

TEST(BackupStateThreads, TokenReplacementNeverShowsAPartialValue) {
    auto state = std::make_shared<BackupState>();
    // Each token is one repeated letter with its own length, so a mix of two values, or a cut one,
    // would equal none of the three.
    const std::vector<std::string> tokens = {std::string(300, 'a'), std::string(5, 'b'), std::string(1000, 'c')};
    state->global_token.set(tokens[0]);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&, state] {
            while (!stop.load()) {
                const std::string t = state->global_token.get();
                if (std::find(tokens.begin(), tokens.end(), t) == tokens.end()) ++bad;
                (void)state->expires_at.load();
                (void)state->gis.get();
                (void)state->current_phase.get();
            }
        });
    std::thread writer([&, state] {
        for (int i = 0; i < 2000; ++i) {
            state->global_token.set(tokens[static_cast<std::size_t>(i) % tokens.size()]);
            state->expires_at = 1000.0 + i;
            state->current_phase.set("Retry Pass " + std::to_string(i % 12 + 1));
        }
        // Set after the last write, so the readers keep running through all 2000 replacements and
        // then leave their loops.
        stop = true;
    });
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(BackupStateThreads, CountersAndPerTypeListsLoseNothingUnderContention) {
    auto state = std::make_shared<BackupState>();
    constexpr int kThreads = 6, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([state, t] {
            for (int i = 0; i < kEach; ++i) {
                state->increment_item_no();
                // The number t * kEach + i is unique across threads; thread 2 at i = 5 gives 405.
                // Odd threads fill one list and even threads the other, so the two sizes together
                // must be 1200.
                state->add_item_by_type(t % 2 ? "Web Map" : "Feature Service", std::to_string(t * kEach + i));
                // append_if_absent looks for the id and then appends to a plain vector, so both
                // steps need to happen under one lock. Without it two threads could add the same
                // id.
                std::lock_guard lock(state->threadLock);
                append_if_absent(state->retry_items, titled_item(std::to_string(i)));
            }
        });
    for (auto& t : threads) t.join();
    // The counter starts at 1, so 6 threads with 200 increments each bring it to 1201.
    EXPECT_EQ(state->item_no.load(), 1 + kThreads * kEach);  // from the first item's position
    EXPECT_EQ(state->items_by_type["Web Map"].size() + state->items_by_type["Feature Service"].size(),
              static_cast<std::size_t>(kThreads * kEach));
    // All six threads offer the same ids 0 to 199, so 1200 attempts must leave 200 entries.
    EXPECT_EQ(state->retry_items.size(), static_cast<std::size_t>(kEach));  // one entry per id
}

TEST(QueueHelpers, AppendIfAbsentAndRemoveWorkById) {
    std::vector<PortalItem> list;
    EXPECT_TRUE(append_if_absent(list, titled_item("a")));
    EXPECT_FALSE(append_if_absent(list, titled_item("a")));
    // push_back goes around the duplicate check, which gives remove_item two entries with one id
    // to remove and count.
    list.push_back(titled_item("b"));
    list.push_back(titled_item("b"));
    EXPECT_TRUE(contains_item(list, "b"));
    EXPECT_EQ(remove_item(list, "b"), 2u);
    EXPECT_EQ(remove_item(list, "zzz"), 0u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "a");
}

TEST(BoundedSemaphore, RefusesOverReleaseAndCountsPermits) {
    // A full semaphore refuses release() with logic_error. Two acquires bring the count to 0, a
    // release to 1, the scoped permit to 0 and back to 1, and a further release to 2, after which
    // one more must throw again.
    BoundedSemaphore sem(2);
    EXPECT_THROW(sem.release(), std::logic_error);
    EXPECT_TRUE(sem.try_acquire());
    EXPECT_TRUE(sem.try_acquire());
    EXPECT_FALSE(sem.try_acquire());
    EXPECT_EQ(sem.available(), 0);
    sem.release();
    {
        SemaphorePermit permit(sem);
        EXPECT_EQ(sem.available(), 0);
    }
    EXPECT_EQ(sem.available(), 1);
    sem.release();
    EXPECT_THROW(sem.release(), std::logic_error);
    EXPECT_THROW(BoundedSemaphore(0), std::invalid_argument);
}

TEST(BoundedSemaphore, TimedAcquireWaitsOnTheClockInShortSlices) {
    ScopedFakeClock clock;
    BoundedSemaphore sem(1);
    sem.acquire();
    const double before = monotonic_now();
    // The only permit is taken, so this wait runs out. The time passes on the fake clock, in
    // sleeps of at most one second each, so that a waiter looks again often enough to notice a
    // release.
    EXPECT_FALSE(sem.try_acquire_for(15.0));
    EXPECT_GE(monotonic_now() - before, 15.0);
    for (double s : clock->sleeps()) EXPECT_LE(s, 1.0);

    // A release from another thread ends the wait early.
    std::thread releaser([&] {
        while (clock->total_slept() < 20.0) std::this_thread::yield();
        sem.release();
    });
    // The first wait used about 15 of the 20 seconds the releaser watches for, so the permit comes
    // back roughly 5 seconds into this one. The total slept includes both waits and must still
    // stay far below the hour allowed.
    EXPECT_TRUE(sem.try_acquire_for(3600.0));
    releaser.join();
    EXPECT_LT(clock->total_slept(), 3600.0);
}

TEST(RunThread, JoinForWaitsWithinItsLimitAndAbandonsAStuckThread) {
    // Shared and captured by value, so the flag remains valid for the thread even if the test
    // function ends first.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto stuck = RunThread::start("stuck", [release] {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    {
        // The fake clock covers this block alone: 15 seconds pass at once for join_for, while the
        // thread goes on polling in real time.
        ScopedFakeClock clock;
        EXPECT_FALSE(stuck->join_for(15.0));
    }
    EXPECT_FALSE(stuck->finished());
    release->store(true);
    // A join that timed out does not use up the handle, so the same thread can be joined again
    // once it is able to finish.
    EXPECT_TRUE(stuck->join_for(5.0));
    EXPECT_TRUE(stuck->finished());

    auto quick = RunThread::start("quick", [] {});
    EXPECT_TRUE(quick->join_for(5.0));
}

TEST(RunThread, AThreadHoldingTheLastReferenceToItsStateEndsCleanly) {
    // An abandoned refresh thread may outlive the run: when it ends, it drops the last
    // reference to the state, whose destructor then runs on that very thread.
    auto state = std::make_shared<BackupState>();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    struct Witness {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Witness() { flag->store(true); }
    };
    auto witness = std::make_shared<Witness>(Witness{gone});
    auto go = std::make_shared<std::atomic<bool>>(false);
    // The state holds the thread object and the thread's function holds the state, so neither is
    // released while the function runs.
    state->_refresh_thread = RunThread::start("token-refresh", [state, witness, go] {
        while (!go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    witness.reset();
    state.reset();  // the thread now holds the only reference
    // Raised after the test has dropped its own references, so the thread cannot finish while the
    // test still holds the state.
    go->store(true);
    for (int i = 0; i < 2000 && !gone->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(gone->load());
}

}  // namespace
}  // namespace vellumir
