// Pass 3: location-tracking services that the feature-service routes deferred, exported one at a
// time through the tracking export, each result written as the item's row.

#include "retry/passes/passes_detail.hpp"

#include "auth/auth.hpp"
#include "auth/token.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/run/console.hpp"
#include "harvest/routes.hpp"
#include "harvest/shared/trace.hpp"

namespace vellumir::retry {

// Works through the deferred services one by one on the calling thread, taking a semaphore permit
// for each. The queue is deduplicated in place and copied under the lock, then walked without it.
// An export that throws is turned into an answer by total_fail, so successes and failures reach
// the inventory by the same path. The session and token calls are made only when something is
// queued.
bool RetryContext::_pass_3_tracking_services() {
    auto& root = logging::root();
    set_phase(*state, "Retry Pass 3: Tracking services");
    std::size_t queued = 0;
    {
        std::lock_guard lock(state->threadLock);
        queued = state->tracking_services.size();
    }
    log_queue_size(3, "tracking_services", queued);

    if (queued != 0) {
        auth::reinstantiate_gis(state);
        auth::create_token(state, "Tracking services retry");
        std::vector<PortalItem> queue;
        {
            // In place: the routes keep appending to this very list while the pass runs.
            std::lock_guard lock(state->threadLock);
            // Deduplication, write-back and copy share one lock: an item appended between reading
            // the list and assigning it would be lost. The loop walks the copy because an append
            // to the live vector could invalidate its iterators.
            auto unique = _deduplicate(state->tracking_services);
            state->tracking_services.assign(unique.begin(), unique.end());
            queue = state->tracking_services;
        }
        for (const auto& item : queue) {
            if (_cancelled()) break;
            if (is_processed(*state, item.id)) continue;
            const std::string what = item.title + " (" + item.type + ")";
            root.info("Exporting tracking service " + what);
            print_line(state.get(), "Exporting tracking service " + what + "...");

            harvest::RouteAnswer result = std::string();
            // Held to the end of the iteration, so it covers the inventory write as well as the
            // export.
            SemaphorePermit permit(*state->semaphore);
            try {
                const std::string folder_for_path = get_folder_for_path(*state, *config, item);
                result = harvest::get_tracking_services(state, config, item, folder_for_path);
            } catch (const std::exception& e) {
                print_failure_line(*state, item, "failed during tracking service export");
                result = total_fail(*state, item, e.what(), "[get tracking services]");
            }
            if (mentions_timeout(result)) set_warning(*state, item.id, "timed_out_during_export");
            if (result && !result->empty()) {
                // A failed write costs this item's row only; the loop goes on with the next
                // service.
                try {
                    write_to_inv(*state, item, item.id, *result, *csv_writer, *csv_file);
                } catch (const std::exception& e) {
                    root.warning("Could not write inventory for " + item.title + ": " + harvest::_sanitize_error(e));
                }
            }
        }
    }

    if (_cancelled()) return stop_after_pass(*state, 3);
    return false;
}

}  // namespace vellumir::retry
