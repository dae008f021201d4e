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
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

}  // namespace vellumir::testing
