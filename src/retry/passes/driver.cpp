// The retry phase's driver, its cancellation test and the finalisation.

#include "retry/passes/passes_detail.hpp"

#include "companions/ledgers/disk_guard.hpp"
#include "companions/runtime/allocator.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "companions/runtime/logging.hpp"
#include "courier/retry_hooks.hpp"
#include "discovery/portal_access.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"

#include <exception>

namespace vellumir::retry {

namespace {

using logging::root;

// The labels the pass guard shows, in the order of the pass table.
const char* const kPassLabels[kPassCount] = {
    "Retry Pass 1", "Retry Pass 2", "Retry Pass 3",  "Retry Pass 4",  "Retry Pass 5",
    "Retry Pass 6", "Retry Pass 7", "Retry Pass 8",  "Retry Pass 9",  "Retry Pass 10",
    "Retry Pass 10/11 bridge",      "Retry Pass 11", "Retry Pass 12",
};
// Passes 1 to 3 come before the driver's own de-duplication and stop test.
constexpr std::size_t kPassesBeforeDedupe = 3;

std::optional<std::string> stored_reason(BackupState& state, const std::string& item_id) {
    std::lock_guard lock(state.threadLock);
    auto it = state.failure_reasons.find(item_id);
    if (it == state.failure_reasons.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// The guarded sequence; answers when a pass asked to end it or the stop test said so.
void run_sequence(RetryContext& ctx, const PassTable& passes) {
    const auto guarded = [&](std::size_t index) {
        return _run_pass_safe([&ctx, &passes, index] { return passes[index](ctx); }, kPassLabels[index],
                              ctx.state.get());
    };
    for (std::size_t i = 0; i < kPassesBeforeDedupe; ++i)
        if (guarded(i)) return;
    _dedupe_crossroute_queues(*ctx.state);
    if (ctx._cancelled()) return;
    for (std::size_t i = kPassesBeforeDedupe; i + 1 < kPassCount; ++i)
        if (guarded(i)) return;
    // Pass 12's answer is not looked at: the finalisation follows in any case.
    guarded(kPassCount - 1);
}

}  // namespace

RetryContext::RetryContext(StatePtr state_in, ConfigPtr config_in, std::shared_ptr<CsvWriter> writer,
                           std::shared_ptr<InventoryFile> file)
    : state(std::move(state_in)),
      config(std::move(config_in)),
      csv_writer(std::move(writer)),
      csv_file(std::move(file)),
      _cancel(state ? state->cancel_check : std::function<bool()>{}) {}

bool RetryContext::_cancelled() const {
    if (state->_cancelled.load()) return true;
    if (disk_should_stop(*state, *config)) return true;
    if (_cancel) return _cancel();
    return false;
}

void RetryContext::_safe_finalize(const std::optional<std::string>& reason) {
    if (finalize_ran) return;
    // Set first: a finalisation that failed is never started again.
    finalize_ran = true;
    try {
        if (reason && !reason->empty())
            root().warning("Retry pipeline ending early (" + *reason +
                           "); running orphan sweep + reconciliation to ensure no items are silently lost.");
        _finalize();
    } catch (const std::exception& e) {
        root().error("_finalize() itself raised: " + demangled_type_name(e) + ": " + harvest::_sanitize_error(e) +
                     ". Orphan sweep may be incomplete - inventory safety net in "
                     "conductor._write_missing_inventory_records is the last line of defense.");
    }
}

void RetryContext::_finalize() {
    auto& st = *state;
    set_phase(st, "Finalizing");
    root().info("All retry passes complete.");

    // Stage 1: failures recorded so far become final, with the reason stored for them. The
    // registry is asked item by item: a snapshot of every success was a copy of nearly every id
    // at the end of a large run.
    const auto registry = st.item_registry;
    {
        const std::vector<PortalItem> failed = registry ? registry->failed_items_with_obj() : std::vector<PortalItem>{};
        for (const auto& item : failed) {
            // A worker still running may have recorded a success since the snapshot.
            if (is_success(st, item.id)) continue;
            const std::string reason = stored_reason(st, item.id).value_or("Final failure after all retries");
            harvest::_mark_item_failed(state, item, reason, {.is_final = true});
            st.update_scheduled_status(std::nullopt, item.title.empty() ? item.id : item.title,
                                       item.type.empty() ? std::string("Unknown") : item.type.str());
        }
    }

    // Stage 2: items that never reached any outcome. Only those items are copied, not the whole
    // item list, and no set of every processed id is made for it (the registry never takes
    // threadLock, so asking it under that lock cannot deadlock).
    set_phase(st, "Orphan sweep");
    std::size_t orphans = 0;
    std::vector<PortalItem> items;
    {
        std::lock_guard lock(st.threadLock);
        for (const auto& item : st.items)
            if (!registry || !registry->is_processed(item.id)) items.push_back(item);
    }
    // Begun and not done (in progress, or failed at an attempt that was not its last): a stop
    // came while the run was backing such an item up, not before it.
    const auto under_way_ids = registry ? registry->in_progress_ids() : ItemRegistry::IdSet{};
    for (const auto& item : items) {
        try {
            if (is_processed(st, item.id)) continue;
            ++orphans;
            const std::string title = item.title.empty() ? item.id : item.title;
            const std::string type = item.type.empty() ? std::string("Unknown") : item.type.str();
            harvest::_trace(root(), item, "ORPHAN_DETECTED", "never reached final disposition");
            root().warning("Orphan item found: " + title + " (" + type + ") - never reached final disposition");
            const bool cancelled = st._cancelled.load();
            const bool disk_stop = st.disk_stop.load();
            print_line(&st, "[" + local_time_text("%H:%M:%S") + "] [!] " + title + " (" + type +
                                (cancelled || disk_stop
                                     ? ") - not completed before the run stopped. Marking as failed."
                                     : ") - orphan item (no final disposition). Marking as failed."));
            const bool under_way = under_way_ids.contains(item.id);
            std::string reason;
            if (auto stored = stored_reason(st, item.id))
                reason = *stored;
            else if (disk_stop)
                reason = under_way ? "Backup was stopped (low disk space) while this item was being backed up"
                                   : "Backup was stopped (low disk space) before this item completed";
            else if (cancelled)
                reason = under_way ? "Backup was cancelled while this item was being backed up"
                                   : "Backup was cancelled before this item completed";
            else
                reason = "Orphan - item went through retry passes but never reached final disposition";
            harvest::_mark_item_failed(state, item, reason, {.is_final = true});
            try {
                if (!csv_writer || !csv_file) throw std::logic_error("no inventory writer");
                // An item the portal kept refusing says what the portal said.
                write_to_inv(st, item, item.id, harvest::_row_with_refusal(st, item.id, "Backup error"), *csv_writer,
                             *csv_file);
            } catch (const std::exception& e) {
                root().error("Could not write orphan item to inventory: " + harvest::_sanitize_error(e));
            }
        } catch (const std::exception& e) {
            const std::string name = !item.title.empty() ? item.title : !item.id.empty() ? item.id : "?";
            root().log_exception(logging::ERROR, "Orphan sweep failed for " + name + ": " + harvest::_sanitize_error(e));
        }
    }
    if (orphans > 0)
        root().warning("Orphan sweep found " + std::to_string(orphans) + " item(s) with no final disposition");

    // Stage 3: the checks. Their lists are as long as the run: what the passes freed goes back
    // first, so that they do not take fresh pages all over it.
    release_free_memory();
    _validate_registry_invariants_module(st);
    _log_reconciliation(st);
}

PassTable default_passes() {
    return {
        &RetryContext::_pass_1_right_back_through,     &RetryContext::_pass_2_static_json_retry,
        &RetryContext::_pass_3_tracking_services,      &RetryContext::_pass_4_export_feature_services,
        &RetryContext::_pass_5_replica_crossover,      &RetryContext::_pass_6_temp_fgdb_downloads,
        &RetryContext::_pass_7_hanging_exports,        &RetryContext::_pass_8_permission_errors,
        &RetryContext::_pass_9_permission_fresh_token, &RetryContext::_pass_10_final_export_sweep,
        &RetryContext::_between_pass_10_and_11,        &RetryContext::_pass_11_final_export_attempt,
        &RetryContext::_pass_12_shp_csv_fallback,
    };
}

void run_retry_passes_with(const StatePtr& state, const ConfigPtr& config, const std::shared_ptr<CsvWriter>& csv_writer,
                           const std::shared_ptr<InventoryFile>& csv_file, const PassTable& passes) {
    if (passes.size() != kPassCount) throw std::invalid_argument("the retry pass table needs 13 passes");
    // Items that went without a token while their server was undecided, and can have it now,
    // count as not done yet: they are why the passes may have work.
    try {
        if (const auto n = _put_back_items_a_token_came_for(state, config))
            root().info("Retry entry: " + std::to_string(n) + " item(s) put back now that their server has a token");
    } catch (const std::exception& e) {
        root().warning("Could not put back the items a server token came for: " + harvest::_sanitize_error(e));
    }
    // Entry check: nothing left to retry. The finished count is only logged.
    const std::int64_t processed =
        state->item_registry ? static_cast<std::int64_t>(state->item_registry->pipeline_processed_count()) : 0;
    const std::size_t finished = _finished_count(*state);
    const std::int64_t item_count = state->item_count.load();
    root().info("Retry entry check: processed_items=" + std::to_string(processed) + ", finished_count=" +
                std::to_string(finished) + ", item_count=" + std::to_string(item_count));
    if (processed >= item_count) {
        root().info("All items already in processed_items. Skipping retry passes.");
        print_line(state.get(), "All items already processed - no items pending retry.");
        _validate_registry_invariants_module(*state);
        return;
    }

    try {
        discovery::_check_memory_pressure(state, "pre-retry-passes");
    } catch (const std::exception& e) {
        root().debug("Memory check at retry entry failed: " + harvest::_sanitize_error(e));
    }

    RetryContext ctx(state, config, csv_writer, csv_file);

    // However the sequence is left, the finalisation runs; what left it is raised afterwards.
    // The cancellation interrupt and the exit request are no std::exception: caught by name.
    std::exception_ptr left;
    try {
        run_sequence(ctx, passes);
    } catch (const CancelledInterrupt&) {
        left = std::current_exception();
    } catch (const ExitRequest&) {
        left = std::current_exception();
    } catch (const std::exception&) {
        left = std::current_exception();
    }

    std::optional<std::string> reason;
    try {
        if (ctx._cancelled())
            reason = state->disk_stop.load() ? "stopped: low disk space" : "cancelled by user";
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG, "Cancel check raised while finalizing; finalizing anyway");
        reason.reset();
    }
    ctx._safe_finalize(reason);
    if (left) std::rethrow_exception(left);
}

void run_retry_passes(const StatePtr& state, const ConfigPtr& config, const std::shared_ptr<CsvWriter>& csv_writer,
                      const std::shared_ptr<InventoryFile>& csv_file) {
    run_retry_passes_with(state, config, csv_writer, csv_file, default_passes());
}

void register_retry_hooks() {
    courier::RetryHooks hooks;
    hooks.find_bad_features = &_find_bad_features;
    hooks.retry_without_attachments = &_retry_without_attachments;
    courier::set_retry_hooks(std::move(hooks));
}

}  // namespace vellumir::retry
