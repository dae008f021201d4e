// Passes 4 and 10: hosted feature services queued for Item Export get one more export on a pool
// of workers, one permit per item; referenced (non-hosted) services get their description and
// thumbnail and are recorded as skipped. Pass 10 leaves out what Item Export already tried.

#include "retry/passes/passes_detail.hpp"

#include "auth/auth.hpp"
#include "auth/token.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/run/config.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/routes.hpp"
#include "harvest/shared/trace.hpp"

#include <algorithm>
#include <set>

namespace vellumir::retry {

namespace {

using harvest::_sanitize_error;

// What a step needs, owned: a step must not reach back into the pass's frame.
struct StepContext {
    StatePtr state;
    ConfigPtr config;
    std::shared_ptr<CsvWriter> csv_writer;
    std::shared_ptr<InventoryFile> csv_file;
    // Pass 10 only: ids Item Export was already called for when the pass began.
    std::shared_ptr<const std::set<std::string>> already_tried;
    const char* failure_what;  // the console failure line's middle part
};

std::string progress(const BackupState& state) {
    return "(item " + std::to_string(state.item_no.load()) + " of " + std::to_string(state.item_count.load()) + ")";
}

bool is_hosted(const PortalItem& item) {
    return std::find(item.typeKeywords.begin(), item.typeKeywords.end(), "Hosted Service") != item.typeKeywords.end();
}

// A referenced service: its description and thumbnail, the "[REF]" line and the skip record.
harvest::RouteAnswer save_reference_only(const StepContext& ctx, const PortalItem& item,
                                         const std::string& folder_for_path) {
    auto& state = *ctx.state;
    const std::string result = "Non-hosted service (metadata saved)";
    const std::string safe_title = sanitize_title(item.title, state.replace_list);
    try {
        harvest::route_item_description(ctx.state, *ctx.config, item, item.id, safe_title, folder_for_path);
    } catch (const std::exception& e) {
        logging::root().warning("Could not save description for " + item.title + ": " + _sanitize_error(e));
    }
    try {
        harvest::route_thumbnail(ctx.state, *ctx.config, item, folder_for_path);
    } catch (const std::exception&) {
        logger().log_exception(logging::DEBUG, "Thumbnail download failed for non-hosted service " +
                                                   (item.id.empty() ? std::string("?") : item.id.str()) +
                                                   " in retry pass; metadata still saved.");
    }
    print_line(&state, "[" + local_time_text("%H:%M:%S") + "] [REF] " + item.title + " (" + item.type +
                           ") - non-hosted service (metadata saved). " + progress(state));
    logging::root().info(item.title + " (" + item.type + ") - non-hosted service, metadata saved. " + progress(state));
    harvest::_mark_item_skipped(ctx.state, item, result,
                                {.skip_category = SkipCategory::REFERENCED_SERVICE, .add_to_skipped_list = false});
    return result;
}

// One queued item on a pool worker, holding one permit for the whole step.
void export_retry_step(const StepContext& ctx, const PortalItem& item) {
    auto& state = *ctx.state;
    SemaphorePermit permit(*state.semaphore);
    harvest::RouteAnswer result = std::string();
    const std::string folder_for_path = get_folder_for_path(state, *ctx.config, item);
    try {
        if (is_hosted(item)) {
            const bool tried = ctx.already_tried && ctx.already_tried->count(item.id) != 0;
            if (!is_processed(state, item.id) && !tried)
                result = harvest::export_fs(ctx.state, ctx.config, item, folder_for_path, 3);
        } else if (!is_processed(state, item.id)) {
            result = save_reference_only(ctx, item, folder_for_path);
        }
    } catch (const std::exception& e) {
        print_failure_line(state, item, ctx.failure_what);
        result = total_fail(state, item, e.what(), "[send_to_item_export]");
    }
    record_answer(state, item, result, ctx.csv_writer, ctx.csv_file);
}

// Submits the step for every unresolved item of a copy of send_to_item_export until the run
// stops, then waits for every submitted step.
void run_export_pool(const RetryContext& ctx, const StepContext& step_ctx) {
    PassPool closing(static_cast<int>(ctx.config->thread_count), "retry-export-worker");
    for (const auto& item : snapshot(*ctx.state, &BackupState::send_to_item_export)) {
        if (ctx._cancelled()) break;
        if (is_processed(*ctx.state, item.id)) continue;
        _submit_with_tracking(closing.pool, ctx.state, item, [step_ctx, item] { export_retry_step(step_ctx, item); });
    }
}

StepContext step_context(const RetryContext& ctx, const char* failure_what) {
    return StepContext{ctx.state, ctx.config, ctx.csv_writer, ctx.csv_file, nullptr, failure_what};
}

std::size_t queue_length(BackupState& state, std::vector<PortalItem> BackupState::*queue) {
    std::lock_guard lock(state.threadLock);
    return (state.*queue).size();
}

}  // namespace

bool RetryContext::_pass_4_export_feature_services() {
    set_phase(*state, "Retry Pass 4: Export Feature Services");
    const auto queue = snapshot(*state, &BackupState::send_to_item_export);
    log_queue_size(4, "send_to_item_export", queue.size());
    trace_entries(4, queue);
    auth::reinstantiate_gis(state);
    auth::create_token(state, "Pass 4 export_fs");
    if (queue_length(*state, &BackupState::send_to_item_export) != 0)
        run_export_pool(*this, step_context(*this, "failed during export retry"));
    // Pass 5 renews neither itself.
    auth::reinstantiate_gis(state);
    auth::create_token(state, "Pass 5 replica cross-over");
    if (_cancelled()) {
        _log_reconciliation(*state);
        return true;
    }
    if (const auto leftover = queue_length(*state, &BackupState::last_try); leftover != 0)
        logging::root().warning("PASS_REMOVED: last_try has " + std::to_string(leftover) +
                                " item(s). These should have been routed elsewhere.");
    if (_cancelled()) {
        _log_reconciliation(*state);
        return true;
    }
    return false;
}

bool RetryContext::_pass_10_final_export_sweep() {
    set_phase(*state, "Retry Pass 10: Final export sweep");
    auth::reinstantiate_gis(state);
    auth::create_token(state, "Pass 10 final export sweep");
    _dedupe_crossroute_queues(*state);
    if (queue_length(*state, &BackupState::send_to_item_export) != 0) {
        auto step_ctx = step_context(*this, "failed during the final export sweep");
        {
            std::lock_guard lock(state->threadLock);
            step_ctx.already_tried = std::make_shared<const std::set<std::string>>(state->export_fs_tried);
        }
        run_export_pool(*this, step_ctx);
    }
    if (_cancelled()) {
        _log_reconciliation(*state);
        return true;
    }
    return false;
}

}  // namespace vellumir::retry
