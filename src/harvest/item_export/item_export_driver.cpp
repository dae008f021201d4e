// The Item Export route's frame and driver: the in-flight clean-up, the route body (entry, item
// facts, the rule for services of other owners, registration, definitions and thumbnail), the
// step chain, and the error handling around it (one in-place retry after a lost connection,
// else the hand-over to the replica route with the temporary export item deleted).

#include "harvest/item_export/item_export_route.hpp"

#include "auth/auth.hpp"
#include "auth/token.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/net/connection_check.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/ledgers/export_preferences.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "download/download.hpp"
#include "export/capabilities.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/feature_export/feature_export_shared.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/verification/verification.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace vellumir::harvest {

namespace {

using detail::clock_text;

// Wait between the first lookup without a title and the one repeat. It blocks the calling thread,
// and no cancellation is looked at meanwhile.
constexpr double kLookupRetryPauseS = 10;

using detail::erase_first;

// The value sits on the heap and is not freed, so a route thread still running at process exit
// cannot meet a destroyed object. It is atomic because the setter may be called while routes read
// it.
std::atomic<double>& reconnect_wait() {
    static auto* seconds = new std::atomic<double>(30);
    return *seconds;
}

// Puts an absent answer and an empty one under the same word, so traces need no separate case for
// either.
std::string answer_text(const RouteAnswer& answer) { return answer && !answer->empty() ? *answer : "None"; }

// Copies the looked-up facts over whatever ctx held, including the size preset by the route. A
// missing title becomes an empty text here, which is why the caller tests info.title and not
// ctx.item_title.
void fill_from(ItemExportContext& ctx, const ItemInfo& info) {
    ctx.item_size = info.size;
    ctx.item_title = info.title.value_or("");
    ctx.item_name = info.name;
    ctx.item_owner = info.owner;
    ctx.item_type = info.type;
    ctx.item_url = info.url;
    ctx.item_typeKeywords = info.type_keywords;
    ctx.item_spatialReference = info.spatial_reference;
}

// Reads the item's facts (a second time after 10 s when the first lookup had no title). False
// when the route ended here: the item is queued for a re-run or for the replica route.
bool read_item_info(ItemExportContext& ctx) {
    auto& st = *ctx.state;
    const PortalItem& item = ctx.item;
    try {
        ItemInfo info = get_item_info(st, ctx.item_id, item);
        if (!info.title) {
            sleep_for(kLookupRetryPauseS);
            // The second answer replaces the first entirely; nothing is merged from the two
            // lookups.
            info = get_item_info(st, ctx.item_id, item);
        }
        fill_from(ctx, info);
        // The test is whether a title came at all, so an empty title still lets the route go on.
        if (info.title) return true;
        const std::string name = !item.title.empty() ? item.title : item.id;
        const bool first = ctx.turn == 1;
        logger().warning("Could not retrieve item info for " + name + (first ? ". Will retry." : ". Sending to replica."));
        print_line(&st, clock_text() + " [!] " + name + " - could not retrieve item info. Will retry.");
        {
            // On turn 1 the item goes back for another run of this route; on a later turn it goes
            // to the replica route. Queue change and removal share one lock, so no thread that
            // takes the lock sees a half-made move.
            std::lock_guard lock(st.threadLock);
            if (first) {
                st.right_back_through.push_back(item);
            } else {
                erase_first(st.export_f_in_process, item.id);
                st.send_to_replica.push_back(item);
            }
        }
        _store_failure_reason(ctx.state, item.id,
                              first ? "Could not retrieve item info" : "Could not retrieve item info on retry");
        _trace(logger(), item, "EXIT_EXPORT_FS",
               first ? "outcome=item_info_failed_queued_retry" : "outcome=item_info_failed_queued_replica");
        return false;
    } catch (const std::exception& e) {
        logger().error("Export exception for " + item.title + " (Feature Service) " + item.id + ": " +
                       demangled_type_name(e) + ": " + _sanitize_error(e));
        // The connection check only decides what is logged. With or without a connection the item
        // goes to the replica route, even on turn 1, because the exception ends here and does not
        // reach the handler in export_fs_route.
        if (!check_connection(st.session.get(), st.portal_url)) {
            logger().warning(item.title + " lost connection during export_fs. Queuing for retry.");
            _trace(logger(), item, "CONN_LOSS_RETRY", "export_fs \u2192 send_to_replica");
        }
        {
            std::lock_guard lock(st.threadLock);
            erase_first(st.export_f_in_process, item.id);
            st.send_to_replica.push_back(item);
        }
        _trace(logger(), item, "EXIT_EXPORT_FS", "outcome=exception_queued_replica (" + demangled_type_name(e) + ")");
        return false;
    }
}

// Item Export of a service the account does not own is refused by the portal unless the account
// holds the built-in administrator role: such an item goes to the replica route first, once per
// run. False when the route ended here.
bool may_use_item_export(ItemExportContext& ctx) {
    auto& st = *ctx.state;
    const PortalItem& item = ctx.item;
    if (_can_use_item_export(ctx.state, item, ctx.config.get(), ctx.item_owner)) return true;
    bool routed_before = false;
    {
        // The set remembers items this rule has already sent away. On the first entry the id is
        // missing, so the item is queued for the replica route; if it comes back, the id is found
        // and Item Export is tried after all. Without the set, each entry would send it away
        // again.
        std::lock_guard lock(st.threadLock);
        routed_before = st._nonowner_exportfs_routed.contains(ctx.item_id);
    }
    if (routed_before) {
        logger().info(item.title + " (" + ctx.item_id +
                      "): createReplica already attempted; attempting Item Export despite the non-owner heuristic.");
        return true;
    }
    const std::string reason = std::string(ITEM_EXPORT_NONOWNER_REASON) + "; routed to createReplica";
    logger().info(item.title + " (" + ctx.item_id + "): " + reason + ".");
    _store_failure_reason(ctx.state, item.id, reason);
    {
        // Marking and queueing happen under one lock, so another thread cannot find the item
        // queued but not yet marked. The append skips an item that already waits in the queue.
        std::lock_guard lock(st.threadLock);
        st._nonowner_exportfs_routed.insert(ctx.item_id);
        append_if_absent(st.send_to_replica, item);
    }
    _trace(logger(), item, "EXIT_EXPORT_FS", "outcome=nonowner_custom_role_to_replica");
    return false;
}

// Works on the id that _submit_export_request leaves in ctx. Absent or empty means no usable
// export item id came back, so there is nothing to delete.
void delete_temp_item(const ItemExportContext& ctx) {
    if (ctx.outer_export_id && !ctx.outer_export_id->empty()) export_::inline_clean(ctx.state, *ctx.outer_export_id);
}

}  // namespace

void _cleanup_fs_in_process(const ItemExportContext& ctx) {
    end_in_flight(*ctx.state, ctx.state->export_f_in_process, ctx.item.id);
}

// Each step hands its result to the next, and a step that ends the route early throws EarlyReturn,
// which becomes an ordinary answer here. The route's error handler therefore sees real failures
// and not hand-overs, which have already queued the item themselves.
RouteAnswer _fgdb(ItemExportContext& ctx) {
    try {
        const ExportPaths paths = _build_paths_and_check_existing(ctx);
        _pre_export_checks(ctx);
        const SubmittedExport job = _submit_export_request(ctx, paths.temp_export_title);
        _poll_export_status(ctx, job.export_id, job.job_id, job.portal_base_url);
        // dl holds the archive's path lock until the outcome below is recorded.
        const ExportDownload dl = _download_result(ctx, job.export_id, job.portal_base_url, paths.download_path);
        return _validate_and_finalize(ctx, dl.dl_result, dl.save_path, job.export_id, paths.download_path);
    } catch (const EarlyReturn& early) {
        return early.result.value();
    }
}

double item_export_reconnect_wait() { return reconnect_wait().load(); }
// A new value counts from the next lost connection; a wait already under way has read the old one
// and is not shortened.
void set_item_export_reconnect_wait(double seconds) { reconnect_wait().store(seconds); }

// Needs a non-null state; config and cancel_event may be null. An empty answer does not by itself
// mean failure: the item may have been queued for another run or for the replica route, or the run
// was cancelled.
RouteAnswer export_fs_route(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                            const std::string& folder_for_path, int turn,
                            std::shared_ptr<const CancelToken> cancel_event) {
    auto& st = *state;
    // Comes before any bookkeeping, so a cancelled run leaves the item out of export_fs_tried and
    // out of the queues.
    if (st._cancelled.load()) {
        logger().info("export_fs: skipping " + item.title + " - cancelled");
        return std::nullopt;
    }
    ItemExportContext ctx;
    ctx.state = state;
    // ctx.config is dereferenced further down without a check, so a missing configuration is
    // replaced by a default one here.
    ctx.config = config ? config : std::make_shared<const BackupConfig>();
    ctx.item = item;
    ctx.folder_for_path = folder_for_path;
    ctx.turn = turn;
    ctx.cancel_event = cancel_event ? std::move(cancel_event) : current_route_cancel_event();

    _trace(logger(), item, "ENTER_EXPORT_FS", "turn=" + std::to_string(turn));
    if (turn != 1) {
        logger().info("Retrying export for " + item.title + " (" + item.type + ")");
        print_line(&st, clock_text() + " [INFO] Retrying export for " + item.title + " (" + item.type + ") ");
    }
    logger().info("Export called for " + item.title);
    if (st.verbose) print_line(&st, "Export called for " + item.title);
    {
        std::lock_guard lock(st.threadLock);
        // Recorded before the lookup, so an item that leaves at the lookup or at the ownership
        // rule counts as tried too.
        st.export_fs_tried.insert(item.id);
    }
    ctx.item_id = item.id;
    ctx.item_size = 1;
    if (!read_item_info(ctx)) return std::nullopt;
    if (!may_use_item_export(ctx)) return std::nullopt;

    // Only the copy in ctx is sanitized; item.title keeps its original form for the messages. The
    // definitions step below takes the sanitized one.
    ctx.item_title = sanitize_title(ctx.item_title, st.replace_list);
    {
        // From here the item counts as in flight. The clean-up after _fgdb also covers early
        // endings, such as a cancelled poll, that leave the item in this list.
        std::lock_guard lock(st.threadLock);
        st.export_f_in_process.push_back(item);
    }
    // The attachment finding is used again in the polling, where a true value exempts the job from
    // the 10-minute 'processing' cap.
    ctx.hasattach = _get_definitions_with_retry(state, *ctx.config, item, ctx.item_id, ctx.item_title, ctx.item_url,
                                                ctx.item_typeKeywords, folder_for_path);
    route_thumbnail(state, *ctx.config, item, folder_for_path);
    ctx.outer_export_id.reset();

    try {
        const RouteAnswer result = _fgdb(ctx);
        _trace(logger(), item, "EXIT_EXPORT_FS", "outcome=" + answer_text(result));
        _cleanup_fs_in_process(ctx);
        if (result == "Success") {
            // Has its own handler because the archive is already done: an exception reaching the
            // outer handler would queue a finished item for the replica route.
            try {
                record_nonstandard_success(st, item.id, "export_fs", st.is_agol);
            } catch (const std::exception& e) {
                logging::root().debug("export_fs success preference recording failed for " + item.id + ": " +
                             demangled_type_name(e) + ": " + _sanitize_error(e));
            }
        }
        return result;
    } catch (const std::exception& err) {
        logger().error("Export exception for " + item.title + " (Feature Service) " + item.id + ": " +
                       demangled_type_name(err) + ": " + _sanitize_error(err));
        const bool connected = check_connection(st.session.get(), st.portal_url);
        // Only a lost connection earns the retry. Any other exception, or a cancelled run, goes
        // straight to the hand-over below.
        if (!connected && !st._cancelled.load()) {
            logger().warning(item.title + " lost connection during export_fs. Attempting in-place retry...");
            _trace(logger(), item, "CONN_RETRY_IN_PLACE", "export_fs - waiting 30s then retrying");
            sleep_for(item_export_reconnect_wait());
            try {
                // The session is rebuilt and a token made before the chain starts over. The chain
                // runs from its first step and submits a new job; the item facts and definitions
                // gathered above are reused.
                auth::reinstantiate_gis(state);
                auth::create_token(state, "export_fs in-place retry");
                const RouteAnswer result = _fgdb(ctx);
                _trace(logger(), item, "EXIT_EXPORT_FS", "outcome=conn_retry_ok:" + answer_text(result));
                _cleanup_fs_in_process(ctx);
                return result;
            } catch (const std::exception& retry_err) {
                const std::string text = _sanitize_error(retry_err);
                logger().error("In-place retry also failed for " + item.title + ": " + text);
                _trace(logger(), item, "CONN_RETRY_FAILED", "export_fs \u2192 send_to_replica: " + text);
            }
        }
        {
            // The item is queued before it leaves the in-flight list, so at every moment at least
            // one of the two holds it.
            std::lock_guard lock(st.threadLock);
            st.send_to_replica.push_back(item);
        }
        _cleanup_fs_in_process(ctx);
        delete_temp_item(ctx);
        _trace(logger(), item, "EXIT_EXPORT_FS", "outcome=exception_crossover_to_replica");
        return std::nullopt;
    }
}

}  // namespace vellumir::harvest
