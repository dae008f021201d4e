#include "companions/runtime/virtual_clock.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

namespace vellumir {

namespace {

// The clock the calling thread takes part in (as a member or a stand-in).
thread_local std::shared_ptr<VirtualClock> t_clock;

}  // namespace

// One thread's wait. It lives on that thread's stack: the thread does not leave its wait while
// another thread still holds a pin on it (tests its condition or notifies its condition variable).
struct VirtualClock::Waiter {
    double deadline = 0.0;
    bool member = false;
    bool woken = false;                   // under the clock's mutex
    std::atomic<bool> woken_flag{false};  // the same, read under the waiter's own lock
    int pins = 0;                         // under the clock's mutex
    std::condition_variable own;          // a plain sleep waits here, on the clock's mutex
    std::condition_variable* cv = nullptr;
    std::mutex* user = nullptr;
    const std::function<bool()>* done = nullptr;
};

VirtualClock::VirtualClock(double start_wall) : start_wall_(start_wall) {}

VirtualClock::~VirtualClock() = default;

double VirtualClock::monotonic() {
    std::lock_guard lock(mutex_);
    return now_;
}

double VirtualClock::time() {
    std::lock_guard lock(mutex_);
    return start_wall_ + now_;
}

std::size_t VirtualClock::members() const {
    std::lock_guard lock(mutex_);
    return members_;
}

std::size_t VirtualClock::busy() const {
    std::lock_guard lock(mutex_);
    return busy_ > 0 ? static_cast<std::size_t>(busy_) : 0;
}

void VirtualClock::enter(Waiter& waiter, bool member) {
    waiter.member = member;
    waiters_.push_back(&waiter);
    if (member) --busy_;
    ++generation_;
}

void VirtualClock::wake(Waiter& waiter) {
    waiter.woken = true;
    waiter.woken_flag.store(true);
    waiters_.remove(&waiter);
    if (waiter.member) ++busy_;
    ++generation_;
}

void VirtualClock::leave(Waiter& waiter, std::unique_lock<std::mutex>& clock_lock) {
    unpinned_.wait(clock_lock, [&] { return waiter.pins == 0; });
    if (!waiter.woken) wake(waiter);
}

void VirtualClock::sleep(double seconds) {
    if (!(seconds > 0)) return;
    const bool member = t_clock.get() == this;
    Waiter waiter;
    {
        std::lock_guard lock(mutex_);
        waiter.deadline = now_ + seconds;
        enter(waiter, member);
    }
    try_advance();
    std::unique_lock lock(mutex_);
    waiter.own.wait(lock, [&] { return waiter.woken; });
    leave(waiter, lock);
}

bool VirtualClock::wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
                           const std::function<bool()>& done) {
    if (done()) return true;
    if (!(seconds > 0)) return false;
    const bool member = t_clock.get() == this;
    Waiter waiter;
    waiter.cv = &cv;
    waiter.user = lock.mutex();
    waiter.done = &done;
    {
        std::lock_guard clock_lock(mutex_);
        waiter.deadline = now_ + seconds;
        enter(waiter, member);
    }
    // The test of the conditions takes the waiters' locks: this one may not hold its own then.
    lock.unlock();
    try_advance();
    lock.lock();
    cv.wait(lock, [&] { return waiter.woken_flag.load() || done(); });
    lock.unlock();
    {
        std::unique_lock clock_lock(mutex_);
        leave(waiter, clock_lock);
    }
    lock.lock();
    return done();
}

// When no member is busy: a waiter whose condition is already true is woken (and counts as busy)
// instead of moving the time; else the time moves to the earliest deadline and wakes those due.
void VirtualClock::try_advance() {
    for (;;) {
        std::unique_lock lock(mutex_);
        if (busy_ > 0 || waiters_.empty()) return;
        const auto generation = generation_;
        std::vector<Waiter*> checks;
        for (auto* w : waiters_)
            if (w->done) {
                ++w->pins;
                checks.push_back(w);
            }
        lock.unlock();
        Waiter* ready = nullptr;
        for (auto* w : checks) {
            std::lock_guard user(*w->user);
            if ((*w->done)()) {
                ready = w;
                break;
            }
        }
        lock.lock();
        std::vector<Waiter*> to_notify;
        if (ready) {
            if (!ready->woken) {
                wake(*ready);
                ++ready->pins;
                to_notify.push_back(ready);
            }
        } else if (generation == generation_ && busy_ <= 0) {
            double earliest = std::numeric_limits<double>::infinity();
            for (auto* w : waiters_) earliest = std::min(earliest, w->deadline);
            if (earliest != std::numeric_limits<double>::infinity()) {
                now_ = std::max(now_, earliest);
                const std::vector<Waiter*> all(waiters_.begin(), waiters_.end());
                for (auto* w : all) {
                    if (w->deadline > now_) continue;
                    wake(*w);
                    if (w->cv) {
                        ++w->pins;
                        to_notify.push_back(w);
                    } else {
                        w->own.notify_all();
                    }
                }
            }
        }
        const bool look_again = !ready && to_notify.empty() && generation != generation_;
        for (auto* w : checks) --w->pins;
        lock.unlock();
        for (auto* w : to_notify) {
            { std::lock_guard user(*w->user); }  // the waiter is either before its test or in its wait
            w->cv->notify_all();
        }
        lock.lock();
        for (auto* w : to_notify) --w->pins;
        lock.unlock();
        unpinned_.notify_all();
        if (!look_again) return;
    }
}

void VirtualClock::add_member() {
    std::lock_guard lock(mutex_);
    ++members_;
    ++busy_;
    ++generation_;
}

void VirtualClock::drop_member() {
    {
        std::lock_guard lock(mutex_);
        --members_;
        --busy_;
        ++generation_;
    }
    try_advance();
}

void VirtualClock::thread_starting() { add_member(); }

void VirtualClock::thread_not_started() { drop_member(); }

void VirtualClock::thread_began() { t_clock = shared_from_this(); }

void VirtualClock::thread_ended() {
    t_clock.reset();
    drop_member();
}

VirtualClock::Member::Member(std::shared_ptr<VirtualClock> clock) : clock_(std::move(clock)), outer_(t_clock) {
    clock_->add_member();
    t_clock = clock_;
}

VirtualClock::Member::~Member() {
    t_clock = outer_;
    clock_->drop_member();
}

VirtualClock::StandIn::StandIn(std::shared_ptr<VirtualClock> clock) : clock_(std::move(clock)), outer_(t_clock) {
    t_clock = clock_;
}

VirtualClock::StandIn::~StandIn() { t_clock = outer_; }

std::shared_ptr<VirtualClock> virtual_clock_of_this_thread() { return t_clock; }

void wait_idle(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
    if (const auto clock = t_clock) {
        clock->wait_on(cv, lock, std::numeric_limits<double>::infinity(), done);
        return;
    }
    cv.wait(lock, done);
}

}  // namespace vellumir
