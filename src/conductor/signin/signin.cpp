// Phase 2: sign-in with a password or with a stored OAuth refresh token.

#include "conductor/signin/signin.hpp"

#include "auth/auth.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/net/http_failure.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/net/trusted_host.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/ascii.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"
#include "companions/run/console.hpp"
#include "companions/run/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

namespace vellumir::conductor {
namespace {

using logging::root;

// Wait before the second attempt after a network-like failure, looked through in slices so that
// a stop is seen within half a second.
constexpr double kSecondAttemptWait = 10;
// The tries of each request of a sign-in attempt that the portal refuses for now (429, 503).
constexpr RefusalTries kSignInRefusedTries{3, kSecondAttemptWait};
constexpr double kSecondAttemptWaitSlice = 0.5;
// Sought in lower-cased text, so entries must be lower case. Parts of words match too: "Connection
// reset by peer" counts through "connection".
constexpr std::array<std::string_view, 5> kPasswordTransientMarkers = {"timeout", "timed out", "connection",
                                                                       "unreachable", "refused"};
// Narrower than the password list: "connection refused" matches nothing here and is not retried on
// account of its text.
constexpr std::array<std::string_view, 3> kOAuthTransientMarkers = {"timed out", "could not connect", "network error"};
// Also sought in lower-cased text; it decides whether a failed password sign-in gets a diagnosis
// of its own.
constexpr std::string_view kCredentialRefusal = "invalid username or password";

logging::Logger& signin_logger() { return logging::get_logger("vellumir.conductor.signin"); }

// The text is lowered here, the markers are not. The size is a template parameter so that both
// lists fit.
template <std::size_t N>
bool has_marker(const std::string& text, const std::array<std::string_view, N>& markers) {
    const auto l = ascii::lower(text);
    return std::any_of(markers.begin(), markers.end(), [&](std::string_view m) { return l.find(m) != std::string::npos; });
}

void say(const BackupState& state, const std::string& text) { print_line(&state, text); }

// The wait before a second attempt. A stop that came before it or comes during it ends the
// sign-in as a stop: no second attempt, the run's cancellation path instead.
void wait_before_second_attempt(const BackupState& state, double seconds = kSecondAttemptWait) {
    if (sleep_interruptible(seconds, kSecondAttemptWaitSlice, [&state] { return state.is_cancelled(); }))
        throw CancelledInterrupt("Cancelled during sign-in");
}

// The wait before the second attempt after `e`: a portal that refused for now (429, 503) is
// asked again no sooner than it asked, and never sooner than after the usual wait.
std::optional<double> refusal_wait(const std::exception& e) {
    // Empty means that the failure was no refusal; the caller then goes by the markers in the text
    // and by the usual wait.
    const auto refusal = refusal_of(e);
    if (!refusal) return std::nullopt;
    return retry_wait(kSecondAttemptWait, refusal->asked);
}

// The g format drops needless zeros: 10.0 is shown as "10", 2.5 as "2.5".
std::string retrying_line(double seconds) { return fmt::format("Retrying in {:g} seconds...", seconds); }

// The portal's version, read once on a Portal for ArcGIS portal. Its failures are logged only.
void probe_server_version(BackupState& state) {
    // Lives outside the try so that the handler can log the answer that was received. It stays
    // empty when the request itself failed.
    std::optional<HttpResponse> response;
    try {
        const auto token = state.gis.get()->token();
        HttpRequest req;
        req.url = state.portal_url + "/sharing/rest";
        req.params = {{"f", "json"}, {"token", token}};
        req.connect_timeout = 10;
        req.read_timeout = 30;
        auto session = state.session ? state.session : std::make_shared<HttpSession>(1);
        response = session->request(req);
        // An error can come inside a successful HTTP answer; without the test below it would be
        // taken for a portal that states no version.
        const auto body = response->json();
        if (body.is_object() && body.contains("error") && body["error"].is_object())
            throw GeneralRuntimeError("embedded error reading portal info: code " +
                                      (body["error"].contains("code") ? body["error"]["code"].dump() : std::string("None")));
        // Without currentVersion the value stays 0 and is stored as such. A string is read up to
        // where the number ends, so "10.9.1" gives 10.9; a string that does not start with a
        // number throws and ends in the handler below.
        double version = 0;
        if (body.is_object() && body.contains("currentVersion")) {
            const auto& v = body["currentVersion"];
            version = v.is_number() ? v.get<double>() : std::stod(v.get<std::string>());
        }
        state.server_version.set(pyfmt::py_float(version));
        root().info("Portal/Enterprise version: " + pyfmt::py_float(version));
    } catch (const std::exception& e) {
        // Nothing is stored in server_version on this path, and sign-in carries on.
        log_http_failure(signin_logger(), "server_version_detect",
                         {.method = "GET",
                          .url = state.portal_url + "/sharing/rest",
                          .response = response ? &*response : nullptr,
                          .exception = &e});
        root().debug("Could not detect server version: " + sanitize_for_log(e.what()));
    }
}

// The hosts of one federated server: its public address and its administrative one (spelled
// "adminUrl" or, by some versions, "adminURL").
void add_server_hosts(const nlohmann::json& server, std::vector<std::string>& hosts) {
    if (!server.is_object()) return;
    // Lower-casing the key covers both spellings of the administrative address. A server whose two
    // addresses share a host adds that host twice, and an address without a host is skipped.
    for (const auto& [key, value] : server.items()) {
        const auto name = ascii::lower(key);
        if ((name == "url" || name == "adminurl") && value.is_string()) {
            if (auto host = url_host(value.get<std::string>()); !host.empty()) hosts.push_back(std::move(host));
        }
    }
}

// The id becomes part of a request path, so anything but letters and digits, such as a slash, is
// turned down. The unsigned char matters: std::isalnum is undefined for negative values.
bool is_plain_id(const std::string& id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

void _rb_read_federated_servers(const StatePtr& state) {
    const auto gis = state->gis.get();
    if (state->is_agol || !gis || !gis->is_portal()) {
        state->token_router->set_portal_servers(nullptr);
        return;
    }
    std::shared_ptr<FederatedServers> servers;
    try {
        const auto& self = gis->portal_self();
        // A missing or non-string id becomes empty and is refused by the next line, which leads to
        // the unread marker.
        const std::string id = self.contains("id") && self["id"].is_string() ? self["id"].get<std::string>() : "";
        if (!is_plain_id(id)) throw std::runtime_error("the portal's self record names no usable id");
        const auto body = gis->rest_get("portals/" + id + "/servers");
        if (!body.contains("servers") || !body["servers"].is_array())
            throw std::runtime_error("the answer holds no list of servers");
        std::vector<std::string> hosts;
        for (const auto& server : body["servers"]) add_server_hosts(server, hosts);
        // Made once all entries have been gone through, so a failure halfway gives the unread
        // marker and not a partial list.
        servers = FederatedServers::listed(hosts);
        root().debug("Servers federated with the portal: " + std::to_string(body["servers"].size()));
    } catch (const std::exception& e) {
        servers = FederatedServers::unread();
        root().debug("Could not read the servers federated with the portal: " + sanitize_for_log(e.what()));
    }
    state->token_router->set_portal_servers(std::move(servers));
}

// Signs in with the password, at up to two addresses with up to two attempts each. On success it
// leaves the client and, if it can be had, the token in the state and starts the refresh thread.
// Otherwise it raises one error with the best explanation it has. A stop during a wait leaves as
// CancelledInterrupt instead.
void _rb_authenticate_password(const ConfigPtr& config, const StatePtr& state, const Breadcrumb& bc) {
    const auto endpoints = auth::online_endpoints();
    const auto breadcrumb = [&](const std::string& text) {
        if (bc) bc(text);
    };
    say(*state, "Connecting as " + config->username + "...");
    root().info("Creating GIS connection for " + config->username + " at " + config->portal_url);

    // The second address is used for ArcGIS Online when the configured URL contains the
    // organization suffix, because such an address can reject built-in credentials that the
    // general one accepts.
    const bool fallback = config->is_agol && ascii::lower(config->portal_url).find(ascii::lower(endpoints.org_suffix)) != std::string::npos;
    std::vector<std::string> addresses = {config->portal_url};
    if (fallback) addresses.push_back(endpoints.portal_base_url);

    // Kept as an exception pointer so that its type is still there to examine after the loops.
    std::exception_ptr last_error;
    // The last failure came while the connection opened (its generateToken, then the portal's self
    // record), not from a later call.
    bool failed_signing_in = false;
    std::string last_address;
    bool signed_in = false;
    // Two timeouts at the first address lead on to the second, which again gets two attempts: four
    // in all. A failure that is not transient costs one attempt per address.
    for (std::size_t a = 0; a < addresses.size() && !signed_in; ++a) {
        const auto& address = addresses[a];
        const bool at_fallback = a > 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Set anew for each attempt and cleared once the client is constructed, so the handler
            // can tell a failed connection from a failed later call.
            bool signing_in = true;
            try {
                breadcrumb("Before GIS() constructor: url=" + address + ", retry=" + std::to_string(attempt));
                PortalClientOptions options;
                options.session = state->session;
                if (!state->proxy_dict.empty()) options.proxies = state->proxy_dict;
                // Each request of the sign-in rides out a portal that is busy for now: two
                // attempts are too few for one that refuses every request twice.
                options.refused_tries = kSignInRefusedTries;
                // A weak pointer, because the state will own this client: a shared one could form
                // a cycle that keeps both alive. A state that is gone counts as a stop.
                options.stop = [weak = std::weak_ptr<BackupState>(state)] {
                    const auto st = weak.lock();
                    return !st || st->is_cancelled();
                };
                auto gis = std::make_shared<PortalClient>(address, config->username, config->password.reveal(), options);
                signing_in = false;
                // Stored before me() is asked. If me() fails, the next attempt replaces this
                // client with a new one.
                state->gis.set(gis);
                breadcrumb("GIS() constructor returned");
                const auto me = gis->me();
                say(*state, "Authenticated as: " + me.username);
                root().info("GIS connection successful for " + me.username);
                if (at_fallback)
                    say(*state, "Note: Connected via " + endpoints.domain +
                                    " because the org-specific URL rejected built-in credentials (common when enterprise "
                                    "logins are configured).");
                // Clears what an earlier attempt or address left behind.
                last_error = nullptr;
                signed_in = true;
            } catch (const std::exception& e) {
                last_error = std::current_exception();
                failed_signing_in = signing_in;
                last_address = address;
                const auto text = sanitize_for_log(e.what());
                const auto refused_for = refusal_wait(e);
                // Looks at the original message, not the redacted one, so that redaction cannot
                // hide a marker. A refusal for now is retried whatever its text says.
                if (attempt == 0 && (refused_for || has_marker(e.what(), kPasswordTransientMarkers))) {
                    const double wait = refused_for.value_or(kSecondAttemptWait);
                    say(*state, "Connection failed: " + text);
                    say(*state, retrying_line(wait));
                    root().warning("Auth attempt failed (transient) at " + address + ", retrying: " + text);
                    // Throws if the run is stopped. As this happens inside a handler, the catch
                    // beside it does not take it, and it leaves the function.
                    wait_before_second_attempt(*state, wait);
                    continue;
                }
                // Merely announces the change of address; the break below ends the attempts here
                // and the outer loop moves on.
                if (fallback && !at_fallback) {
                    say(*state, "Authentication failed at " + config->portal_url + ", retrying via " + endpoints.domain +
                                    "...");
                    root().info("Auth failed at org-specific URL, falling back to " + auth::online_portal_host() + ": " +
                                text);
                }
                break;
            }
            // Reached after a success alone, since the handler leaves through continue or break.
            // Without it the second attempt would sign in again.
            break;
        }
    }

    if (signed_in) {
        // Takes the referer from the client that signed in, whichever of the two addresses it
        // used.
        open_token_routes(*state, state->gis.get()->referer());
        // The run's own calls judge a refusal by the rules of each step.
        state->gis.get()->set_refused_tries({1, 0});
        if (!state->is_agol) probe_server_version(*state);
        try {
            // A failure is tolerated here because phase 2 asks for the token once more after this
            // function and raises if there is still none.
            state->global_token.set(state->gis.get()->token());
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, "Initial token grab failed; will refresh on first call");
        }
        // The thread's function holds its own shared pointer, so the state outlives the caller's
        // for as long as the thread needs it.
        state->_refresh_thread = RunThread::start("token-refresh", [state] { auth::token_refresh(state); });
        return;
    }

    // Rethrown in order to sort the failure by type, with the more specific handler first, since a
    // PortalError also carries a code and a kind.
    std::string raw;
    bool not_found = false;
    try {
        if (last_error) std::rethrow_exception(last_error);
    } catch (const PortalError& e) {
        raw = e.what();
        // A 404 points to a wrong address only while the connection was being opened. One from
        // me() comes after the address had already answered, so it gets no address hint.
        not_found = failed_signing_in && e.code() == 404 &&
                    (e.kind() == PortalError::Kind::Portal || e.kind() == PortalError::Kind::Http);
    } catch (const std::exception& e) {
        raw = e.what();
    }
    // For refused credentials a diagnosis, if there is one, replaces the general message. Without
    // one the code goes on to the messages below.
    if (ascii::lower(raw).find(kCredentialRefusal) != std::string::npos) {
        auto explained = auth::diagnose_password_failure(config->portal_url, config->is_agol, config->username,
                                                         config->password.reveal(), state->session);
        if (explained && !explained->empty()) throw GeneralRuntimeError(sanitize_for_log(*explained));
    }
    // The hint names last_address, where the last failure happened, which need not be the
    // configured URL.
    if (not_found)
        throw GeneralRuntimeError("Authentication failed: " + sanitize_for_log(raw) + "\n\n" +
                                  auth::web_adaptor_hint(sign_in_referer(last_address) + "/sharing/rest/generateToken"));
    throw GeneralRuntimeError("Authentication failed: " + sanitize_for_log(raw));
}

namespace {

// A lapsed token's explanation with what the run knows of this token's life before the general
// causes.
std::string with_known_cause(const BackupConfig& config, std::string text) {
    // Both literals must match the wording of the authentication error; any other text is returned
    // unchanged. The cause goes in front of the "This can happen if:" paragraph, so the reader
    // sees the opening sentence, then what is known of this token, then the general causes.
    const auto at = text.find("\n\nThis can happen if:");
    if (text.rfind("OAuth refresh token is expired or invalid.", 0) != 0 || at == std::string::npos) return text;
    const auto cause = auth::refresh_token_lapse_cause(config, config.oauth_refresh_token.reveal());
    if (!cause.empty()) text.insert(at, "\n\n" + cause);
    return text;
}

}  // namespace

// Signs in with the stored refresh token in up to two attempts. It ends with the tokens in the
// state, a changed refresh token handed on for saving, and the refresh thread running.
void _rb_authenticate_oauth(const ConfigPtr& config, const StatePtr& state) {
    say(*state, "Using stored OAuth refresh token...");
    root().info("Authenticating with stored OAuth refresh token");
    // Declared outside the loop for use after it. The code behind the loop is reached with a
    // filled result only, because a failed second attempt throws.
    auth::RefreshSignIn result;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            result = auth::authenticate_with_refresh_token(config->portal_url, config->oauth_refresh_token.reveal(),
                                                           config->oauth_client_id.reveal(),
                                                           [state] { return state->is_cancelled(); });
            state->gis.set(result.gis);
            open_token_routes(*state, result.gis->referer());
            state->refresh_token.set(result.refresh_token);
            // An unknown expiry time is stored as 0.
            state->expires_at.store(result.expires_at ? static_cast<double>(*result.expires_at) : 0.0);
            break;
        } catch (const std::exception& e) {
            const auto text = sanitize_for_log(e.what());
            const auto refused_for = refusal_wait(e);
            // Only the first failure may be retried, and only if it was a refusal for now or its
            // text looks like a network fault. A rejected token is reported at once.
            if (attempt == 0 && (refused_for || has_marker(e.what(), kOAuthTransientMarkers))) {
                const double wait = refused_for.value_or(kSecondAttemptWait);
                say(*state, "Authentication failed (transient): " + text);
                say(*state, retrying_line(wait));
                root().warning("OAuth attempt 1 failed (transient), retrying: " + text);
                wait_before_second_attempt(*state, wait);
                continue;
            }
            // The same text is logged and raised, with the known cause of the lapse worked in
            // where the error allows it.
            const auto message = "OAuth authentication failed: " + with_known_cause(*config, text) +
                                 "\n\nThe stored refresh token may have expired. Please re-authorize this schedule in the GUI.";
            root().error(message);
            throw GeneralRuntimeError(message);
        }
    }
    // Takes the refresh token from the sign-in result, since the one in the config may just have
    // been replaced.
    state->init_token.set(nlohmann::json{{"client_id", config->oauth_client_id.reveal()},
                                         {"refresh_token", result.refresh_token},
                                         {"access_token", result.gis->token()}});
    // Has to precede the two calls below, which are handed the state and not the config.
    state->_config = config;
    // A token that differs from the configured one means that the portal has issued a new one,
    // which must be saved for later runs to sign in with. If it is unchanged, it is renewed only
    // when that is due.
    if (result.refresh_token != config->oauth_refresh_token.reveal())
        auth::_persist_rotated_refresh_token(state, result.refresh_token, result.refresh_token_expires_in);
    else
        auth::renew_refresh_token_if_due(state);
    // Started last, when the client, the tokens and the config are all in the state the thread
    // works on.
    state->_refresh_thread = RunThread::start("token-refresh", [state] { auth::refresh_token_if_needed(state); });
}

namespace signin {

// Runs the whole phase: sign in, make sure there is a token, read the federated servers, then
// settle the scope. Failures of the first two steps raise and end the phase, while the last two
// turn theirs into log entries or warnings.
void _rb_phase2_authenticate(const ConfigPtr& config, const StatePtr& state, const Breadcrumb& bc) {
    state->current_phase.set(std::string("Authenticating"));
    state->update_scheduled_status(std::string("Authenticating"));
    say(*state, "Authenticating for " + config->org_name + "...");
    root().info("Authenticating for " + config->org_name);

    // A password takes precedence when a refresh token is configured as well. With neither there
    // is nothing to sign in with, and the error says where to authorize.
    if (!config->password.empty())
        _rb_authenticate_password(config, state, bc);
    else if (!config->oauth_refresh_token.empty())
        _rb_authenticate_oauth(config, state);
    else
        throw GeneralRuntimeError(
            "OAuth/SSO is enabled but no refresh token is available.\n\nFor GUI backups: Click 'Authorize...' to sign "
            "in before starting.\nFor scheduled backups: Re-authorize the schedule in the GUI.");

    // On the OAuth path this is where global_token is first set; on the password path it is a
    // second try. A failure matters only if no earlier token is there, because a token already
    // held can still serve.
    try {
        auto gis = state->gis.get();
        if (!gis) throw std::runtime_error("no portal connection");
        state->global_token.set(gis->token());
    } catch (const std::exception&) {
        if (state->global_token.get().empty())
            throw GeneralRuntimeError("Could not obtain an authentication token. Check your credentials and try again.");
    }
    say(*state, "Authentication successful.");
    root().info("Authentication successful.");
    // Comes after both sign-in paths have opened the token routes, which it needs. The role check
    // follows last and may still narrow the config before the caller goes on.
    _rb_read_federated_servers(state);
    _rb_check_admin_role(config, state);
}

}  // namespace signin
}  // namespace vellumir::conductor
