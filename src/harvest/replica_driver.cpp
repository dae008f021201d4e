// The replica route's driver: entry and in-flight registration, the fixed order of the checks
// and planning, and the exclusion of layers that failed before.

#include "harvest/replica_route.hpp"

#include "companions/run/inventory.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/console.hpp"
#include "companions/text/pyfmt.hpp"
#include "harvest/outcomes.hpp"
#include "harvest/trace.hpp"

#include <algorithm>
#include <mutex>
#include <set>

namespace vellumir::harvest {

// Registers the item as in flight and prepares the context for the later steps. A cancelled run
// gets false before anything is registered, so there is nothing to undo.
bool _enter_replica(ReplicaContext& ctx) {
    auto& st = *ctx.state;
    const PortalItem& item = ctx.item;
    if (st.is_cancelled()) {
        logger().info("FGDB export: skipping " + item.title + " - cancelled");
        return false;
    }
    _trace(logger(), item, "ENTER_REPLICA", "turn=" + std::to_string(ctx.turn));
    if (st.verbose)
        print_line(&st, "\n_Starting export for " + item.title + " (" + item.type + ") " + std::to_string(ctx.turn));
    if (ctx.turn != 1) {
        logger().info("Retrying export for " + item.title + " (" + item.type + ")");
        print_line(&st, "[" + local_time_text("%H:%M:%S") + "] [INFO] Retrying export for " + item.title + " (" +
                            item.type + ") ");
    }
    ctx.item_size = 1;
    ctx.reset.clear();
    {
        // All five entries are made under one lock, so a thread that takes the same lock sees the
        // item either fully registered or not at all.
        std::lock_guard lock(st.threadLock);
        st.run_through_export.push_back(item);
        st.replica_in_process.push_back(item);
        st.api_status[item.id] = "Pending";
        st.last_replica_status[item.id] = "Pending";
        st.timeout_info[item.id] = TimeoutInfo{wall_now(), st.timeout_limit_or_default()};
    }
    print_line(&st, "[" + local_time_text("%H:%M:%S") + "] " + item.title + " (FGDB export) status: Pending");
    // Set here because later steps read it from the context, among them the request label and the
    // marker comparison before an early reset.
    ctx.item_id = item.id;
    ctx.owner_token = new_replica_owner_token(item.id);
    return true;
}

// Runs the checks in a fixed order and reads the layers last, so an item stopped by a check costs
// no layer read. The checks' results are not looked at here: a check can stop the route only by
// throwing.
ReplicaPrepared _replica_pre_steps(ReplicaContext& ctx) {
    const ItemInfo info = _get_item_info_with_retry(ctx);
    ctx.item_type = info.type;
    const std::string title = info.title.value_or("");
    _check_multipatch(ctx, info.url, info.type_keywords);
    _check_referenced_service(ctx, info.url, info.type_keywords, info.name, info.spatial_reference, title);
    _pre_export_checks(ctx, info.type, info.url, info.type_keywords, title);
    return {title, info.url, info.type, _get_flc_and_layers(ctx, info.url)};
}

// Takes the excluded layers out of the plan and out of the context's queries. False means that no
// layer is left; the error is then already stored and the cleanup done.
bool _apply_layer_exclusion(ReplicaContext& ctx, ReplicaPlan& plan, const std::string& title) {
    // A plan that was empty from the start returns true here, so it is not reported as a plan
    // whose layers all failed.
    if (!ctx.exclude_layers || ctx.exclude_layers->empty() || plan.replica_layers.empty()) return true;
    const std::set<std::string> excl(ctx.exclude_layers->begin(), ctx.exclude_layers->end());
    // Ids are compared as text because the exclusion list holds strings: layer 3 matches "3" but
    // not "03".
    const auto excluded = [&](std::int64_t id) { return excl.contains(std::to_string(id)); };
    const std::size_t before = plan.replica_layers.size();
    std::erase_if(plan.replica_layers, excluded);
    // Text order puts "10" before "2".
    const std::string ids = pyfmt::py_list({excl.begin(), excl.end()});  // a std::set is sorted as text
    if (plan.replica_layers.empty()) {
        logger().error(title + ": all " + std::to_string(before) + " layer(s) failed to export (excluded " + ids +
                       "); nothing left to back up.");
        _store_server_error(ctx.state, ctx.item_id, "All layers failed to export; nothing left to back up.");
        _cleanup_in_process(ctx);
        return false;
    }
    // The queries must shrink with the layers, or the form would still name an excluded one. If
    // none remain, the submission fills in defaults for the layers that are left.
    if (ctx.layer_queries && !ctx.layer_queries->empty()) {
        nlohmann::ordered_json kept = nlohmann::ordered_json::object();
        for (auto it = ctx.layer_queries->begin(); it != ctx.layer_queries->end(); ++it)
            if (!excl.contains(it.key())) kept[it.key()] = it.value();
        ctx.layer_queries = std::move(kept);
    }
    // Without this, the submission would add the query of an excluded table again.
    std::erase_if(plan.query_all_table_ids, excluded);
    // The list may name layers that are not in this plan, so the line is logged only when
    // something was removed.
    if (plan.replica_layers.size() != before)
        logger().info(title + ": excluding layer(s) " + ids + " from replica; " + std::to_string(plan.replica_layers.size()) +
                      " of " + std::to_string(before) + " layers remain.");
    return true;
}

}  // namespace vellumir::harvest
