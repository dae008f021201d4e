#pragma once
// A fixed pool of worker threads with futures, as the export loop and the retry passes use it:
// submit a task and get its future, wait for the first of several futures to end, shut the pool
// down without waiting (optionally cancelling what has not started), and a completion callback
// that runs once however a future ends.
//
// Workers are detached and own the pool's queue, so a pool may be dropped while tasks still run:
// they finish in the background. A task that throws anything, the cancellation interrupt
// included, only ends its own future.

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellumir {

// A submission to a pool that has been shut down.
class PoolShutDown : public std::runtime_error {
public:
    PoolShutDown() : std::runtime_error("cannot schedule new futures after shutdown") {}
};

class PoolFuture {
public:
    struct State;

    PoolFuture() = default;
    explicit PoolFuture(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Ended in any way: finished, failed or cancelled.
    bool done() const;
    bool cancelled() const;
    // What the task raised; null when it returned or never ran.
    std::exception_ptr error() const;
    // Runs `callback` once when the future ends; at once, on this thread, when it already has.
    void add_done_callback(std::function<void()> callback);
    // A standard view of the same task: ready once it ended, carrying what it raised; a task
    // cancelled before it started ends with std::future_errc::broken_promise.
    std::shared_future<void> shared() const;

    bool operator==(const PoolFuture& other) const { return state_ == other.state_; }
    bool operator<(const PoolFuture& other) const { return state_ < other.state_; }
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

class WorkPool {
public:
    // `on_worker_start` runs first on every worker thread (a run registers its log routing there).
    explicit WorkPool(int thread_count, std::function<void()> on_worker_start = {}, std::string thread_name = "pool-worker");
    ~WorkPool();  // shuts down without waiting; queued tasks still run
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Throws PoolShutDown once the pool is shut down.
    PoolFuture submit(std::function<void()> task);
    // Never waits for running tasks. With `cancel_futures`, tasks not yet started end cancelled
    // (their callbacks run on this thread).
    void shutdown(bool cancel_futures = false);
    // Shuts down and waits, on the replaceable clock, until every task submitted has ended
    // (queued ones included), and their completion callbacks have run.
    void close();
    bool is_shut_down() const;
    std::size_t queued() const;  // tasks submitted and not yet started
    int thread_count() const { return thread_count_; }

    struct Shared;

private:
    int thread_count_;
    std::shared_ptr<Shared> shared_;
};

struct WaitResult {
    std::vector<PoolFuture> done;
    std::vector<PoolFuture> not_done;  // in the given order
};

// Waits until at least one of `futures` has ended or `timeout_s` has passed on the replaceable
// clock, whichever comes first; with no futures it answers at once.
WaitResult wait_first_completed(const std::vector<PoolFuture>& futures, double timeout_s);

// The end of the wait of a CompletionOrder: the overall limit passed before every future ended.
class PoolTimeout : public std::runtime_error {
public:
    explicit PoolTimeout(std::size_t unfinished, std::size_t total);
};

// Hands futures back in the order they end, under one overall limit counted from construction
// on the replaceable clock. Futures already ended come first, in the given order.
class CompletionOrder {
public:
    // A negative `timeout_s` waits without a limit.
    CompletionOrder(std::vector<PoolFuture> futures, double timeout_s);
    // The next future to end; none once every future was handed back. Throws PoolTimeout when
    // the limit passes first (the futures not handed back stay pending and may be read again).
    std::optional<PoolFuture> next();

private:
    std::vector<PoolFuture> pending_;
    std::size_t total_;
    double deadline_;  // monotonic; negative: none
};

}  // namespace vellumir
