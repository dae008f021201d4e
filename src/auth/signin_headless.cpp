// Signing in without a user at the screen, with a refresh token stored earlier.

#include "auth/auth.hpp"
#include "auth/detail.hpp"

#include "companions/text/answer_json.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/net/http_failure.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/run/console.hpp"
#include "companions/text/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>


namespace vellumir::auth {
namespace {

using nlohmann::json;

// A refusal of the flow itself; it leaves with its own text.
class SignInFailure : public GeneralRuntimeError {
public:
    using GeneralRuntimeError::GeneralRuntimeError;
};

// Counts the waits, not the requests: up to four requests go out. The "/3" in the warning below is
// written by hand and has to follow this value.
constexpr int kRateLimitWaits = 3;
// Applied to connecting and to reading separately, so one request can take longer than this in
// total.
constexpr double kRequestTimeout = 60;
// Rate-limit waits re-test cancellation this often.
constexpr double kWaitSlice = 5;

// Finds the transport cause in either of the two error types that can carry one. For other errors
// it returns nullopt, which equals no kind, so the comparisons in the final handler fall through
// to the general messages.
std::optional<HttpFailureKind> kind_of(const std::exception& e) {
    if (const auto* h = dynamic_cast<const HttpError*>(&e)) return h->kind();
    if (const auto* p = dynamic_cast<const PortalError*>(&e)) return p->transport_kind();
    return std::nullopt;
}

// True for every HttpError, but for a PortalError only when its kind is Transport; other portal
// errors end up under the "Unexpected error" text.
bool is_http_client_failure(const std::exception& e) {
    if (dynamic_cast<const HttpError*>(&e)) return true;
    const auto* p = dynamic_cast<const PortalError*>(&e);
    return p && p->kind() == PortalError::Kind::Transport;
}

}  // namespace

// Posts the refresh token to the portal's token endpoint, reads the answer, and builds a portal
// client from the access token. A refusal leaves as a SignInFailure with its own text for the
// user; other standard exceptions are reworded as a GeneralRuntimeError at the end. The caller
// should store the refresh token from the result, as the portal may have answered a new one.
RefreshSignIn authenticate_with_refresh_token(const std::string& portal_url, const std::string& refresh_token,
                                              const std::string& client_id, const std::function<bool()>& is_cancelled) {
    const bool agol = detail::_is_agol_host(detail::_host_of(portal_url));
    std::string endpoint;
    if (agol) {
        endpoint = online_endpoints().portal_base_url + "/sharing/rest/oauth2/token";
    } else {
        auto base = portal_url;
        while (!base.empty() && base.back() == '/') base.pop_back();
        endpoint = base + "/sharing/rest/oauth2/token";
    }
    logging::root().info("Attempting OAuth authentication at " + endpoint);
    print_line(nullptr, "Authenticating with OAuth refresh token...");

    // The token endpoint answered 404, as a status or in its error envelope.
    bool not_found = false;
    try {
        // Tested before the request is built, so the refresh token does not leave for a refused
        // address.
        if (!detail::secure_destination(endpoint))
            throw SignInFailure("OAuth authentication failed: refusing to send the refresh token to " +
                                detail::_host_of(endpoint) +
                                " over an unencrypted connection; the portal must be reached over https.\n\nTo fix: "
                                "Edit the schedule in the GUI and click 'Authorize...' to re-authorize.");
        HttpRequest req;
        req.method = "POST";
        req.url = endpoint;
        // The credentials travel as form fields and not in the URL, which is written to the log.
        req.form = {{"client_id", client_id},
                    {"grant_type", "refresh_token"},
                    {"refresh_token", refresh_token},
                    {"redirect_uri", detail::kRedirectUri}};
        req.connect_timeout = kRequestTimeout;
        req.read_timeout = kRequestTimeout;
        auto session = detail::environment_session();

        HttpResponse resp;
        // The counter rises only after a completed wait. The own steps are 10, 20 and 30 seconds;
        // a fourth refusal leaves the loop and its body is read like any other answer.
        for (int waits = 0;;) {
            resp = session->request(req);
            if (!is_passing_refusal(resp.status) || waits >= kRateLimitWaits) break;
            // The back-off's step, or what the server asked (seconds or a date) when that is longer.
            const double wait = retry_wait(std::min(10.0 * (waits + 1), 60.0), retry_after_of(resp));
            logging::root().warning(fmt::format(
                "OAuth token endpoint rate-limited (HTTP {}); waiting {:g}s and retrying (attempt {}/3).", resp.status,
                wait, waits + 1));
            // A true result means the run was cancelled during the wait, so no further request is
            // sent.
            if (sleep_interruptible(wait, kWaitSlice, is_cancelled)) throw CancelledInterrupt();
            ++waits;
        }
        // Looks at the last response only, after the retries are over.
        not_found = resp.status == 404;

        json body;
        try {
            // The body is parsed whatever the status, since an error answer can carry its
            // explanation as JSON too.
            body = resp.json();
        } catch (const json::exception& e) {
            // The whole response goes to the failure log here, as the exception below keeps only
            // the first 300 bytes of the body.
            log_http_failure(detail::auth_logger(), "oauth_refresh:non_json",
                             {.method = "POST", .url = endpoint, .response = &resp, .exception = &e});
            throw SignInFailure(fmt::format(
                "Authentication server returned a non-JSON response (HTTP {}).\n\nThis typically means a proxy, "
                "firewall, or captive portal intercepted the request.\nResponse: {}",
                resp.status, server_words(resp.body.substr(0, 300))));
        }
        // The "error" member decides, not the HTTP status: an envelope sent with status 200 is a
        // refusal as well.
        if (body.is_object() && body.contains("error")) {
            // Matches a numeric code only; the text "404" does not compare equal to the number.
            if (const auto& e = body["error"]; e.is_object() && e.contains("code") && e["code"] == 404) not_found = true;
            const auto error = detail::py_str(body["error"]);
            // The portal's own error envelope carries the explanation inside: {"error": {"code": 400,
            // "error_description" or "message": "Invalid refresh_token"}}.
            const auto& inner = body["error"];
            // Takes the first explanation found: the top-level error_description, then the one
            // inside the envelope, then the envelope's message. The envelope {"code": 400,
            // "message": "Invalid refresh_token"} gives "Invalid refresh_token", which the test
            // for "invalid" further down turns into the advice to authorize again.
            std::string description = "Unknown error";
            if (body.contains("error_description"))
                description = detail::py_str(body["error_description"]);
            else if (inner.is_object() && inner.contains("error_description"))
                description = detail::py_str(inner["error_description"]);
            else if (inner.is_object() && inner.contains("message"))
                description = detail::py_str(inner["message"]);
            logging::root().error(detail::_sanitize_error("OAuth error: " + error + " - " + description));
            // Tested before the expired and invalid cases, because rate limiting passes by itself
            // and must not send the user to authorize again. The error is the text form of the
            // whole member, so a code of 429 inside an envelope is found too.
            if (ascii::lower(error + " " + description).find("too many requests") != std::string::npos ||
                error.find("429") != std::string::npos)
                throw SignInFailure(
                    "ArcGIS Online is rate-limiting sign-in requests (HTTP 429).\n\nThis is transient - the scheduled "
                    "backup will retry on its next run. No re-authorization is needed.");
            // Lowered once so that the match does not depend on the portal's capitals.
            const auto d = ascii::lower(description);
            if (d.find("expired") != std::string::npos || d.find("invalid") != std::string::npos)
                throw SignInFailure(
                    "OAuth refresh token is expired or invalid.\n\nThis can happen if:\n  - The backup hasn't run in "
                    "over 2 weeks\n  - The token was revoked in ArcGIS\n  - The OAuth application was deleted or "
                    "modified\n\nTo fix: Edit the schedule in the GUI and click 'Authorize...' to re-authorize.");
            throw SignInFailure("OAuth authentication failed: " + server_words(description) +
                                "\n\nTo fix: Edit the schedule in the GUI and click 'Authorize...' to re-authorize.");
        }
        // A missing key, or a body that is valid JSON but no object, reads as null and so fails
        // the type checks below instead of throwing.
        const auto member = [&](const char* key) { return body.is_object() && body.contains(key) ? body[key] : json(); };
        const auto access = member("access_token");
        if (!access.is_string() || access.get<std::string>().empty())
            throw SignInFailure(
                "OAuth server did not return an access token.\n\nThis may indicate an issue with your OAuth application "
                "configuration.\nVerify the OAuth app exists and 'urn:ietf:wg:oauth:2.0:oob' is a registered redirect "
                "URI.");
        RefreshSignIn out;
        const auto new_refresh = member("refresh_token");
        // Without a refresh_token in the answer the caller gets back the one it passed in, so the
        // result can be stored either way.
        out.refresh_token = new_refresh.is_string() ? new_refresh.get<std::string>() : refresh_token;
        // The stated life is taken only along with a new token, as it would not describe the old
        // one.
        if (new_refresh.is_string()) out.refresh_token_expires_in = detail::stated_seconds(body, "refresh_token_expires_in");
        const auto expires_in = member("expires_in");
        // std::stoll throws on text that does not start with a number. A lifetime that cannot be
        // read must not fail a sign-in that already has its access token.
        try {
            long long seconds = 0;
            // A lifetime past 68 years is no lifetime: the sum below must not overflow.
            if (expires_in.is_number()) seconds = json_integer(expires_in, INT32_MIN, INT32_MAX).value_or(0);
            else if (expires_in.is_string()) seconds = std::stoll(expires_in.get<std::string>());
            // Turns the lifetime into a point in time: at 1000.7 with 1800 seconds the expiry is
            // 2800. A lifetime of 0 counts as unknown and sets nothing.
            if (seconds != 0) out.expires_at = static_cast<std::int64_t>(std::floor(wall_now())) + seconds;
        } catch (const std::exception&) {
            // no usable lifetime: the expiry stays unknown
        }

        const auto base = agol ? online_endpoints().portal_base_url : portal_url;
        out.gis = PortalClient::from_token(base, access.get<std::string>(), detail::environment_client_options());
        try {
            // The profile request only supplies the name for the messages. If it fails, the
            // sign-in still succeeds and the result is returned with the client in place.
            const auto name = call_past_refusals([&] { return out.gis->me(); }, is_cancelled, kRequestRefusalTries).username;
            logging::root().info("OAuth authentication successful for user: " + name);
            print_line(nullptr, "Authenticated as: " + name);
        } catch (const std::exception& e) {
            const auto text = detail::_sanitize_error(e.what());
            logging::root().warning("OAuth token obtained but gis.users.me failed: " + text +
                                    ". Proceeding anyway - token is valid.");
            print_line(nullptr, "Authenticated (user profile check skipped: " + text + ")");
        }
        return out;
    } catch (const SignInFailure& e) {
        // Rethrown unchanged unless the endpoint answered 404. This handler has to stay ahead of
        // the general one, which would put "Unexpected error" in front of a text meant for the
        // user.
        if (!not_found) throw;
        // A 404 suggests that the address is wrong, so the hint about it is added after the
        // original explanation.
        throw SignInFailure(std::string(e.what()) + "\n\n" + web_adaptor_hint(endpoint));
    } catch (const std::exception& e) {
        const auto text = detail::_sanitize_error(e.what());
        const auto kind = kind_of(e);
        // The order runs from narrow to wide. is_http_client_failure is also true for timeouts and
        // connection errors, so testing it first would replace their specific advice with the
        // plain network message.
        if (kind == HttpFailureKind::ConnectTimeout || kind == HttpFailureKind::ReadTimeout)
            throw GeneralRuntimeError("Connection timed out while authenticating.\n\nCould not reach: " + endpoint +
                                      "\nCheck your network connection and any proxy/firewall settings.");
        if (kind == HttpFailureKind::Connection || kind == HttpFailureKind::Proxy || kind == HttpFailureKind::Tls)
            throw GeneralRuntimeError("Could not connect to authentication server.\n\nURL: " + endpoint + "\nError: " +
                                      text + "\n\nCheck your network connection and any proxy/firewall settings.");
        if (is_http_client_failure(e)) throw GeneralRuntimeError("Network error during OAuth: " + text);
        throw GeneralRuntimeError("Unexpected error during OAuth authentication: " + text);
    }
}

}  // namespace vellumir::auth
