#pragma once
// Sign-in and token management for a run: token renewal, the token validity check, the headless
// OAuth sign-in, the background refresh threads, re-creation of the portal connection, sign-in
// failure explanations and opening pages in the desktop browser.

#include "auth/token.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vellumir {
struct BackupConfig;
class BackupState;
class HttpSession;
class PortalClient;
}  // namespace vellumir

namespace vellumir::auth {

// Where ArcGIS Online lives. Every online run signs in, renews and checks its token there, not
// at the organization's own address. Tests point these at a fake portal.
struct OnlineEndpoints {
    std::string portal_base_url = "https://www.arcgis.com";  // scheme and host (and port), no path
    std::string domain = "arcgis.com";                        // the bare domain of every online host
    std::string org_suffix = ".maps.arcgis.com";              // organizations' own hosts end with this
};
OnlineEndpoints online_endpoints();
void set_online_endpoints(OnlineEndpoints endpoints);
// The public portal's host name (without a port).
std::string online_portal_host();

// The OAuth refresh thread renews once the access token has this many seconds left or less.
inline constexpr double REFRESH_BUFFER = 120;

// True when the portal accepts `token` (it reads community/self with it). Transient trouble is
// retried `retries` times in all, waiting `delay` seconds and then `backoff_factor` times longer
// after each failure. Never raises for an HTTP answer or a transport failure.
bool is_token_valid(const std::shared_ptr<BackupState>& state, const std::string& portal_url, const std::string& token,
                    int retries = 3, double delay = 2, double backoff_factor = 2,
                    std::pair<double, double> timeout = {10, 60});

// What a headless sign-in with a stored refresh token yields.
struct RefreshSignIn {
    std::shared_ptr<PortalClient> gis;
    std::string refresh_token;                // the server's new one, else the one passed in
    std::optional<std::int64_t> expires_at;   // whole seconds since the epoch
    // The life the server stated for a new refresh token (refresh_token_expires_in), in seconds.
    std::optional<double> refresh_token_expires_in;
};
// Exchanges the refresh token for an access token and opens the portal connection with it.
// Throws GeneralRuntimeError with a text written for the user of a scheduled backup. A rate-limit
// wait (Retry-After capped at 300 s) re-tests `is_cancelled` every few seconds and ends with
// CancelledInterrupt once it answers true.
RefreshSignIn authenticate_with_refresh_token(const std::string& portal_url, const std::string& refresh_token,
                                              const std::string& client_id,
                                              const std::function<bool()>& is_cancelled = {});

// Thread bodies that keep a run's token fresh until the run is cancelled: one for password
// sign-ins, one for OAuth sign-ins. Neither raises.
void token_refresh(std::shared_ptr<BackupState> state);
void refresh_token_if_needed(std::shared_ptr<BackupState> state);

// Replaces state->gis with a freshly signed-in connection; answers it, or null when both
// attempts failed (gis then keeps the old connection).
std::shared_ptr<PortalClient> reinstantiate_gis(const std::shared_ptr<BackupState>& state);

// Repeats a refused password sign-in as one direct generateToken request and answers the plain
// explanation of its failure; none when that request got a token.
std::optional<std::string> diagnose_password_failure(const std::string& portal_url, bool is_agol,
                                                     const std::string& username, const std::string& password,
                                                     const std::shared_ptr<HttpSession>& session = nullptr);

// (category, message) for a failed sign-in: from a portal reply that carries an error when
// `response_dict` is an object, else from the transport error `exc`. Categories: credentials,
// server, proxy, tls, dns, connect, timeout, network, unknown; only "credentials" means that
// the portal refused the user name or password.
std::pair<std::string, std::string> classify_auth_failure(const std::exception* exc = nullptr,
                                                          const nlohmann::json* response_dict = nullptr,
                                                          const std::optional<std::string>& url = std::nullopt,
                                                          const std::optional<std::string>& username = std::nullopt);

// The line a failed sign-in adds when the token endpoint `endpoint` (generateToken, oauth2/token)
// answered 404: a portal address without its web adaptor's path reaches the web server, not the
// portal, and every other text of the failure points elsewhere.
std::string web_adaptor_hint(const std::string& endpoint);

// Opens an http or https address in the desktop browser, without a shell. Refuses every other
// scheme; reports nothing to the caller.
void open_url_no_ie(const std::string& url);

// Writes a refresh token that the server rotated to where the next run reads it: the schedule's
// credential-store entry and saved schedule, or the host's on-demand entry, each with the token's
// life (received now, `expires_in` the lifetime the server stated). Warns when the run has a
// configuration and none of them took it. Never raises.
void _persist_rotated_refresh_token(const std::shared_ptr<BackupState>& state, const std::string& new_refresh_token,
                                    std::optional<double> expires_in = std::nullopt);
// Where no credential store takes the token, it is kept in a token file of the run's state
// folder (companions/secrets/state_files.hpp): one per `schedule_id`, else per portal, application
// and account.
//
// Reads back what that wrote for `config`: with a `schedule_id`, the schedule's credential-store
// entry, else its token file, else its saved schedule; otherwise the `oauth_keyring_service`
// entry, else the token file. The token file stands back for the configuration's own token when
// the configuration file (last written at `file_written`, seconds since the epoch) holds one
// pasted after the token file was written. None when nothing is kept or the store cannot be
// reached; throws UnsafeStateFile for a token file the run must not trust.
std::optional<std::string> read_kept_refresh_token(const BackupConfig& config,
                                                   std::optional<double> file_written = std::nullopt);
// The sign-in's token for a run without a password: a kept one, as read_kept_refresh_token finds
// it, in place of `config.oauth_refresh_token`, whose own value goes to
// `oauth_refresh_token_in_file`. Throws UnsafeStateFile as read_kept_refresh_token does.
void use_kept_refresh_token(BackupConfig& config, std::optional<double> file_written = std::nullopt);

// When a kept refresh token was received and the lifetime the server stated then.
struct RefreshTokenLife {
    double received_at = 0;             // seconds since the epoch
    std::optional<double> expires_in;   // seconds; none when the server stated none
};
// The life kept beside `token` in the places read_kept_refresh_token reads, in the same order;
// none when nothing kept there describes this token (one first given in the configuration file,
// or kept by an older version).
std::optional<RefreshTokenLife> read_kept_refresh_token_life(const BackupConfig& config, const std::string& token);

// The line a refused sign-in adds when the run knows why `token` lapsed: the stated life of a kept
// token ended, or it is one (from the configuration file or put in the credential store by hand)
// whose life the run cannot tell. Empty when it knows no more than the general causes.
std::string refresh_token_lapse_cause(const BackupConfig& config, const std::string& token);

// Once per run, right after a sign-in with a stored refresh token that the server did not rotate:
// when that token is older than a day (or its age is unknown), or more than half of its stated
// lifetime is spent, exchanges it for a new one, which the run then uses and which is kept where
// the next run reads it. It exchanges nothing when nothing could keep the answer, and says so. A
// refused or failed exchange leaves the old token in use, with a warning; no ordinary error leaves
// it. Whatever may keep the next run from signing in reaches the console and Results.txt too.
void renew_refresh_token_if_due(const std::shared_ptr<BackupState>& state);

}  // namespace vellumir::auth
