// Passes 8 and 9: items refused with a permission error. Pass 8 retries the static download of
// permissions_errors once more and fails what still does not come; pass 9 forces a new token and
// retries permission_retry_items on the route of their type (attempt 6).

#include "retry/passes/passes_detail.hpp"

#include "auth/auth.hpp"
#include "auth/token.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/item/item_types.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "companions/text/pyfmt.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/routes.hpp"
#include "harvest/shared/trace.hpp"

#include <set>

namespace vellumir::retry {

namespace {

std::string stamp() { return "[" + local_time_text("%H:%M:%S") + "] "; }

// The two counters are loaded one after the other, so with other threads counting, the pair can
// mix two moments. The text goes into console and log lines only.
std::string counts(const BackupState& state) {
    return std::to_string(state.item_no.load()) + " of " + std::to_string(state.item_count.load());
}

// The types the two feature-service routes export.
bool is_feature_service(const PortalItem& item) { return same_item_type(item.type, "Feature Service"); }

// Ids pass 8 leaves alone: failed, lost their connection, or skipped.
ItemRegistry::IdSet pass_8_skip_set(const BackupState& state) {
    // Without a registry the set stays empty and pass 8 skips nothing on this ground. Otherwise
    // the three id sets are merged, and an id found in several of them counts once.
    ItemRegistry::IdSet skip;
    if (!state.item_registry) return skip;
    skip = state.item_registry->failed_ids();
    skip.merge(state.item_registry->warning_ids("conn_failure_warning"));
    skip.merge(state.item_registry->skipped_ids());
    return skip;
}

// Takes the item's first entry off retry_items; false when it is not there.
bool remove_first(BackupState& state, const std::string& item_id) {
    std::lock_guard lock(state.threadLock);
    return state.retry_items.remove_first(item_id);
}

std::size_t queued_count(BackupState& state, std::vector<PortalItem> BackupState::*queue) {
    std::lock_guard lock(state.threadLock);
    return (state.*queue).size();
}

}  // namespace

// Works through the queue one item at a time on the calling thread. Each item it tries leaves with
// an outcome and one inventory row: success when the static route says so, a final failure
// otherwise. Items in the skip set or already processed are passed over without a row.
bool RetryContext::_pass_8_permission_errors() {
    auto& root = logging::root();
    set_phase(*state, "Retry Pass 8: Permission errors");
    log_queue_size(8, "permissions_errors", queued_count(*state, &BackupState::permissions_errors));
    trace_entries(8, snapshot(*state, &BackupState::permissions_errors));
    auth::reinstantiate_gis(state);
    auth::create_token(state, "permissions error retries");
    // Built once, before the loop. Outcomes reached while the loop runs are not in it, which is
    // why each item is also tested with is_processed.
    const auto skip = pass_8_skip_set(*state);

    for (const auto& item : snapshot(*state, &BackupState::permissions_errors)) {
        if (_cancelled()) break;
        if (skip.count(item.id) || is_processed(*state, item.id)) continue;
        const std::string what = item.title + " (" + item.type + ")";
        root.info("Retrying static item export for " + what +
                  " since we previously received multiple permissions errors.");
        const std::string folder_for_path = get_folder_for_path(*state, *config, item);
        // Held until the end of the iteration, so the outcome and the inventory row are written
        // before the slot is free again. Pass 9 gives its slot back earlier.
        SemaphorePermit permit(*state->semaphore);
        // The item's own position: the route counts its outcome.
        const std::string position = counts(*state);
        harvest::RouteAnswer result = harvest::download_static(state, config, item, folder_for_path, 3);
        // Tests the start of the text only: "Success (2 files)" passes, "No Success" does not. An
        // answer without a value takes the failure branch.
        if (result && result->rfind("Success", 0) == 0) {
            const std::string line = what + " exported (" + position + ")";
            {
                std::lock_guard lock(state->threadLock);
                print_line(state.get(), stamp() + line);
            }
            root.info(line);
            state->add_item_by_type(item.type, item.id);
            harvest::_mark_item_success(state, item);
            // The entry is taken off retry_items, not off the queue this loop reads. Finding none
            // there is normal and costs a debug line.
            if (!remove_first(*state, item.id))
                logger().debug("state.retry_items.remove failed; item may have been removed by another thread.");
        } else {
            const std::string line = what + " could not be accessed. [1178] (item " + position + ")";
            {
                std::lock_guard lock(state->threadLock);
                print_line(state.get(), stamp() + line);
            }
            root.error(line);
            harvest::_mark_item_failed(state, item, "Server returned permissions error after all retries",
                                       {.is_final = true});
            // Replaces whatever the route answered, also no answer at all, so that the dereference
            // in write_to_inv below has a value on both branches.
            result = "Backup error - permissions issue on final attempt";
        }
        write_to_inv(*state, item, item.id, *result, *csv_writer, *csv_file);
    }

    if (_cancelled()) {
        _log_reconciliation(*state);
        return true;
    }
    return false;
}

// Tries each open item on one route, or two for a feature service, then settles it by what the
// registry says rather than by the answer's text. An empty queue skips the whole block, so no new
// token is forced for nothing.
bool RetryContext::_pass_9_permission_fresh_token() {
    auto& root = logging::root();
    set_phase(*state, "Retry Pass 9: Permission retry (fresh token)");
    const auto listed = snapshot(*state, &BackupState::permission_retry_items);
    log_queue_size(9, "permission_retry_items", listed.size());
    trace_entries(9, listed);

    if (!listed.empty()) {
        auth::create_token(state, "permission retry (forced)", true, true);
        auth::reinstantiate_gis(state);
        // A second snapshot, taken after the token calls, so items queued since the first one are
        // tried too. The logged size and trace come from the first.
        for (const auto& item : snapshot(*state, &BackupState::permission_retry_items)) {
            if (_cancelled()) break;
            if (is_processed(*state, item.id)) continue;
            const std::string what = item.title + " (" + item.type + ")";
            root.info("Permission retry with fresh token: " + what);
            const std::string folder_for_path = get_folder_for_path(*state, *config, item);
            harvest::RouteAnswer result;
            {
                // This block ends before the outcome is printed and recorded, so the slot is not
                // held during console and inventory work.
                SemaphorePermit permit(*state->semaphore);
                try {
                    if (is_feature_service(item)) {
                        // The replica route goes first. Only the exact text "Success" marks the
                        // item here, unlike the prefix test of pass 8.
                        result = harvest::create_replica(state, config, item, folder_for_path, 6);
                        if (result && *result == "Success") harvest::_mark_item_success(state, item);
                        // If the replica left the item open, the export route runs and its answer
                        // replaces the replica's. If the item is processed by now, the replica's
                        // answer is kept for the inventory.
                        if (!is_processed(*state, item.id))
                            result = harvest::export_fs(state, config, item, folder_for_path, 6);
                    } else if (ItemTypes::download_SM_EXP.contains(item.type)) {
                        result = harvest::download_json_with_resources(state, config, item, folder_for_path, 6);
                    } else {
                        result = harvest::download_static(state, config, item, folder_for_path, 6);
                    }
                } catch (const std::exception& e) {
                    root.error("Permission retry failed for " + item.title + ": " + harvest::_sanitize_error(e));
                    // Drops an answer from an earlier route, for example when the replica returned
                    // a text and the export then threw. The loop goes on, and the checks below
                    // settle the item.
                    result.reset();
                }
            }

            if (is_success(*state, item.id)) {
                print_line(state.get(), stamp() + what + " exported on permission retry (" + counts(*state) + ")");
            } else if (!is_processed(*state, item.id) && is_feature_service(item)) {
                // Left unresolved for passes 10 to 12 and the finalisation.
                harvest::_store_failure_reason(state, item.id, "Permission retry with fresh token did not resolve the item");
            } else if (!is_processed(*state, item.id)) {
                // Example: a static download throws, so the answer is empty and the item is
                // unprocessed. It is failed for good here, and the text set next gives it an
                // inventory row.
                harvest::_mark_item_failed(state, item, "Server permissions error persisted after fresh token retry",
                                           {.is_final = true});
                result = "Backup error - permission retry failed";
            }

            // A feature service whose last route threw has no answer, so it gets no row here and
            // stays open.
            if (result && !result->empty()) {
                try {
                    write_to_inv(*state, item, item.id, *result, *csv_writer, *csv_file);
                } catch (const std::exception&) {
                    // A row that cannot be written does not change the item's outcome or stop the
                    // loop; it is noted at debug level only.
                    logger().log_exception(logging::DEBUG, "write_to_inv failed for permission-retry result " +
                                                               pyfmt::py_repr(*result) + " on " +
                                                               (item.id.empty() ? std::string("?") : item.id.str()));
                }
            }
        }
    }

    // Tested again after the loop, so a stop is also noticed when the queue was empty or the last
    // item had just finished.
    if (_cancelled()) {
        _log_reconciliation(*state);
        return true;
    }
    return false;
}

}  // namespace vellumir::retry
