// The replica route's steps before any replica is planned: the item lookup, the multipatch and
// reference checks, and the rules that send views, tracking services and empty services
// elsewhere. Every ending queues or records the item before it clears the in-flight entries.

#include "harvest/replica/replica_route.hpp"

#include "auth/auth.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/net/connection_check.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/details/details.hpp"
#include "harvest/feature_export/feature_export_shared.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/verification/verification.hpp"

#include <algorithm>
#include <mutex>

namespace vellumir::harvest {

namespace {

// On this turn the definitions, the thumbnail and the pre-export checks are skipped. The polling
// code compares with the same number on its own, so the two must stay equal.
constexpr int kCorruptScanTurn = 75;
// Seconds to wait after a lookup without a title, before the session is rebuilt and the lookup
// repeated.
constexpr double kReplicaLookupRetryPauseS = 10;

using detail::has_keyword;

// Clears the in-flight entries, writes the exit trace and ends the route.
[[noreturn]] void end_route(ReplicaContext& ctx, const std::string& outcome, RouteAnswer value) {
    // Callers must have queued or recorded the item by now, since this clears the entries that
    // mark it as in flight.
    _cleanup_in_process(ctx);
    _trace(logger(), ctx.item, "EXIT_REPLICA", outcome);
    // An empty value means the item is still to be dealt with and is reported as queued; a text
    // becomes the route's final answer.
    throw EarlyReturn{value ? RouteResult::outcome(*value) : RouteResult::queued()};
}

void print_stamped(const ReplicaContext& ctx, const std::string& text) {
    print_line(ctx.state.get(), "[" + local_time_text("%H:%M:%S") + "] " + text);
}

using detail::position;

// An unexpected error before planning: the item goes to Item Export, with a note when the
// portal itself is gone.
[[noreturn]] void give_up_to_item_export(ReplicaContext& ctx, const std::exception& e, const char* lost_line,
                                         const char* lost_trace, const std::string& outcome) {
    const PortalItem& item = ctx.item;
    logger().error("Export exception for " + item.title + " (" + item.type + ") " + item.id + ": " +
                   demangled_type_name(e) + ": " + _sanitize_error(e));
    // The connection test decides just the extra warning and trace. The item goes to Item Export
    // whether or not the portal can be reached.
    if (!check_connection(ctx.state->session.get(), ctx.state->portal_url)) {
        logger().warning(item.title + lost_line);
        _trace(logger(), item, "CONN_LOSS_RETRY", lost_trace);
    }
    end_with_item_export(ctx, {outcome});
}

// The texts that differ between the two kinds of view, so that one function can serve both. All
// fields have the same type and are filled by position: two swapped lines would still compile.
// retry_text must end with an open bracket, because the item's position and the closing bracket
// are appended to it.
struct ViewLabel {
    const char* retry_text;
    const char* retry_detail;
    const char* success_text;
    const char* success_detail;
    const char* reason;
    const char* final_detail;
    const char* final_outcome;
};

// Used for views without the "Location Tracking Service" keyword.
constexpr ViewLabel kHflv{" (HFLV) - could not retrieve definition (",
                          "outcome=hflv_definition_retry",
                          " (HFLV) - JSON config backed up",
                          "outcome=hflv_json_config",
                          "Could not retrieve HFLV definition",
                          "outcome=hflv_definition_unavailable",
                          "Hosted Feature Layer View - definition unavailable"};
// Used for views that carry the "Location Tracking Service" keyword.
constexpr ViewLabel kTrackingViewLabel{" (Location Tracking View) - could not retrieve definition (",
                                  "outcome=ltv_definition_retry",
                                  " (Location Tracking View) - JSON config backed up",
                                  "outcome=location_tracking_view_json",
                                  "Could not retrieve Location Tracking View definition",
                                  "outcome=ltv_definition_unavailable",
                                  "Location Tracking View - definition unavailable"};
// The route's answer for a written definition. Both kinds of view share it, although their trace
// details and console texts differ.
constexpr const char* kViewWrittenOutcome = "Hosted Feature Layer View (JSON config backed up)";

// A view backed up by its definition alone; always ends the route.
[[noreturn]] void view_json_config(ReplicaContext& ctx, const ViewLabel& label, const std::string& item_url,
                                   const std::vector<std::string>& item_typeKeywords, const std::string& item_title) {
    // Both flags start false, so an exception in the definition step counts as "not written". On
    // turn 1 that leads to another try, on a later turn to the final failure.
    bool written = false;
    bool transient = false;
    try {
        std::vector<bool> flags;
        // A result without a value is treated as not written. The extra argument brings back
        // flags, of which the first decides below whether another try is worthwhile.
        written = route_definitions(ctx.state, *ctx.config, ctx.item, ctx.item_id, item_title, item_url,
                                    item_typeKeywords, ctx.folder_for_path, &flags)
                      .value_or(false);
        transient = !flags.empty() && flags.front();
    } catch (const std::exception& e) {
        logger().debug("View definition step failed for " + ctx.item.title + ": " + _sanitize_error(e));
    }
    const std::string retry_line = "[!] " + ctx.item.title + label.retry_text + position(*ctx.state) + ") ";
    // Turn 1 always gets another try. On turn 2 a set flag still queues the item, while without it
    // the code goes on to the final failure.
    if (!written && (ctx.turn == 1 || transient)) {
        print_line(ctx.state.get(), retry_line);
        end_with_item_export(ctx, {label.retry_detail});
    }
    // Reached for a written definition and for a final failure, not for a retry. The view is
    // therefore listed when its result is settled.
    _list_exported_item(*ctx.state, &BackupState::view_items, ctx.item);
    if (written) {
        _mark_item_success(ctx.state, ctx.item, {.console_message = ctx.item.title + label.success_text});
        end_route(ctx, label.success_detail, std::string(kViewWrittenOutcome));
    }
    print_line(ctx.state.get(), retry_line);
    _mark_item_failed(ctx.state, ctx.item, label.reason, {.is_final = true});
    end_route(ctx, label.final_detail, std::string(label.final_outcome));
}

}  // namespace

// A title is the test of a good lookup. Without one the code pauses, rebuilds the portal session
// and asks once more; a second miss or an exception ends the route through Item Export. The
// returned info therefore always has a title, already made fit for file names.
ItemInfo _get_item_info_with_retry(ReplicaContext& ctx) {
    ItemInfo info;
    try {
        info = get_item_info(*ctx.state, ctx.item_id, ctx.item);
        if (!info.title) {
            sleep_for(kReplicaLookupRetryPauseS);
            // The second lookup goes through a rebuilt session, so a stale one does not spoil both
            // tries.
            auth::reinstantiate_gis(ctx.state);
            info = get_item_info(*ctx.state, ctx.item_id, ctx.item);
        }
        if (!info.title) {
            logger().warning("Could not retrieve item info for " + ctx.item.title);
            end_with_item_export(ctx, {"outcome=item_info_failed"});
        }
    } catch (const std::exception& e) {
        give_up_to_item_export(ctx, e, " lost connection during FGDB export. Queuing for retry.",
                               "FGDB export \u2192 item export",
                               "outcome=item_info_exception (" + demangled_type_name(e) + ")");
    }
    // The title can be read without a test here, since the paths that leave it empty have ended
    // the route. ctx.item.title keeps its own wording for messages.
    info.title = sanitize_title(*info.title, ctx.state->replace_list);
    // Kept in the context because the referenced-service check passes it on; this lookup has to
    // run before that check.
    ctx.item_size = info.size;
    if (ctx.turn != kCorruptScanTurn) {
        // Runs outside the try block above, so an exception from here reaches the caller instead
        // of sending the item to Item Export.
        _get_definitions_with_retry(ctx.state, *ctx.config, ctx.item, ctx.item_id, *info.title, info.url,
                                    info.type_keywords, ctx.folder_for_path);
        route_thumbnail(ctx.state, *ctx.config, ctx.item, ctx.folder_for_path);
    }
    return info;
}

// Looks into the service itself, unlike the keyword test in _pre_export_checks. Services that are
// not hosted, and views, return at once without that look. A normal return means the replica may
// go on.
void _check_multipatch(ReplicaContext& ctx, const std::string& item_url, const std::vector<std::string>& item_typeKeywords) {
    if (!has_keyword(item_typeKeywords, "Hosted Service") || has_keyword(item_typeKeywords, "View Service")) return;
    if (!_contains_multipatch(ctx.state, item_url)) return;
    print_stamped(ctx, ctx.item.title +
                           " contains multipatch layers - routing to item export (FGDB export does not support multipatch)");
    logger().info(ctx.item.title + " contains multipatch - routing to item export");
    end_with_item_export(ctx, {"outcome=multipatch_to_item_export"});
}

void _check_referenced_service(ReplicaContext& ctx, const std::string& item_url,
                               const std::vector<std::string>& item_typeKeywords, const std::string& item_name,
                               const nlohmann::json& item_spatialReference, const std::string& item_title) {
    // The label explains why the service counts as referenced. It is reused as the skip reason, in
    // the trace and as the route's answer.
    const auto [referenced, label] = _is_referenced_service(ctx.state, ctx.item, item_url, item_typeKeywords, item_name,
                                                            item_spatialReference, ctx.item_size);
    if (!referenced) return;
    // A referenced service gets no data export from this route. Its description, metadata and
    // relationships are saved before it is recorded as skipped.
    route_item_description(ctx.state, *ctx.config, ctx.item, ctx.item_id, item_title, ctx.folder_for_path);
    _get_item_metadata(ctx.state, *ctx.config, ctx.item, ctx.item_id, item_title, ctx.folder_for_path);
    _get_item_relationships(ctx.state, *ctx.config, ctx.item, ctx.item_id, item_title, ctx.folder_for_path);
    const std::string where = " backed up item JSON (" + label + "). (" + position(*ctx.state) + ")";
    print_line(ctx.state.get(), "[REF] " + ctx.item.title + where + " ");
    logger().info(ctx.item.title + where);
    _mark_item_skipped(ctx.state, ctx.item, label,
                       {.skip_category = SkipCategory::REFERENCED_SERVICE, .add_to_skipped_list = false});
    end_route(ctx, "outcome=referenced_service (" + label + ")", label);
}

// Returns normally when a replica may be planned, and at once on the scan turn. The other paths
// end the route: views by their definition when view data is not wanted, tracking services by
// being deferred, confirmed empty services by a skip.
void _pre_export_checks(ReplicaContext& ctx, const std::string& item_type, const std::string& item_url,
                        const std::vector<std::string>& item_typeKeywords, const std::string& item_title) {
    if (ctx.turn == kCorruptScanTurn) return;
    const bool view = has_keyword(item_typeKeywords, "View Service");
    const bool hflv_data = ctx.state->backup_hflv_data;
    // The endings thrown inside this block must not derive from std::exception. Otherwise the
    // handler at the bottom would catch them and send an item that is already recorded to Item
    // Export.
    try {
        if (!has_keyword(item_typeKeywords, "Location Tracking Service")) {
            if (has_keyword(item_typeKeywords, "Multipatch")) {
                print_stamped(ctx, ctx.item.title + " has Multipatch keyword - routing to item export");
                logger().info(ctx.item.title + " has Multipatch keyword - routing to item export");
                end_with_item_export(ctx, {"outcome=multipatch_to_item_export"});
            }
            // Does not return. With backup_hflv_data set, views pass this line and are exported
            // like other services.
            if (view && !hflv_data) view_json_config(ctx, kHflv, item_url, item_typeKeywords, item_title);
            // The service is asked last, and not at all when empty services are wanted or the item
            // is a view. The comparison with false, instead of a negation, means that an answer
            // without a value would not count as empty.
            if (!ctx.config->get_empty && !view && _service_has_features(ctx.state, ctx.item.url) == false) {
                print_stamped(ctx, "[SKIP] " + ctx.item.title + " (" + item_type +
                                       ") skipped - service confirmed empty (0 features across all layers). (item " +
                                       position(*ctx.state) + ")");
                logging::root().info(ctx.item.title +
                                     ": service has 0 features across all layers. Excluding per get_empty=False.");
                // Recorded as skipped before end_route clears the in-flight entries, and kept off
                // the skipped list.
                _mark_item_skipped(ctx.state, ctx.item, "Empty feature service",
                                   {.skip_category = SkipCategory::EMPTY_SERVICE, .add_to_skipped_list = false});
                end_route(ctx, "outcome=empty_service_excluded", std::string("Empty feature service (excluded)"));
            }
            return;
        }
        // Tracking views need the same test here, because the branch above is not entered for
        // them. With view data wanted they are deferred like the tracking services.
        if (view && !hflv_data) view_json_config(ctx, kTrackingViewLabel, item_url, item_typeKeywords, item_title);
        {
            // Workers of other items append at the same time.
            std::lock_guard lock(ctx.state->threadLock);
            ctx.state->tracking_services.push_back(ctx.item);
        }
        // The empty answer reports the item as queued: it now waits in tracking_services and this
        // route plans no replica for it.
        end_route(ctx, "outcome=location_tracking_deferred", std::nullopt);
    } catch (const std::exception& e) {
        give_up_to_item_export(ctx, e, " lost connection during FGDB export (tracking check). Queuing for retry.",
                               "FGDB export tracking \u2192 item export", "outcome=pre_export_exception_to_item_export");
    }
}

}  // namespace vellumir::harvest
