/*
 * Answers token questions by way of the router in the run's state; nothing is stored here. The
 * choosing calls bundle the run's values anew each time, while the withheld calls read what the
 * router has recorded. Opening the routes makes the session report answers back to the router, and
 * closing them makes the router forget.
 */
#include "companions/run/token_routing.hpp"

#include "companions/net/portal_client.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"

#include <memory>
#include <string_view>
#include <utility>

namespace vellumir {

namespace {

// The cancellation test refers to the state, so the result must not outlive it; the callers hand
// it straight to the router as a temporary.
TokenRouter::Run run_of(const BackupState& state, std::string portal_token) {
    return {state.portal_url, std::move(portal_token), state.session, [&state] { return state.is_cancelled(); }};
}

}  // namespace

TokenChoice choose_token(const BackupState& state, const std::string& url) {
    return choose_token(state, url, state.global_token.get());
}

TokenChoice choose_token(const BackupState& state, const std::string& url, const std::string& portal_token) {
    return state.token_router->choose(url, run_of(state, portal_token));
}

std::string token_for_url(const BackupState& state, const std::string& url) { return choose_token(state, url).token; }

TokenChoice settle_token(const BackupState& state, const std::string& url) {
    return state.token_router->settle(url, run_of(state, state.global_token.get()));
}

bool token_may_come(const BackupState& state, const std::string& url) { return state.token_router->may_prove(url); }

std::string token_for_url(const BackupState& state, const std::string& url, const std::string& portal_token) {
    return choose_token(state, url, portal_token).token;
}

// The portal token is read once, here, so a token renewed later is not seen by the hops that
// follow. The cancellation is left empty, because testing it would need a reference to the state.
TokenForRedirect redirect_tokens(const BackupState& state) {
    // Owns what it uses: the request that holds it may outlive the caller's frame.
    return [router = state.token_router,
            run = TokenRouter::Run{state.portal_url, state.global_token.get(), state.session, {}}](
               const std::string& url) -> std::optional<std::string> {
        auto choice = router->choose(url, run);
        if (choice.token.empty()) return std::nullopt;
        return std::move(choice.token);
    };
}

bool token_withheld(const BackupState& state, const std::string& url) {
    return token_withheld_reason(state, url).has_value();
}

std::optional<std::string> token_withheld_reason(const BackupState& state, const std::string& url) {
    return state.token_router->withheld_reason(url);
}

std::vector<std::string> withheld_hosts(const BackupState& state) { return state.token_router->withheld_hosts(); }

std::vector<std::string> withheld_hosts_with_causes(const BackupState& state) {
    std::vector<std::string> out;
    for (const auto& record : state.token_router->host_history()) {
        // The cause is tested first, so a host that still has one is listed by it even when an
        // issue time is present. A time of 0 or less counts as unknown and is left out of the
        // text.
        if (record.cause)
            out.push_back(record.host + ": " + *record.cause);
        else if (record.token_issued_at > 0)
            out.push_back(record.host + ": a server token was issued later, at " +
                          local_time_text("%H:%M:%S", record.token_issued_at));
        else
            out.push_back(record.host + ": a server token was issued later");
    }
    return out;
}

std::string current_withheld_reason(const BackupState& state, std::string reason) {
    constexpr std::string_view prefix = "token withheld from ";
    if (!reason.starts_with(prefix)) return reason;
    // Searching for a colon with a space after it lets a port pass: in "token withheld from
    // gis.example:6443: timed out" the prefix takes 20 characters, the host is "gis.example:6443",
    // and the text through ": " is kept in front of the new cause.
    const auto colon = reason.find(": ", prefix.size());
    if (colon == std::string::npos) return reason;
    const std::string host = reason.substr(prefix.size(), colon - prefix.size());
    if (const auto cause = state.token_router->withheld_cause(host)) return reason.substr(0, colon + 2) + *cause;
    return reason;
}

std::string token_referer(const BackupState& state) {
    auto referer = state.token_router->referer();
    return referer.empty() ? sign_in_referer(state.portal_url) : referer;
}

void open_token_routes(const BackupState& state, const std::string& referer) {
    // Set before the session test, so the router has its referer even in a run without a session.
    state.token_router->set_referer(referer);
    if (!state.session) return;
    state.session->set_token_referer(referer);
    // The observer holds the router weakly: the session does not keep it alive, and an answer that
    // arrives after the router is gone is dropped.
    state.session->set_token_observer(
        [router = std::weak_ptr<TokenRouter>(state.token_router)](const std::string& url, const std::string& token,
                                                                   const HttpResponse& answer) {
            if (const auto r = router.lock()) r->observe(url, token, answer);
        });
}

void close_token_routes(const BackupState& state) { state.token_router->forget(); }

}  // namespace vellumir
