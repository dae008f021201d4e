/*
 * Starts threads through one path that names them and, when the starter takes part in a virtual
 * clock, counts them in it. start_counted reserves the seat on the starting thread, named_body
 * takes it up on the new one and gives it back at the end, and join_thread waits on the same
 * clock. The names sit in one table under one mutex.
 */
#include "companions/runtime/threads.hpp"

#include "companions/runtime/virtual_clock.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace vellumir {

namespace {

std::mutex g_names_mutex;
std::unordered_map<std::thread::id, std::string>& names() {
    static auto* table = new std::unordered_map<std::thread::id, std::string>();  // outlives detached threads
    return *table;
}

// Thread ids are reused, so a name left behind would pass to a later thread.
void forget_current_thread_name() {
    std::lock_guard lock(g_names_mutex);
    names().erase(std::this_thread::get_id());
}

// Runs on the starting thread: a thread started by one that takes part in a virtual clock takes
// part too, counted from now, before it first runs.
std::function<void()> named_body(std::string name, std::function<void()> fn,
                                 const std::shared_ptr<VirtualClock>& clock,
                                 const std::shared_ptr<VirtualClock::Start>& start) {
    return [name = std::move(name), fn = std::move(fn), clock, start]() {
        // Blocks until the clock gives this thread its turn, so even the naming waits for it.
        if (clock) clock->thread_began(start);
        set_current_thread_name(name);
        // A destructor does the clean-up, so it also runs when fn throws. The references point at
        // the closure's own captures, which outlive the call.
        struct Forget {
            const std::shared_ptr<VirtualClock>& clock;
            const std::shared_ptr<VirtualClock::Start>& start;
            ~Forget() {
                forget_current_thread_name();
                if (clock) clock->thread_ended(start);
            }
        } forget{clock, start};
        fn();
    };
}

template <class Starter>
auto start_counted(std::string name, std::function<void()> fn, Starter start) {
    const auto clock = virtual_clock_of_this_thread();
    // Counted before the thread exists: otherwise the clock could move on between the start and
    // the thread's first instruction.
    const auto seat = clock ? clock->thread_starting() : nullptr;
    try {
        return start(named_body(std::move(name), std::move(fn), clock, seat), clock, seat);
    } catch (...) {  // no thread: it never takes part
        // The count taken above would otherwise keep the clock busy for good.
        if (clock) clock->thread_not_started();
        throw;
    }
}

}  // namespace

void set_current_thread_name(const std::string& name) {
    {
        std::lock_guard lock(g_names_mutex);
        names()[std::this_thread::get_id()] = name;
    }
    // The system refuses a name over 15 characters, so a cut one is passed:
    // "capability-reset-sweeper" shows as "capability-rese".
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string thread_name_of(std::thread::id id) {
    {
        std::lock_guard lock(g_names_mutex);
        auto it = names().find(id);
        if (it != names().end()) return it->second;
    }
    std::ostringstream out;
    out << "Thread-" << id;
    return out.str();
}

std::string current_thread_name() { return thread_name_of(std::this_thread::get_id()); }

std::thread start_named_thread(std::string name, std::function<void()> fn) {
    return start_counted(std::move(name), std::move(fn),
                         [](std::function<void()> body, const auto& clock, const auto& seat) {
                             std::thread thread(std::move(body));
                             if (clock) clock->thread_is(thread.get_id(), seat);  // a join of it waits on the clock
                             return thread;
                         });
}

void join_thread(std::thread& thread) {
    // A bare join would block while this thread still counts as busy, and the clock would give the
    // joined thread no turn.
    if (const auto clock = virtual_clock_of_this_thread()) clock->wait_for_end(thread.get_id());
    thread.join();
}

void start_detached_thread(std::string name, std::function<void()> fn) {
    start_counted(std::move(name), std::move(fn),
                  [](std::function<void()> body, const auto&, const auto&) { std::thread(std::move(body)).detach(); });
}

}  // namespace vellumir
