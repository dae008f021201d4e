// The replica route's job polling: waits for "Completed" while keeping the live status current,
// and ends the attempt itself when waiting is pointless (cancellation, a failed job, a gone
// item, a job stuck "Pending", out of memory before, wedged, or past the absolute cap). Servers
// write the status words in letter cases of their own: they are read without it.

#include "harvest/replica/replica_route.hpp"

#include "auth/auth.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/job_status.hpp"
#include "companions/run/console.hpp"
#include "export/capabilities.hpp"
#include "harvest/feature_export/feature_export_shared.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace vellumir::harvest {

namespace {

using detail::now_text;

// Seconds counted from the start of the poll. While compatibility retries are allowed, reads
// inside this window use the fast pause, so that an early rejection is noticed quickly.
constexpr double kFastWindowS = 20;
// Shortest gap in seconds between two "Still waiting" lines. A change of status is announced at
// once and does not wait for it.
constexpr double kReplicaProgressEveryS = 180;

// These turns are exempt from the out-of-memory cap and the wedge rule below. The "Pending" cap
// and the absolute cap still apply to them.
bool is_scan_turn(int turn) { return turn == 75 || turn == 76 || turn == 77; }

// Strings come out without JSON quotes, a null as "None", and a status of some other type as its
// JSON text, so that log lines can be built from whatever the server sent.
std::string status_text(const nlohmann::ordered_json& v) {
    return v.is_null() ? "None" : v.is_string() ? v.get<std::string>() : json_dumps(v);
}

using detail::plain;

// Shared ending for the three cancellation checks. The in-flight entries are cleared before the
// throw, because nothing after the throw in this function runs. With the default result the item
// counts as queued, not as failed.
[[noreturn]] void stop_exit(ReplicaContext& ctx, const char* outcome, RouteResult result = RouteResult::queued()) {
    _cleanup_in_process(ctx);
    _trace(logger(), ctx.item, "EXIT_REPLICA", outcome);
    throw EarlyReturn{std::move(result)};
}

// Asks whether this item id is already in the set of items tried through export_fs. The wedge rule
// cross-routes an item just when the answer is false.
bool item_export_tried(const ReplicaContext& ctx) {
    try {
        std::lock_guard lock(ctx.state->threadLock);
        return ctx.state->export_fs_tried.contains(ctx.item_id);
    } catch (const std::exception&) {
        // An unreadable set counts as "tried". The wedge rule then stays quiet and the job is
        // watched on towards the absolute cap, instead of being cross-routed on a guess.
        return true;
    }
}

}  // namespace

// Each pass judges the answer in hand first (compatibility error, cancellation, failure, time
// caps), then pauses and reads the next one. A normal return means "Completed"; the other endings
// leave by exception. The url is taken by value because a token refresh replaces it for the passes
// that follow.
nlohmann::ordered_json _poll_replica_status(ReplicaContext& ctx, nlohmann::ordered_json json_response,
                                            const std::string& response_url, std::string url,
                                            const std::string& item_type, const PollOptions& options) {
    auto& st = *ctx.state;
    const PortalItem& item = ctx.item;
    const double start_time = wall_now();
    double last_log = start_time;
    std::optional<nlohmann::ordered_json> last_status;  // none: nothing announced yet
    std::optional<double> refused_asked;  // the last read was refused, asking this wait
    const double budget = static_cast<double>(st.timeout_limit_or_default());
    // The cap grows with the configured budget but never drops below the constant. A budget of 10
    // hours gives at least 20 hours; a tiny budget still gets the constant.
    const double absolute_cap = std::max(REPLICA_ABSOLUTE_POLL_CAP_SECONDS, 2 * budget);

    // Gives null for an answer that is no object or has no status. The contains test is needed
    // because operator[] on a const JSON object must not be used with a missing key.
    auto status_of = [](const nlohmann::ordered_json& r) {
        return r.is_object() && r.contains("status") ? r["status"] : nlohmann::ordered_json();
    };
    // A job that is "Completed" in the first answer skips the loop, so no cancellation check runs
    // and no live status is written for it here.
    while (!is_status_word(status_of(json_response), "Completed")) {
        // Tested before the failure branch, which would otherwise send the item to Item Export or
        // end the scan. When retries are not allowed, the kind is ignored and the rules below
        // judge the answer.
        const auto kind = _compatibility_error_kind(plain(json_response));
        if (options.allow_compatibility_retry && kind)
            throw ReplicaCompatibilityRetry(*kind, plain(json_response), {.after_acceptance = true});
        // Taken once per pass, so the caps below measure the same moment. They are tested before
        // the pause, which means a job can outlive a cap by one pause and one read.
        const double now = wall_now();
        // Past the absolute cap the lease is no longer renewed: the job is given up below.
        if (options.hold_capabilities && now - start_time <= absolute_cap) export_::touch_capability_change(ctx.state, ctx.item_id);

        // The event is optional, hence the null test. The three cancellation sources are asked in
        // turn and differ in their trace outcome, which shows later which of them ended the wait.
        if (ctx.cancel_event && ctx.cancel_event->is_set()) {
            logger().info("Export cancelled for item " + item.id + " (cancel_event set)");
            stop_exit(ctx, "outcome=cancel_event");
        }
        if (st._cancelled.load()) {
            logger().info("Export cancelled for item " + item.id + " (user cancelled)");
            stop_exit(ctx, "outcome=user_cancelled");
        }
        if (st.is_cancelled()) {
            logger().info("Export cancelled for item " + item.id + " (user cancelled)");
            stop_exit(ctx, "outcome=cancel_check");
        }

        const auto api_status = status_of(json_response);
        const auto display = _normalize_job_status(plain(api_status));
        {
            // Both maps are shared between workers, so they change under one lock. The first holds
            // the normalised text for display, with a waiting text when there is none; the second
            // keeps the server's own wording.
            std::lock_guard lock(st.threadLock);
            st.api_status[item.id] = display.value_or("Waiting for server status");
            st.last_replica_status[item.id] = api_status.is_null() ? "None" : status_text(api_status);
        }
        // Announces changes, not repeats. A null status is neither printed nor remembered, so
        // "Pending", null, "Pending" gives one line. The comparison is exact: the same word in
        // another letter case is announced again.
        if (!api_status.is_null() && (!last_status || api_status != *last_status)) {
            logger().info("Replica status for " + item.title + ": " + status_text(api_status));
            print_line(&st, "[" + now_text() + "] " + item.title + " status: " + status_text(api_status));
            last_status = api_status;
        }
        if (now - last_log > kReplicaProgressEveryS) {
            // Minutes are cut, not rounded. With a budget of 7200 s, 1990 s elapsed gives 33 of
            // 120 and "Will timeout in 87 min."; 7830 s gives 130 and "+10 min". The budget
            // changes the wording here and ends nothing by itself.
            const auto elapsed_min = static_cast<std::int64_t>((now - start_time) / 60);
            const auto timeout_min = static_cast<std::int64_t>(budget / 60);
            const auto remaining = timeout_min - elapsed_min;
            const std::string suffix =
                remaining > 0 ? "Will timeout in " + std::to_string(remaining) + " min."
                              : "Past initial wait window (+" + std::to_string(elapsed_min - timeout_min) +
                                    " min); still watching the server in case it finishes.";
            logger().info("Still waiting for server to export " + item.title + ". Status: " + status_text(api_status) +
                          ". Elapsed: " + std::to_string(elapsed_min) + " min. " + suffix);
            print_line(&st, "[" + now_text() + "] Still waiting for server to export " + item.title +
                                ". Status: " + status_text(api_status) + ". " + suffix);
            last_log = now;
        }
        if (api_status.is_null())
            logger().warning("Replica response for " + item.title + " has no status field: " +
                             server_words(json_dumps(json_response)));
        // This status is handled as a failure by the branch below. The detail text is stored
        // first, with a fixed sentence standing in when the answer holds none.
        if (is_status_word(api_status, "CompletedWithErrors")) {
            const auto detail_text = _extract_replica_error(plain(json_response));
            _store_server_error(ctx.state, item.id,
                                detail_text.empty()
                                    ? "Replica job returned CompletedWithErrors (the portal reported a partial export)"
                                    : detail_text);
        }
        // The whole answer is searched, not just its status. A job that still reports itself as
        // running is ended too when one of the two phrases appears anywhere in its JSON.
        const std::string lowered = detail::ascii_lower(json_dumps(json_response));
        if (is_status_word(api_status, "Failed") || is_status_word(api_status, "CompletedWithErrors") ||
            lowered.find("failed to extract") != std::string::npos ||
            lowered.find("failed to execute") != std::string::npos) {
            // Asked before the general failure handling, because a missing item cannot be rescued
            // by Item Export: it is recorded as finally failed instead of being queued again.
            if (_is_item_not_found_error(plain(json_response))) {
                const std::string reason = "Item does not exist (400 during replica status poll)";
                logger().warning(item.title + " (" + ctx.item_id + "): " + reason);
                print_line(&st, "[" + now_text() + "] " + item.title + " (" + item_type +
                                    ") does not exist (server returned 400). (item " + std::to_string(st.item_no.load()) +
                                    " of " + std::to_string(st.item_count.load()) + ")");
                _mark_item_failed(ctx.state, item, reason, {.is_final = true});
                _trace(logger(), item, "EXIT_REPLICA", "outcome=item_not_found_400_poll");
                _cleanup_in_process(ctx);
                throw EarlyReturn{RouteResult::outcome("Item does not exist")};
            }
            _store_server_error(ctx.state, item.id, _extract_replica_error(plain(json_response)));
            // Every turn but 75 ends here through Item Export. Turn 75 goes on to the throw below
            // and hands the failed answer to its catcher.
            if (ctx.turn != 75) {
                logger().warning("Replica for " + item.title + " failed: " + server_words(json_dumps(json_response)));
                end_with_item_export(ctx, {"outcome=replica_failed_to_item_export"});
            }
            // The corrupt-feature scan reads the failed job's status: it is the route's answer.
            logger().info("Attempting to exclude corrupted features. Response: " +
                          server_words(json_dumps(json_response)));
            _cleanup_in_process(ctx);
            _trace(logger(), item, "EXIT_REPLICA", "outcome=replica_failed_turn75_feature_exclusion");
            throw ReplicaScanFailure{json_response};
        }
        // The time runs from the start of this poll, not from the moment the job became "Pending".
        // The messages and the trace outcome spell out 60 minutes, so they must change together
        // with the constant.
        if (now - start_time > REPLICA_PENDING_CAP_SECONDS && is_status_word(api_status, "Pending")) {
            logger().info("Replica for " + item.title + " stuck on 'Pending' for >60 min. Will retry in later pass.");
            print_line(&st, "[" + now_text() + "] " + item.title + " stuck on 'Pending' for >60 min. Will retry in later pass.");
            end_with_item_export(ctx, {"outcome=pending_timeout_60min"});
        }
        const bool running = !is_status_word(api_status, "Completed") && !is_status_word(api_status, "Failed");
        bool oom = false;
        {
            std::lock_guard lock(st.threadLock);
            // Copied out under the lock, so that the tests and the printing below run without
            // holding it.
            oom = st.oom_error_items.contains(item.id);
        }
        if (!is_scan_turn(ctx.turn) && oom && now - start_time > OOM_HANG_CAP_SECONDS && running) {
            const std::string n = std::to_string(static_cast<std::int64_t>(OOM_HANG_CAP_SECONDS / 60));
            logger().info(item.title + ": prior out-of-memory error and still '" + status_text(api_status) + "' after " +
                          n + " min; giving up this attempt to avoid a long hang.");
            print_line(&st, "[" + now_text() + "] " + item.title + ": earlier out-of-memory error and still '" +
                                status_text(api_status) + "' after " + n +
                                " min. Giving up this attempt; will retry or fall back to a no-attachments copy.");
            end_with_item_export(ctx, {"outcome=oom_hang_cap"});
        }
        // The lookup of earlier tries stands last, so the lock is not taken until the cheaper
        // tests have passed. An item already tried there is not sent again and waits for one of
        // the other endings.
        if (!is_scan_turn(ctx.turn) && now - start_time > WEDGE_CROSS_ROUTE_SECONDS && running && !item_export_tried(ctx)) {
            const std::string m = std::to_string(static_cast<std::int64_t>(WEDGE_CROSS_ROUTE_SECONDS / 60));
            logger().warning(item.title + ": replica still '" + status_text(api_status) + "' after " + m +
                             " min and export_fs untried; cross-routing instead of waiting out the timeout.");
            print_line(&st, "[" + now_text() + "] " + item.title + ": export stuck '" + status_text(api_status) +
                                "' for " + m + "+ min. Trying the alternate export method.");
            end_with_item_export(ctx, {"outcome=wedge_cross_route_to_export_fs"});
        }
        // Whatever the status, and also after Item Export was tried, a job is not watched forever.
        if (now - start_time > absolute_cap) {
            logger().warning(item.title + ": replica job still '" + status_text(api_status) + "' after " +
                             std::to_string(static_cast<std::int64_t>(absolute_cap / 60)) + " min; giving up this attempt.");
            end_with_item_export(ctx, {"outcome=absolute_poll_cap"});
        }

        try {
            const auto waits = replica_waits();
            // With retries allowed, a read 12 s after the start waits poll_fast and one at 25 s
            // waits poll_normal. Without them the normal pause applies from the first read.
            const double own = options.allow_compatibility_retry && wall_now() - start_time < kFastWindowS
                                   ? waits.poll_fast
                                   : waits.poll_normal;
            // After a refused read the next one comes no sooner than the portal asked.
            sleep_for(refused_asked ? retry_wait(own, *refused_asked) : own);
            // Cleared once it has been used, so one refusal stretches one pause. A further refusal
            // sets it again.
            refused_asked.reset();
            // Kept apart from json_response until it is known to be a real answer. A refusal must
            // not overwrite the last status the portal gave.
            auto answer = _send_request(ctx, url, std::nullopt);
            if (ctx.last_refusal) {
                // Busy for now, not an answer about the job: the last status stands.
                logger().info("Replica status for " + item.title + ": " + refusal_text(*ctx.last_refusal) +
                              "; polling on.");
                // Zero stands for a refusal that named no wait. The optional is still set, so the
                // next pause goes through retry_wait as well.
                refused_asked = ctx.last_refusal->asked.value_or(0);
                // Goes back to the top with the old answer, so cancellation and the time caps are
                // still checked while the portal keeps refusing.
                continue;
            }
            json_response = std::move(answer);
            _stop_if_token_withheld(ctx, url, json_response);
            if (detail::truthy(json_response) && is_expired_token_answer(json_response)) {
                logger().warning("Bad token for " + item.title + " replica status check.");
                // A failed refresh is logged and does not end the poll; the status is read once
                // more either way.
                try {
                    auth::create_token(ctx.state, "replica status 498");
                } catch (const std::exception& e) {
                    logger().debug("Token refresh after replica 498 failed: " + _sanitize_error(e));
                }
                // Built again from response_url after the refresh. Later passes and the retry in
                // the handler below use this address too.
                url = replica_status_url(ctx, response_url);
                if (options.hold_capabilities) export_::touch_capability_change(ctx.state, ctx.item_id);
                json_response = _send_request(ctx, url, std::nullopt);
            }
            if (st.verbose) print_line(&st, _sanitize_error(json_dumps(json_response)));
            // Ends the route from inside the try block. The exception that carries this ending
            // must not derive from std::exception, or the handler below would take it for a failed
            // read and poll again.
            if (!detail::truthy(json_response)) end_with_item_export(ctx, {"outcome=poll_no_response_to_item_export"});
        } catch (const std::exception& poll_err) {
            logger().warning("_poll_replica_status: outer exception for " + item.title + " (" + ctx.item_id +
                             "): " + demangled_type_name(poll_err) + ": " + _sanitize_error(poll_err));
            if (st.verbose) print_line(&st, "Retrieving JSON response failed. Trying again...");
            try {
                // One immediate second try, without a pause. If it succeeds, its answer is judged
                // at the top of the loop like any other; if it throws as well, the item goes to
                // Item Export.
                json_response = _send_request(ctx, url, std::nullopt);
            } catch (const std::exception& e) {
                logger().error("Export exception for " + item.title + " [04]: " + demangled_type_name(e) + ": " +
                               _sanitize_error(e));
                {
                    std::lock_guard lock(st.threadLock);
                    // The remembered status is dropped because the job can no longer be read. The
                    // inner block releases the lock before the route is ended.
                    st.last_replica_status.erase(item.id);
                }
                end_with_item_export(ctx, {"outcome=poll_exception_to_item_export"});
            }
            if (!detail::truthy(json_response)) end_with_item_export(ctx, {"outcome=poll_retry_no_response_to_item_export"});
            // Restarts the progress interval, so the next "Still waiting" line comes more than 180
            // s after this recovery.
            last_log = wall_now();
        }
    }
    return json_response;
}

}  // namespace vellumir::harvest
