// The replica route's frame: the compatibility signal and its classifier, and the in-flight
// clean-up every ending of the route runs once.

#include "harvest/replica/replica_route.hpp"

#include "companions/net/session.hpp"
#include "companions/run/state.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/feature_export/feature_export_shared.hpp"
#include "harvest/shared/trace.hpp"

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
    : std::runtime_error(kind_ + ": " + _sanitize_error(replica_response_text(response_))),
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

}  // namespace vellumir::harvest
