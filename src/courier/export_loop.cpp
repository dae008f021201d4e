// The first export pass: every item through process_item on a pool of workers, memory and disk
// back-pressure, and early retries of queued items while the pool has room.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "companions/item/item_types.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/allocator.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "companions/runtime/memory_manager.hpp"
#include "companions/runtime/timeout.hpp"
#include "companions/runtime/work_pool.hpp"
#include "companions/text/pyfmt.hpp"
#include "courier/detail.hpp"

namespace vellumir::courier {

using logging::root;
using namespace detail;

namespace {

constexpr double kCompletionWait = 30;
constexpr int kMaxMemoryWaits = 120;
constexpr int kMemoryWaitSlices = 10;
constexpr double kMemoryWaitSlice = 3;
// Items ended between two returns of the allocator's free memory to the system: each item's
// exports free what they used, in the middle of a heap that grows for the run's lists.
constexpr std::size_t kItemsPerMemoryRelease = 500;

// The loop's futures that have not ended yet. Each future's end is counted by its callback, so
// a wait for the next one costs nothing per pending future: a scan of every pending future per
// completion made the loop quadratic in the number of items.
class Outstanding {
public:
    void add(PoolFuture future) {
        ++added_;
        future.add_done_callback([ended = ended_] { ended->fetch_add(1); });
    }
    std::size_t ended() const { return ended_->load(); }
    std::size_t size() const { return added_ - ended(); }
    bool empty() const { return size() == 0; }

private:
    // Shared with the callbacks, which may run on a worker after the loop returned.
    std::shared_ptr<std::atomic<std::size_t>> ended_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::size_t added_ = 0;
};

// One snapshot of the six retry queues, highest priority last as the log line lists them.
struct Snapshot {
    std::vector<PortalItem> rbt_items, retry_items, ste_items, str_items, fbf_items, shp_items;
    std::size_t total() const {
        return rbt_items.size() + retry_items.size() + ste_items.size() + str_items.size() + fbf_items.size() +
               shp_items.size();
    }
};

void print(const BackupState& state, const std::string& text) { print_line(&state, text); }

std::string plain_number(double value) {
    if (value == static_cast<double>(static_cast<std::int64_t>(value))) return std::to_string(static_cast<std::int64_t>(value));
    return pyfmt::py_float(value);
}

void handle_empty_items(const LoopContext& ctx) {
    const auto& state = *ctx.state;
    // Only an empty folder goes: the folder holds the run's live log, which must survive.
    std::error_code ec;
    std::filesystem::remove(to_extended_path(state.dirName), ec);
    if (ec)
        root().debug(fmt::format("Backup directory {} kept for its log: {}", state.dirName, ec.message()));
    const std::string message =
        ctx.config->incremental_days != 0
            ? "No items matching the parameters provided have been created or edited in the past " +
                  plain_number(ctx.config->incremental_days) + " days."
            : "No items matched the parameters provided.";
    print(state, message);
    root().info(message);
}

// The memory gate before each first-pass submission; true when cancelled while waiting.
bool wait_for_memory_pressure(const LoopContext& ctx) {
    const auto breaker = ctx.state->mem_circuit_breaker;
    int memory_wait_count = 0;
    while (!memory_pressure_ok()) {
        if (ctx.is_cancelled()) return true;
        if (breaker) {
            breaker->note_pressure();
            breaker->raise_if_tripped();
        }
        ++memory_wait_count;
        if (memory_wait_count >= kMaxMemoryWaits) {
            if (!memory_critical()) {
                root().error("Memory pressure did not resolve after 60 minutes. Proceeding anyway to avoid indefinite stall.");
                break;
            }
            if ((memory_wait_count - kMaxMemoryWaits) % 10 == 0)
                root().error("Memory critically low after 60 minutes; holding new thread spawns instead of proceeding.");
        }
        const std::string line = fmt::format("High memory pressure. Delaying spawn of new thread for 30 seconds. (wait {}/{})",
                                             memory_wait_count, kMaxMemoryWaits);
        root().warning(line);
        print(*ctx.state, line);
        for (int i = 0; i < kMemoryWaitSlices; ++i) {
            if (ctx.is_cancelled()) return true;
            sleep_for(kMemoryWaitSlice);
        }
    }
    if (breaker) breaker->note_progress();
    return false;
}

// While a task of the loop runs, the run's table of live workers holds it under its item: the
// loop lets its pool go without waiting when the run is stopped, and the stop's report waits for
// the tasks still on an item, which may yet record the item's outcome.
class OnItem {
public:
    OnItem(const BackupState& state, const std::string& item_id)
        : key_(state.dirName + ":export_loop:" + std::to_string(next_number())),
          entry_(std::make_shared<WorkerEntry>("export_loop", item_id)) {
        get_running_tasks().add(key_, entry_);
    }
    ~OnItem() {
        entry_->mark_finished();
        get_running_tasks().remove_if_same(key_, entry_);
    }
    OnItem(const OnItem&) = delete;
    OnItem& operator=(const OnItem&) = delete;

private:
    static unsigned long long next_number() {
        static std::atomic<unsigned long long> counter{0};
        return ++counter;
    }
    std::string key_;
    std::shared_ptr<WorkerEntry> entry_;
};

std::function<void()> process_task(const std::shared_ptr<const LoopContext>& ctx, const PortalItem& item, int turn) {
    return [ctx, item, turn] {
        const OnItem on_item(*ctx->state, item.id);
        ctx->with_stdout_routing([&] {
            process_item(ctx->state, ctx->config, item, turn, ctx->csv_writer, ctx->csv_file, ctx->group_items_to_exclude);
        });
    };
}

// A first-pass task refers to its item in the run's list, kept alive through the context's
// state, instead of holding a copy. The item is copied when the task starts; nothing changes the
// list once discovery has filled it (later phases only read it), so a task still queued after the
// loop returned finds its item too.
std::function<void()> first_pass_task(const std::shared_ptr<const LoopContext>& ctx, const PortalItem* item) {
    return [ctx, item] {
        const OnItem on_item(*ctx->state, item->id);
        ctx->with_stdout_routing([&] {
            process_item(ctx->state, ctx->config, *item, 1, ctx->csv_writer, ctx->csv_file, ctx->group_items_to_exclude);
        });
    };
}

// The first pass hands its items to the pool a few at a time, topped up as they end. Queued all
// at once, every item held a task, its future and its callback (about 550 bytes) until its turn
// came, and what they freed stayed in the allocator's arenas for the rest of the run: 27 MB at
// 50,000 items. The backlog keeps every worker busy between two top-ups.
class FirstPassFeed {
public:
    explicit FirstPassFeed(std::shared_ptr<const LoopContext> ctx)
        : ctx_(std::move(ctx)),
          backlog_(4 * static_cast<std::size_t>(std::max<std::int64_t>(1, ctx_->config->thread_count)) + 64) {}

    // Submits items until the backlog is full; a cancellation, a low-disk stop or a cancel during
    // the memory gate ends the feed for good. A breaker tripped in the gate propagates: what is
    // queued still runs.
    void top_up(WorkPool& pool, Outstanding& remaining) {
        auto& state = *ctx_->state;
        const auto& items = state.items;  // discovery left the list; nothing changes it now
        while (!stopped_ && next_ < items.size() && sent_ - ended_->load() < backlog_) {
            if (ctx_->is_cancelled()) {
                root().info("Cancellation detected in export loop. Stopping new submissions.");
                print(state, "Cancellation detected. Stopping new item exports...");
                stopped_ = true;
                break;
            }
            if (_disk_should_stop(ctx_->state, ctx_->config)) {
                root().info("Low-disk stop detected in export loop. Stopping new submissions.");
                print(state, "Low disk space detected. Stopping new item exports...");
                stopped_ = true;
                break;
            }
            if (wait_for_memory_pressure(*ctx_)) {
                stopped_ = true;
                break;
            }
            PoolFuture future;
            try {
                future = pool.submit(first_pass_task(ctx_, &items[next_]));
            } catch (const PoolShutDown&) {
                stopped_ = true;
                break;
            }
            ++next_;
            ++sent_;
            future.add_done_callback([ended = ended_] { ended->fetch_add(1); });
            remaining.add(std::move(future));
        }
    }
    // Items the feed will still hand over.
    std::size_t unsent() const { return stopped_ ? 0 : ctx_->state->items.size() - next_; }

private:
    std::shared_ptr<const LoopContext> ctx_;
    const std::size_t backlog_;
    std::size_t next_ = 0;
    std::size_t sent_ = 0;
    // Shared with the callbacks, which may run on a worker after the loop returned.
    std::shared_ptr<std::atomic<std::size_t>> ended_ = std::make_shared<std::atomic<std::size_t>>(0);
    bool stopped_ = false;
};

// ---- Early retries ----

// Takes from `queue` every item not in flight, not claimed by a higher queue and not already
// tracked; the queue keeps only what must wait for the retry passes. Caller holds threadLock.
template <class Queue>
std::vector<PortalItem> claim(Queue& queue, const std::set<std::string>& in_flight, std::set<std::string>& claimed_ids,
                              std::set<std::string>* tracker) {
    std::vector<PortalItem> taken;
    for (const auto& item : queue) {
        if (in_flight.contains(item.id) || claimed_ids.contains(item.id) || (tracker && tracker->contains(item.id))) continue;
        claimed_ids.insert(item.id);
        if (tracker) tracker->insert(item.id);
        taken.push_back(item);
    }
    erase_if(queue, [&](const PortalItem& item) {
        return claimed_ids.contains(item.id) || !(in_flight.contains(item.id) || (tracker && tracker->contains(item.id)));
    });
    return taken;
}

Snapshot snapshot_retry_queues(BackupState& state) {
    Snapshot snap;
    std::lock_guard lock(state.threadLock);
    const std::set<std::string> in_flight = state.early_retry_in_flight;
    std::set<std::string> claimed_ids;
    snap.shp_items = claim(state.send_to_shp_csv, in_flight, claimed_ids, nullptr);
    snap.fbf_items = claim(state.send_to_find_bad_features, in_flight, claimed_ids, nullptr);
    snap.str_items = claim(state.send_to_replica, in_flight, claimed_ids, nullptr);
    snap.ste_items = claim(state.send_to_item_export, in_flight, claimed_ids, nullptr);
    snap.retry_items = claim(state.retry_items, in_flight, claimed_ids, &state.early_pass_2_done);
    snap.rbt_items = claim(state.right_back_through, in_flight, claimed_ids, &state.early_pass_1_done);
    return snap;
}

PoolFuture submit_tracked(WorkPool& pool, const StatePtr& state, const std::string& item_id, std::function<void()> task) {
    {
        std::lock_guard lock(state->threadLock);
        state->early_retry_in_flight.insert(item_id);
    }
    PoolFuture future;
    try {
        future = pool.submit(std::move(task));
    } catch (const PoolShutDown&) {
        std::lock_guard lock(state->threadLock);
        state->early_retry_in_flight.erase(item_id);
        throw;
    }
    future.add_done_callback([state, item_id] {
        std::lock_guard lock(state->threadLock);
        state->early_retry_in_flight.erase(item_id);
    });
    return future;
}

using Handler = void (*)(const LoopContext&, const PortalItem&);

std::function<void()> early_task(const std::shared_ptr<const LoopContext>& ctx, const PortalItem& item, Handler handler) {
    return [ctx, item, handler] {
        const OnItem on_item(*ctx->state, item.id);
        ctx->with_stdout_routing([&] { handler(*ctx, item); });
    };
}

void submit_early_retries(WorkPool& pool, Outstanding& remaining, std::size_t unsent, const Snapshot& snap,
                          const std::shared_ptr<const LoopContext>& ctx) {
    const std::size_t total = snap.total();
    if (total == 0) return;
    if (ctx->is_cancelled()) {
        root().info("EARLY_RETRY: Skipping - cancelled before submission");
        return;
    }
    root().info(fmt::format(
        "EARLY_RETRY: {} items (rbt={}, retry={}, export_fs={}, replica={}, fbf={}, shp={}) while {} initial items in progress",
        total, snap.rbt_items.size(), snap.retry_items.size(), snap.ste_items.size(), snap.str_items.size(),
        snap.fbf_items.size(), snap.shp_items.size(), remaining.size() + unsent));
    print(*ctx->state, fmt::format("[{}] Starting {} retries early while {} exports finish", local_time_text("%H:%M:%S"), total,
                                   remaining.size() + unsent));
    const auto& state = ctx->state;
    try {
        for (const auto& item : snap.rbt_items)
            remaining.add(submit_tracked(pool, state, item.id, process_task(ctx, item, 2)));
        for (const auto& item : snap.retry_items)
            remaining.add(submit_tracked(pool, state, item.id, early_task(ctx, item, &_early_retry_static_json)));
        for (const auto& item : snap.ste_items)
            remaining.add(submit_tracked(pool, state, item.id, early_task(ctx, item, &_early_retry_export_fs)));
        for (const auto& item : snap.str_items)
            remaining.add(submit_tracked(pool, state, item.id, early_task(ctx, item, &_early_retry_replica)));
        for (const auto& item : snap.fbf_items) {
            {
                std::lock_guard lock(state->threadLock);
                state->early_pass_11_fbf_done.insert(item.id);
            }
            remaining.add(submit_tracked(pool, state, item.id, early_task(ctx, item, &_early_retry_find_bad_features)));
        }
        for (const auto& item : snap.shp_items) {
            {
                std::lock_guard lock(state->threadLock);
                state->early_pass_12_done.insert(item.id);
            }
            remaining.add(submit_tracked(pool, state, item.id, early_task(ctx, item, &_early_retry_shp_csv)));
        }
    } catch (const PoolShutDown&) {
        root().info("EARLY_RETRY: Executor shut down during submission - stopping");
    }
}

void monitor_completion(WorkPool& pool, FirstPassFeed& feed, Outstanding& remaining,
                        const std::shared_ptr<const LoopContext>& ctx) {
    std::size_t seen = 0;  // ends already answered for; later ones count as progress at once
    auto& state = *ctx->state;
    while (!remaining.empty()) {
        // The disk first: its guard sets the cancel flag too, and the low-disk stop must be told.
        if (_disk_should_stop(ctx->state, ctx->config)) {
            root().critical("Stopping backup for low disk space; winding down in-flight exports.");
            pool.shutdown(true);
            return;
        }
        if (ctx->is_cancelled()) {
            root().info("Cancellation detected during completion wait.");
            pool.shutdown(true);
            return;
        }
        const bool progressed = wait_until([&] { return remaining.ended() != seen; }, kCompletionWait);
        const std::size_t before = seen;
        seen = remaining.ended();
        if (seen / kItemsPerMemoryRelease != before / kItemsPerMemoryRelease) release_free_memory();
        if (const auto breaker = state.mem_circuit_breaker) {
            if (progressed) {
                breaker->note_progress();
            } else {
                try {
                    breaker->raise_if_tripped();
                } catch (const MemoryCircuitBreakerTripped&) {
                    pool.shutdown(true);
                    throw;
                }
            }
        }
        feed.top_up(pool, remaining);
        // Items the feed has not handed over yet count as in progress: the early retries wait
        // for the first pass's tail, as when every item was queued at its start.
        const std::size_t in_progress = remaining.size() + feed.unsent();
        const bool idle_capacity = !remaining.empty() &&
                                   in_progress <= static_cast<std::size_t>(std::max<std::int64_t>(0, ctx->config->thread_count)) &&
                                   memory_pressure_ok();
        if (idle_capacity) {
            auto snap = snapshot_retry_queues(state);
            if (snap.total() > 0) submit_early_retries(pool, remaining, feed.unsent(), snap, ctx);
        }
    }
    pool.shutdown(false);
}

}  // namespace

namespace detail {

bool LoopContext::is_cancelled() const {
    if (state->_cancelled.load()) return true;
    return cancel_check ? cancel_check() : false;
}

void LoopContext::with_stdout_routing(const std::function<void()>& fn) const {
    std::optional<std::uint64_t> handle;
    if (stdout_callback && register_stdout) handle = register_stdout(stdout_callback);
    struct Unregister {
        const LoopContext& ctx;
        const std::optional<std::uint64_t>& handle;
        ~Unregister() {
            if (handle && ctx.unregister_stdout) {
                try {
                    ctx.unregister_stdout(*handle);
                } catch (...) {
                    // The host's hook failing on the way out must not hide the task's own end.
                }
            }
        }
    } unregister{*this, handle};
    fn();
}

}  // namespace detail

void run_export_loop(const StatePtr& state, const ConfigPtr& config, const CsvWriterPtr& csv_writer,
                     const CsvFilePtr& csv_file, GroupItems group_items_to_exclude) {
    auto ctx = std::make_shared<LoopContext>();
    ctx->state = state;
    ctx->config = config;
    ctx->csv_writer = csv_writer;
    ctx->csv_file = csv_file;
    ctx->group_items_to_exclude = _effective_group_exclusions(state, group_items_to_exclude);
    ctx->cancel_check = state->cancel_check;

    if (state->items.empty()) {
        handle_empty_items(*ctx);
        return;
    }
    ctx->stdout_callback = state->_stdout_callback;
    ctx->register_stdout = state->_register_stdout;
    ctx->unregister_stdout = state->_unregister_stdout;
    {
        std::lock_guard lock(state->threadLock);
        state->vtpk_titles.clear();
        state->tpk_titles.clear();
        for (const auto& item : state->items) {
            if (same_item_type(item.type, "Vector Tile Package")) state->vtpk_titles.push_back(item.title);
            if (same_item_type(item.type, "Tile Package")) state->tpk_titles.push_back(item.title);
        }
    }
    std::shared_ptr<const LoopContext> shared_ctx = ctx;
    auto pool = std::make_shared<WorkPool>(static_cast<int>(config->thread_count), [state] { state->register_log_thread(); },
                                           "export-worker");
    state->_executor.set(pool);
    try {
        FirstPassFeed feed(shared_ctx);
        Outstanding remaining;
        feed.top_up(*pool, remaining);
        if (state->_cancelled.load()) {
            root().info("Cancellation in progress. Shutting down executor without waiting.");
            print(*state, "Cancelling: Waiting for in-progress exports to finish...");
            pool->shutdown(true);
        } else {
            monitor_completion(*pool, feed, remaining, shared_ctx);
        }
    } catch (...) {
        pool->shutdown(false);
        state->_executor.set(nullptr);
        throw;
    }
    pool->shutdown(false);
    state->_executor.set(nullptr);
    root().info("Initial item processing complete. Moving on to retries...");
}

}  // namespace vellumir::courier
