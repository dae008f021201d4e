#pragma once
// Named threads. Names live in our own registry because the operating system keeps only
// 15 characters ("capability-reset-sweeper" is longer).

#include <functional>
#include <string>
#include <thread>

namespace vellumir {

// Starts fn on a new thread that carries `name` in the registry for its whole life.
std::thread start_named_thread(std::string name, std::function<void()> fn);

// thread.join() for a thread start_named_thread started: on a thread that takes part in a virtual
// clock the wait for its end is a wait on the clock, so the thread joined gets its turns.
void join_thread(std::thread& thread);

// Starts a background thread that nobody joins; it owns whatever fn captured.
void start_detached_thread(std::string name, std::function<void()> fn);

void set_current_thread_name(const std::string& name);
// The calling thread's registered name, or "Thread-<n>" for a thread that never set one.
std::string current_thread_name();
std::string thread_name_of(std::thread::id id);

}  // namespace vellumir
