#pragma once
// Waits in real time for an event another thread brings about: `done` is asked every few
// milliseconds until it answers true or `limit` has passed. The limit only ends a test that fails;
// one that passes never waits for it.

#include <chrono>
#include <thread>

namespace vellumir::testing {

template <class F>
bool poll_until(F done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

}  // namespace vellumir::testing
