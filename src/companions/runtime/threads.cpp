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

void forget_current_thread_name() {
    std::lock_guard lock(g_names_mutex);
    names().erase(std::this_thread::get_id());
}

// Runs on the starting thread: a thread started by one that takes part in a virtual clock takes
// part too, counted from now, before it first runs.
std::function<void()> named_body(std::string name, std::function<void()> fn,
                                 const std::shared_ptr<VirtualClock>& clock) {
    return [name = std::move(name), fn = std::move(fn), clock]() {
        if (clock) clock->thread_began();
        set_current_thread_name(name);
        struct Forget {
            const std::shared_ptr<VirtualClock>& clock;
            ~Forget() {
                forget_current_thread_name();
                if (clock) clock->thread_ended();
            }
        } forget{clock};
        fn();
    };
}

template <class Start>
auto start_counted(std::string name, std::function<void()> fn, Start start) {
    const auto clock = virtual_clock_of_this_thread();
    if (clock) clock->thread_starting();
    try {
        return start(named_body(std::move(name), std::move(fn), clock));
    } catch (...) {  // no thread: it never takes part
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
    return start_counted(std::move(name), std::move(fn), [](std::function<void()> body) { return std::thread(std::move(body)); });
}

void start_detached_thread(std::string name, std::function<void()> fn) {
    start_counted(std::move(name), std::move(fn), [](std::function<void()> body) { std::thread(std::move(body)).detach(); });
}

}  // namespace vellumir
