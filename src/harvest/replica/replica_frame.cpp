// The replica route's frame: the compatibility signal and its classifier, and the in-flight
// clean-up every ending of the route runs once.

#include "harvest/replica/replica_route.hpp"

#include "companions/text/answer_json.hpp"
#include "companions/text/ascii.hpp"
#include "companions/net/session.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/text/redact.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/feature_export/feature_export_shared.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/outcomes/outcomes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace vellumir::harvest {

namespace {

bool contains_any(const std::string& text, std::initializer_list<std::string_view> phrases) {
    return std::ranges::any_of(phrases, [&](std::string_view p) { return text.find(p) != std::string::npos; });
}

}  // namespace

// An answer counted as empty gives "", a JSON string gives its bare characters without quotes, and
// everything else is serialised. The classifier below and the exception's message both read an
// answer through this one form, so what is matched and what is logged come from the same text.
std::string replica_response_text(const nlohmann::json& response) {
    if (!detail::truthy(response)) return "";
    if (response.is_string()) return response.get<std::string>();
    return json_dumps(response);
}

// The base class is initialised first, so the message is built while kind_ and response_ still
// hold their values; the moves into the members come after it.
ReplicaCompatibilityRetry::ReplicaCompatibilityRetry(std::string kind_, nlohmann::json response_, ReplicaRetryFlags flags)
    : std::runtime_error(kind_ + ": " + server_words(replica_response_text(response_))),
      kind(std::move(kind_)),
      response(std::move(response_)),
      after_acceptance(flags.after_acceptance) {}

// The text is lowered first, so each phrase here must be written in lower case. The order decides
// when several match: "Geometry is required for sync capability" gives "geometry", because that
// test comes before the capability one. No match gives nullopt, meaning that the answer names no
// known compatibility problem.
std::optional<std::string> _compatibility_error_kind(const nlohmann::json& response) {
    const std::string text = ascii::lower(replica_response_text(response));
    if (text.find("error getting job resource") != std::string::npos) return "job_resource";
    // The two words may stand anywhere in the text, in either order, so "Invalid parameter:
    // geometry" matches as well as "geometry is required".
    if (text.find("geometry") != std::string::npos && contains_any(text, {"required", "invalid", "missing", "must"}))
        return "geometry";
    if (contains_any(text, {"required capability", "capability is not enabled", "capability not enabled",
                            "sync capability", "extract capability"}))
        return "capability";
    return std::nullopt;
}

// Changes each occurrence, case-sensitively: "Roads/MapServer/0" becomes "Roads/FeatureServer/0".
// The new word does not contain the old one, so a URL already converted comes back unchanged, and
// planning can apply this to a URL from any source.
std::string map_to_feature_server(std::string url) {
    constexpr std::string_view from = "MapServer";
    constexpr std::string_view to = "FeatureServer";
    for (auto at = url.find(from); at != std::string::npos; at = url.find(from, at + to.size()))
        url.replace(at, from.size(), to);
    return url;
}

void _cleanup_in_process(const ReplicaContext& ctx) {
    end_in_flight(*ctx.state, ctx.state->replica_in_process, ctx.item.id);
}

// The item is queued before its in-flight entry is ended, so between the two steps it is in both
// places and not in neither. This function returns normally; callers that must leave the route use
// end_with_item_export.
void hand_to_item_export(ReplicaContext& ctx, const ItemExportHandOver& how) {
    if (how.reason) _store_failure_reason(ctx.state, ctx.item.id, *how.reason);
    {
        // The lock covers the look for an existing entry and the append together, so two threads
        // cannot both find the item absent and add it twice. It is released at the end of the
        // block, before the clean-up.
        std::lock_guard lock(ctx.state->threadLock);
        if (how.unless_queued)
            append_if_absent(ctx.state->send_to_item_export, ctx.item);
        else
            ctx.state->send_to_item_export.push_back(ctx.item);
    }
    // A caller that has already ended the in-flight entry sets this flag, which keeps the clean-up
    // from running a second time.
    if (!how.in_flight_ended) _cleanup_in_process(ctx);
    _trace(logger(), ctx.item, "EXIT_REPLICA", how.outcome);
}

// Control does not come back from here. Callers rely on that and use values after the call that
// would be missing if it returned.
void end_with_item_export(ReplicaContext& ctx, const ItemExportHandOver& how) {
    hand_to_item_export(ctx, how);
    throw EarlyReturn{RouteResult::queued()};
}

// The same reason text goes to the log and into the stored failure reason. The item is queued only
// if absent, so a repeated refusal does not give it a second place in the queue.
void end_on_refusal(ReplicaContext& ctx, const Refusal& refusal, const char* outcome) {
    _note_passing_refusal(ctx.state, ctx.item, refusal);
    const std::string reason = _refusal_reason(refusal);
    logger().warning(ctx.item.title + " (" + ctx.item_id + "): createReplica: " + reason +
                     "; handing the item on to a later attempt.");
    end_with_item_export(ctx, {.outcome = outcome, .reason = reason, .unless_queued = true});
}

namespace {

// One error code: a number of that value, or its digits as a text.
template <class Json>
bool is_code(const Json& code, int wanted) {
    if (code.is_string()) return code.template get_ref<const std::string&>() == std::to_string(wanted);
    // Floats are compared as doubles, so 498.0 matches 498 while 498.5 does not.
    if (code.is_number_float()) return code.template get<double>() == wanted;
    // A value that yields no integer gives an empty optional, which equals no number, so null or
    // an object is simply no match.
    return json_integer(code) == wanted;
}

template <class Json>
bool envelope_code_in(const Json& answer, std::initializer_list<int> codes) {
    // Only codes inside an "error" object count; an answer with a code at its top level, or with
    // "error" as plain text, gives false. Both keys are tried, so {"code": 400, "httpStatus": 499}
    // matches 499 although its first key does not.
    if (!answer.is_object()) return false;
    const auto error = answer.find("error");
    if (error == answer.end() || !error->is_object()) return false;
    for (const char* key : {"code", "httpStatus"})
        if (const auto it = error->find(key); it != error->end())
            for (const int code : codes)
                if (is_code(*it, code)) return true;
    return false;
}

// The server asked for a token, or called the one it got invalid.
template <class Json>
bool asks_for_token(const Json& answer) {
    return envelope_code_in(answer, {498, 499});
}

// Returns normally when the state has no reason for withholding the token from this URL; the
// caller then handles the answer as an ordinary error. With a reason it leaves by exception.
void stop_for_withheld_token(ReplicaContext& ctx, const std::string& url) {
    const auto reason = token_withheld_reason(*ctx.state, url);
    if (!reason) return;
    logger().warning(sanitize_for_log(ctx.item.title + " (" + ctx.item_id + "): replica export stopped: " + *reason +
                                      "; the item goes on to Item Export"));
    // This has to come before the hand-over, which throws.
    _note_token_withheld(ctx.state, ctx.item.id, *reason, url);
    end_with_item_export(ctx, {.outcome = "outcome=token_withheld_to_item_export", .reason = *reason});
}

}  // namespace

bool error_code_in(const nlohmann::json& answer, std::initializer_list<int> codes) {
    return envelope_code_in(answer, codes);
}

bool error_code_in(const nlohmann::ordered_json& answer, std::initializer_list<int> codes) {
    return envelope_code_in(answer, codes);
}

// Two conditions must hold before the route ends: the answer carries 498 or 499, and a reason for
// withholding the token is known for the URL. There are two overloads because json and
// ordered_json are distinct types.
void _stop_if_token_withheld(ReplicaContext& ctx, const std::string& url, const nlohmann::ordered_json& answer) {
    if (asks_for_token(answer)) stop_for_withheld_token(ctx, url);
}

void _stop_if_token_withheld(ReplicaContext& ctx, const std::string& url, const nlohmann::json& answer) {
    if (asks_for_token(answer)) stop_for_withheld_token(ctx, url);
}

}  // namespace vellumir::harvest
