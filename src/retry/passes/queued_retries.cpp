// Retry pass 2: the items of retry_items (file downloads and item-JSON exports the routes queued
// for another attempt) in two cycles on five workers of their own, without semaphore permits.
// Results are awaited for 7200 s in all; a result that cannot be read becomes a final failure.

#include "retry/passes/passes_detail.hpp"

#include "auth/auth.hpp"
#include "auth/token.hpp"
#include "companions/net/session.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/item/item_types.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/utf8.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/routes.hpp"
#include "harvest/shared/trace.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <system_error>

namespace vellumir::retry {

namespace {

using logging::root;

// Retries a snapshot of the queue in up to two cycles. Each cycle submits its unresolved items to
// a pool of its own, then reads the futures in completion order and turns each non-empty answer
// into an inventory row, a warning or a final failure. Worker and reader meet only in a task's
// shared answer slot, guarded by that task's mutex. The session and token calls come before each
// cycle, so its jobs start after them, and the second cycle skips whatever has been processed by
// then.
constexpr int kWorkers = 5;
// Seconds. Each cycle builds its own CompletionOrder with this limit, so the second cycle does not
// inherit time spent by the first.
constexpr double kResultsLimit = 7200.0;
// Seconds to wait for one future in read_answer. The message of ResultTimeout spells out the same
// 60, so the two change together.
constexpr double kResultAllowance = 60.0;
constexpr std::size_t kReasonChars = 100;

// Closes the pool on the way out, waiting for every job submitted to it, an error included.
class ClosingPool {
public:
    ClosingPool() : pool_(kWorkers, {}, "retry-pass-2") {}
    ~ClosingPool() {
        // A destructor is noexcept by default, so an exception leaving it would end the process;
        // one raised by close is logged here instead.
        try {
            pool_.close();
        } catch (const std::exception&) {
            logger().log_exception(logging::DEBUG, "Retry pass 2: closing its pool raised");
        }
    }
    WorkPool& operator*() { return pool_; }

private:
    WorkPool pool_;
};

// One submitted retry: its item and the route's answer, written by the worker before its future ends.
struct Task {
    PortalItem item;
    // Mutex and answer are shared pointers because the job holds copies of both: the Task can be
    // moved into the list while the worker still writes to the same slot.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<harvest::RouteAnswer> answer = std::make_shared<harvest::RouteAnswer>();
};

// Reading a result that did not come in time.
class ResultTimeout : public std::runtime_error {
public:
    ResultTimeout() : std::runtime_error("the retry result did not come within 60 s") {}
};

bool is_time_out(const std::exception& e) {
    if (dynamic_cast<const ResultTimeout*>(&e) || dynamic_cast<const PoolTimeout*>(&e)) return true;
    if (const auto* http = dynamic_cast<const HttpError*>(&e)) return http->is_timeout();
    if (const auto* sys = dynamic_cast<const std::system_error*>(&e))
        return sys->code() == std::make_error_code(std::errc::timed_out);
    return false;
}

// True only when the whole answer, trimmed and lowercased, is that one word: " Timeout\n" matches,
// "Timeout after 60 s" does not. An answer of nothing but whitespace is false.
bool is_bare_timeout(const std::string& answer) {
    const auto first = answer.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return false;
    const auto last = answer.find_last_not_of(" \t\r\n\f\v");
    std::string core = answer.substr(first, last - first + 1);
    // The unsigned char parameter matters: tolower is undefined for negative values, which plain
    // char can hold for non-ASCII bytes.
    std::transform(core.begin(), core.end(), core.begin(), [](unsigned char c) { return std::tolower(c); });
    return core == "timeout";
}

bool contains_id(BackupState& state, const std::set<std::string> BackupState::*set, const std::string& id) {
    std::lock_guard lock(state.threadLock);
    return (state.*set).count(id) > 0;
}

bool queue_empty(BackupState& state) {
    std::lock_guard lock(state.threadLock);
    return state.retry_items.empty();
}

// The order matters: the slot is read only once the future is done and carries no error. A
// worker's exception is rethrown with its own type, which is what lets cycle tell a timeout from
// another failure.
harvest::RouteAnswer read_answer(const PoolFuture& future, const Task& task) {
    if (!wait_until([&] { return future.done(); }, kResultAllowance)) throw ResultTimeout();
    if (const auto error = future.error()) std::rethrow_exception(error);
    std::lock_guard lock(*task.mutex);
    return *task.answer;
}

void write_retry_row(const RetryContext& ctx, const PortalItem& item, const std::string& result) {
    if (!ctx.csv_writer || !ctx.csv_file) throw std::logic_error("no inventory writer");
    write_to_inv(*ctx.state, item, item.id, result, *ctx.csv_writer, *ctx.csv_file);
}

void cycle(const RetryContext& ctx, int number) {
    auto& st = *ctx.state;
    std::vector<std::pair<PoolFuture, Task>> tasks;
    // Declared after tasks, so it is destroyed first: on every way out, the jobs are waited for
    // while the task list still exists.
    ClosingPool pool;
    for (const auto& item : snapshot(st, &BackupState::retry_items)) {
        if (ctx._cancelled()) break;
        // Ids in early_pass_2_done sit out the first cycle only; one still unprocessed in the
        // second is submitted like the rest.
        if (number == 1 && contains_id(st, &BackupState::early_pass_2_done, item.id)) continue;
        if (is_processed(st, item.id)) continue;
        // The static set is asked first, so a type found in both sets goes to download_static.
        const bool is_static = ItemTypes::download_with_static.contains(item.type);
        if (!is_static && !ItemTypes::download_SM_EXP.contains(item.type)) {
            root().warning("Pass 2 retry_items: unexpected item type '" + item.type + "' for " + item.id + " (" +
                           (item.title.empty() ? std::string("unknown") : item.title.str()) +
                           ") - not in download_with_static or download_SM_EXP. Will be caught by orphan sweep as "
                           "final failure.");
            continue;
        }
        const std::string folder = get_folder_for_path(st, *ctx.config, item);
        Task task{item};
        // Everything is captured by value, since the job can run after this loop iteration has
        // ended. The shared pointers keep state and configuration alive for it.
        auto job = [state = ctx.state, config = ctx.config, item, folder, is_static, mutex = task.mutex,
                    answer = task.answer] {
            auto result = is_static ? harvest::download_static(state, config, item, folder, 2)
                                    : harvest::download_json_with_resources(state, config, item, folder, 2);
            // Taken only after the download has returned, so the mutex is held just for the move
            // into the slot.
            std::lock_guard lock(*mutex);
            *answer = std::move(result);
        };
        tasks.emplace_back(_submit_with_tracking(*pool, ctx.state, item, std::move(job)), std::move(task));
    }

    std::map<PoolFuture, const Task*> by_future;
    std::vector<PoolFuture> futures;
    for (const auto& [future, task] : tasks) {
        // Points into the tasks vector, which must not grow from here on: a reallocation would
        // leave these pointers dangling.
        by_future[future] = &task;
        futures.push_back(future);
    }
    // A PoolTimeout from here leaves the pass once the pool has closed.
    CompletionOrder order(futures, kResultsLimit);
    while (auto future = order.next()) {
        if (ctx._cancelled()) {
            root().info("Pass 2: cancellation detected in as_completed loop");
            break;
        }
        const Task& task = *by_future.at(*future);
        const PortalItem& item = task.item;
        try {
            const auto answer = read_answer(*future, task);
            // No answer or an empty one leaves no row and marks nothing here.
            if (!answer || answer->empty()) continue;
            // A bare timeout answer becomes a warning, not a failure or a row, so this loop leaves
            // the item open for the second cycle.
            if (is_bare_timeout(*answer)) {
                set_warning(st, item.id, "timed_out_during_export");
                continue;
            }
            write_retry_row(ctx, item, *answer);
        } catch (const std::exception& e) {
            // Both branches record a final failure and share the "Backup error" row below; they
            // differ in the log entry, the printed line and the reason kept.
            if (is_time_out(e)) {
                root().error("Timeout getting result for item " + item.id + ": " + item.title + " (" + item.type + ")");
                print_failure_line(st, item, "timed out during retry");
                harvest::_mark_item_failed(ctx.state, item, "Timeout retrieving retry result (Pass 2)", {.is_final = true});
            } else {
                root().log_exception(logging::ERROR,
                                     "Failed processing future for item " + item.id + ": " + item.title + " (" + item.type + ")");
                print_failure_line(st, item, "failed during retry");
                harvest::_mark_item_failed(
                    ctx.state, item,
                    "Exception in Pass 2 retry: " + utf8::prefix(harvest::_sanitize_error(e), kReasonChars),
                    {.is_final = true});
            }
            write_retry_row(ctx, item, "Backup error");
        }
    }
}

}  // namespace

bool RetryContext::_pass_2_static_json_retry() {
    auto& st = *state;
    set_phase(st, "Retry Pass 2: Static/JSON items");
    {
        std::size_t count = 0;
        {
            std::lock_guard lock(st.threadLock);
            count = st.retry_items.size();
        }
        log_queue_size(2, "retry_items", count);
    }
    auth::reinstantiate_gis(state);
    auth::create_token(state, "Static/JSON retry 1");
    for (int number = 1; number <= 2; ++number) {
        // The first cycle's calls were made before the loop. These run before the queue is looked
        // at, so they happen even if it turns out to be empty.
        if (number == 2) {
            auth::reinstantiate_gis(state);
            auth::create_token(state, "Static/JSON retry 2");
        }
        if (queue_empty(st)) continue;
        cycle(*this, number);
    }
    if (_cancelled()) return stop_after_pass(st, 2);
    return false;
}

}  // namespace vellumir::retry
