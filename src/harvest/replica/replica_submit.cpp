// The replica route's submission: the createReplica form for one attempt of a compatibility
// stage, the answers that carry no job (none, a gone item, an expired token, a permission
// refusal, a compatibility refusal), and the job's first status read.

#include "harvest/replica/replica_route.hpp"

#include "auth/auth.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/verification/verification.hpp"

#include <algorithm>
#include <mutex>

namespace vellumir::harvest {

namespace {

// Allocated on first use and never deleted, so a thread still running while the program exits can
// lock it.
std::mutex& waits_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
ReplicaWaits& waits_slot() {
    static auto* w = new ReplicaWaits;
    return *w;
}

bool answered(const nlohmann::ordered_json& a) { return detail::truthy(a); }

// Puts the item on the queue chosen by the member pointer and ends the route by throwing, so no
// statement after a call to it runs. The reason is stored only when one is given.
[[noreturn]] void queue_and_end(ReplicaContext& ctx, std::vector<PortalItem> BackupState::*queue, const char* outcome,
                                const char* reason = nullptr) {
    {
        // The block releases the lock before the reason is stored and the cleanup runs.
        std::lock_guard lock(ctx.state->threadLock);
        (ctx.state.get()->*queue).push_back(ctx.item);
    }
    if (reason) _store_failure_reason(ctx.state, ctx.item.id, reason);
    _cleanup_in_process(ctx);
    _trace(logger(), ctx.item, "EXIT_REPLICA", outcome);
    throw EarlyReturn{RouteResult::queued()};
}


// Overwrites fields already named "token" and adds none, so a form built without a token stays
// without one.
void set_token(Params& form, const std::string& token) {
    for (auto& [k, v] : form)
        if (k == "token") v = token;
}

// A text answer is returned bare; json_dumps would wrap it in quotes and escape it.
std::string text_of_answer(const nlohmann::ordered_json& a) { return a.is_string() ? a.get<std::string>() : json_dumps(a); }

// The round trip through text turns the ordered answer into the plain json type that the
// classifier is given.
std::optional<std::string> kind_of(const nlohmann::ordered_json& a) {
    return _compatibility_error_kind(nlohmann::json::parse(json_dumps(a)));
}

// The status address of an accepted job: servers spell the key "statusUrl" or "statusURL", so its
// letter case does not count.
nlohmann::ordered_json::const_iterator find_status_url(const nlohmann::ordered_json& answer) {
    // A non-object has no keys to compare, so it yields end() at once. The iterator points into
    // `answer` and is valid only while that object lives unchanged.
    if (!answer.is_object()) return answer.end();
    for (auto it = answer.begin(); it != answer.end(); ++it)
        if (detail::ascii_lower(it.key()) == "statusurl") return it;
    return answer.end();
}

// True when all four bounds are present and not null. `contains` has to come first: operator[] on
// a const json object must not be given a missing key.
bool env_complete(const std::optional<nlohmann::json>& env) {
    if (!env || !env->is_object()) return false;
    for (const char* k : {"xmin", "ymin", "xmax", "ymax"})
        if (!env->contains(k) || (*env)[k].is_null()) return false;
    return true;
}

}  // namespace

// Returns a copy made under the lock, so a caller works with one consistent set of waits while
// another thread may replace them.
ReplicaWaits replica_waits() {
    std::lock_guard lock(waits_mutex());
    return waits_slot();
}

void set_replica_waits(ReplicaWaits waits) {
    std::lock_guard lock(waits_mutex());
    waits_slot() = waits;
}

// Joins with '&' when the address already has a query: "/jobs/7" becomes "/jobs/7?f=json", and
// "/jobs/7?x=1" becomes "/jobs/7?x=1&f=json". The token text is appended as it comes, with no
// separator added here.
std::string replica_status_url(const ReplicaContext& ctx, const std::string& url) {
    const char sep = url.find('?') == std::string::npos ? '?' : '&';
    return url + sep + "f=json" + detail::token_param(*ctx.state, url, ctx.state->global_token.get());
}

bool is_expired_token_answer(const nlohmann::ordered_json& answer) { return error_code_in(answer, {498}); }

// Builds the form, sends it, sorts the answer and reads the new job's status once. A
// ReplicaCompatibilityRetry leaves the method when the form should be tried in another shape, and
// an EarlyReturn when the route is over for this item. The order of the answer checks matters,
// because a later one assumes the earlier cases are gone.
SubmittedJob _build_and_send_replica(ReplicaContext& ctx, const std::string& item_url_in, const std::string& item_title,
                                     const std::vector<std::int64_t>& replica_layers,
                                     const std::vector<std::int64_t>& query_all_table_ids,
                                     const std::optional<nlohmann::json>& env, std::string internal_sync_changed,
                                     const std::string& service_url, const SubmitOptions& options) {
    auto& st = *ctx.state;
    const std::string item_url = map_to_feature_server(item_url_in);
    const std::string replica_url = item_url + "/createReplica";

    // Defaults are made only when the context holds no queries; layers 0 and 3 then give
    // {"0":{"where":"1=1"},"3":{"where":"1=1"}}. Queries already there are kept as they are.
    if (!ctx.layer_queries || ctx.layer_queries->empty()) {
        nlohmann::ordered_json queries = nlohmann::ordered_json::object();
        for (auto id : replica_layers) queries[std::to_string(id)] = {{"where", "1=1"}};
        ctx.layer_queries = std::move(queries);
    }
    // A reference into the context, so the changes made below are still there for a later attempt
    // with the same context.
    auto& queries = *ctx.layer_queries;
    for (auto tid : query_all_table_ids) {
        const std::string key = std::to_string(tid);
        // A table that already has a query keeps its where clause and gains only the queryOption.
        nlohmann::ordered_json q = queries.contains(key) ? queries[key] : nlohmann::ordered_json{{"where", "1=1"}};
        q["queryOption"] = "all";
        queries[key] = std::move(q);
    }

    std::string title_name = item_title;
    std::ranges::replace(title_name, ' ', '_');
    Params form{{"f", "json"}, {"replicaName", title_name}};
    // One field with the ids separated by commas: a server may keep only one value of a repeated
    // field and leave the other layers out.
    std::string layer_list;
    for (auto id : replica_layers) layer_list += (layer_list.empty() ? "" : ",") + std::to_string(id);
    // With no layer ids the field is left out rather than sent empty. Ids 0, 3 and 7 travel as
    // "0,3,7".
    if (!layer_list.empty()) form.emplace_back("layers", layer_list);
    form.emplace_back("returnAttachments", ctx.return_attachments ? "true" : "false");
    if (st.is_agol) form.emplace_back("returnAttachmentsDataByUrl", "false");
    form.emplace_back("syncModel", "none");
    form.emplace_back("dataFormat", "filegdb");
    // An asynchronous request is answered with the address of a job, which is what the code after
    // the send looks for.
    form.emplace_back("async", "true");
    // The form's token field only where the run's token router gives the service one.
    const std::string first_token = token_for_url(st, replica_url);
    // Remembered for the renewals below: a token is replaced in the form only if one was there
    // from the start.
    const bool token_travels = !first_token.empty();
    if (token_travels) form.emplace_back("token", first_token);
    if (options.include_geometry) {
        // Checked before anything is sent. Past this point `env` is known to hold a value, so it
        // can be dereferenced.
        if (!env_complete(env))
            throw ReplicaCompatibilityRetry("geometry_unavailable",
                                            "The server required geometry but the service has no valid extent");
        nlohmann::ordered_json bounds;
        // Only the four bounds are copied, in this order; other members of the extent do not
        // travel.
        for (const char* k : {"xmin", "ymin", "xmax", "ymax"}) bounds[k] = (*env)[k];
        form.emplace_back("geometry", json_dumps(bounds));
        form.emplace_back("geometryType", "esriGeometryEnvelope");
    }
    if (!queries.empty()) {
        for (auto it = queries.begin(); it != queries.end(); ++it) {
            auto& q = it.value();
            // A query that is not an object has no where clause to rewrite and is sent unchanged.
            if (!q.is_object()) continue;
            std::string where = q.contains("where") && q["where"].is_string() ? q["where"].get<std::string>() : "";
            if (where.find("FEATURE ID") == std::string::npos) continue;
            // Looked up only for a query that contains the placeholder. The key must be a numeric
            // layer id, since std::stoll throws on other text.
            const std::string oid = _get_cached_object_id_field(ctx.state, item_url, std::stoll(it.key()));
            // Replaces the 10 characters of "FEATURE ID" with the layer's real field name: with
            // OBJECTID, "FEATURE ID > 100" becomes "OBJECTID > 100". The search resumes behind the
            // inserted name, so a name containing the placeholder cannot cause an endless loop.
            for (auto at = where.find("FEATURE ID"); at != std::string::npos; at = where.find("FEATURE ID", at + oid.size()))
                where.replace(at, 10, oid);
            q["where"] = where;
        }
        // Serialized after the loop, so the form carries the rewritten clauses.
        form.emplace_back("layerQueries", json_dumps(queries));
    }

    // The form holds its own copy of the token. After a renewal the router is asked again and the
    // field overwritten, or the resend would carry the old token.
    auto renew_into_form = [&](const std::string& source, bool force) {
        auth::create_token(ctx.state, source, true, force);
        if (token_travels) set_token(form, token_for_url(st, replica_url));
    };

    // A refusal an earlier attempt met asked for a wait: the portal is not asked sooner.
    if (!_wait_out_refusal(ctx.state, ctx.item.id)) {
        // A false answer from the wait ends the route before any request goes out.
        _cleanup_in_process(ctx);
        _trace(logger(), ctx.item, "EXIT_REPLICA", "outcome=cancelled_during_refusal_wait");
        throw EarlyReturn{RouteResult::queued()};
    }
    auto json_response = _send_request(ctx, replica_url, form);
    // _send_request clears last_refusal at its start, so this has to be read before one of the
    // resends below.
    if (ctx.last_refusal) end_on_refusal(ctx, *ctx.last_refusal, "outcome=refused_to_item_export");
    _stop_if_token_withheld(ctx, replica_url, json_response);
    if (!answered(json_response)) end_with_item_export(ctx, {"outcome=no_create_response_to_item_export"});

    // Tested ahead of the compatibility and token checks, so a missing item is marked as finally
    // failed and not sent again.
    if (_is_item_not_found_error(nlohmann::json::parse(json_dumps(json_response)))) {
        const std::string reason = "Item does not exist (server returned 400)";
        logger().warning(item_title + " (" + ctx.item_id + "): " + reason);
        print_line(&st, "[!] " + item_title + " (" + ctx.item_type + ") does not exist (server returned 400). (item " +
                            std::to_string(st.item_no.load()) + " of " + std::to_string(st.item_count.load()) + ") ");
        _mark_item_failed(ctx.state, ctx.item, reason, {.is_final = true});
        _trace(logger(), ctx.item, "EXIT_REPLICA", "outcome=item_not_found_400");
        _cleanup_in_process(ctx);
        throw EarlyReturn{RouteResult::outcome("Item does not exist")};
    }
    // When no compatibility retry is allowed, the answer falls through to the checks below, and
    // one without a status address ends there.
    if (auto kind = kind_of(json_response); kind && options.allow_compatibility_retry)
        throw ReplicaCompatibilityRetry(*kind, nlohmann::json::parse(json_dumps(json_response)));

    // Up to two more sends follow. The first repeats the same form after a pause; if that brings
    // no answer or 498 again, the token is renewed and the form sent once more. A cancelled run
    // skips the pause but not the resend.
    if (is_expired_token_answer(json_response)) {
        if (!st.is_cancelled()) sleep_for(replica_waits().expired_token_resend);
        json_response = _send_request(ctx, replica_url, form);
        if (!answered(json_response) || is_expired_token_answer(json_response)) {
            renew_into_form("create replica", false);
            json_response = _send_request(ctx, replica_url, form);
        }
        if (!answered(json_response) || is_expired_token_answer(json_response)) {
            logger().warning("Persistent 498 token error for " + item_title);
            print_line(&st, "[" + local_time_text("%H:%M:%S") + "] [!] " + item_title +
                                " - persistent token error. Will retry.");
            // The first turn queues the item for another pass. queue_and_end throws, so the item
            // export below is reached only on other turns.
            if (ctx.turn == 1)
                queue_and_end(ctx, &BackupState::right_back_through, "outcome=persistent_498_to_right_back_through",
                              "Persistent 498 token error");
            end_with_item_export(ctx, {.outcome = "outcome=persistent_498_retry_to_item_export",
                                        .reason = "Persistent 498 token error on retry"});
        }
    }

    // The whole answer is searched as text, so the refusal is found at whatever depth it is
    // nested. Both parts must occur; the wording is compared without regard to case.
    const std::string resp_str = text_of_answer(json_response);
    if (resp_str.find("403") != std::string::npos && detail::ascii_lower(resp_str).find("does not have") != std::string::npos) {
        logger().warning("403 permission error during FGDB export for " + item_title + " - forcing fresh token");
        // Here the renewal is forced, unlike the one after a 498. It happens once: a second
        // refusal goes on to the status address check.
        renew_into_form("FGDB export 403", true);
        json_response = _send_request(ctx, replica_url, form);
        if (!answered(json_response)) end_with_item_export(ctx, {"outcome=403_retry_no_response"});
    }

    // The iterator points into json_response, which must not be reassigned until the address has
    // been copied out below.
    const auto status_it = find_status_url(json_response);
    if (!json_response.is_object() || status_it == json_response.end()) {
        // A refusal the classifier does not recognize is passed on as "submission_rejected", so
        // the caller still gets a kind to act on.
        if (options.allow_compatibility_retry)
            throw ReplicaCompatibilityRetry(kind_of(json_response).value_or("submission_rejected"),
                                            nlohmann::json::parse(json_dumps(json_response)));
        logger().error("No statusUrl for " + item_title + ". Response: " + _sanitize_error(text_of_answer(json_response)));
        end_with_item_export(ctx, {"outcome=no_status_url"});
    }
    const std::string response_url = status_it->is_string() ? status_it->get<std::string>() : text_of_answer(*status_it);
    logger().info("Replica statusUrl for " + item_title + ": " + _sanitize_error(response_url));
    const std::string url = replica_status_url(ctx, response_url);

    nlohmann::ordered_json status;
    // _send_request already turns a failed request into a "Failed" answer, so these handlers see
    // only exceptions that escape it. The first leads to one more read, the second to the item
    // export.
    try {
        try {
            status = _send_request(ctx, url, std::nullopt);
        } catch (const std::exception&) {
            status = _send_request(ctx, url, std::nullopt);
        }
    } catch (const std::exception& e) {
        logger().error("Export exception for " + item_title + " [04]: " + demangled_type_name(e) + ": " + _sanitize_error(e));
        end_with_item_export(ctx, {"outcome=status_check_exception_to_item_export"});
    }
    if (ctx.last_refusal) {
        // The job was accepted: its status is read again by the poller, after the wait asked.
        logger().info(item_title + ": first status read " + refusal_text(*ctx.last_refusal) + "; polling on.");
        // The null status replaces the refusal's body and keeps `accepted` false below, so a
        // refused read does not trigger the early reset.
        status = nlohmann::ordered_json{{"status", nullptr}};
    }
    if (!answered(status)) end_with_item_export(ctx, {"outcome=no_status_response_to_item_export"});
    // The flag tells the catcher that the server had already taken the job when the
    // incompatibility showed.
    if (auto kind = kind_of(status); kind && options.allow_compatibility_retry)
        throw ReplicaCompatibilityRetry(*kind, nlohmann::json::parse(json_dumps(status)), {.after_acceptance = true});

    const bool accepted = status.is_object() && status.contains("status") && !status["status"].is_null();
    const bool no_error = !status.is_object() || !status.contains("error") || !detail::truthy(status["error"]);
    // The marker must name this very item: for id "ab12" it has to read "changed_ab12". The reset
    // also waits for a status that is not null and carries no error.
    if (options.reset_after_acceptance && internal_sync_changed == "changed_" + ctx.item_id && accepted && no_error) {
        try {
            // If the reset throws, the assignment does not happen. The marker goes back to the
            // caller unchanged and still shows the change as open.
            internal_sync_changed = _reset_capabilities(ctx, internal_sync_changed, service_url);
        } catch (const std::exception& e) {
            logger().debug("Early exact capability reset failed for " + ctx.item.id + ": " + _sanitize_error(e));
        }
    }
    return {std::move(status), response_url, url, item_url, std::move(internal_sync_changed)};
}

}  // namespace vellumir::harvest
