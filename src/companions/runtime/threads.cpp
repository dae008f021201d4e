#include "companions/runtime/threads.hpp"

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

std::function<void()> named_body(std::string name, std::function<void()> fn) {
    return [name = std::move(name), fn = std::move(fn)]() {
        set_current_thread_name(name);
        struct Forget {
            ~Forget() { forget_current_thread_name(); }
        } forget;
        fn();
    };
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
    return std::thread(named_body(std::move(name), std::move(fn)));
}

void start_detached_thread(std::string name, std::function<void()> fn) {
    std::thread(named_body(std::move(name), std::move(fn))).detach();
}

}  // namespace vellumir
