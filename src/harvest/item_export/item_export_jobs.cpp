// The Item Export job: its submission on the owner's content (retries, forced token renewals,
// the refusals that hand the item to the replica route) and its polling with the hang caps that
// give up a job the portal will not finish.

#include "harvest/item_export/item_export_route.hpp"

#include "companions/net/retry_after.hpp"

#include "auth/auth.hpp"
#include "auth/token.hpp"
#include "companions/net/connection_check.hpp"
#include "companions/net/session.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/item/item_id.hpp"
#include "companions/run/state.hpp"
#include "companions/ledgers/temp_items_left.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/job_status.hpp"
#include "companions/run/console.hpp"
#include "export/capabilities.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/feature_export/feature_export_shared.hpp"
#include "harvest/shared/trace.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace vellumir::harvest {

namespace {

using detail::now_text;
using detail::position;

using ojson = nlohmann::ordered_json;

// When every attempt fails without a refusal, the 20 s pause follows each one, the last included:
// 5 x 20 = 100 s of waiting before the hand-over. The messages after the loop spell out the number
// 5 and have to change with this value.
constexpr int kSubmitAttempts = 5;
constexpr double kSubmitRetryS = 20;
// A status read refused for now is asked again within these tries, each after the poll's wait or
// the one the portal asked.
constexpr RefusalTries kStatusReadTries{3, 10};
// The first status read comes after 2 s so that a small job is noticed quickly; later reads are 30
// s apart unless a refusal asked for longer.
constexpr double kFirstPollS = 2;
constexpr double kPollS = 30;
constexpr double kBadTokenPauseS = 10;
constexpr double kProgressEveryS = 180;
// This cap and the next are written out as 10 and 60 minutes in the messages and stored reasons of
// the polling, which have to follow a change here.
constexpr double kProcessingCapS = 600;
constexpr double kPendingCapS = 3600;
constexpr double kConnectTimeoutS = 10;
constexpr double kReadTimeoutS = 60;

// Job and item ids go into addresses: only plain ones count.
bool usable_id(const ojson& value) {
    // The type test must come first, because get_ref on a value that is no string throws.
    return value.is_string() && is_plain_answer_id(value.get_ref<const std::string&>());
}

using detail::plain;

// A value as its text: a text as itself, nothing as "None", anything else as JSON.
std::string value_text(const ojson& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    return json_dumps(v);
}

// Null stands both for no answer yet and for an answer without a status field. A value of another
// type, such as a number, does not count as empty.
bool status_empty(const ojson& status) {
    return status.is_null() || (status.is_string() && status.get<std::string>().empty());
}

// Any other word, and an empty status as well, counts as still running, so the hang caps apply to
// it.
bool terminal(const ojson& status) { return is_status_word(status, "completed") || is_status_word(status, "failed"); }

using detail::capitalized;
using detail::erase_first;
using detail::portal_base;

// The submission's hand-over: queued for the replica route, out of the in-flight list, the
// reason kept; the route ends with nothing.
[[noreturn]] void submit_handover(ItemExportContext& ctx, const std::string& reason, const char* trace_detail = nullptr) {
    {
        // Queueing and removal share one lock, so other threads under the lock find the item in
        // one list or the other during the move.
        std::lock_guard lock(ctx.state->threadLock);
        ctx.state->send_to_replica.push_back(ctx.item);
        erase_first(ctx.state->export_f_in_process, ctx.item.id);
    }
    _store_failure_reason(ctx.state, ctx.item.id, reason);
    if (trace_detail) _trace(logger(), ctx.item, "EXIT_EXPORT_FS", trace_detail);
    // Ends the route through _fgdb. An ordinary exception would reach the route's own handler,
    // which would queue the item for the replica route a second time.
    throw EarlyReturn{RouteResult::queued()};
}

// The polling's hand-over: the same, and the temporary export item deleted.
[[noreturn]] void poll_handover(ItemExportContext& ctx, const std::string& export_id,
                                const std::optional<std::string>& reason) {
    {
        std::lock_guard lock(ctx.state->threadLock);
        ctx.state->send_to_replica.push_back(ctx.item);
        erase_first(ctx.state->export_f_in_process, ctx.item.id);
    }
    // Callers pass no reason when this function should store none; the failure branch does so
    // because it has already stored the server's own error.
    if (reason) _store_failure_reason(ctx.state, ctx.item.id, *reason);
    export_::inline_clean(ctx.state, export_id);
    throw EarlyReturn{RouteResult::queued()};
}

// The portal no longer has the item: a final failure, the temporary export item (when one was
// made) deleted.
[[noreturn]] void item_gone_exit(ItemExportContext& ctx, const std::string& reason, const char* outcome,
                                 const std::optional<std::string>& export_id = std::nullopt) {
    // Unlike the two hand-overs above, this one puts the item in no queue, since another route
    // would ask for the same missing item. The answer is a text rather than nothing, so callers
    // can tell this ending from a queued one.
    auto& st = *ctx.state;
    logger().warning(ctx.item.title + " (" + ctx.item_id + "): " + reason);
    print_line(&st, "[!] " + ctx.item.title + " (" + ctx.item_type + ") does not exist (server returned 400). (item " +
                        position(st) + ") ");
    {
        std::lock_guard lock(st.threadLock);
        erase_first(st.export_f_in_process, ctx.item.id);
    }
    _mark_item_failed(ctx.state, ctx.item, reason, {.is_final = true});
    _trace(logger(), ctx.item, "EXIT_EXPORT_FS", outcome);
    if (export_id) export_::inline_clean(ctx.state, *export_id);
    throw EarlyReturn{RouteResult::outcome("Item does not exist")};
}

using detail::set_api_status;

// An expired token: the error envelope's code 498 (digits elsewhere in the answer do not count).
bool error_code_is_498(const ojson& answer) {
    // The answer may carry no error or one that is no object, so both are tested before the code
    // is looked up.
    const auto* error = detail::error_object(answer);
    if (!error || !error->is_object()) return false;
    const auto code = error->find("code");
    return code != error->end() && detail::code_in(&*code, {498});
}

// One GET of a job address; the failure is logged with its context under `label` and raised.
HttpResponse job_get(const BackupState& st, const std::string& url, const std::string& label) {
    const HttpResponse* got = nullptr;
    HttpResponse resp;
    try {
        // Raised inside the try so that a missing session is logged like any other failed request.
        // The HTTP status is not judged here; that is left to the callers.
        if (!st.session) throw std::runtime_error("the run has no HTTP session");
        HttpRequest req;
        req.url = url;
        req.connect_timeout = kConnectTimeoutS;
        req.read_timeout = kReadTimeoutS;
        resp = st.session->request(req);
        got = &resp;
        return resp;
    } catch (const std::exception& e) {
        _log_http_failure(logger(), label, {.method = "GET", .url = url, .response = got, .exception = &e});
        throw;
    }
}

// The answer of a status read as an object; raises for a body that is not one. An HTTP 498
// whose body is no JSON answers an empty object.
ojson status_answer(const HttpResponse& resp, const std::string& url, const std::string& label, bool& expired) {
    ojson answer;
    try {
        answer = detail::parse_ordered(resp.body);
    } catch (const std::exception& e) {
        // An expired token may come with a body that cannot be parsed. The empty object lets the
        // caller count a poll without status and then renew the token, instead of ending the job
        // over a parse error.
        if (resp.status == 498) {
            expired = true;
            return ojson::object();
        }
        _log_http_failure(logger(), label, {.method = "GET", .url = url, .response = &resp, .exception = &e});
        throw;
    }
    if (!answer.is_object()) throw std::runtime_error("the job status answer is not a JSON object");
    // Expiry can come as the HTTP status or inside the body: HTTP 200 with {"error":{"code":498}}
    // sets expired as well. An envelope with another code is returned as it is, and without a
    // status field it counts as a missing status.
    expired = resp.status == 498 || error_code_is_498(answer);
    return answer;
}

// A status answer saying the item or the job is unknown there: HTTP 400 or 404, or an error
// envelope other than an expired token.
bool says_unknown(const HttpResponse& resp) {
    // The HTTP status decides before the body is parsed, so a 404 with an HTML page still counts.
    // A 498 is left out because it concerns the token and not where the job is known.
    if (resp.status == 400 || resp.status == 404) return true;
    if (resp.status == 498) return false;
    try {
        const ojson answer = detail::parse_ordered(resp.body);
        // contains has to come first, because reading a missing key from a const object with [] is
        // undefined.
        return answer.is_object() && answer.contains("error") && detail::truthy(answer["error"]) &&
               !error_code_is_498(answer);
    } catch (const std::exception&) {
        return false;
    }
}

// A status answer that reports the job: no HTTP error and an object without an error envelope.
bool reports_job(const HttpResponse& resp) {
    // This is stricter than the opposite of says_unknown. An HTTP 500 with an unreadable body, for
    // instance, satisfies neither, so it does not move the polling to the export item.
    if (resp.status >= 400) return false;
    try {
        const ojson answer = detail::parse_ordered(resp.body);
        return answer.is_object() && !(answer.contains("error") && detail::truthy(answer["error"]));
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Returns only with a usable job id; export_id may still be empty. Every ending without a job is
// thrown as EarlyReturn, after the item was queued or marked where that applies. The portal
// address is fixed here and handed to the polling and the download, so all steps ask the same
// portal.
SubmittedExport _submit_export_request(ItemExportContext& ctx, const std::string& temp_export_title) {
    auto& st = *ctx.state;
    const PortalItem& item = ctx.item;
    const std::string& title = item.title;
    logger().info("-----Starting export for " + title + " (" + ctx.item_id + ") [" + now_text() + "]-----");
    {
        // The status shown for the item starts as "Pending" and stays so until the polling stores
        // another. The timeout entry holds three quarters of the limit in whole seconds: a limit
        // of 3600 gives 2700.
        std::lock_guard lock(st.threadLock);
        st.api_status[item.id] = "Pending";
        st.timeout_info[item.id] =
            TimeoutInfo{wall_now(), static_cast<std::int64_t>(static_cast<double>(st.timeout_limit_or_default()) * 0.75)};
    }
    print_line(&st, "[" + now_text() + "] " + title + " (item export) status: Pending");

    SubmittedExport out;
    out.portal_base_url = portal_base(st);
    const std::string url = out.portal_base_url + "/sharing/rest/content/users/" +
                            url_encode_path_segment(ctx.item_owner) + "/export";
    // send captures this variable by reference, so assigning a renewed token here changes what the
    // next request carries.
    std::string token = st.global_token.get();
    const auto send = [&] {
        // The portal makes the temporary export item as it accepts the request: the run counts
        // the request while it is under way and records the item it made, and asks nothing once
        // its last clean-up has begun.
        TempItemCreation creation{st, temp_export_title, ctx.item_owner, "File Geodatabase", ctx.item_id};
        if (!creation.begun()) throw EarlyReturn{RouteResult::queued()};
        HttpRequest req;
        req.method = "POST";
        req.url = url;
        req.params = {{"itemId", ctx.item_id}, {"exportFormat", "File Geodatabase"}, {"title", temp_export_title}};
        // An empty choice means no token belongs to this address, and the parameter is then left
        // out rather than sent empty.
        if (const auto chosen = token_for_url(st, url, token); !chosen.empty()) req.params.emplace_back("token", chosen);
        req.params.emplace_back("f", "json");
        req.connect_timeout = kConnectTimeoutS;
        req.read_timeout = kReadTimeoutS;
        if (!st.session) throw std::runtime_error("the run has no HTTP session");
        HttpResponse resp = st.session->request(req);
        // Handed the body whatever the HTTP status was, before the caller judges the response, so
        // an export item named in it is recorded even if the attempt is then given up.
        creation.answered(resp.body);
        return resp;
    };

    // A refusal an earlier attempt met asked for a wait: the portal is not asked sooner.
    if (!_wait_out_refusal(ctx.state, ctx.item.id)) throw EarlyReturn{RouteResult::queued()};
    std::optional<ojson> accepted;
    std::optional<Refusal> refused;  // the last attempt's, when it was refused for now (429, 503)
    bool got_403 = false;
    // An attempt counts as accepted once its body decodes as JSON and the status is no error. That
    // body may still hold an error envelope or lack a job id; the checks after the loop deal with
    // those.
    for (int attempt = 0; attempt < kSubmitAttempts && !accepted; ++attempt) {
        // A cancelled run ends the attempt without handing the item on.
        if (st._cancelled.load()) throw EarlyReturn{RouteResult::queued()};
        // Stays 0 when the request or the parsing threw, so such an attempt skips the 403 branch
        // and is simply repeated.
        int failed_status = 0;
        // Cleared on each attempt so that it speaks for the last one alone: four answers of 429
        // followed by a 500 end in the general failure below, not in the refusal branch.
        refused.reset();
        // send can throw EarlyReturn in here, and that has to pass the handler below. If
        // EarlyReturn derived from std::exception, a stopped run would be logged as a failed call
        // and tried again.
        try {
            const HttpResponse resp = send();
            // Asked before the general error range, because 429 and 503 lie within 400 to 599 and
            // would lose the wait the portal asked for.
            refused = refusal_of(resp);
            if (refused) {
                failed_status = refused->status;
                logger().info("Export call for " + title + ": " + refusal_text(*refused));
            } else if (resp.status >= 400 && resp.status <= 599) {
                failed_status = resp.status;
            } else {
                ojson decoded = detail::parse_ordered(resp.body);
                logger().info("Export call response for " + title + ": " + _sanitize_error(json_dumps(decoded)));
                accepted = std::move(decoded);
                break;
            }
        } catch (const std::exception& e) {
            logger().debug("Export call for " + title + " failed: " + _sanitize_error(e));
        }
        // The token is renewed for the first 403 only. Later ones in this loop are treated as
        // plain failures, so a lasting refusal does not cause a renewal on every attempt.
        if (failed_status == 403 && !got_403) {
            got_403 = true;
            logger().warning("403 on export call for " + title + " - forcing fresh token");
            auth::create_token(ctx.state, "export_fs 403", true, true);
            token = st.global_token.get();
        }
        logger().info("Error response for export call on " + title);
        if (!refused) {
            sleep_for(kSubmitRetryS);
        } else if (!wait_retry(retry_wait(kSubmitRetryS, refused->asked), [&st] { return st.is_cancelled(); })) {
            // The next attempt comes no sooner than the refusal asked; a stop ends the wait.
            throw EarlyReturn{RouteResult::queued()};
        }
    }
    if (!accepted && refused) {
        // Busy for now on every attempt: a passing cause, handed on with what the portal said.
        _note_passing_refusal(ctx.state, ctx.item, *refused);
        // The same text is stored as the failure reason and logged, so the record and the log
        // agree on what the portal said.
        const std::string reason = _refusal_reason(*refused);
        logger().warning("Export request for " + title + ": " + reason + " on every attempt - routing to replica");
        submit_handover(ctx, reason, "outcome=refused_to_replica");
    }
    // Reached when the last attempt failed for another cause than a refusal: an HTTP error, a lost
    // request or a body that was no JSON.
    if (!accepted) {
        logger().warning("Export request failed after 5 attempts for " + title + " - routing to replica");
        if (st.verbose) print_line(&st, "No response from export request for " + title);
        submit_handover(ctx, "Export request failed after 5 attempts");
    }
    out.response_json = std::move(*accepted);

    const std::string text = json_dumps(out.response_json);
    // The portal can refuse inside a body that passed the loop, such as
    // {"error":{"code":403,"message":"User does not have permissions"}}. The whole text is
    // searched, and both parts are required because the digits 403 alone could be part of an id.
    if (text.find("403") != std::string::npos && detail::ascii_lower(text).find("does not have") != std::string::npos) {
        logger().warning("403 permission error on export for " + title + " - forcing fresh token and retrying");
        auth::create_token(ctx.state, "export_fs JSON 403", true, true);
        token = st.global_token.get();
        try {
            // One more request with the new token. An HTTP error or an unreadable body goes to the
            // replica route at once; a refusal that again comes inside the JSON passes here and is
            // met by the checks below.
            const HttpResponse resp = send();
            if (resp.status >= 400) throw std::runtime_error("HTTP " + std::to_string(resp.status));
            out.response_json = detail::parse_ordered(resp.body);
        } catch (const std::exception&) {
            logger().warning("403 retry also failed for " + title + " - routing to replica");
            submit_handover(ctx, "Persistent 403 permission error on export", "outcome=persistent_403_to_replica");
        }
    }

    // Comes before the checks for a job id, because an answer about a missing item has none either
    // and would otherwise be queued for the replica route instead of ending as final.
    if (_is_item_not_found_error(plain(out.response_json)))
        item_gone_exit(ctx, "Item does not exist (400 from export API)", "outcome=item_not_found_400");

    // A list, a text or a number can be valid JSON and so get past the loop, but it has no fields
    // to look a job id up in.
    if (!out.response_json.is_object()) {
        if (st.verbose) print_line(&st, "\n**Item export failed for " + title + ". Will retry.\n");
        logger().warning("Item export failed for " + title + ". Response: " + server_words(json_dumps(out.response_json)));
        submit_handover(ctx, "Feature Service export request failed (no usable job id in response); routed to replica");
    }
    const auto job = out.response_json.find("jobId");
    const auto export_item = out.response_json.find("exportItemId");
    // An id that is no plain text is dropped as if it had not come. The polling then has no second
    // address to ask, since it tries the export item only when this id is filled.
    if (export_item != out.response_json.end() && usable_id(*export_item)) out.export_id = export_item->get<std::string>();
    // Kept in ctx so that the route's error handler can delete the temporary item when a later
    // step throws. An empty id is stored as absent.
    ctx.outer_export_id = out.export_id.empty() ? std::nullopt : std::optional<std::string>(out.export_id);
    if (job == out.response_json.end() || !usable_id(*job)) {
        // The server's own wording is preferred; when none can be drawn from the answer, the log
        // shows up to 200 characters of raw text instead.
        std::string cause = _extract_replica_error(plain(out.response_json));
        if (cause.empty()) cause = detail::cut_chars(text, 200);
        logger().warning("Export submit for " + title + " returned no job id (" + server_words(cause) +
                         "); routing to replica");
        submit_handover(ctx, "Export request returned no job id (server error/throttle); routed to replica",
                        "outcome=no_jobid_to_replica");
    }
    out.job_id = job->get<std::string>();
    return out;
}

// Returns normally only once the status reads "completed". Failure, cancellation and the caps
// leave by EarlyReturn. The lambdas share the status, the address and the counters by reference,
// so a change made in one is seen by the others and by the loop.
void _poll_export_status(ItemExportContext& ctx, const std::string& export_id, const std::string& job_id,
                         const std::string& portal_base_url) {
    auto& st = *ctx.state;
    const PortalItem& item = ctx.item;
    const std::string& title = item.title;
    const std::string label_tail = title + ":" + ctx.item_id;

    // The job is asked after on the source item; a portal that knows it only on the export item
    // is asked there once, and that address is kept.
    std::string status_item = ctx.item_id;
    bool asked_export_item = false;
    // Reads status_item and the current token at each call. The finished address does not follow
    // later changes, so it must be built again after a token renewal.
    const auto build_url = [&] {
        const std::string address = portal_base_url + "/sharing/rest/content/users/" +
                                    url_encode_path_segment(st.username) + "/items/" +
                                    url_encode_path_segment(status_item) + "/status";
        return address + "?jobType=export&jobId=" + url_encode(job_id) +
               detail::token_param(st, address, st.global_token.get()) + "&f=pjson";
    };
    std::string status_url = build_url();
    ojson status;  // the raw status of the last answer; null: none yet
    int missing_status_polls = 0;
    // The caps below, except the one for 'processing', are measured from here and not from the
    // submission, so time spent on submit retries does not count.
    const double poll_start = wall_now();
    double last_log = poll_start;
    std::optional<std::string> last_status;
    bool first_poll = true;
    std::optional<double> start_time;
    const double timeout_limit = static_cast<double>(st.timeout_limit_or_default());
    // A long configured limit stretches the last cap: with a limit of 7200 s it is at least 14400
    // s, and more if the constant is larger.
    const double absolute_cap = std::max(REPLICA_ABSOLUTE_POLL_CAP_SECONDS, 2 * timeout_limit);

    const auto take_status = [&](const ojson& answer) {
        const auto it = answer.find("status");
        // An answer without the field sets the status back to null, so an earlier "processing"
        // does not linger and the pending cap applies again.
        status = it == answer.end() ? ojson() : *it;
        // The normalized word serves the display and the counter of empty polls. The raw value is
        // kept in status, and that is what the loop and the caps compare.
        const auto normalized = _normalize_job_status(plain(status));
        if (!normalized) {
            ++missing_status_polls;
            set_api_status(st, item.id, "Waiting for server status (" + std::to_string(missing_status_polls) + ")");
        } else {
            missing_status_polls = 0;
            set_api_status(st, item.id, capitalized(*normalized));
        }
    };

    // A job left waiting too long goes to the replica route; the first cap that applies fires.
    const auto apply_caps = [&] {
        const double now = wall_now();
        const std::string shown = value_text(status);
        // Applies to sizes strictly between 100 and 3000000 and only while the status reads
        // 'processing'. Anything but a definite true for attachments leaves the cap in force.
        if (ctx.item_size > 100 && ctx.item_size < 3000000 && is_status_word(status, "processing") && ctx.hasattach != true) {
            // The clock starts at the first lap that meets these conditions, not at the start of
            // polling, and is not restarted if another status comes between. First seen after 60
            // s, the cap can fire once 660 s have passed.
            if (!start_time) start_time = now;
            if (now - *start_time > kProcessingCapS) {
                logger().info("Status remained 'processing' for >10 min on " + title + ". Sending to replica.");
                print_line(&st, "[" + now_text() + "] " + title + " stuck 'processing' for >10 min. Will retry.");
                poll_handover(ctx, export_id, "Export stuck processing for >10 minutes");
            }
        }
        // An empty status counts as pending, so a server that never names a status is given up
        // after the same hour.
        if ((status_empty(status) || is_status_word(status, "pending")) && now - poll_start > kPendingCapS) {
            logger().info("Export for " + title + " stuck on 'Pending' for >60 min. Sending to replica.");
            print_line(&st, "[" + now_text() + "] " + title + " stuck on 'Pending' for >60 min. Will retry.");
            poll_handover(ctx, export_id, "Export stuck on Pending for >60 minutes");
        }
        bool oom_before = false;
        std::vector<PortalItem> replica_ran;
        {
            // Both facts are copied under the lock and judged after it is released, because
            // poll_handover takes threadLock itself.
            std::lock_guard lock(st.threadLock);
            oom_before = st.oom_error_items.contains(item.id);
            replica_ran = st.run_through_export;
        }
        // An item that ran out of memory before gets its own cap, whatever non-terminal status it
        // shows. A job already reported as failed is left to the failure branch, which fetches the
        // server's message.
        if (oom_before && now - poll_start > OOM_HANG_CAP_SECONDS && !terminal(status)) {
            const std::string minutes = std::to_string(static_cast<int>(OOM_HANG_CAP_SECONDS) / 60);
            logger().info(title + ": prior out-of-memory error and still '" + shown + "' after " + minutes +
                          " min; giving up this export_fs attempt to avoid a long hang.");
            print_line(&st, "[" + now_text() + "] " + title + ": earlier out-of-memory error and still '" + shown +
                                "' after " + minutes +
                                " min. Giving up this attempt; will retry or fall back to a no-attachments copy.");
            poll_handover(ctx, export_id, "Prior out-of-memory error; export_fs still non-terminal past cap");
        }
        // Leaves early only while the replica route has not run for this item. Once it has,
        // switching again gains little, so the job may go on until the absolute cap.
        if (now - poll_start > WEDGE_CROSS_ROUTE_SECONDS && !terminal(status) &&
            !contains_item(replica_ran, ctx.item_id)) {
            const std::string minutes = std::to_string(static_cast<int>(WEDGE_CROSS_ROUTE_SECONDS) / 60);
            logger().warning(title + ": export_fs still '" + shown + "' after " + minutes +
                             " min and create_replica untried; cross-routing instead of waiting out the timeout.");
            print_line(&st, "[" + now_text() + "] " + title + ": export stuck '" + shown + "' for " + minutes +
                                "+ min. Trying the alternate export method.");
            poll_handover(ctx, export_id, "export_fs still non-terminal past the wedge cap; cross-routed to replica");
        }
        // The replica route has had its turn already: no job is watched for ever.
        if (now - poll_start > absolute_cap && !terminal(status)) {
            const std::string minutes = std::to_string(static_cast<std::int64_t>(absolute_cap / 60));
            logger().warning(title + ": export_fs still '" + shown + "' after " + minutes +
                             " min, past the absolute polling cap; cross-routing to replica.");
            print_line(&st, "[" + now_text() + "] " + title + ": export stuck '" + shown + "' for " + minutes +
                                "+ min. Trying the alternate export method.");
            poll_handover(ctx, export_id,
                          "export_fs still non-terminal past the absolute polling cap; cross-routed to replica");
        }
    };

    // One status read; an answer on the source item that does not know the job sends the question
    // once to the export item.
    const auto read_status = [&](const std::string& label) {
        HttpResponse resp = job_get(st, status_url, label);
        if (!asked_export_item && !export_id.empty() && status_item != export_id && says_unknown(resp)) {
            // Set before the request, so a second question that throws still uses up the one try.
            asked_export_item = true;
            // The export item is put in just long enough to build its address, then the source
            // item is restored. The switch becomes lasting only further down, when the other
            // answer really reports the job.
            status_item = export_id;
            const std::string other_url = build_url();
            status_item = ctx.item_id;
            try {
                HttpResponse other = job_get(st, other_url, label);
                if (reports_job(other)) {
                    logger().info("Export status for " + title + " is read on its export item " + export_id);
                    status_item = export_id;
                    status_url = other_url;
                    resp = std::move(other);
                }
            } catch (const std::exception&) {
                // The source item's answer stands.
            }
        }
        return resp;
    };

    std::optional<double> refused_asked;  // the last read stayed refused for now, asking this wait
    const auto status_check = [&] {
        // The hand-overs thrown inside must pass the std::exception handler at the end. If
        // EarlyReturn derived from std::exception, that handler would catch them and queue the
        // item again.
        try {
            bool expired = false;
            const std::string label = "export_fs_status:" + label_tail;
            // A read refused for now (429, 503) is asked again within its tries after the wait
            // asked; one still refused says nothing of the job: the last status stands.
            const auto read = ask_past_refusals([&] { return read_status(label); }, kStatusReadTries,
                                                [&st] { return st.is_cancelled(); });
            if (read.refusal) {
                logger().info("Export status for " + title + ": " + refusal_text(*read.refusal) + "; polling on.");
                // Filled even when the portal named no wait, so the loop can tell a refused read
                // from a normal one; 0 asks for nothing beyond the usual interval.
                refused_asked = read.refusal->asked.value_or(0);
                return;
            }
            // An answer with an expired token passes through take_status too. It normally lacks a
            // status and so shows as one more poll without one before the token is renewed.
            take_status(status_answer(read.response, status_url, label, expired));
            if (!expired) return;
            logger().warning("Bad token for " + title + " status check.");
            sleep_for(kBadTokenPauseS);
            auth::create_token(ctx.state, "fgdb status");
            // The old address carries the expired token in its query, so the retry would fail
            // without a rebuild.
            status_url = build_url();
            try {
                // The repeat's expiry result is not looked at: a token refused again is met at the
                // next poll, which renews it once more.
                bool again = false;
                const std::string label = "export_fs_status_retry:" + label_tail;
                take_status(status_answer(read_status(label), status_url, label, again));
            } catch (const std::exception& e) {
                const std::string err = _sanitize_error(e);
                logger().warning("Status check failed for " + title + ": " + err);
                print_line(&st, "[" + now_text() + "] [!] " + title + " status check failed. Will retry.");
                // On turn 1 the item is put back for another run of this route. It leaves the
                // in-flight list when the route cleans up after _fgdb, so nothing is erased here.
                // On a later turn it goes to the replica route.
                if (ctx.turn == 1) {
                    {
                        std::lock_guard lock(st.threadLock);
                        st.right_back_through.push_back(item);
                    }
                    _store_failure_reason(ctx.state, item.id, "Export status check failed: " + err);
                    throw EarlyReturn{RouteResult::queued()};
                }
                poll_handover(ctx, export_id, "Export status check failed on retry: " + err);
            }
        } catch (const std::exception& e) {
            logger().warning(title + " export_fs polling exception: " + _sanitize_error(e));
            // The check only adds a log line and a trace; the hand-over below happens either way.
            if (!check_connection(st.session.get(), st.portal_url)) {
                logger().warning(title + " lost connection during export_fs polling. Queuing for retry.");
                _trace(logger(), item, "CONN_LOSS_RETRY", "export_fs polling \u2192 send_to_replica");
            }
            poll_handover(ctx, export_id, std::nullopt);
        }
    };

    // Asks the status address once more for the server's explanation and then always leaves by a
    // throw. An error while fetching the explanation is logged and does not stop the hand-over.
    const auto failure_branch = [&] {
        std::string fail_detail;
        try {
            const HttpResponse resp = job_get(st, status_url, "export_fs_failure_detail:" + label_tail);
            ojson answer;
            try {
                answer = detail::parse_ordered(resp.body);
            } catch (const std::exception& e) {
                _log_http_failure(logger(), "export_fs_failure_detail:" + label_tail,
                                  {.method = "GET", .url = status_url, .response = &resp, .exception = &e});
                throw;
            }
            // A job that failed because its source item vanished ends as final; any other failure
            // goes on to the replica route.
            if (_is_item_not_found_error(plain(answer)))
                item_gone_exit(ctx, "Item does not exist (400 during export status poll)",
                               "outcome=item_not_found_400_poll", export_id);
            // For an answer that is no object both sides of the later comparison are end(), so the
            // whole answer becomes the detail. An object without statusMessage takes the same way.
            const auto message = answer.is_object() ? answer.find("statusMessage") : answer.end();
            fail_detail = detail::cut_chars(message != answer.end() ? value_text(*message) : value_text(answer), 300);
            const std::string cause = _extract_replica_error(plain(answer));
            // Stored before the hand-over, which is called without a reason so that this more
            // exact cause is not replaced. The cut detail stands in when no error can be drawn
            // from the answer.
            _store_server_error(ctx.state, item.id, cause.empty() ? fail_detail : cause);
        } catch (const std::exception& e) {
            logger().warning(title + " could not retrieve export_fs failure detail: " + _sanitize_error(e));
        }
        logger().error("Item export failed for " + title + ". Status response: " + server_words(fail_detail) +
                       ". Sending to replica.");
        poll_handover(ctx, export_id, std::nullopt);
    };

    // One lap waits, looks for cancellation, shows the last status, applies the caps and then
    // reads a new one. The caps therefore judge the previous answer, and a "failed" just read is
    // handled a lap later, after the wait. "completed" ends the loop at once.
    while (!is_status_word(status, "completed")) {
        const double own = first_poll ? kFirstPollS : kPollS;
        sleep_for(refused_asked ? retry_wait(own, *refused_asked) : own);
        // The portal's wait counts for one lap only; without this reset every later poll would
        // keep to it.
        refused_asked.reset();
        first_poll = false;
        // This token stops a single route, for instance on a cross-over, while the rest of the run
        // goes on. It may be null, hence the first test.
        if (ctx.cancel_event && ctx.cancel_event->is_set()) {
            logger().info("Export cancelled for item " + item.id + " (cancel_event set - cross-over to FGDB export)");
            _cleanup_fs_in_process(ctx);
            export_::inline_clean(ctx.state, export_id);
            throw EarlyReturn{RouteResult::queued()};
        }
        // The whole run is stopping. The temporary export item is still deleted, but the item is
        // put in no queue.
        if (st._cancelled.load() || st.is_cancelled()) {
            logger().info("Export cancelled for item " + item.id + " (user cancelled)");
            export_::inline_clean(ctx.state, export_id);
            throw EarlyReturn{RouteResult::queued()};
        }

        std::string display;
        // Until a status has come, the text kept in api_status is shown, "Pending" or the count of
        // waiting polls, so the display does not fall back to a blank.
        if (!status_empty(status)) {
            display = capitalized(value_text(status));
        } else {
            std::lock_guard lock(st.threadLock);
            const auto it = st.api_status.find(item.id);
            display = it == st.api_status.end() ? "Pending" : it->second;
        }
        set_api_status(st, item.id, display);
        // An empty last_status equals no text, so the first lap prints; after that only changes
        // do. The waiting text holds its count and so prints anew at each poll without a status.
        if (display != last_status) {
            print_line(&st, "[" + now_text() + "] " + title + " status: " + display);
            last_status = display;
        }
        if (st.verbose) print_line(&st, "  Full status for " + title + ": " + value_text(status));

        const double now = wall_now();
        // With reads that take no time, the laps fall at 2, 32, 62 and so on up to 182 s, so the
        // first progress line comes on the seventh lap.
        if (now - last_log >= kProgressEveryS) {
            const auto elapsed_min = static_cast<std::int64_t>((now - poll_start) / 60);
            // Only the wording depends on this window; the caps end the polling. A limit of 7200 s
            // gives 90 minutes, so after 60 the text says 30 remain and after 100 it says +10.
            const auto timeout_min = static_cast<std::int64_t>(timeout_limit * 0.75 / 60);
            const auto remaining = timeout_min - elapsed_min;
            const std::string suffix =
                remaining > 0 ? "Will timeout in " + std::to_string(remaining) + " min."
                              : "Past initial wait window (+" + std::to_string(elapsed_min - timeout_min) +
                                    " min); still watching the server in case it finishes.";
            logger().info("Still waiting for server to export " + title + ". Status: " + value_text(status) +
                          ". Elapsed: " + std::to_string(elapsed_min) + " min. " + suffix);
            print_line(&st, "[" + now_text() + "] Still waiting for server to export " + title +
                                ". Status: " + value_text(status) + ". " + suffix);
            last_log = now;
        }
        // Runs before the next read, so a job past its cap is given up without asking the portal
        // again.
        apply_caps();
        if (!is_status_word(status, "failed")) {
            status_check();
        } else {
            failure_branch();
        }
    }
}

}  // namespace vellumir::harvest
