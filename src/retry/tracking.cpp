// Tracked submission of retry jobs, queue de-duplication, the finished counts and the pass guard.

#include "retry/retry.hpp"

#include "companions/runtime/errors.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "harvest/shared/trace.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace vellumir::retry {

logging::Logger& logger() { return logging::get_logger("vellumir.retry"); }

namespace {

using logging::root;

std::string or_unknown(const std::string& text) { return text.empty() ? "?" : text; }

}  // namespace

// The pool is asked first and the registry second, so a job is already queued, and may even be
// finished, by the time its future reaches the item's record. A run without a registry, or an item
// the registry does not hold, still gets its job and its future; only the tracking on the record
// is left out.
PoolFuture _submit_with_tracking(WorkPool& executor, const StatePtr& state, const PortalItem& item,
                                 std::function<void()> func) {
    // The host's hooks as they are now; the worker uses these very values.
    StdoutCallback stdout_callback = state->_stdout_callback;
    auto register_stdout = state->_register_stdout;
    auto unregister_stdout = state->_unregister_stdout;

    // The job captures its own copies of the item and hooks and a share of the run state, because
    // it can start long after this function has returned and the caller's references have gone.
    auto wrapped = [state, item, func = std::move(func), stdout_callback, register_stdout, unregister_stdout] {
        state->register_log_thread();
        std::optional<StdoutHandle> token;
        if (stdout_callback && register_stdout) token = register_stdout(stdout_callback);
        // The destructor ends the console routing on a normal return and on a throw alike. It runs
        // after the catch block below, so the failure line is logged while the routing is still in
        // place. An empty token means nothing was registered, so nothing is undone.
        struct Unroute {
            const std::optional<StdoutHandle>& token;
            const std::function<void(StdoutHandle)>& unregister;
            ~Unroute() {
                if (token && unregister) unregister(*token);
            }
        } unroute{token, unregister_stdout};
        try {
            func();
        } catch (const std::exception& e) {
            root().error("Retry worker failed for " + or_unknown(item.title) + " (" + or_unknown(item.id) +
                         "): " + harvest::_sanitize_error(e));
            // Rethrown so that the future carries the error; swallowing it here would make a
            // failed job look like a finished one to whoever waits on the future.
            throw;
        }
    };
    PoolFuture future = executor.submit(std::move(wrapped));
    if (!state->item_registry) return future;
    auto record = state->item_registry->get(item.id);
    if (!record) return future;
    record->set_future(future.shared());
    // Added after set_future: a job that has already ended clears the record at once.
    future.add_done_callback([record] { record->clear_future(); });
    return future;
}

std::vector<PortalItem> _deduplicate(const std::vector<PortalItem>& item_list) {
    // Maps each id to its index in the result. For a repeated id emplace keeps the old index, so
    // the later object overwrites the earlier one in place: A1, B, A2 becomes A2, B. Items with an
    // empty id all count as one.
    std::map<std::string, std::size_t> position;
    std::vector<PortalItem> out;
    for (const auto& item : item_list) {
        auto [it, fresh] = position.emplace(item.id, out.size());
        if (fresh)
            out.push_back(item);
        else
            out[it->second] = item;
    }
    return out;
}

void _dedupe_crossroute_queues(BackupState& state) {
    // Held across reading and reassigning both queues, so an item that another thread adds under
    // the same lock cannot be lost between the copy and the assignment. An id that stands in both
    // queues stays in both.
    std::lock_guard lock(state.threadLock);
    if (!state.send_to_item_export.empty()) state.send_to_item_export = _deduplicate(state.send_to_item_export);
    if (!state.send_to_replica.empty()) state.send_to_replica = _deduplicate(state.send_to_replica);
}

// Processed items (a success, a skip or a final failure: the three are apart) and the web maps,
// apps and tracking services listed without being processed. Counted, not gathered: a copy of
// every processed id per call was a run's largest block at the end of a large run.
std::size_t _finished_count(BackupState& state) {
    const auto registry = state.item_registry;
    std::size_t finished = 0;
    if (registry) finished = registry->success_count() + registry->skipped_count() + registry->failed_count();
    // A set, so an id listed both as web map and as web app counts once. The ids are copied under
    // the lock and the registry is asked after it is released. With 8 processed items and three
    // listed ids, one of them already processed, the answer is 8 + 2 = 10.
    std::set<std::string> listed;
    {
        std::lock_guard lock(state.threadLock);
        listed.insert(state.webmap_items.begin(), state.webmap_items.end());
        listed.insert(state.webapp_items.begin(), state.webapp_items.end());
        for (const auto& entry : state.tracking_services) listed.insert(entry.id);
    }
    for (const auto& id : listed)
        if (!registry || !registry->is_processed(id)) ++finished;
    return finished;
}

bool _items_remaining(BackupState& state) {
    const std::size_t processed = state.item_registry ? state.item_registry->pipeline_processed_count() : 0;
    const std::size_t finished = _finished_count(state);
    // A negative count is raised to zero before the cast, which would otherwise turn it into a
    // huge unsigned number and keep the retries going. With a count of zero the answer is false at
    // once.
    const auto item_count = static_cast<std::size_t>(std::max(0, state.item_count.load()));
    if (processed < item_count && finished < item_count) return true;
    root().info("_items_remaining=False: processed=" + std::to_string(processed) + ", finished=" +
                std::to_string(finished) + ", item_count=" + std::to_string(state.item_count.load()));
    return false;
}

// The pass's own answer is handed back unchanged, so false alone does not tell a caller whether
// the pass reported it or broke off with an error; only the log and the console do.
bool _run_pass_safe(const std::function<bool()>& pass_fn, const std::string& pass_name, const BackupState* state) {
    try {
        return pass_fn();
    } catch (const std::exception& e) {
        root().warning(pass_name + " did not complete (" + demangled_type_name(e) + ": " + harvest::_sanitize_error(e) +
                       "); continuing to the next retry pass so a transient token or network failure cannot abort "
                       "the pipeline or prematurely fail items that a later pass would recover.");
        print_line(state, "[" + local_time_text("%H:%M:%S") +
                              "] [i] A retry stage hit a temporary error and was skipped. Its items are still covered "
                              "by the later stages and the final sweep.");
        return false;
    }
}

}  // namespace vellumir::retry
