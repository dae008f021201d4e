// The replica route's driver: entry and in-flight registration, the fixed order of the checks
// and planning, the exclusion of layers that failed before, and the route body with its error
// handling (one in-place retry after a lost connection, else the hand-over to Item Export).

#include "harvest/replica/replica_route.hpp"

#include "auth/auth.hpp"
#include "companions/net/connection_check.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "companions/runtime/synchronized.hpp"
#include "companions/text/pyfmt.hpp"
#include "download/download.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"

#include <algorithm>
#include <mutex>
#include <set>

namespace vellumir::harvest {

// Returns false only for a cancelled run, and does so before anything is registered, so the caller
// has nothing to clean up. The item id and owner token that later steps rely on are set only when
// it returns true.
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
        // The lists and the status tables change in one hold, so another thread that takes the
        // lock never sees the item half registered.
        std::lock_guard lock(st.threadLock);
        st.run_through_export.push_back(item);
        st.replica_in_process.push_back(item);
        st.api_status[item.id] = "Pending";
        st.last_replica_status[item.id] = "Pending";
        st.timeout_info[item.id] = TimeoutInfo{wall_now(), st.timeout_limit_or_default()};
    }
    print_line(&st, "[" + local_time_text("%H:%M:%S") + "] " + item.title + " (FGDB export) status: Pending");
    ctx.item_id = item.id;
    // Each entry gets a fresh token. The in-place retry is a new entry, so it does not own a
    // capability record left by the call that started it.
    ctx.owner_token = new_replica_owner_token(item.id);
    return true;
}

// No check's result is read here, so a check can stop the route only by throwing, and their order
// decides which one speaks first. The layers are planned last, after every check has let the item
// through.
ReplicaPrepared _replica_pre_steps(ReplicaContext& ctx) {
    const ItemInfo info = _get_item_info_with_retry(ctx);
    ctx.item_type = info.type;
    const std::string title = info.title.value_or("");
    _check_multipatch(ctx, info.url, info.type_keywords);
    _check_referenced_service(ctx, info.url, info.type_keywords, info.name, info.spatial_reference, title);
    _pre_export_checks(ctx, info.type, info.url, info.type_keywords, title);
    return {title, info.url, info.type, _get_flc_and_layers(ctx, info.url)};
}

// Returns true when the route may go on. With layers 0, 1, 2 and exclusions "1" and "7", layers 0
// and 2 remain and "7" has no effect. A plan that had no layers to begin with passes untouched, so
// it is not reported as one whose layers all failed.
bool _apply_layer_exclusion(ReplicaContext& ctx, ReplicaPlan& plan, const std::string& title) {
    if (!ctx.exclude_layers || ctx.exclude_layers->empty() || plan.replica_layers.empty()) return true;
    const std::set<std::string> excl(ctx.exclude_layers->begin(), ctx.exclude_layers->end());
    // Exclusions are text and layer ids are numbers, so they meet as plain decimal text: "1"
    // excludes layer 1, "01" would not.
    const auto excluded = [&](std::int64_t id) { return excl.contains(std::to_string(id)); };
    const std::size_t before = plan.replica_layers.size();
    std::erase_if(plan.replica_layers, excluded);
    const std::string ids = pyfmt::py_list({excl.begin(), excl.end()});  // a std::set is sorted as text
    // Judged by the replica layers alone: table ids left in the plan do not keep the route going.
    if (plan.replica_layers.empty()) {
        logger().error(title + ": all " + std::to_string(before) + " layer(s) failed to export (excluded " + ids +
                       "); nothing left to back up.");
        _store_server_error(ctx.state, ctx.item_id, "All layers failed to export; nothing left to back up.");
        _cleanup_in_process(ctx);
        return false;
    }
    // The queries are keyed by layer id as text. The trimmed set replaces the one in the context,
    // from where the in-place retry takes it.
    if (ctx.layer_queries && !ctx.layer_queries->empty()) {
        nlohmann::ordered_json kept = nlohmann::ordered_json::object();
        for (auto it = ctx.layer_queries->begin(); it != ctx.layer_queries->end(); ++it)
            if (!excl.contains(it.key())) kept[it.key()] = it.value();
        ctx.layer_queries = std::move(kept);
    }
    std::erase_if(plan.query_all_table_ids, excluded);
    if (plan.replica_layers.size() != before)
        logger().info(title + ": excluding layer(s) " + ids + " from replica; " + std::to_string(plan.replica_layers.size()) +
                      " of " + std::to_string(before) + " layers remain.");
    return true;
}

namespace {

std::atomic<double>& replica_reconnect_seconds() {
    // Allocated once and not destroyed, so a thread still running at process exit can read it. The
    // default is 30 seconds.
    static auto* seconds = new std::atomic<double>(30);
    return *seconds;
}

ReplicaAnswer from_result(const RouteResult& result) { return ReplicaAnswer(result.value()); }

// Steps 4 and 5 of the route: the ladder, then the download and the outcome (or the scan's "success").
ReplicaAnswer replica_attempt(ReplicaContext& ctx, const ReplicaPrepared& prepared, bool download_result) {
    const PortalItem& item = ctx.item;
    logger().info("|Starting replica export for " + item.title + " (" + ctx.item_id + ") ");
    const auto completed = _run_replica_ladder(ctx, prepared.item_url, prepared.item_title, prepared.plan);
    // An empty ladder result becomes an empty answer, before any download or recording.
    if (!completed) return ReplicaAnswer();
    // A scan records no outcome here, so the in-flight entry is cleared directly rather than
    // through the success step.
    if (!download_result) {
        _cleanup_in_process(ctx);
        _trace(logger(), item, "EXIT_REPLICA", "outcome=scan_only_success");
        return ReplicaAnswer("success");
    }
    const ReplicaDownload dl = _download_and_validate(ctx, *completed, prepared.item_title, ctx.item_type);
    // dl holds the archive's path lock until the outcome below is recorded.
    return ReplicaAnswer(_handle_success(ctx, dl.dl_result, dl.save_dir, ctx.item_type, prepared.item_title,
                                         prepared.plan.service_url.value_or(""), prepared.plan.replica_layers));
}

// Text for the trace only. A job status wins over the text, and a missing or empty text reads
// "None".
std::string replica_answer_text(const ReplicaAnswer& answer) {
    if (answer.job_status) return json_dumps(*answer.job_status);
    return answer.text && !answer.text->empty() ? *answer.text : "None";
}

}  // namespace

double replica_reconnect_wait() { return replica_reconnect_seconds().load(); }
// Takes effect at the next wait; a wait that has already begun keeps the value it read.
void set_replica_reconnect_wait(double seconds) { replica_reconnect_seconds().store(seconds); }

// The answer is a text, a job status when a scan failed, or empty when the run was cancelled, no
// layer was left or the item went to Item Export. Only the attempt itself has the retry and the
// hand-over; the steps before it run outside the inner try, so their ordinary errors reach the
// caller.
ReplicaAnswer create_replica_route(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                   const std::string& folder_for_path, int turn, const ReplicaOptions& options) {
    ReplicaContext ctx;
    ctx.state = state;
    ctx.config = config;
    ctx.item = item;
    ctx.folder_for_path = folder_for_path;
    ctx.turn = turn;
    ctx.where_clause = options.where_clause;
    ctx.layer_queries = options.layer_queries;
    ctx.cancel_event = options.cancel_event;
    ctx.return_attachments = options.return_attachments;
    ctx.exclude_layers = options.exclude_layers;
    auto& st = *state;

    if (!_enter_replica(ctx)) return ReplicaAnswer();
    try {
        // Errors of the checks, planning and exclusion leave the route to its caller.
        ReplicaPrepared prepared = _replica_pre_steps(ctx);
        if (!_apply_layer_exclusion(ctx, prepared.plan, item.title)) return ReplicaAnswer();
        try {
            return replica_attempt(ctx, prepared, options.download_result);
        } catch (const EarlyReturn&) {
            // Passed on to the outer handler, which turns it into the answer. It must be caught
            // ahead of the general handler, or a deliberate early end could be taken for an export
            // failure.
            throw;
        } catch (const std::exception& err) {
            logger().error("Export exception for " + item.title + " (" + item.type + ") " + item.id +
                           " [11]: " + demangled_type_name(err) + ": " + _sanitize_error(err));
            // Must come before the retry and the hand-over: the retry works under another token,
            // and the next route should meet the service without this attempt's temporary change.
            // The restore's result is not used, so a failed one does not stop what follows.
            if (_holds_own_capability_record(ctx))
                _reset_capabilities(ctx, "changed_" + ctx.item_id, prepared.plan.service_url.value_or(""));
            const bool connected = check_connection(st.session.get(), st.portal_url);
            // Retries only when the connection is really gone; with a working one, the item goes
            // to Item Export. The in_place_retry flag limits this to one level: the inner call
            // runs with it set, so a second loss there is handed over instead of nesting again.
            if (!connected && !st._cancelled.load() && !options.in_place_retry) {
                try {
                    logger().warning(item.title + " lost connection during FGDB export. Attempting in-place retry...");
                    _trace(logger(), item, "CONN_RETRY_IN_PLACE", "FGDB export - waiting 30s then retrying");
                    sleep_for(replica_reconnect_wait());
                    // Connection and token are renewed after the wait. If either throws, the
                    // handler below logs it and the item still goes to Item Export.
                    auth::reinstantiate_gis(state);
                    auth::create_token(state, "FGDB export in-place retry");
                    ReplicaOptions again = options;
                    // The other options, exclusions included, are carried over as they came, so
                    // the retry applies the exclusion again to its own new plan.
                    again.layer_queries = ctx.layer_queries;
                    again.in_place_retry = true;
                    const ReplicaAnswer result = create_replica(state, config, item, folder_for_path, turn, again);
                    // The retry may have entered the item a second time, while a recorder removes
                    // one entry per list; this cleanup is for the outer call's entry.
                    _cleanup_in_process(ctx);
                    _trace(logger(), item, "EXIT_REPLICA", "outcome=conn_retry_ok:" + replica_answer_text(result));
                    // Whatever the retry answers is final, even an empty answer. Only an exception
                    // from it leads on to the hand-over, so an item the retry already handed over
                    // is not handed over twice.
                    return result;
                } catch (const std::exception& retry_err) {
                    const std::string text = _sanitize_error(retry_err);
                    logger().error("In-place retry also failed for " + item.title + ": " + text);
                    _trace(logger(), item, "CONN_RETRY_FAILED", "FGDB export → item export: " + text);
                }
            }
            // Reached when the connection held, the run was cancelled, this call was itself the
            // retry, or the retry threw.
            hand_to_item_export(ctx, {"outcome=outer_exception_crossover_to_export_fs"});
            return ReplicaAnswer();
        }
    } catch (const EarlyReturn& early) {
        return from_result(early.result);
    } catch (const ReplicaScanFailure& scan) {
        // The text stays empty and the response travels as the job status, so the caller can tell
        // a failed scan from a plain empty answer.
        ReplicaAnswer answer;
        answer.job_status = scan.response;
        return answer;
    }
}

}  // namespace vellumir::harvest
