/*
 * Keeps one replaceable clock for the whole process and builds the waits on it. The polling waits
 * take the clock in force once, at their start, so the deadline and the later readings come from
 * the same source even if another clock is installed meanwhile. The real clock's wait_on blocks on
 * the condition variable instead of polling. A fake clock moves its time forward when slept on,
 * and a scoped guard installs one and then restores what the slot held.
 */
#include "companions/runtime/clock.hpp"

#include "companions/runtime/never_destroyed.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <numeric>
#include <thread>

namespace vellumir {

namespace {

class RealClock : public Clock {
public:
    // Deadlines rest on the steady clock, which a change of the system's date does not move.
    double monotonic() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    double time() override {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    bool wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
                 const std::function<bool()>& done) override {
        // With no time left the condition is tested once, without blocking.
        if (seconds <= 0) return done();
        return cv.wait_for(lock, std::chrono::duration<double>(seconds), done);
    }
};

// Sleeping workers read the clock until the very end of the process: neither the real clock
// nor the slot of the clock in force is ever destroyed.
std::shared_ptr<Clock> real_clock() {
    static NeverDestroyed<std::shared_ptr<Clock>> clock(std::make_shared<RealClock>());
    return *clock;
}

struct ClockSlot {
    std::mutex mutex;
    std::shared_ptr<Clock> clock;  // a test's replacement; none: the real clock
};

ClockSlot& clock_slot() {
    static NeverDestroyed<ClockSlot> slot;
    return *slot;
}

}  // namespace

// Returns shared ownership, so a thread still sleeping on a clock keeps it alive after set_clock
// replaces it.
std::shared_ptr<Clock> current_clock() {
    auto& slot = clock_slot();
    std::lock_guard lock(slot.mutex);
    return slot.clock ? slot.clock : real_clock();
}

void set_clock(std::shared_ptr<Clock> clock) {
    auto& slot = clock_slot();
    std::lock_guard lock(slot.mutex);
    slot.clock = std::move(clock);
}

double monotonic_now() { return current_clock()->monotonic(); }
double wall_now() { return current_clock()->time(); }
void sleep_for(double seconds) { current_clock()->sleep(seconds); }

bool Clock::wait_on(std::condition_variable&, std::unique_lock<std::mutex>& lock, double seconds,
                    const std::function<bool()>& done) {
    // A test's clock moves by its sleeps: short slices keep its time moving at the pace the
    // test's other waiters expect, each slice looking at `done` first.
    lock.unlock();
    // Runs unlocked so that other threads can take the mutex and bring about what `done` tests. A
    // wait of 0.12 s sleeps 0.05, 0.05 and 0.02.
    const bool stopped = sleep_interruptible(seconds, 0.05, done);
    lock.lock();
    return stopped || done();
}

bool sleep_interruptible(double seconds, double slice, const std::function<bool()>& should_stop) {
    auto clock = current_clock();
    const double end = clock->monotonic() + seconds;
    // A slice of 0 or less would never use up the time, so the whole wait becomes one sleep.
    if (slice <= 0) slice = seconds;
    for (;;) {
        // Tested before the time left, so a stop that came during the last slice still counts.
        // With an empty function the wait runs its full time.
        if (should_stop && should_stop()) return true;
        const double left = end - clock->monotonic();
        if (left <= 0) return false;
        clock->sleep(std::min(slice, left));
    }
}

std::string local_time_text(const char* format) { return local_time_text(format, wall_now()); }

std::string local_time_text(const char* format, double at) {
    const auto now = static_cast<std::time_t>(at);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    // strftime answers 0 when the text does not fit in the buffer, and the result is then an empty
    // string.
    const auto n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

bool wait_until(const std::function<bool()>& ready, double seconds) {
    auto clock = current_clock();
    const double end = clock->monotonic() + seconds;
    double slice = 0.01;
    for (;;) {
        if (ready()) return true;
        const double left = end - clock->monotonic();
        if (left <= 0) return ready();
        // The slices double from 0.01 s up to 1 s and are cut to the time left: a wait of 0.05 s
        // sleeps 0.01, 0.02 and 0.02.
        clock->sleep(std::min({slice, left, 1.0}));
        slice = std::min(slice * 2, 1.0);
    }
}

FakeClock::FakeClock(double start_wall, double real_quantum) : start_wall_(start_wall), real_quantum_(real_quantum) {}

double FakeClock::monotonic() {
    std::lock_guard lock(mutex_);
    return offset_;
}

double FakeClock::time() {
    std::lock_guard lock(mutex_);
    return start_wall_ + offset_;
}

void FakeClock::sleep(double seconds) {
    {
        std::lock_guard lock(mutex_);
        // Zero and negative requests are recorded too, though only positive ones move the time.
        sleeps_.push_back(seconds);
        if (seconds > 0) offset_ += seconds;
    }
    // Slept outside the lock, so other threads can read or move the clock meanwhile.
    if (real_quantum_ > 0) std::this_thread::sleep_for(std::chrono::duration<double>(real_quantum_));
}

// Not recorded as a sleep, so total_slept leaves it out. Pass 0 or more, since monotonic time must
// not go back.
void FakeClock::advance(double seconds) {
    std::lock_guard lock(mutex_);
    offset_ += seconds;
}

std::vector<double> FakeClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

double FakeClock::total_slept() const {
    std::lock_guard lock(mutex_);
    return std::accumulate(sleeps_.begin(), sleeps_.end(), 0.0);
}

ScopedFakeClock::ScopedFakeClock(double real_quantum)
    : clock_(std::make_shared<FakeClock>(1'800'000'000.0, real_quantum)) {
    {
        auto& slot = clock_slot();
        std::lock_guard lock(slot.mutex);
        // Copies the slot as it stands: null means the real clock, and restoring null brings it
        // back.
        previous_ = slot.clock;
    }
    // The block above has to release the slot's mutex first, because set_clock locks it again.
    set_clock(clock_);
}

// Nested guards must end in reverse order, or an outer guard's clock would be put back after that
// guard has gone.
ScopedFakeClock::~ScopedFakeClock() { set_clock(previous_); }

}  // namespace vellumir
