#pragma once
// The auth deliverable's internals, shared by its source files and reached by its tests.

#include "auth/auth.hpp"

#include "companions/runtime/logging.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumir {
class BackupState;
}

namespace vellumir::auth::detail {

// The deliverable's own logger; its records also reach the root logger's handlers.
logging::Logger& auth_logger();

// One OAuth refresh at a time in the whole process, across runs. Not re-entrant.
std::mutex& _oauth_refresh_lock();

// The redacted text of an error (or of a text) for the log, the console and reports.
std::string _sanitize_error(const std::exception_ptr& e);
std::string _sanitize_error(std::string_view text);

// A JSON value written as the dynamic language's str() would: texts as they are, whole numbers
// in decimal, floats in their shortest form, None, True and False.
std::string py_str(const nlohmann::json& value);

// ---- Addresses ----
// The lower-cased host of a URL (no port); empty when there is none.
std::string _host_of(const std::string& url);
// True for the public online domain and every host under it.
bool _is_agol_host(const std::string& host);
// Credentials and tokens go only over https, or plain http to a loopback test portal.
bool secure_destination(const std::string& url);
// A session for a request outside the run's pool; its proxy follows the one rule of every
// request (companions/net/proxies.hpp).
std::shared_ptr<HttpSession> environment_session();
PortalClientOptions environment_client_options();

// ---- Token requests ----
inline constexpr const char* kRedirectUri = "urn:ietf:wg:oauth:2.0:oob";

// The answer of one generateToken request.
struct TokenAnswer {
    std::string token;                    // empty on failure
    nlohmann::json expires;               // milliseconds since the epoch as answered; null when absent
    std::string category;                 // the failure's kind (a classify_auth_failure category)
    std::optional<HttpResponse> response; // none when no HTTP answer arrived
    std::string message;                  // the user-facing explanation of a failure
};
// POSTs `form` to the generateToken endpoint `url` and explains a failure. The password never
// reaches a log line or a message. Never raises for an HTTP answer or a transport failure.
TokenAnswer request_token(const std::shared_ptr<HttpSession>& transport, const std::string& url, Params form,
                          const std::optional<std::string>& username, std::pair<double, double> timeout);

// The user-facing sentence for a generateToken error answer.
std::string _parse_auth_error(const nlohmann::json& response_dict, const std::optional<std::string>& url,
                              const std::optional<std::string>& username);

// Runs `body` on a worker under a limit of `seconds` (the run's time-limit wrapper, keyed under
// the run's folder); none when the limit passed first. The body's error reaches the caller.
std::optional<std::string> run_token_call_bounded(double seconds, const std::string& folder,
                                                  std::function<void()> on_thread_start,
                                                  std::function<std::string()> body);

// ---- Password flow ----
std::pair<std::string, Params> _build_password_payload(const BackupState& state);
std::string _try_password_flow(const std::shared_ptr<BackupState>& state, bool update_global);
std::optional<std::string> _try_gis_fallback_token(const std::shared_ptr<BackupState>& state, bool update_global);

// ---- OAuth ----
// The automatic retry policy of the OAuth token calls.
struct OAuthRetryPolicy {
    int total = 4;                                  // retries after the first try
    double backoff_factor = 1;                      // waits of factor x 2^(n-1) seconds
    std::set<int> statuses = {429, 500, 502, 503, 504};
    bool respect_retry_after = true;                // the server's Retry-After lengthens the back-off
    // A Retry-After is waited while the process-wide refresh lock is held: cap it.
    double max_retry_after = 300;
};

// The token endpoint refused a grant, in the OAuth form (HTTP 400 with "error" and
// "error_description") or in the portal's envelope (HTTP 200 with {"error": {"code", "message"}}).
class TokenEndpointRefusal : public std::runtime_error {
public:
    TokenEndpointRefusal(std::string error, std::string description);
    const std::string& error() const { return error_; }              // "invalid_grant", or the envelope's code
    const std::string& description() const { return description_; }  // "Invalid refresh_token"; may be empty

private:
    std::string error_;
    std::string description_;
};

// A lifetime in seconds as a token answer states it (a number or a numeric text); none when the
// member is absent, not a number or not positive.
std::optional<double> stated_seconds(const nlohmann::json& answer, const char* key);

// A minimal OAuth 2.0 client for the refresh-token grants.
class OAuthClient {
public:
    OAuthClient(std::string client_id, std::string redirect_uri, std::shared_ptr<HttpSession> session = nullptr);
    void mount(OAuthRetryPolicy policy) { policy_ = std::move(policy); }
    const std::optional<OAuthRetryPolicy>& policy() const { return policy_; }
    // Retry waits re-test this every few seconds; once it answers true the retries stop and the
    // last answer decides.
    void watch_cancellation(std::function<bool()> is_cancelled) { is_cancelled_ = std::move(is_cancelled); }
    // The token record of the answer, with "expires_at" (absolute seconds) added when the answer
    // gives "expires_in". An error answer, an answer that is not a JSON object or a transport
    // failure raises.
    nlohmann::json refresh_token(const std::string& token_url, const std::string& refresh_token,
                                 std::pair<double, double> timeout);
    // The exchange_refresh_token grant: the answer, which carries a new "refresh_token". Raises as
    // refresh_token does (a refusal as TokenEndpointRefusal).
    nlohmann::json exchange_refresh_token(const std::string& token_url, const std::string& refresh_token,
                                          std::pair<double, double> timeout);

private:
    nlohmann::json post_grant(const std::string& token_url, Params form, std::pair<double, double> timeout);

    std::string client_id_;
    std::string redirect_uri_;
    std::shared_ptr<HttpSession> session_;
    std::optional<OAuthRetryPolicy> policy_;
    std::function<bool()> is_cancelled_;
};

// Gives the client the retry policy of the OAuth token calls; answers the same client.
OAuthClient& _mount_oauth_retry(OAuthClient& client);

std::string _oauth2_refresh_flow(const std::shared_ptr<BackupState>& state, const std::string& source,
                                 bool update_global, bool force);

// ---- Keeping a refresh token ----
// Writes a refresh token received now, with its life, to where the next run reads it; answers
// what took the token, as the log names them ("the credential store", "the saved schedule", "the
// on-demand credential store entry <service>", "the token file <path>"), empty when nothing did.
// Never raises.
std::vector<std::string> keep_refresh_token(const std::shared_ptr<BackupState>& state, const std::string& token,
                                            const RefreshTokenLife& life);
// Why nothing could keep a new token for the run's configuration now (the credential store it
// names does not answer, the state folder cannot be written); empty when something can.
std::string where_nothing_keeps(const std::shared_ptr<BackupState>& state);
// A warning that the next run may not sign in: logged, printed on the console and listed at the
// head of Results.txt.
void warn_for_next_run(const std::shared_ptr<BackupState>& state, const std::string& text);
// That warning for a token whose stated life ends within 7 days.
void warn_if_lapse_near(const std::shared_ptr<BackupState>& state, const RefreshTokenLife& life);
// The day (UTC, YYYY-MM-DD) a token's stated life ends; empty when it has none.
std::string lapse_date(const RefreshTokenLife& life);

// ---- Background refresh ----
// Waits `seconds` in slices of at most 5 s, ending early once the run is cancelled.
void _cancellable_sleep(const BackupState& state, double seconds);

// ---- Browser ----
// What opens an address in the default browser; null restores the desktop's own launcher.
using BrowserLauncher = std::function<void(const std::string& url)>;
void set_browser_launcher(BrowserLauncher launcher);
// The launcher's short name, as the log names it.
inline constexpr const char* kBrowserLauncherName = "xdg-open";
// The lower-cased scheme of an address ("" when it has none). Throws std::invalid_argument for
// an address the parser rejects.
std::string url_scheme(const std::string& url);

}  // namespace vellumir::auth::detail
