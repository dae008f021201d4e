#pragma once
// A clock whose time moves only when every thread taking part in it waits on it: then it jumps to
// the earliest wake-up. A thread that computes, reads a socket or waits on a lock is busy, so real
// work never turns into clock time, and a time limit passes only when the waits themselves pass
// it. Threads take part by joining (Member), by being started by a thread that takes part (the
// named threads do this), or by standing in for a member that waits on them (a test server's
// scripted wait). Waits on a condition variable that the clock cannot time (an idle worker, a
// queue) go through wait_idle, so that such a thread counts as waiting, not as working.
//
// The threads take turns: a wait that has come to its end (its time, its condition, a thread's
// first instruction) goes on only when every member waits, one at a time, in the order of the
// threads' places (the test thread first, then the threads it started in the order it started
// them, each followed by those it started), never in the order they began waiting. So which
// thread reaches a shared thing first does not depend on the machine. A thread that waits for
// another outside the clock would wait forever for a turn: joins go through join_thread
// (companions/runtime/threads.hpp).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "companions/runtime/clock.hpp"

namespace vellumir {

class VirtualClock : public Clock, public std::enable_shared_from_this<VirtualClock> {
public:
    explicit VirtualClock(double start_wall = 1'800'000'000.0);
    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    double monotonic() override;
    double time() override;
    void sleep(double seconds) override;
    // Waits until `done` (tested with `lock` held) answers true, `seconds` pass on this clock or a
    // notify of `cv` finds `done` true. A member whose `done` has turned true counts as busy even
    // before it wakes, so a signal never lets the time jump past the work it hands over.
    bool wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
                 const std::function<bool()>& done) override;

    // The calling thread takes part for the guard's life (counted busy while not waiting).
    class Member {
    public:
        explicit Member(std::shared_ptr<VirtualClock> clock);
        ~Member();
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;

    private:
        std::shared_ptr<VirtualClock> clock_;
        std::shared_ptr<VirtualClock> outer_;
        std::vector<std::uint32_t> outer_place_;
        std::uint32_t outer_started_ = 0;
    };

    // The calling thread, which is no member, takes the place of a member that is blocked on it
    // (a request it serves) for the guard's life: its waits count as that member's.
    class StandIn {
    public:
        explicit StandIn(std::shared_ptr<VirtualClock> clock);
        ~StandIn();
        StandIn(const StandIn&) = delete;
        StandIn& operator=(const StandIn&) = delete;

    private:
        std::shared_ptr<VirtualClock> clock_;
        std::shared_ptr<VirtualClock> outer_;
        std::vector<std::uint32_t> outer_place_;
        std::uint32_t outer_started_ = 0;
    };

    std::size_t members() const;  // threads taking part now
    std::size_t busy() const;     // of them, those not waiting on the clock

    // The hooks of thread start and end: a member starting a thread counts the new thread as busy
    // at once (before it runs), and the new thread takes part until it ends. Its first instruction
    // waits for its turn.
    struct Start;
    std::shared_ptr<Start> thread_starting();
    void thread_began(const std::shared_ptr<Start>& start);  // on the new thread
    void thread_ended(const std::shared_ptr<Start>& start);  // on the new thread, last
    void thread_not_started();  // on the starting thread, when no thread could be started
    // On the starting thread, once `id` is known: a join of it can then wait on the clock.
    void thread_is(std::thread::id id, const std::shared_ptr<Start>& start);
    // Waits on the clock until the thread this clock knows as `id` has ended; false when it does
    // not know it (the caller joins it as any thread).
    bool wait_for_end(std::thread::id id);

private:
    struct Waiter;
    using Place = std::vector<std::uint32_t>;
    void enter(Waiter& waiter, bool member);
    void wake(Waiter& waiter);
    void leave(Waiter& waiter, std::unique_lock<std::mutex>& clock_lock);
    void wait_for_turn(Waiter& waiter, std::unique_lock<std::mutex>& lock);
    void try_advance();
    void add_member();
    void drop_member();

    mutable std::mutex mutex_;
    std::condition_variable unpinned_;
    double now_ = 0.0;
    double start_wall_;
    std::size_t members_ = 0;
    long busy_ = 0;  // a stand-in's wait may count for a client that takes no part
    std::uint64_t generation_ = 0;  // moves with every change the time's move depends on
    std::uint64_t entered_ = 0;     // waits begun so far: the order of waits of one place
    std::list<Waiter*> waiters_;
    std::mutex ends_mutex_;  // the threads started by members, by id, until joined
    std::condition_variable ends_;
    std::map<std::thread::id, std::shared_ptr<Start>> started_;
};

// The virtual clock the calling thread takes part in, or none.
std::shared_ptr<VirtualClock> virtual_clock_of_this_thread();

// cv.wait(lock, done) for a wait with no end in time: the clock is told that the thread waits,
// not works, when the thread takes part in a virtual clock.
void wait_idle(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);

}  // namespace vellumir
