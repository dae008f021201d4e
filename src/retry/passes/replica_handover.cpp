// Pass 5: feature services that Item Export handed to the replica route get one replica export
// (attempt 4) on a pool of workers, one permit per item.

#include "retry/passes/passes_detail.hpp"

#include "companions/run/config.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/routes.hpp"
#include "harvest/shared/trace.hpp"

namespace vellumir::retry {

namespace {

// What a worker needs, owned: a worker must not reach back into the pass's frame.
struct HandoverContext {
    StatePtr state;
    ConfigPtr config;
    std::shared_ptr<CsvWriter> csv_writer;
    std::shared_ptr<InventoryFile> csv_file;
};

void _process_replica_retries_p5(const HandoverContext& ctx, const PortalItem& item) {
    auto& state = *ctx.state;
    SemaphorePermit permit(*state.semaphore);
    harvest::RouteAnswer result = std::string();
    const std::string folder_for_path = get_folder_for_path(state, *ctx.config, item);
    // Asked again inside the permit: the item may have been resolved while the job waited.
    if (!is_processed(state, item.id)) {
        try {
            result = harvest::create_replica(ctx.state, ctx.config, item, folder_for_path, 4);
        } catch (const std::exception& e) {
            print_failure_line(state, item, "failed during export retry");
            result = total_fail(state, item, e.what(), "[send_to_replica pass 5]");
        }
    }
    // The replica route leaves the recording of its main-path success to its caller.
    if (result && *result == "Success") harvest::_mark_item_success(ctx.state, item);
    record_answer(state, item, result, ctx.csv_writer, ctx.csv_file);
}

}  // namespace

bool RetryContext::_pass_5_replica_crossover() {
    set_phase(*state, "Retry Pass 5: Feature Service fallback");
    _dedupe_crossroute_queues(*state);
    const auto queue = snapshot(*state, &BackupState::send_to_replica);
    log_queue_size(5, "send_to_replica", queue.size());
    trace_entries(5, queue);
    if (!queue.empty()) {
        const HandoverContext step_ctx{state, config, csv_writer, csv_file};
        PassPool closing(static_cast<int>(config->thread_count), "retry-replica-worker");
        for (const auto& item : snapshot(*state, &BackupState::send_to_replica)) {
            if (_cancelled()) break;
            if (is_processed(*state, item.id)) continue;
            _submit_with_tracking(closing.pool, state, item,
                                  [step_ctx, item] { _process_replica_retries_p5(step_ctx, item); });
        }
    }
    if (_cancelled()) {
        _log_reconciliation(*state);
        return true;
    }
    return false;
}

}  // namespace vellumir::retry
