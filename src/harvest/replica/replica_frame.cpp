// The replica route's frame: the compatibility signal and its classifier, and the in-flight
// clean-up every ending of the route runs once.

#include "harvest/replica/replica_route.hpp"

#include "companions/text/answer_json.hpp"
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

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> phrases) {
    return std::ranges::any_of(phrases, [&](std::string_view p) { return text.find(p) != std::string::npos; });
}

}  // namespace

std::string replica_response_text(const nlohmann::json& response) {
    if (!detail::truthy(response)) return "";
    if (response.is_string()) return response.get<std::string>();
    return json_dumps(response);
}

ReplicaCompatibilityRetry::ReplicaCompatibilityRetry(std::string kind_, nlohmann::json response_, ReplicaRetryFlags flags)
    : std::runtime_error(kind_ + ": " + server_words(replica_response_text(response_))),
      kind(std::move(kind_)),
      response(std::move(response_)),
      after_acceptance(flags.after_acceptance) {}

std::optional<std::string> _compatibility_error_kind(const nlohmann::json& response) {
    const std::string text = lower(replica_response_text(response));
    if (text.find("error getting job resource") != std::string::npos) return "job_resource";
    if (text.find("geometry") != std::string::npos && contains_any(text, {"required", "invalid", "missing", "must"}))
        return "geometry";
    if (contains_any(text, {"required capability", "capability is not enabled", "capability not enabled",
                            "sync capability", "extract capability"}))
        return "capability";
    return std::nullopt;
}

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

namespace {

// An error code, as a number or as digits in a text.
template <class Json>
bool is_token_code(const Json& code) {
    if (code.is_string()) return code.template get_ref<const std::string&>() == "498" ||
                                 code.template get_ref<const std::string&>() == "499";
    const auto n = json_integer(code);
    return n == 498 || n == 499;
}

// The server asked for a token, or called the one it got invalid: the error envelope's code, or
// the HTTP status the sender kept in it for a body it could not read.
template <class Json>
bool asks_for_token(const Json& answer) {
    if (!answer.is_object()) return false;
    const auto error = answer.find("error");
    if (error == answer.end() || !error->is_object()) return false;
    for (const char* key : {"code", "httpStatus"})
        if (const auto it = error->find(key); it != error->end() && is_token_code(*it)) return true;
    return false;
}

void stop_for_withheld_token(ReplicaContext& ctx, const std::string& url) {
    const auto reason = token_withheld_reason(*ctx.state, url);
    if (!reason) return;
    auto& st = *ctx.state;
    logger().warning(sanitize_for_log(ctx.item.title + " (" + ctx.item_id + "): replica export stopped: " + *reason +
                                      "; the item goes on to Item Export"));
    _note_token_withheld(ctx.state, ctx.item.id, *reason, url);
    {
        std::lock_guard lock(st.threadLock);
        st.send_to_item_export.push_back(ctx.item);
    }
    _store_failure_reason(ctx.state, ctx.item.id, *reason);
    _cleanup_in_process(ctx);
    _trace(logger(), ctx.item, "EXIT_REPLICA", "outcome=token_withheld_to_item_export");
    throw EarlyReturn{RouteResult::queued()};
}

}  // namespace

void _stop_if_token_withheld(ReplicaContext& ctx, const std::string& url, const nlohmann::ordered_json& answer) {
    if (asks_for_token(answer)) stop_for_withheld_token(ctx, url);
}

void _stop_if_token_withheld(ReplicaContext& ctx, const std::string& url, const nlohmann::json& answer) {
    if (asks_for_token(answer)) stop_for_withheld_token(ctx, url);
}

}  // namespace vellumir::harvest
