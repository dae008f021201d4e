#include "companions/runtime/work_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "companions/runtime/clock.hpp"
#include "companions/runtime/threads.hpp"

namespace vellumir {

struct PoolFuture::State {
    enum class Status { Pending, Running, Finished, Cancelled };

    mutable std::mutex mutex;
    Status status = Status::Pending;
    std::exception_ptr error;
    std::vector<std::function<void()>> callbacks;
    std::function<void()> task;

    // Moves to a final status once; answers the callbacks to run (outside the lock).
    std::vector<std::function<void()>> finish(Status final_status, std::exception_ptr err) {
        std::lock_guard lock(mutex);
        if (status == Status::Finished || status == Status::Cancelled) return {};
        status = final_status;
        error = std::move(err);
        task = nullptr;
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
        std::lock_guard lock(state_->mutex);
        if (state_->status != State::Status::Finished && state_->status != State::Status::Cancelled) {
            state_->callbacks.push_back(std::move(callback));
            return;
        }
    }
    run_callbacks({callback});
}

struct WorkPool::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<PoolFuture::State>> queue;
    bool shut_down = false;
    int started = 0;  // workers started so far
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
            shared->cv.wait(lock, [&] { return shared->shut_down || !shared->queue.empty(); });
            if (shared->queue.empty()) return;  // shut down and nothing left
            next = std::move(shared->queue.front());
            shared->queue.pop_front();
        }
        std::function<void()> task;
        {
            std::lock_guard lock(next->mutex);
            if (next->status != PoolFuture::State::Status::Pending) continue;  // cancelled meanwhile
            next->status = PoolFuture::State::Status::Running;
            task = std::move(next->task);
        }
        std::exception_ptr error;
        try {
            if (task) task();
        } catch (...) {
            error = std::current_exception();
        }
        task = nullptr;  // what the task captured goes before its future reports the end
        run_callbacks(next->finish(PoolFuture::State::Status::Finished, error));
    }
}

}  // namespace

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
        std::lock_guard lock(shared_->mutex);
        if (shared_->shut_down) throw PoolShutDown();
        shared_->queue.push_back(state);
    }
    shared_->cv.notify_one();
    return PoolFuture(std::move(state));
}

void WorkPool::shutdown(bool cancel_futures) {
    std::deque<std::shared_ptr<PoolFuture::State>> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->shut_down = true;
        if (cancel_futures) dropped.swap(shared_->queue);
    }
    shared_->cv.notify_all();
    for (const auto& state : dropped) run_callbacks(state->finish(PoolFuture::State::Status::Cancelled, nullptr));
}

bool WorkPool::is_shut_down() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->shut_down;
}

WaitResult wait_first_completed(const std::vector<PoolFuture>& futures, double timeout_s) {
    if (!futures.empty())
        wait_until([&] { return std::any_of(futures.begin(), futures.end(), [](const PoolFuture& f) { return f.done(); }); },
                   timeout_s);
    WaitResult result;
    for (const auto& f : futures) (f.done() ? result.done : result.not_done).push_back(f);
    return result;
}

}  // namespace vellumir
