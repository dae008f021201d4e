#pragma once
// A file another attempt holds, for the tests of the waits for its download target lock: such a
// wait must end on the run's cancellation, and at its bound, while the holder still holds it.

#include "companions/run/state.hpp"
#include "download/detail.hpp"
#include "download/download.hpp"
#include "support/held_clock.hpp"
#include "support/poll.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace vellumir::testing {

// Runs `wait` on a thread of its own while another attempt holds `path`'s lock. With `cancel` time
// stands still, so that only the run's cancellation, made once `wait` waits for the lock, can end
// the wait; without it the waiter's own sleeps move time to its bound. Answers whether `wait`
// ended while the file was still held; the holder lets go before the thread is joined either way.
inline bool wait_ends_while_held(BackupState& state, const std::string& path, bool cancel,
                                 const std::function<void()>& wait) {
    ScopedHeldWaiterClock clock;
    if (cancel) clock->hold_every_thread();
    std::optional<download::DownloadTargetLock> holder;
    holder.emplace(path, std::nullopt);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        wait();
        done = true;
    });
    if (cancel) {
        EXPECT_TRUE(poll_until([&] { return download::detail::_target_lock_users(path) == 2; }, std::chrono::seconds(30)));
        state._cancelled = true;
    }
    const bool ended = poll_until([&] { return done.load(); }, std::chrono::seconds(30));
    holder.reset();
    waiter.join();
    return ended;
}

}  // namespace vellumir::testing
