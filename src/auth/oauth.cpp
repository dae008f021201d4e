// OAuth access-token renewal for runs that signed in with a stored refresh token.

#include "auth/auth.hpp"
#include "auth/detail.hpp"

#include "companions/net/retry_after.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/run/state.hpp"

#include <fmt/format.h>

#include <cmath>

namespace vellumir::auth::detail {
namespace {

using nlohmann::json;

// A failure of the flow itself, raised with its own text rather than wrapped.
class FlowFailure : public GeneralRuntimeError {
public:
    using GeneralRuntimeError::GeneralRuntimeError;
};

// Retry waits re-test cancellation this often.
constexpr double kRetryWaitSlice = 5;

// A non-object record, a missing key and a value that is not a string all come back as an empty
// string, so callers need a single empty() test for "not there".
std::string text_member(const json& record, const char* key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// A null session is accepted: post_grant then takes environment_session() for its requests.
OAuthClient::OAuthClient(std::string client_id, std::string redirect_uri, std::shared_ptr<HttpSession> session)
    : client_id_(std::move(client_id)), redirect_uri_(std::move(redirect_uri)), session_(std::move(session)) {}

// The base is initialised before the members, so the message is formatted while both parameters
// still hold their text; the moves come after. With error "400" and no description it reads "(400)
// the token endpoint refused the request".
TokenEndpointRefusal::TokenEndpointRefusal(std::string error, std::string description)
    : std::runtime_error(fmt::format("({}) {}", error,
                                     description.empty() ? "the token endpoint refused the request" : description)),
      error_(std::move(error)),
      description_(std::move(description)) {}

// Takes a JSON number or a numeric string, so 3600 and "3600" both give 3600. A value of another
// type leaves seconds at 0 and is turned away by the last check, together with negative, infinite
// and NaN values.
std::optional<double> stated_seconds(const json& answer, const char* key) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find(key);
    if (it == answer.end()) return std::nullopt;
    double seconds = 0;
    if (it->is_number()) {
        seconds = it->get<double>();
    } else if (it->is_string()) {
        try {
            seconds = std::stod(it->get<std::string>());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
    return seconds;
}

// Both grants go through here. It returns only a JSON object that came with a successful status
// and has no "error" member; a refusal the server spells out becomes TokenEndpointRefusal, and the
// other failures raised here are std::runtime_error. The timeout pair is connect first, then read,
// in seconds.
json OAuthClient::post_grant(const std::string& token_url, Params form, std::pair<double, double> timeout) {
    // Tested before the request is built, because the form carries the refresh token.
    if (!secure_destination(token_url))
        throw std::runtime_error("Refusing to send the refresh token to " + _host_of(token_url) +
                                 " over an unencrypted connection");
    HttpRequest req;
    req.method = "POST";
    req.url = token_url;
    req.form = std::move(form);
    req.headers = {{"Accept", "application/json"}};
    req.connect_timeout = timeout.first;
    req.read_timeout = timeout.second;
    auto session = session_ ? session_ : environment_session();

    HttpResponse resp;
    // retried counts the retries already made, so a total of 3 allows four requests: the test
    // stops the loop when retried reaches 3. Without a policy one request is sent. Only listed
    // statuses are retried; an exception from request() leaves the method at once.
    for (int retried = 0;; ++retried) {
        resp = session->request(req);
        if (!policy_ || !policy_->statuses.contains(resp.status) || retried >= policy_->total) break;
        // The wait doubles with each retry: a factor of 2 gives 2, 4 and 8 seconds.
        double wait = policy_->backoff_factor * std::pow(2.0, retried);
        // What the server asked (seconds or a date) lengthens the back-off, never shortens it.
        if (policy_->respect_retry_after) wait = retry_wait(wait, retry_after_of(resp), policy_->max_retry_after);
        logging::root().info(fmt::format("OAuth token endpoint answered HTTP {}; retry {} of {} in {:g}s", resp.status,
                                         retried + 1, policy_->total, wait));
        // A cancelled wait ends the loop without another request, and the answer already in resp
        // is then judged like a final one.
        if (sleep_interruptible(wait, kRetryWaitSlice, is_cancelled_)) break;
    }

    json body;
    // The body is read before the status is looked at, so that a refusal sent with an HTTP error
    // status keeps the server's own explanation.
    try {
        body = resp.json();
    } catch (const json::exception&) {
        throw std::runtime_error(fmt::format("The token endpoint answered HTTP {} with a body that is not JSON", resp.status));
    }
    if (!body.is_object())
        throw std::runtime_error(fmt::format("The token endpoint answered HTTP {} with JSON that is not an object", resp.status));
    // An "error" member counts as a refusal whatever the status, even 200. It may be an object or
    // a plain value with error_description beside it; both shapes are handled below.
    if (body.contains("error")) {
        const auto& error = body["error"];
        if (error.is_object()) {
            // The portal's envelope: {"error": {"code": 400, "message": "Invalid refresh_token", ...}}.
            auto description = text_member(error, "error_description");
            if (description.empty()) description = text_member(error, "message");
            throw TokenEndpointRefusal(server_words(py_str(error.value("code", json()))), server_words(description));
        }
        const auto description = text_member(body, "error_description");
        throw TokenEndpointRefusal(server_words(py_str(error)), description.empty() ? "" : server_words(description));
    }
    // Reached when the body is a JSON object without an error: the status alone now decides
    // whether it is a grant.
    if (!resp.ok()) throw std::runtime_error(fmt::format("The token endpoint answered HTTP {}", resp.status));
    return body;
}

json OAuthClient::refresh_token(const std::string& token_url, const std::string& refresh_token,
                                std::pair<double, double> timeout) {
    auto body = post_grant(token_url,
                           {{"grant_type", "refresh_token"},
                            {"refresh_token", refresh_token},
                            {"client_id", client_id_},
                            {"redirect_uri", redirect_uri_}},
                           timeout);
    // The next refresh reads the refresh token from the record: keep the one sent when the
    // server did not rotate it.
    if (text_member(body, "refresh_token").empty()) body["refresh_token"] = refresh_token;
    // expires_in counts from the answer, so it is turned into a point in time here: 1800 received
    // at 10000 gives an expires_at of 11800. Without a usable life no expires_at is added.
    if (auto seconds = stated_seconds(body, "expires_in")) body["expires_at"] = wall_now() + *seconds;
    return body;
}

// Returns the answer as it came: unlike refresh_token, it fills in neither a missing refresh token
// nor expires_at.
json OAuthClient::exchange_refresh_token(const std::string& token_url, const std::string& refresh_token,
                                         std::pair<double, double> timeout) {
    return post_grant(token_url,
                      {{"client_id", client_id_},
                       {"grant_type", "exchange_refresh_token"},
                       {"redirect_uri", redirect_uri_},
                       {"refresh_token", refresh_token}},
                      timeout);
}

OAuthClient& _mount_oauth_retry(OAuthClient& client) {
    client.mount(OAuthRetryPolicy{});
    return client;
}

std::string _oauth2_refresh_flow(const std::shared_ptr<BackupState>& state, const std::string& source,
                                 bool update_global, bool force) {
    // Held through the request and its retry waits, so that two threads do not send the same
    // refresh token at once. A thread that waited here can find the other's result in global_token
    // below.
    std::unique_lock lock(_oauth_refresh_lock());

    // Reuse applies only to callers that work with the global token; force skips it and asks for a
    // new one regardless.
    if (!force && update_global) {
        const auto current = state->global_token.get();
        if (!current.empty() && is_token_valid(state, state->portal_url, current)) {
            logging::root().info("Token refreshed by another thread - reusing (source: " + source + ")");
            return current;
        }
    }

    const auto init = state->init_token.get();
    if (init.is_null() || init.empty()) {
        logging::root().error("Cannot refresh OAuth token: init_token is None");
        throw GeneralRuntimeError(
            "OAuth token refresh failed: no initial token available. Edit the schedule and re-authorize OAuth.");
    }
    const auto client_id = text_member(init, "client_id");
    const auto refresh = text_member(init, "refresh_token");
    if (client_id.empty() || refresh.empty()) {
        logging::root().error("Cannot refresh OAuth token: missing client_id or refresh_token");
        throw GeneralRuntimeError(
            "OAuth token refresh failed: missing client_id or refresh_token. Edit the schedule and re-authorize OAuth.");
    }

    try {
        OAuthClient client(client_id, kRedirectUri, state->session);
        _mount_oauth_retry(client);
        client.watch_cancellation([state] { return state->is_cancelled(); });
        const auto endpoint = state->is_agol ? online_endpoints().portal_base_url + "/sharing/rest/oauth2/token"
                                             : state->portal_url + "/sharing/rest/oauth2/token";
        auto record = client.refresh_token(endpoint, refresh, {10, 60});
        if (record.is_null() || record.empty()) {
            logging::root().error("OAuth token refresh returned empty response");
            throw FlowFailure(
                "OAuth token refresh returned an empty response. The refresh token may have expired. Edit the schedule "
                "and re-authorize OAuth.");
        }
        // This record replaces init_token, from which the next refresh reads client_id. The
        // server's answer need not carry it, and without it that refresh would stop at the missing
        // client_id check.
        record["client_id"] = client_id;
        // Stored before access_token is checked, so a later refresh in this run sends the newest
        // refresh token even if this answer proves unusable.
        state->init_token.set(record);
        const auto access = text_member(record, "access_token");
        if (access.empty()) throw std::runtime_error("the token answer carries no access_token");
        state->token.set(access);
        if (update_global) state->global_token.set(access);

        const auto rotated = text_member(record, "refresh_token");
        if (!rotated.empty()) {
            // refresh_token() fills in the token it sent when the server returned none, so being
            // non-empty does not show a rotation; differing from the held token does. The
            // comparison has to come before the set below: with A held, an answer of A writes
            // nothing, while B is persisted and then held.
            if (rotated != state->refresh_token.get())
                _persist_rotated_refresh_token(state, rotated, stated_seconds(record, "refresh_token_expires_in"));
            state->refresh_token.set(rotated);
        }
        logging::root().info("NEW TOKEN ISSUED [01]");
        return access;
    } catch (const FlowFailure&) {
        // Caught ahead of std::exception so that its finished text is not wrapped in the general
        // message a second time.
        throw;
    } catch (const std::exception& e) {
        const auto text = _sanitize_error(e.what());
        logging::root().error("OAuth token refresh failed: " + text);
        // Nesting keeps the original exception, such as a TokenEndpointRefusal, within reach of a
        // caller that unwraps it, while the outer text carries the sanitized message and the
        // advice.
        std::throw_with_nested(GeneralRuntimeError(
            "OAuth token refresh failed: " + text +
            "\n\nThe refresh token may have expired or been revoked. Edit the schedule and re-authorize OAuth."));
    }
}

}  // namespace vellumir::auth::detail
