#pragma once
// The process-wide clock and sleeper. Every wait in the engine reads time and sleeps through
// this, so tests can replace it and cover waits of minutes or hours without sleeping.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellumir {

class Clock {
public:
    virtual ~Clock() = default;
    virtual double monotonic() = 0;  // seconds, never goes back
    virtual double time() = 0;       // seconds since the epoch, with fraction
    virtual void sleep(double seconds) = 0;
    // Waits on `cv`, whose mutex `lock` holds, until `done` answers true or `seconds` pass;
    // answers done(). The real clock sleeps on the condition variable, so a notify ends the wait
    // at once with no wake-up before; any other clock (a test's, unless it says otherwise) sleeps
    // through its own sleep in slices of 0.05 s, testing `done` (without the lock) before each.
    virtual bool wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
                         const std::function<bool()>& done);
};

// The clock in force; a test swaps it with set_clock and restores it with set_clock(nullptr).
std::shared_ptr<Clock> current_clock();
void set_clock(std::shared_ptr<Clock> clock);

// Shorthands for the clock in force.
double monotonic_now();
double wall_now();
void sleep_for(double seconds);

// The clock's wall time in local time, formatted by strftime ("%H:%M:%S").
std::string local_time_text(const char* format);
// A wall time (seconds since the epoch) in local time, formatted the same way.
std::string local_time_text(const char* format, double at);

// Waits until `ready` answers true or `seconds` have passed on the clock; answers ready().
// It looks often at first and less often the longer it waits (at least once a second), so
// a quick answer is seen at once and a long wait (or a fake clock) costs few looks.
bool wait_until(const std::function<bool()>& ready, double seconds);

// Sleeps up to `seconds` in slices of at most `slice`, testing `should_stop` before each
// slice. Returns true when it stopped early because should_stop answered true.
bool sleep_interruptible(double seconds, double slice, const std::function<bool()>& should_stop);

// A clock for tests: sleeping advances its time at once (shared by all threads), then yields
// a real `real_quantum` of time so that other threads can make progress.
class FakeClock : public Clock {
public:
    explicit FakeClock(double start_wall = 1'800'000'000.0, double real_quantum = 0.001);
    double monotonic() override;
    double time() override;
    void sleep(double seconds) override;
    void advance(double seconds);
    std::vector<double> sleeps() const;  // every sleep asked for, in order
    double total_slept() const;

private:
    mutable std::mutex mutex_;
    double offset_ = 0.0;
    double start_wall_;
    double real_quantum_;
    std::vector<double> sleeps_;
};

// Installs a FakeClock for the lifetime of the guard.
class ScopedFakeClock {
public:
    explicit ScopedFakeClock(double real_quantum = 0.001);
    ~ScopedFakeClock();
    ScopedFakeClock(const ScopedFakeClock&) = delete;
    ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
    FakeClock& operator*() { return *clock_; }
    FakeClock* operator->() { return clock_.get(); }

private:
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<Clock> previous_;
};

}  // namespace vellumir
