#pragma once
// The time-limit wrapper for long portal operations, and bounded runs.
//
// run_with_timeout runs an operation on a detached worker thread and stops waiting for it when
// its limit passes; the caller then answers "timeout" while the worker goes on and may still
// finish, queue or record its item. Live workers sit in a process-wide table keyed
// "<backup folder>:<operation>:<n>", so that a run can ask its own lingering workers to stop
// without touching those of another run in the same process.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vellumir {

// The run's time limit when none is configured.
inline constexpr double kDefaultTimeoutLimit = 7200.0;
// What a caller answers when the limit passed first.
inline constexpr std::string_view kTimeoutText = "timeout";

// A worker's cancel event: set once, seen by the operation at its own check points.
class CancelToken {
public:
    void set() noexcept;
    bool is_set() const noexcept { return set_.load(); }
    // Sleeps up to `seconds` through the replaceable clock; set() ends the sleep at once, with
    // no polling in between. True when the event was set.
    bool wait(double seconds) const;

private:
    std::atomic<bool> set_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable woken_;
};

// The settings of one wrapped operation, as the three forms timeout(seconds),
// timeout(cancels, factor) and timeout() give them.
struct TimeLimit {
    std::optional<double> seconds;      // a fixed limit; otherwise the run's limit times factor
    std::vector<std::string> cancels;   // operations whose workers for the same item are stopped
    double factor = 1.0;

    // The limit for a run whose configured limit is `run_limit` (0 or less: unset).
    double limit_for(double run_limit) const;
};

TimeLimit timeout(double seconds);
TimeLimit timeout(std::vector<std::string> cancels = {}, double factor = 1.0);

// What identifies one call: the run (its backup folder and limit), the operation and the item.
struct TimedCall {
    std::string folder;       // the run's backup folder path: the key prefix
    std::string operation;    // e.g. "export_fs"
    std::string item_id;      // matched against the workers that `cancels` names; may be empty
    double run_limit = 0.0;   // the run's timeout_limit in seconds; 0 or less means unset
    // Tested before the worker starts: a cancelled run answers "timed out" without starting it.
    std::function<bool()> cancelled;
    // Called first on the worker thread (the run registers its log routing there).
    std::function<void()> on_thread_start;
};

// One live worker in the table.
class WorkerEntry {
public:
    WorkerEntry(std::string operation, std::string item_id);
    const std::string& operation() const { return operation_; }
    const std::string& item_id() const { return item_id_; }

    bool alive() const;
    // Waits up to `seconds` (through the replaceable clock) for the worker to end; true when it has.
    bool join_for(double seconds) const;
    // Sets the worker's cancel event.
    void cancel() noexcept { token_->set(); }
    bool cancel_requested() const noexcept { return token_->is_set(); }
    const std::shared_ptr<CancelToken>& token() const { return token_; }

    void mark_finished() noexcept;  // called by the worker when its operation has returned

private:
    std::string operation_;
    std::string item_id_;
    std::shared_ptr<CancelToken> token_ = std::make_shared<CancelToken>();
    std::atomic<bool> finished_{false};
};

// The process-wide table of live workers. Workers remove their own entry when they end; a
// caller that finds a dead entry may remove it with remove_if_same.
class WorkerTable {
public:
    std::vector<std::string> snapshot_keys(std::string_view prefix = {}) const;
    std::shared_ptr<WorkerEntry> entry(const std::string& key) const;
    // Removes `key` only while it still maps to `expected` (a worker registered anew under the
    // same key meanwhile stays). True when it removed the entry.
    bool remove_if_same(const std::string& key, const std::shared_ptr<WorkerEntry>& expected);
    void add(const std::string& key, std::shared_ptr<WorkerEntry> entry);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<WorkerEntry>> entries_;
};

WorkerTable& get_running_tasks();

// On the worker of run_with_timeout: whether it has been told to stop, by its cancel event or
// by its caller giving up at the time limit. Work that would otherwise go on long after nobody
// waits for it (a download) ends there; false on any other thread.
bool this_worker_told_to_stop();

// An operation's answer, or none when the limit passed first (the caller answers "timeout").
template <class R>
struct TimedResult {
    std::optional<R> value;
    bool timed_out() const { return !value.has_value(); }
};

template <>
struct TimedResult<void> {
    bool finished = false;
    bool timed_out() const { return !finished; }
};

namespace detail {

// The worker's side of one call, owned jointly by the worker and the caller.
struct TimedSlotBase {
    std::exception_ptr error;
    std::atomic<bool> abandoned{false};  // the caller stopped waiting
};
template <class R>
struct TimedSlot : TimedSlotBase {
    std::optional<R> value;
};
template <>
struct TimedSlot<void> : TimedSlotBase {};

// The worker's error, moved out of the slot by the caller once the worker has ended. The
// exception object is then released only on the caller's thread: the worker may drop the last
// reference to the slot later, and freeing the exception there would race with the caller's
// reading of it (the reference count lives in the uninstrumented runtime library).
inline std::exception_ptr take_error(TimedSlotBase& slot) { return std::exchange(slot.error, nullptr); }

// Starts `body` on a detached worker registered in the table; null when the run was cancelled
// before it started.
std::shared_ptr<WorkerEntry> start_timed_worker(const TimeLimit& limit, const TimedCall& call,
                                                std::shared_ptr<TimedSlotBase> slot,
                                                std::function<void(const CancelToken&)> body);
// Waits for the worker through the replaceable clock; true when it ended within `seconds`.
bool await_worker(const WorkerEntry& entry, double seconds);
void log_timed_out(const TimedCall& call, double seconds);

// Runs `body` on a detached worker; waits for it with a heartbeat line every `heartbeat_s`.
bool run_bounded_worker(const std::string& label, double budget_s, double heartbeat_s, std::string_view on_timeout,
                        const std::shared_ptr<TimedSlotBase>& slot, std::function<void()> body,
                        std::function<void()> on_thread_start);

}  // namespace detail

// Runs `op` under `limit` on a worker thread that owns everything `op` captured (capture by
// value or shared_ptr, never the caller's stack). An error that `op` raises within the limit,
// the cancellation interrupt included, reaches the caller.
template <class R>
TimedResult<R> run_with_timeout(const TimeLimit& limit, const TimedCall& call,
                                std::function<R(const CancelToken&)> op) {
    auto slot = std::make_shared<detail::TimedSlot<R>>();
    auto body = [slot, op = std::move(op)](const CancelToken& token) {
        if constexpr (std::is_void_v<R>) {
            op(token);
        } else {
            slot->value.emplace(op(token));
        }
    };
    const double seconds = limit.limit_for(call.run_limit);
    auto entry = detail::start_timed_worker(limit, call, slot, std::move(body));
    if (!entry) return {};
    if (!detail::await_worker(*entry, seconds)) {
        slot->abandoned.store(true);
        detail::log_timed_out(call, seconds);
        return {};
    }
    if (auto error = detail::take_error(*slot)) std::rethrow_exception(error);
    if constexpr (std::is_void_v<R>) {
        return TimedResult<void>{true};
    } else {
        return TimedResult<R>{std::move(slot->value)};
    }
}

// Runs `work` on a detached worker for at most `budget_s` seconds, logging a heartbeat every
// `heartbeat_s` while it waits. Answers the work's result, or none when it gave up; with
// on_timeout "abandon" (the only policy) the work goes on by itself. An error of the work
// within the budget reaches the caller.
template <class F>
auto run_bounded(const std::string& label, F work, double budget_s, double heartbeat_s,
                 std::string_view on_timeout = "abandon", std::function<void()> on_thread_start = {}) {
    using R = std::invoke_result_t<F&>;
    using Answer = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    auto slot = std::make_shared<detail::TimedSlot<R>>();
    auto body = [slot, work = std::move(work)]() mutable {
        if constexpr (std::is_void_v<R>) {
            work();
        } else {
            slot->value.emplace(work());
        }
    };
    if (!detail::run_bounded_worker(label, budget_s, heartbeat_s, on_timeout, slot, std::move(body),
                                    std::move(on_thread_start)))
        return Answer{};
    if (auto error = detail::take_error(*slot)) std::rethrow_exception(error);
    if constexpr (std::is_void_v<R>) {
        return true;
    } else {
        return Answer{std::move(slot->value)};
    }
}

}  // namespace vellumir
