// Token renewal for a run that signed in with a user name and password.

#include "auth/auth.hpp"
#include "auth/detail.hpp"

#include "companions/text/answer_json.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/net/http_failure.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/run/console.hpp"
#include "companions/run/state.hpp"

#include <fmt/format.h>

#include <cmath>

namespace vellumir::auth::detail {
namespace {

// Pause between the two generateToken attempts, looked through in slices so that a stop is seen
// within half a second.
constexpr double kSecondAttemptPause = 10;
constexpr double kSecondAttemptPauseSlice = 0.5;
// The longest a refusal's Retry-After holds the second attempt back: the renewal as a whole is
// bounded at 300 s, and the second attempt's own request may take 70 s of it.
constexpr double kRefusedPauseCap = 230;

// A stop that came after the renewal began ends it at the pause, as a stop, so that its caller
// takes the run's cancellation path instead of a second attempt and an authentication failure. A
// renewal made for the stop's own clean-up (the run already cancelled when it began) is part of
// that clean-up, which needs its token: the pause runs out and the second attempt is made.
void pause_before_second_attempt(const BackupState& state, bool began_cancelled, double seconds) {
    if (began_cancelled) {
        sleep_for(seconds);
        return;
    }
    if (sleep_interruptible(seconds, kSecondAttemptPauseSlice, [&state] { return state.is_cancelled(); }))
        throw CancelledInterrupt("Cancelled during token renewal");
}

// One generateToken request; (token, none) or (none, the failure's message).
std::pair<std::optional<std::string>, std::string> _attempt_token_request(const std::shared_ptr<BackupState>& state,
                                                                         const std::shared_ptr<HttpSession>& session,
                                                                         const std::string& url, const Params& data,
                                                                         const std::string& username, int attempt_num,
                                                                         std::optional<Refusal>* refused = nullptr) {
    auto result = request_token(session, url, data, username, {10, 60});
    if (refused) *refused = result.response ? refusal_of(*result.response) : std::nullopt;
    if (!result.token.empty()) {
        const auto& e = result.expires;
        if (e.is_number()) {
            if (const auto ms = json_integer(e)) state->token_expires_epoch_ms.store(*ms);
        } else if (e.is_string()) {
            try {
                state->token_expires_epoch_ms.store(std::stoll(e.get<std::string>()));
            } catch (const std::exception&) {
                // an expiry that is not a number leaves the old one in place
            }
        }
        return {result.token, {}};
    }
    log_http_failure(auth_logger(), fmt::format("create_token:attempt_{}:{}", attempt_num, result.category),
                     {.method = "POST", .url = url, .response = result.response ? &*result.response : nullptr});
    logging::root().error(_sanitize_error(fmt::format("Token request attempt {} failed: {}", attempt_num, result.message)));
    return {std::nullopt, result.message};
}

}  // namespace

std::pair<std::string, Params> _build_password_payload(const BackupState& state) {
    const auto base = state.is_agol ? online_endpoints().portal_base_url : state.portal_url;
    // The token is asked for the referer sign-in bound the run's tokens to, wherever it is asked.
    return {base + "/sharing/rest/generateToken",
            {{"username", state.username},
             {"password", state.password.reveal()},
             {"client", "referer"},
             {"referer", token_referer(state)},
             {"f", "json"},
             {"expiration", "1430"}}};
}

std::optional<std::string> _try_gis_fallback_token(const std::shared_ptr<BackupState>& state, bool update_global) {
    try {
        auto gis = state->gis.get();
        if (!gis) return std::nullopt;
        auto token = gis->token();
        if (token.empty()) return std::nullopt;
        // A connection may hold a token the portal no longer takes; handing that out would only
        // move the failure to the next request.
        if (!is_token_valid(state, state->portal_url, token)) {
            logging::root().warning("The portal connection's own token is no longer accepted; not using it");
            return std::nullopt;
        }
        if (update_global) state->global_token.set(token);
        return token;
    } catch (const std::exception& e) {
        logging::root().debug("No fallback token available: " + _sanitize_error(e.what()));
        return std::nullopt;
    }
}

std::string _try_password_flow(const std::shared_ptr<BackupState>& state, bool update_global) {
    const auto [url, form] = _build_password_payload(*state);
    logging::root().info("Attempting password authentication for user '" + state->username + "' at " + url);
    const auto session = state->session;  // null: each attempt goes out on a one-off connection
    const bool began_cancelled = state->is_cancelled();

    std::optional<Refusal> refused;
    auto [token, error] = _attempt_token_request(state, session, url, form, state->username, 1, &refused);
    if (token && !token->empty()) {
        if (update_global) state->global_token.set(*token);
        return *token;
    }
    const auto first_error = _sanitize_error(error);
    // A portal that refused for now (429, 503) is asked again no sooner than it asked.
    const double pause =
        refused ? retry_wait(kSecondAttemptPause, refused->asked, kRefusedPauseCap) : kSecondAttemptPause;
    logging::root().warning("First token request failed: " + first_error);
    print_line(state.get(), "Authentication attempt 1 failed: " + first_error);
    print_line(state.get(), fmt::format("Retrying in {:g} seconds...", pause));
    pause_before_second_attempt(*state, began_cancelled, pause);

    std::tie(token, error) = _attempt_token_request(state, session, url, form, state->username, 2);
    if (token && !token->empty()) {
        if (update_global) state->global_token.set(*token);
        return *token;
    }
    const auto second_error = _sanitize_error(error);
    logging::root().error("Second token request also failed: " + second_error);
    print_line(state.get(), "Authentication attempt 2 failed: " + second_error);

    if (auto fallback = _try_gis_fallback_token(state, update_global); fallback && !fallback->empty()) return *fallback;

    state->auth_error.set(error);
    throw GeneralRuntimeError("Authentication failed for user '" + state->username + "'.\n\n" + second_error +
                              "\n\nIf this is a scheduled backup, open Vellumir, go to the Schedules tab,\nedit the "
                              "schedule, and re-enter your portal username and password.");
}

}  // namespace vellumir::auth::detail
