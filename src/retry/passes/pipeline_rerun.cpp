// Retry pass 1: every item queued on right_back_through runs through the whole item pipeline once
// more (attempt 2), behind a memory gate; items the export loop's early retries already ran this
// way get their second attempt only when they were queued again afterwards.

#include "retry/passes/passes_detail.hpp"

#include "auth/auth.hpp"
#include "auth/token.hpp"
#include "companions/run/config.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/memory_manager.hpp"
#include "courier/courier.hpp"

#include <algorithm>

namespace vellumir::retry {

namespace {

using logging::root;

constexpr int kMemoryWaitLimit = 60;
constexpr double kMemoryWaitSeconds = 30.0;
constexpr int kMemoryWaitSlices = 10;

// Closes the pool on the way out, waiting for every job submitted to it, an error included.
class ClosingRerunPool {
public:
    explicit ClosingRerunPool(std::int64_t workers)
        : pool_(static_cast<int>(std::clamp<std::int64_t>(workers, 1, 1024)), {}, "retry-pass-1") {}
    ~ClosingRerunPool() {
        try {
            pool_.close();
        } catch (const std::exception&) {
            logger().log_exception(logging::DEBUG, "Retry pass 1: closing its pool raised");
        }
    }
    WorkPool& operator*() { return pool_; }

private:
    WorkPool pool_;
};

bool early_rerun_done(BackupState& state, const std::string& item_id) {
    std::lock_guard lock(state.threadLock);
    return state.early_pass_1_done.count(item_id) > 0;
}

void submit_second_attempt(const RetryContext& ctx, WorkPool& pool, const PortalItem& item) {
    // The job may outlive this pass on an abandoned route worker: it owns what it uses.
    _submit_with_tracking(pool, ctx.state, item,
                          [state = ctx.state, config = ctx.config, item, writer = ctx.csv_writer, file = ctx.csv_file] {
                              courier::process_item(state, config, item, 2, writer, file);
                          });
}

// Waits while memory pressure is high, 30 s at a time in 3 s slices that test for a stop. After
// 60 waits it lets the item through unless memory is critical; a stop lets it through at once.
void memory_gate(const RetryContext& ctx) {
    int waits = 0;
    while (!memory_pressure_ok()) {
        ++waits;
        if (waits >= kMemoryWaitLimit) {
            if (!memory_critical()) {
                root().error("Memory pressure did not resolve after 30 minutes. Proceeding anyway to avoid indefinite stall.");
                return;
            }
            if ((waits - kMemoryWaitLimit) % 10 == 0)
                root().error("Memory critically low after 30 minutes; holding new thread spawns instead of proceeding.");
        }
        if (ctx._cancelled()) return;
        const std::string text = "High memory pressure. Delaying spawn of new thread for 30 seconds. (wait " +
                                 std::to_string(waits) + "/" + std::to_string(kMemoryWaitLimit) + ")";
        root().warning(text);
        print_line(ctx.state.get(), text);
        for (int slice = 0; slice < kMemoryWaitSlices; ++slice) {
            if (ctx._cancelled()) break;
            sleep_for(kMemoryWaitSeconds / kMemoryWaitSlices);
        }
    }
}

}  // namespace

bool RetryContext::_pass_1_right_back_through() {
    auto& st = *state;
    set_phase(st, "Retry Pass 1: Second attempt");
    root().info("Initial item processing complete. Moving on to retries...");
    const auto queued = snapshot(st, &BackupState::right_back_through);
    log_queue_size(1, "right_back_through", queued.size());
    trace_entries(1, queued);

    auth::reinstantiate_gis(state);
    auth::create_token(state, "RBT");

    {
        ClosingRerunPool pool(config->thread_count);
        for (const auto& item : snapshot(st, &BackupState::right_back_through)) {
            if (_cancelled()) break;
            if (early_rerun_done(st, item.id)) continue;
            memory_gate(*this);
            submit_second_attempt(*this, *pool, item);
        }
    }

    // Items the early retries ran once already and that were queued again since.
    std::vector<PortalItem> requeued;
    for (const auto& item : snapshot(st, &BackupState::right_back_through))
        if (early_rerun_done(st, item.id) && !is_processed(st, item.id)) requeued.push_back(item);
    requeued = _deduplicate(requeued);
    if (!requeued.empty() && !_cancelled()) {
        root().info("RETRY_PASS_1: sub-pass 2 draining " + std::to_string(requeued.size()) +
                    " item(s) re-queued after their early-retry attempt");
        ClosingRerunPool pool(config->thread_count);
        for (const auto& item : requeued) {
            if (_cancelled()) break;
            submit_second_attempt(*this, *pool, item);
        }
    }

    root().info("Second pass complete.");
    if (_cancelled()) return stop_after_pass(st, 1);
    if (!_items_remaining(st)) return false;
    print_line(&st, "[" + local_time_text("%H:%M:%S") +
                        "] First export attempts complete. Retrying items that did not export on the first attempt. "
                        "This may take a while as we try a few different approaches and/or wait on the server to give "
                        "a valid response.");
    root().info("First export attempts complete. Retrying items that did not export on the first attempt.");
    return false;
}

}  // namespace vellumir::retry
