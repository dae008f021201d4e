/*
 * Runs submitted tasks on worker threads that share one queue, and lets callers wait for the
 * results in several ways. A submission creates a state that the queue and the returned future
 * both hold; a worker takes it from the front, runs its task and settles it through finish, which
 * hands back the callbacks to run. The queue and each state have their own mutex, and the two are
 * never held together, nor is either held while a task or callback runs. The waiting functions at
 * the end only poll done() through wait_until, so they need no access to the pool.
 */
#include "companions/runtime/work_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "companions/runtime/clock.hpp"
#include "companions/runtime/threads.hpp"
#include "companions/runtime/virtual_clock.hpp"

namespace vellumir {

// Status goes from Pending to Running to Finished, or straight from Pending to Cancelled; the last
// two are final. The mutex guards the status, error, callbacks and task.
struct PoolFuture::State {
    enum class Status { Pending, Running, Finished, Cancelled };

    mutable std::mutex mutex;
    Status status = Status::Pending;
    std::exception_ptr error;
    std::vector<std::function<void()>> callbacks;
    std::function<void()> task;
    std::promise<void> promise;
    // A promise gives out its future only once, so it is taken here and copied for each caller. It
    // must stay declared after the promise, since members are initialised in declaration order.
    std::shared_future<void> view = promise.get_future().share();

    // Moves to a final status once; answers the callbacks to run (outside the lock).
    std::vector<std::function<void()>> finish(Status final_status, std::exception_ptr err) {
        std::lock_guard lock(mutex);
        // A second call gets no callbacks and leaves the promise alone, which would throw if it
        // were set twice.
        if (status == Status::Finished || status == Status::Cancelled) return {};
        status = final_status;
        error = std::move(err);
        task = nullptr;
        if (error)
            promise.set_exception(error);
        else if (final_status == Status::Cancelled)
            promise.set_exception(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
        else
            promise.set_value();
        // The promise is already set here, so a callback finds the shared view ready.
        return std::exchange(callbacks, {});
    }
};

namespace {

void run_callbacks(const std::vector<std::function<void()>>& callbacks) {
    for (const auto& cb : callbacks) {
        // A callback's failure must not end the worker or hide the other callbacks.
        try {
            cb();
        } catch (...) {
        }
    }
}

}  // namespace

bool PoolFuture::done() const {
    // A future without a state counts as ended, so waiting on one cannot hang.
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->status == State::Status::Finished || state_->status == State::Status::Cancelled;
}

bool PoolFuture::cancelled() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->status == State::Status::Cancelled;
}

std::exception_ptr PoolFuture::error() const {
    if (!state_) return nullptr;
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

void PoolFuture::add_done_callback(std::function<void()> callback) {
    if (!state_) {
        run_callbacks({callback});
        return;
    }
    {
        // The status test and the push share the lock under which finish takes the list, so a
        // callback is either in that list or run below, never lost or run twice.
        std::lock_guard lock(state_->mutex);
        if (state_->status != State::Status::Finished && state_->status != State::Status::Cancelled) {
            state_->callbacks.push_back(std::move(callback));
            return;
        }
    }
    run_callbacks({callback});
}

std::shared_future<void> PoolFuture::shared() const {
    if (!state_) {
        std::promise<void> ended;
        ended.set_value();
        return ended.get_future().share();
    }
    return state_->view;
}

struct WorkPool::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<PoolFuture::State>> queue;
    bool shut_down = false;
    int started = 0;     // workers started so far
    int unfinished = 0;  // submitted tasks whose end (callbacks included) is still to come
};

namespace {

void worker_loop(const std::shared_ptr<WorkPool::Shared>& shared, const std::function<void()>& on_start) {
    if (on_start) {
        try {
            on_start();
        } catch (...) {
        }
    }
    for (;;) {
        std::shared_ptr<PoolFuture::State> next;
        {
            std::unique_lock lock(shared->mutex);
            wait_idle(shared->cv, lock, [&] { return shared->shut_down || !shared->queue.empty(); });
            if (shared->queue.empty()) return;  // shut down and nothing left
            next = std::move(shared->queue.front());
            shared->queue.pop_front();
        }
        std::function<void()> task;
        {
            std::lock_guard lock(next->mutex);
            if (next->status != PoolFuture::State::Status::Pending) continue;  // cancelled meanwhile
            next->status = PoolFuture::State::Status::Running;
            // Moved out so that the task runs without the lock, and done() or add_done_callback()
            // on this future need not wait for it.
            task = std::move(next->task);
        }
        std::exception_ptr error;
        try {
            if (task) task();
        } catch (...) {
            error = std::current_exception();
        }
        task = nullptr;  // what the task captured goes before its future reports the end
        // Callbacks run before the count drops, which is why close() returns only after them.
        run_callbacks(next->finish(PoolFuture::State::Status::Finished, error));
        std::lock_guard lock(shared->mutex);
        --shared->unfinished;
    }
}

}  // namespace

// At least one worker is started: a count of 0 or -3 gives 1. Each lambda holds its own copy of
// the shared pointer and not `this`, so a worker can outlive the pool object.
WorkPool::WorkPool(int thread_count, std::function<void()> on_worker_start, std::string thread_name)
    : thread_count_(std::max(1, thread_count)), shared_(std::make_shared<Shared>()) {
    for (int i = 0; i < thread_count_; ++i) {
        auto shared = shared_;
        start_detached_thread(thread_name + "_" + std::to_string(i),
                              [shared, on_worker_start] { worker_loop(shared, on_worker_start); });
    }
}

WorkPool::~WorkPool() { shutdown(false); }

PoolFuture WorkPool::submit(std::function<void()> task) {
    auto state = std::make_shared<PoolFuture::State>();
    state->task = std::move(task);
    {
        // The shutdown test, the push and the count form one step under the lock: no task can
        // enter the queue after shutdown has emptied it, and no worker can lower the count before
        // it was raised.
        std::lock_guard lock(shared_->mutex);
        if (shared_->shut_down) throw PoolShutDown();
        shared_->queue.push_back(state);
        ++shared_->unfinished;
    }
    shared_->cv.notify_one();
    return PoolFuture(std::move(state));
}

void WorkPool::shutdown(bool cancel_futures) {
    std::deque<std::shared_ptr<PoolFuture::State>> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->shut_down = true;
        // Only tasks still queued are taken; one that a worker has already popped runs to its end.
        // A later call with the flag set can still cancel what an earlier call without it left
        // queued.
        if (cancel_futures) dropped.swap(shared_->queue);
    }
    shared_->cv.notify_all();
    for (const auto& state : dropped) {
        run_callbacks(state->finish(PoolFuture::State::Status::Cancelled, nullptr));
        std::lock_guard lock(shared_->mutex);
        --shared_->unfinished;
    }
}

// Must not be called from a task or callback of this same pool: that task is itself still counted,
// so the wait would never end.
void WorkPool::close() {
    shutdown(false);
    auto shared = shared_;
    wait_until(
        [shared] {
            std::lock_guard lock(shared->mutex);
            return shared->unfinished == 0;
        },
        std::numeric_limits<double>::infinity());
}

bool WorkPool::is_shut_down() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->shut_down;
}

std::size_t WorkPool::queued() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->queue.size();
}

WaitResult wait_first_completed(const std::vector<PoolFuture>& futures, double timeout_s) {
    // With no futures the condition could never turn true, and the wait would last for the whole
    // timeout.
    if (!futures.empty())
        wait_until([&] { return std::any_of(futures.begin(), futures.end(), [](const PoolFuture& f) { return f.done(); }); },
                   timeout_s);
    WaitResult result;
    // Each future is asked once more, so it lands in exactly one list, and several may be done.
    // After a timeout the done list can be empty.
    for (const auto& f : futures) (f.done() ? result.done : result.not_done).push_back(f);
    return result;
}

PoolTimeout::PoolTimeout(std::size_t unfinished, std::size_t total)
    : std::runtime_error(std::to_string(unfinished) + " (of " + std::to_string(total) + ") futures unfinished") {}

// The total is read from pending_ after the move into it, which relies on pending_ being declared
// first.
CompletionOrder::CompletionOrder(std::vector<PoolFuture> futures, double timeout_s)
    : pending_(std::move(futures)), total_(pending_.size()), deadline_(timeout_s < 0 ? -1.0 : monotonic_now() + timeout_s) {}

std::optional<PoolFuture> CompletionOrder::next() {
    if (pending_.empty()) return std::nullopt;
    auto take_done = [this]() -> std::optional<PoolFuture> {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->done()) {
                PoolFuture f = *it;
                pending_.erase(it);
                return f;
            }
        }
        return std::nullopt;
    };
    // Looks before checking the limit, so a future that has already ended is handed back even
    // after the deadline.
    if (auto f = take_done()) return f;
    // With a limit of 5 set at time 100 the deadline is 105: a call at 103 waits at most 2, and
    // one at 106 gets -1 and skips the wait.
    const double left = deadline_ < 0 ? std::numeric_limits<double>::infinity() : deadline_ - monotonic_now();
    if (left > 0)
        wait_until([this] { return std::any_of(pending_.begin(), pending_.end(), [](const PoolFuture& f) { return f.done(); }); },
                   left);
    if (auto f = take_done()) return f;
    throw PoolTimeout(pending_.size(), total_);
}

}  // namespace vellumir
