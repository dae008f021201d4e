// Pass 7: Item Export attempts still listed as under way get one replica export (attempt 3), one
// at a time; then the portal connection is tested and published as conn_problem.

#include "retry/passes/passes_detail.hpp"

#include "auth/auth.hpp"
#include "auth/token.hpp"
#include "companions/net/connection_check.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/routes.hpp"
#include "harvest/shared/trace.hpp"

#include <set>

namespace vellumir::retry {

// Returns true only when the run was cancelled, after the reconciliation has been logged. Failed
// or unanswered exports do not change the return value. The connection test runs in both cases,
// because cancellation merely breaks out of the loop above it.
bool RetryContext::_pass_7_hanging_exports() {
    auto& root = logging::root();
    set_phase(*state, "Retry Pass 7: Hanging exports");
    auth::reinstantiate_gis(state);
    auth::create_token(state, "Pass 7 hanging exports");
    // Taken once before the walk, so it holds earlier failures only; without a registry it is
    // empty and excludes nothing.
    const ItemRegistry::IdSet failed_ids = state->item_registry ? state->item_registry->failed_ids() : ItemRegistry::IdSet{};
    root.info("RTR HNG CALLED");
    std::set<std::string> replica_route_ids;
    for (const auto& item : snapshot(*state, &BackupState::run_through_export)) replica_route_ids.insert(item.id);

    for (const auto& item : snapshot(*state, &BackupState::export_f_in_process)) {
        if (_cancelled()) break;
        // Three reasons to leave an item alone: it already has an outcome, it had failed when the
        // pass began, or it is also in run_through_export.
        if (is_processed(*state, item.id) || failed_ids.count(item.id) || replica_route_ids.count(item.id)) continue;
        const std::string folder_for_path = get_folder_for_path(*state, *config, item);
        SemaphorePermit permit(*state->semaphore);
        root.info("CREATE_REPLICA CALLED A4 for: " + item.title);
        harvest::RouteAnswer result;
        try {
            result = harvest::create_replica(state, config, item, folder_for_path, 3);
        } catch (const std::exception& e) {
            root.error("Pass 7 create_replica failed for " + item.title + ": " + harvest::_sanitize_error(e));
            continue;
        }
        // Only the exact text "Success" marks the item. Any other non-empty answer still reaches
        // the block below, while an absent or empty one leaves no trace here.
        if (result && *result == "Success") harvest::_mark_item_success(state, item);
        if (result && !result->empty()) {
            // A timeout answer becomes a warning on the item and gets no inventory row from this
            // pass.
            if (mentions_timeout(result))
                set_warning(*state, item.id, "timed_out_during_export");
            else
                write_to_inv(*state, item, item.id, *result, *csv_writer, *csv_file);
        }
    }

    // Also after a stopped walk.
    state->conn_problem = false;
    // The flag was cleared just above, so only a check that answers false raises it; a check that
    // throws is logged and leaves it false.
    try {
        if (!check_connection(state->session.get(), state->portal_url)) state->conn_problem = true;
    } catch (const std::exception&) {
        logger().log_exception(logging::DEBUG,
                               "Post-retry connection check failed; treating connection as OK (state.conn_problem "
                               "stays False).");
    }

    if (_cancelled()) {
        _log_reconciliation(*state);
        return true;
    }
    return false;
}

}  // namespace vellumir::retry
