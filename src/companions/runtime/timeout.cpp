/*
 * Runs work on detached threads and bounds how long a caller waits, not how long the work lasts. A
 * WorkerEntry carries the cancel event and the finished flag; a slot shared by worker and caller
 * carries the outcome and the abandoned flag. The worker fills the slot before it marks the entry
 * finished, and the caller reads the outcome only after seeing that mark. Timed workers also sit
 * in a process-wide table, where a later call can find them and ask them to stop; bounded workers
 * do not.
 */
#include "companions/runtime/timeout.hpp"

#include <algorithm>
#include <stdexcept>

#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/redact.hpp"
#include "companions/runtime/threads.hpp"

namespace vellumir {

namespace {

// Rethrows the stored exception to find its type; messages are redacted because the result goes to
// the log.
std::string error_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return sanitize_for_log(ex.what());
    } catch (const CancelledInterrupt& c) {
        return sanitize_for_log(c.message());
    } catch (...) {  // only describing it; the worker is already finished
        return "unknown error";
    }
}

// The timed worker this thread runs, if any: its entry (cancel event) and its slot (abandoned).
thread_local const WorkerEntry* this_worker_entry = nullptr;
// Both pointers borrow from the shared pointers in the worker's closure, and are reset to null
// before the worker ends.
thread_local const detail::TimedSlotBase* this_worker_slot = nullptr;

// Only asks, and does not wait for the workers to stop. Keys are copied first and looked up one by
// one, so the table is not locked while logging, and an entry may be gone by then. The colon after
// the name matters: "/b:export:" does not match "/b:export_fs:3".
void ask_cancelled_routes_to_stop(const TimeLimit& limit, const TimedCall& call) {
    if (call.item_id.empty()) return;
    auto& table = get_running_tasks();
    for (const auto& name : limit.cancels) {
        for (const auto& key : table.snapshot_keys(call.folder + ":" + name + ":")) {
            auto entry = table.entry(key);
            if (!entry || entry->item_id() != call.item_id || !entry->alive()) continue;
            entry->cancel();
            logging::root().infof("Asked the {} worker for item {} to stop: {} takes over ({})", name, call.item_id,
                                  call.operation, key);
        }
    }
}

}  // namespace

bool this_worker_told_to_stop() {
    return (this_worker_entry && this_worker_entry->cancel_requested()) ||
           (this_worker_slot && this_worker_slot->abandoned.load());
}

void CancelToken::set() noexcept {
    {
        // Set under the lock, so that a waiter between its test and its sleep cannot miss it.
        std::lock_guard lock(mutex_);
        set_.store(true);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into it.
    woken_.notify_all();
}

bool CancelToken::wait(double seconds) const {
    std::unique_lock lock(mutex_);
    return current_clock()->wait_on(woken_, lock, seconds, [this] { return is_set(); });
}

// A fixed limit ignores both the run's limit and the factor. Otherwise, with run_limit 0 and
// factor 0.5, the result is 7200 * 0.5 = 3600 seconds.
double TimeLimit::limit_for(double run_limit) const {
    if (seconds) return *seconds;
    return (run_limit > 0 ? run_limit : kDefaultTimeoutLimit) * factor;
}

TimeLimit timeout(double seconds) {
    TimeLimit limit;
    limit.seconds = seconds;
    return limit;
}

TimeLimit timeout(std::vector<std::string> cancels, double factor) {
    TimeLimit limit;
    limit.cancels = std::move(cancels);
    limit.factor = factor;
    return limit;
}

WorkerEntry::WorkerEntry(std::string operation, std::string item_id)
    : operation_(std::move(operation)), item_id_(std::move(item_id)) {}

bool WorkerEntry::alive() const { return !finished_.load(); }

bool WorkerEntry::join_for(double seconds) const {
    return wait_until([this] { return !alive(); }, seconds);
}

// This store publishes what the worker wrote to the slot to a caller that then sees alive() turn
// false. It notifies nobody; join_for tests the flag through wait_until.
void WorkerEntry::mark_finished() noexcept { finished_.store(true); }

// The map is sorted, so keys with the prefix stand together from lower_bound on, and the first
// mismatch ends the search. An empty prefix gives all keys.
std::vector<std::string> WorkerTable::snapshot_keys(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    for (auto it = entries_.lower_bound(std::string(prefix)); it != entries_.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        keys.push_back(it->first);
    }
    return keys;
}

// The shared pointer keeps the entry usable even if its worker removes it from the table
// meanwhile.
std::shared_ptr<WorkerEntry> WorkerTable::entry(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
}

// Compares the pointers, not the contents: two entries for the same operation and item are still
// different workers.
bool WorkerTable::remove_if_same(const std::string& key, const std::shared_ptr<WorkerEntry>& expected) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second != expected) return false;
    entries_.erase(it);
    return true;
}

void WorkerTable::add(const std::string& key, std::shared_ptr<WorkerEntry> entry) {
    std::lock_guard lock(mutex_);
    entries_[key] = std::move(entry);
}

std::size_t WorkerTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

WorkerTable& get_running_tasks() {
    static auto* table = new WorkerTable();  // outlives the detached workers at process exit
    return *table;
}

namespace detail {

// A run already cancelled returns before anything happens, so it does not stop other workers for a
// call that will never start.
std::shared_ptr<WorkerEntry> start_timed_worker(const TimeLimit& limit, const TimedCall& call,
                                                std::shared_ptr<TimedSlotBase> slot,
                                                std::function<void(const CancelToken&)> body) {
    if (call.cancelled && call.cancelled()) return nullptr;
    ask_cancelled_routes_to_stop(limit, call);

    static std::atomic<unsigned long long> counter{0};
    // One counter serves all runs and operations, so no two calls in the process share a key. The
    // first call might get "/b:export_fs:1".
    const std::string key = call.folder + ":" + call.operation + ":" + std::to_string(++counter);
    auto entry = std::make_shared<WorkerEntry>(call.operation, call.item_id);
    // Registered before the thread starts: a quick worker could otherwise try to remove itself
    // first and then be added as a dead entry.
    get_running_tasks().add(key, entry);
    try {
        start_detached_thread("timeout-" + call.operation,
                              [key, entry, slot = std::move(slot), body = std::move(body),
                               on_start = call.on_thread_start, operation = call.operation] {
                                  this_worker_entry = entry.get();
                                  this_worker_slot = slot.get();
                                  try {
                                      // Inside the try, so a failure here reaches the caller like
                                      // one of the body, and the body is skipped.
                                      if (on_start) on_start();
                                      body(*entry->token());
                                  } catch (...) {  // every error, cancellation included, goes to the caller
                                      slot->error = std::current_exception();
                                  }
                                  this_worker_entry = nullptr;
                                  this_worker_slot = nullptr;
                                  // After giving up, the caller no longer collects the error, so
                                  // the log is the only place where it shows.
                                  if (slot->abandoned.load()) {
                                      if (slot->error)
                                          logging::root().warningf("{} worker ended after its time limit with an error: {}",
                                                                   operation, error_text(slot->error));
                                      else
                                          logging::root().infof("{} worker finished after its time limit", operation);
                                  }
                                  // From here on the waiting caller may take the error out of the
                                  // slot, so the worker no longer touches it.
                                  entry->mark_finished();
                                  get_running_tasks().remove_if_same(key, entry);
                              });
    } catch (...) {  // no thread: unregister, then let the caller see the failure
        // Nobody would ever mark this entry finished, so left in the table it would look alive
        // forever.
        get_running_tasks().remove_if_same(key, entry);
        throw;
    }
    return entry;
}

bool await_worker(const WorkerEntry& entry, double seconds) { return entry.join_for(seconds); }

void log_timed_out(const TimedCall& call, double seconds) {
    if (call.item_id.empty())
        logging::root().warningf("{} timed out after {:g}s; its worker goes on in the background", call.operation,
                                 seconds);
    else
        logging::root().warningf("{} for item {} timed out after {:g}s; its worker goes on in the background",
                                 call.operation, call.item_id, seconds);
}

// True means that the worker has ended and its slot may be read; false means that it was abandoned
// and the slot must be left alone.
bool run_bounded_worker(const std::string& label, double budget_s, double heartbeat_s, std::string_view on_timeout,
                        const std::shared_ptr<TimedSlotBase>& slot, std::function<void()> body,
                        std::function<void()> on_thread_start) {
    // Tested before the thread starts, so a wrong policy leaves no work running.
    if (on_timeout != "abandon") throw std::invalid_argument("run_bounded: unknown on_timeout policy");
    auto entry = std::make_shared<WorkerEntry>(label, std::string());
    start_detached_thread("bounded-" + label, [entry, slot, body = std::move(body),
                                               on_start = std::move(on_thread_start), label] {
        try {
            if (on_start) on_start();
            body();
        } catch (...) {  // every error, cancellation included, goes to the caller
            slot->error = std::current_exception();
        }
        if (slot->abandoned.load())
            logging::root().infof("{}: finished in the background after it was abandoned", label);
        entry->mark_finished();
    });

    // A remainder this small is rounding: far along a clock, a wait for it may not move the clock
    // at all, and the loop would spin until the work ended instead of giving up.
    constexpr double kNegligibleS = 1e-6;
    const double start = monotonic_now();
    // Without a heartbeat one wait covers the whole budget. With a budget of 25 and a heartbeat of
    // 10 the waits are 10, 10 and 5 seconds, with a line after the first two.
    const double step = heartbeat_s > 0 ? heartbeat_s : budget_s;
    for (;;) {
        // Measured from the start each time instead of adding up the steps, so waits that overrun
        // do not stretch the budget.
        const double waited = monotonic_now() - start;
        const double left = budget_s - waited;
        if (left <= kNegligibleS) break;
        if (entry->join_for(std::min(step, left))) return true;
        const double now_waited = monotonic_now() - start;
        if (now_waited < budget_s)
            logging::root().infof("{}: still running after {:.0f}s (budget {:.0f}s)", label, now_waited, budget_s);
    }
    // A last look, for work that ended just after the final wait or under a budget of zero, where
    // the loop never waits.
    if (!entry->alive()) return true;
    // Tells the worker to log its late end, since the caller will not report it.
    slot->abandoned.store(true);
    logging::root().warningf("{}: gave up waiting after {:.0f}s; the work goes on in the background", label, budget_s);
    return false;
}

}  // namespace detail

}  // namespace vellumir
