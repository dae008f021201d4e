#pragma once
// Fake clocks for tests whose thread waits under a time limit while the work runs on other
// threads. On a plain fake clock the waiter's own sleeps pass the limit within a few real
// milliseconds, however slowly a loaded machine does the work (a TLS call of three real seconds
// counts as minutes). On a HeldWaiterClock the sleeps of held threads (the one that installs the clock, and any
// that call hold_this_thread) are recorded but stand still: only the other threads' waits move
// time, so a limit passes only when the work itself waits that long. Hold only threads whose waits
// are limits on other threads' work: a held thread that sleeps until the clock reaches a time of
// its own choosing waits until the hold ends.

#include "companions/runtime/clock.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vellumir::testing {

// A clock whose time moves only by the sleeps its kind lets count; every sleep yields a real
// millisecond so that the other threads can work.
class CountedSleepClock : public Clock {
public:
    double monotonic() override {
        std::lock_guard lock(mutex_);
        return offset_;
    }
    double time() override { return kStartWall + monotonic(); }

protected:
    static constexpr double kStartWall = 1'800'000'000.0;
    mutable std::mutex mutex_;
    double offset_ = 0.0;
};

class HeldWaiterClock : public CountedSleepClock {
public:
    // After `hold_limit` of real time held sleeps move time again, so work that never ends fails
    // the test at its time limit instead of hanging it.
    explicit HeldWaiterClock(std::chrono::seconds hold_limit = std::chrono::seconds(120))
        : release_at_(std::chrono::steady_clock::now() + hold_limit) {
        hold_this_thread();
    }

    void hold_this_thread() {
        std::lock_guard lock(mutex_);
        held_.push_back(std::this_thread::get_id());
    }
    // Holds every thread, so that no wait moves time: for a test whose limits would otherwise be
    // passed by a background thread's own sleeps (a token refresh loop counting its slices moves
    // a plain fake clock on by minutes within milliseconds of real time).
    void hold_every_thread() {
        std::lock_guard lock(mutex_);
        hold_all_ = true;
    }

    void sleep(double seconds) override {
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(seconds);
            const bool held =
                hold_all_ || std::find(held_.begin(), held_.end(), std::this_thread::get_id()) != held_.end();
            if (held) ++held_sleeps_;
            if (seconds > 0 && (!held || std::chrono::steady_clock::now() >= release_at_)) offset_ += seconds;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // lets the other threads work
    }

    std::vector<double> sleeps() const {  // every sleep asked for, held ones included, in order
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    // How many sleeps held threads have asked for: one more than before tells that a held waiter
    // is waiting now, its time limit counted from the clock's time when it began.
    std::size_t held_sleeps() const {
        std::lock_guard lock(mutex_);
        return held_sleeps_;
    }

private:
    std::vector<double> sleeps_;
    std::vector<std::thread::id> held_;
    bool hold_all_ = false;
    std::size_t held_sleeps_ = 0;
    const std::chrono::steady_clock::time_point release_at_;
};

// Installs a HeldWaiterClock (holding the installing thread) for the lifetime of the guard.
class ScopedHeldWaiterClock {
public:
    ScopedHeldWaiterClock() : previous_(current_clock()) { set_clock(clock_); }
    ~ScopedHeldWaiterClock() { set_clock(previous_); }
    ScopedHeldWaiterClock(const ScopedHeldWaiterClock&) = delete;
    ScopedHeldWaiterClock& operator=(const ScopedHeldWaiterClock&) = delete;
    HeldWaiterClock& operator*() { return *clock_; }
    HeldWaiterClock* operator->() { return clock_.get(); }

private:
    std::shared_ptr<HeldWaiterClock> clock_ = std::make_shared<HeldWaiterClock>();
    std::shared_ptr<Clock> previous_;
};

// Time moves only by the waits of one thread (a route's caller), and only once the test lets it:
// the route's time limit passes at the moment the test chooses, however slowly the machine works.
class LimitClock : public CountedSleepClock {
public:
    void own_this_thread() {
        std::lock_guard lock(mutex_);
        owner_ = std::this_thread::get_id();
    }
    void let_time_pass() { moving_ = true; }
    void sleep(double seconds) override {
        {
            std::lock_guard lock(mutex_);
            if (moving_ && seconds > 0 && std::this_thread::get_id() == owner_) offset_ += seconds;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    std::thread::id owner_;
    std::atomic<bool> moving_{false};
};

}  // namespace vellumir::testing
