#pragma once
// A latch a test opens to let the tasks or workers blocked on it finish. Held by shared_ptr when
// a blocked worker may outlive the test's scope.

#include <condition_variable>
#include <mutex>

namespace vellumir::testing {

struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return open; });
    }
    // Answers whether the gate opened within `limit`.
    template <class Duration>
    bool wait_for(Duration limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

}  // namespace vellumir::testing
