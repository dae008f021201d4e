#include "companions/runtime/virtual_clock.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

namespace vellumir {

namespace {

// The clock the calling thread takes part in (as a member or a stand-in).
thread_local std::shared_ptr<VirtualClock> t_clock;
// The calling thread's place in the order of turns, and how many threads it has started.
thread_local std::vector<std::uint32_t> t_place;
thread_local std::uint32_t t_started = 0;

constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// One thread's wait. It lives on that thread's stack: the thread does not leave its wait while
// another thread still holds a pin on it (tests its condition or notifies its condition variable).
struct VirtualClock::Waiter {
    double deadline = 0.0;
    bool member = false;
    Place place;                          // whose turn it waits for
    std::uint64_t order = 0;              // among the waits of one place, the earlier first
    bool woken = false;                   // under the clock's mutex
    std::atomic<bool> woken_flag{false};  // the same, read under the waiter's own lock
    int pins = 0;                         // under the clock's mutex
    std::condition_variable own;          // a plain sleep waits here, on the clock's mutex
    std::condition_variable* cv = nullptr;
    std::mutex* user = nullptr;
    const std::function<bool()>* done = nullptr;
};

// What a started thread carries from its starter: its place, and whether it has ended.
struct VirtualClock::Start {
    Place place;
    bool ended = false;  // under ends_mutex_
};

namespace {

// A member's waits take its place; a stand-in's come after every member's; a thread that takes
// no part (a test's own thread sleeping on the clock) after those.
std::vector<std::uint32_t> place_of_this_thread(bool takes_part) {
    if (takes_part) return t_place;
    return {kLast, kLast};
}

}  // namespace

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
    waiter.order = ++entered_;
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
    waiter.place = place_of_this_thread(member);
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
    waiter.place = place_of_this_thread(member);
    {
        std::lock_guard clock_lock(mutex_);
        waiter.deadline = now_ + seconds;
        enter(waiter, member);
    }
    // The test of the conditions takes the waiters' locks: this one may not hold its own then.
    lock.unlock();
    try_advance();
    lock.lock();
    wait_for_turn(waiter, lock);
    lock.unlock();
    {
        std::unique_lock clock_lock(mutex_);
        leave(waiter, clock_lock);
    }
    lock.lock();
    return done();
}

// A signal that makes the condition true does not wake the waiter beside its signaller: the
// waiter asks for its turn, which comes once every member waits. The signal may come from a
// thread that takes no part, which no other turn follows: hence the waiter asks itself.
void VirtualClock::wait_for_turn(Waiter& waiter, std::unique_lock<std::mutex>& lock) {
    while (!waiter.woken_flag.load()) {
        if ((*waiter.done)()) {
            lock.unlock();
            try_advance();
            lock.lock();
            if (waiter.woken_flag.load()) break;
            if (!(*waiter.done)()) continue;
        }
        waiter.cv->wait(lock);
    }
}

// When no member is busy, one wait whose end has come goes on: of those at the present time (due,
// or with a condition that has turned true) the one of the first place; when there is none, the
// time moves to the earliest deadline first. The next goes on when that member waits again or
// ends; a thread that takes no part holds no turn, so the next follows it at once.
void VirtualClock::try_advance() {
    const auto before = [](const Waiter* a, const Waiter* b) {
        return a->place < b->place || (a->place == b->place && a->order < b->order);
    };
    for (;;) {
        std::unique_lock lock(mutex_);
        if (busy_ > 0 || waiters_.empty()) return;
        const auto generation = generation_;
        Waiter* due = nullptr;
        for (auto* w : waiters_)
            if (w->deadline <= now_ && (!due || before(w, due))) due = w;
        // Only a condition of an earlier place can go before the first due wait.
        std::vector<Waiter*> checks;
        for (auto* w : waiters_)
            if (w->done && w->deadline > now_ && (!due || before(w, due))) checks.push_back(w);
        std::sort(checks.begin(), checks.end(), before);
        for (auto* w : checks) ++w->pins;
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
        for (auto* w : checks) --w->pins;
        if (busy_ > 0) {
            lock.unlock();
            unpinned_.notify_all();
            return;
        }
        if (generation != generation_) {  // a wait began or ended meanwhile: look again
            lock.unlock();
            unpinned_.notify_all();
            continue;
        }
        Waiter* next = ready ? ready : due;
        if (!next) {
            double earliest = std::numeric_limits<double>::infinity();
            for (auto* w : waiters_) earliest = std::min(earliest, w->deadline);
            const bool moves = earliest != std::numeric_limits<double>::infinity();
            if (moves) {
                now_ = std::max(now_, earliest);
                ++generation_;
            }
            lock.unlock();
            unpinned_.notify_all();
            if (!moves) return;
            continue;
        }
        wake(*next);
        // A stand-in for a client that takes no part leaves no member busy: the next goes on too.
        const bool holds_turn = next->member && busy_ > 0;
        if (next->cv) {
            ++next->pins;
            lock.unlock();
            unpinned_.notify_all();
            { std::lock_guard user(*next->user); }  // the waiter is either before its test or in its wait
            next->cv->notify_all();
            lock.lock();
            --next->pins;
            lock.unlock();
            unpinned_.notify_all();
        } else {
            next->own.notify_all();
            lock.unlock();
            unpinned_.notify_all();
        }
        if (holds_turn) return;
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

std::shared_ptr<VirtualClock::Start> VirtualClock::thread_starting() {
    auto start = std::make_shared<Start>();
    start->place = t_place;
    start->place.push_back(t_started++);
    add_member();
    return start;
}

void VirtualClock::thread_not_started() { drop_member(); }

void VirtualClock::thread_is(std::thread::id id, const std::shared_ptr<Start>& start) {
    std::lock_guard lock(ends_mutex_);
    started_[id] = start;  // a thread of an id used before is another thread
}

// The new thread's first instruction waits for its turn, as a wait that has come to its end.
void VirtualClock::thread_began(const std::shared_ptr<Start>& start) {
    t_clock = shared_from_this();
    t_place = start->place;
    t_started = 0;
    Waiter waiter;
    waiter.place = start->place;
    {
        std::lock_guard lock(mutex_);
        waiter.deadline = now_;
        enter(waiter, true);
    }
    try_advance();
    std::unique_lock lock(mutex_);
    waiter.own.wait(lock, [&] { return waiter.woken; });
    leave(waiter, lock);
}

void VirtualClock::thread_ended(const std::shared_ptr<Start>& start) {
    {
        std::lock_guard lock(ends_mutex_);
        start->ended = true;
    }
    ends_.notify_all();
    t_clock.reset();
    t_place.clear();
    drop_member();
}

bool VirtualClock::wait_for_end(std::thread::id id) {
    std::unique_lock lock(ends_mutex_);
    const auto it = started_.find(id);
    if (it == started_.end()) return false;
    const auto start = it->second;
    started_.erase(it);
    wait_on(ends_, lock, std::numeric_limits<double>::infinity(), [&] { return start->ended; });
    return true;
}

VirtualClock::Member::Member(std::shared_ptr<VirtualClock> clock)
    : clock_(std::move(clock)), outer_(t_clock), outer_place_(t_place), outer_started_(t_started) {
    clock_->add_member();
    t_clock = clock_;
    if (outer_ != clock_) {
        t_place.clear();
        t_started = 0;
    }
}

VirtualClock::Member::~Member() {
    t_clock = outer_;
    t_place = outer_place_;
    t_started = outer_started_;
    clock_->drop_member();
}

VirtualClock::StandIn::StandIn(std::shared_ptr<VirtualClock> clock)
    : clock_(std::move(clock)), outer_(t_clock), outer_place_(t_place), outer_started_(t_started) {
    t_clock = clock_;
    t_place = {kLast};
    t_started = 0;
}

VirtualClock::StandIn::~StandIn() {
    t_clock = outer_;
    t_place = outer_place_;
    t_started = outer_started_;
}

std::shared_ptr<VirtualClock> virtual_clock_of_this_thread() { return t_clock; }

void wait_idle(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
    if (const auto clock = t_clock) {
        clock->wait_on(cv, lock, std::numeric_limits<double>::infinity(), done);
        return;
    }
    cv.wait(lock, done);
}

}  // namespace vellumir
