#pragma once
// An in-process portal for tests: serves a FakeOrg over real HTTP (or HTTPS with the test CA)
// on 127.0.0.1, issues and checks tokens, logs every request, and answers scripted faults.
//
//   FakePortal portal(org);                       // http://127.0.0.1:PORT/portal
//   portal.script("/sharing/rest/search", {Fault::status(429).retry_after("5"), Fault::ok()});
//   ... client calls ...
//   auto calls = portal.requests("/sharing/rest/search");
//
// The REST API lives under "/portal/sharing/rest/..." and, for tests that pose as ArcGIS
// Online hosts, also under "/sharing/rest/...". Path patterns (faults, routes, log filters) are
// matched against the path with the "/portal" prefix removed as well as against the full path.
// Item URLs and item data may contain "{portal}", answered as the fake's own base address under
// the host name the request used, and "{portal:<host>}", the same address under that host name
// (a server federated with the portal on a name of its own).
//
// Servers on host names of their own (FakeOrg::server_hosts) answer "<root>/rest/info" without
// a token, naming the portal they claim as owningSystemUrl. The portal's generateToken
// exchanges a portal token ("token", with "serverUrl" naming a root it federates) for a server
// token, which is accepted only under that root and never at the portal's own endpoints.

#include "support/fake_org.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vellumir {
class Clock;
}

namespace vellumir::testing {

using ParamList = std::vector<std::pair<std::string, std::string>>;

// What the "token" a request carried is to this portal, whether or not it is still valid.
enum class TokenKind {
    None,     // no token sent
    Portal,   // issued by sign-in, a refresh or issue_token
    Server,   // a server token, issued for one server root (FakeRequest::token_root)
    Unknown,  // never issued here: made up or mangled
};

// One request as the fake saw it; also what route handlers receive.
struct FakeRequest {
    std::size_t index = 0;   // sequence number among all requests the portal received
    std::string method;
    std::string path;        // as received, without the query string
    std::string rest_path;   // without the "/portal" prefix and any trailing "/"
    std::string host;        // the Host header, so tests can tell organization hosts apart
    ParamList params;        // query parameters, then form fields, in order
    std::string token;       // the "token" parameter, empty when none was sent
    TokenKind token_kind = TokenKind::None;
    std::string token_root;  // a server token's root, e.g. "https://server.localhost:PORT/portal/server"
    std::string referer;
    std::string user_agent;  // the User-Agent header
    std::string body;        // raw body (also for a form POST)
    std::string range;       // the Range header ("bytes=N-"), empty when none was sent
    int peer_port = 0;       // the client's port of the connection, to tell a proxy's from a direct one
    std::vector<std::string> matches;  // capture groups of the route's pattern
    std::string user;        // user name behind a valid token, empty when anonymous
    std::chrono::system_clock::time_point time;
    int status = 0;          // HTTP status answered (0 while still in progress or dropped)
    std::string fault;       // the scripted fault applied, empty when none

    std::optional<std::string> param(const std::string& name) const;  // the first value
    std::string param_or(const std::string& name, const std::string& fallback) const;
};

struct FakeResponse {
    int status = 200;
    std::string body;
    // As the portal labels its answers. (The plain "application/json" label would also make the
    // test server compress every answer at its slowest setting.)
    std::string content_type = "application/json; charset=utf-8";
    ParamList headers;

    static FakeResponse json(const nlohmann::json& value, int status = 200);
    // HTTP 200 with the portal's error envelope, as the portal reports most errors.
    static FakeResponse error(int code, const std::string& message, std::vector<std::string> details = {});
    // The portal's documented answer for an item that is gone or hidden from the caller: code 400,
    // messageCode CONT_0001, "Item does not exist or is inaccessible.".
    static FakeResponse item_gone();
    static FakeResponse bytes(std::string data, std::string content_type = "application/octet-stream");
    // A redirect (301, 302, 303, 307, 308) to `location`, with a short body of its own.
    static FakeResponse redirect(int status, std::string location);
    // Closes the connection without an answer once the handler has done its work (a change
    // applied, then the answer lost in transit).
    static FakeResponse dropped();
    bool drop = false;
    // Answers a Range request with 206 and the part asked for. (The HTTP library cuts the body to
    // the range whatever the status, so without this a 200 would pass the part off as the whole.)
    bool honour_range = false;
    // Declares the whole body's length, sends only this many bytes, then closes the connection.
    std::optional<std::size_t> cut_after;
};

// A scripted answer for one call of an endpoint.
class Fault {
public:
    enum class Kind { Pass, Status, Envelope, Drop, Malformed };

    static Fault ok();                                    // answer normally
    static Fault status(int http_status);                 // an HTTP error status
    static Fault envelope(int code, std::string message, std::vector<std::string> details = {});
    static Fault invalid_token();                         // HTTP 200, code 498
    static Fault token_required();                        // HTTP 200, code 499
    static Fault drop();                                  // close the connection without an answer
    static Fault malformed_json();                        // HTTP 200 with a cut-off JSON body
    static Fault delay(std::chrono::milliseconds wait);   // a slow but normal answer
    // The documented not-found forms: the CONT_0001 envelope at HTTP 200, and the same envelope
    // as the body of an HTTP 400.
    static Fault item_gone();
    static Fault item_gone_http();

    Fault& retry_after(std::string value);                // Retry-After header of a status or envelope fault
    Fault& body(std::string text);                        // replaces the status fault's body
    Fault& delayed(std::chrono::milliseconds wait);       // wait before doing what the fault does
    // Runs `before` on the server's thread before doing what the fault does: a test holds the
    // answer until an event of its own, or moves a clock there. It must end by itself in bounded
    // time (the portal's shut-down waits for it).
    Fault& after(std::function<void()> before);

    Kind kind() const { return kind_; }
    std::string describe() const;

private:
    friend class FakePortal;
    Kind kind_ = Kind::Pass;
    int status_ = 200;
    int code_ = 0;
    std::string message_;
    std::vector<std::string> details_;
    std::optional<std::string> retry_after_;
    std::optional<std::string> body_;
    bool json_body_ = false;  // the body is answered as application/json
    std::chrono::milliseconds delay_{0};
    std::function<void()> before_;
};

// An item as the portal's item and search answers describe it; "{portal}" in its URL becomes `base`.
nlohmann::json item_json(const FakeOrg& org, const FakeItem& item, const std::string& base);

// An owningSystemUrl a server may answer (FakeServerHost::owning_system_url).
struct OwnerClaim {
    const char* name;
    std::optional<std::string> owning_system_url;  // none: the key absent
};
// The claim of a server the portal owns: the portal's address exactly.
inline const std::string kClaimsThePortal = "{portal}";
// Claims that are not the https portal's address, for tables: no owner, another portal, and
// near misses a loose comparison would take for it (the address inside a longer one, a part of
// it, another port, plain http).
const std::vector<OwnerClaim>& claims_not_the_portal();

class FakePortal {
public:
    struct Options {
        bool https = false;  // serve TLS with the test CA's server certificate
        int port = 0;        // 0: a free port chosen by the system
        // Off: every answer closes its connection, so a dropped answer always reaches the
        // client as one failure (the HTTP client silently re-sends a request only on a reused
        // connection).
        bool keep_alive = true;
        // With keep_alive: how many requests a connection serves and how long it may sit idle
        // before the server closes it. Every kept connection holds one of `workers` threads.
        int keep_alive_requests = 5;
        int keep_alive_idle_seconds = 1;
        int workers = 32;
    };
    using RouteHandler = std::function<FakeResponse(const FakeRequest&)>;

    explicit FakePortal(FakeOrg org);
    FakePortal(FakeOrg org, Options options);
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    int port() const { return port_; }
    bool https() const { return options_.https; }
    // "http://127.0.0.1:PORT/portal"; with a host name, the address under that name.
    std::string base_url(const std::string& host = "127.0.0.1") const;
    // The "/portal"-less address ArcGIS Online hosts use, e.g. "https://www.arcgis.com:PORT".
    std::string root_url(const std::string& host) const;
    // "host:PORT:127.0.0.1", for HttpSession::add_resolve.
    std::string resolve_entry(const std::string& host) const;

    // Extra endpoints; checked before the built-in ones, newest first. method is "GET",
    // "POST" or "*". With check_token, a request carrying an invalid token gets the 498
    // envelope before the handler runs.
    void add_route(std::string method, std::string path_regex, RouteHandler handler, bool check_token = true);

    // Successive calls whose path matches the pattern get these faults in order; after the
    // last one, calls are answered normally again. A new script for the same pattern replaces
    // what is left of the old one.
    void script(std::string path_pattern, std::vector<Fault> faults);
    void clear_scripts();
    // Asked about every request before the scripts: a fault it answers is applied in their place
    // (none: the scripts and the normal answer). It runs on the server's threads, once per request.
    using Gate = std::function<std::optional<Fault>(const FakeRequest&)>;
    void set_gate(Gate gate);

    // Tokens. Expiry and the lifetime apply to server tokens as to portal tokens.
    void expire_all_tokens();
    void expire_token(const std::string& token);
    bool token_valid(const std::string& token) const;  // known and not expired, wherever it may be used
    void set_token_expiry(std::chrono::milliseconds lifetime);  // for tokens issued from now on
    // Moves the clock that token lifetimes are read by on, for tokens issued before and after:
    // a test sees a lifetime end without waiting for it.
    void advance_token_clock(std::chrono::milliseconds by);
    // Token lives and scripted delays from now on read `clock`, the run's own (none: the real
    // time). On a virtual clock a delayed answer waits on it in place of the client it keeps
    // waiting, so that the run's time moves past it as past any other wait.
    void run_on_clock(std::shared_ptr<Clock> clock);
    std::string issue_token(const std::string& username);    // a valid token without a sign-in call

    // OAuth (oauth2/token). The refresh_token grant answers an access token; with rotation on it
    // also answers a new refresh token and the old one stops working at once. The
    // exchange_refresh_token grant answers a new refresh token; authorization_code turns a code of
    // issue_authorization_code into both. Refresh tokens of the organization's list live for ever
    // until a test gives them a life; those issued here live set_refresh_token_lifetime (or the
    // code's expiration), read by the clock advance_token_clock moves.
    enum class OAuthErrorForm {
        OAuth,     // HTTP 400 with {"error": "invalid_grant", "error_description": ...}
        Envelope,  // HTTP 200 with the portal's envelope {"error": {"code": 400, "message": ...}}
    };
    void set_oauth_error_form(OAuthErrorForm form);
    void set_refresh_token_rotation(bool on);
    // Off: an exchanged refresh token stops working at once. On (the default): it keeps working
    // until its own expiry.
    void set_exchange_keeps_old_token(bool on);
    void set_refresh_token_lifetime(std::chrono::seconds lifetime);  // for refresh tokens issued from now on
    // Gives a refresh token the portal knows `left` more life (0 or less: lapsed now).
    void set_refresh_token_expires_in(const std::string& token, std::chrono::seconds left);
    void revoke_refresh_token(const std::string& token);
    bool refresh_token_valid(const std::string& token) const;  // known, not revoked and not lapsed
    // A one-use code for the authorization_code grant, good for a few minutes of the token clock;
    // the refresh token it yields lives `expiration_minutes` (0 or less: the refresh-token lifetime).
    std::string issue_authorization_code(const std::string& client_id, const std::string& username,
                                         int expiration_minutes);
    static constexpr std::chrono::minutes kAuthorizationCodeLife{5};
    // Token-endpoint requests received per grant, refused ones included.
    struct OAuthGrants {
        std::size_t refreshes = 0;
        std::size_t exchanges = 0;
        std::size_t code_grants = 0;
    };
    OAuthGrants oauth_grants() const;

    // Federation faults, beside any script: the first `times` reads of a server's "<root>/rest/info"
    // (a server on a host name of its own), or the first `times` token exchanges (generateToken
    // with serverUrl; a sign-in is never affected), get `fault`; times < 0: every one from now on.
    void fail_server_info(Fault fault, int times);
    void fail_server_tokens(Fault fault, int times);

    // The request log.
    std::vector<FakeRequest> requests(const std::string& path_filter = "") const;
    void clear_requests();
    // Among the requests logged: the password sign-ins (generateToken with a user name) and the
    // token exchanges (generateToken with serverUrl).
    std::size_t sign_ins() const;
    std::size_t exchanges() const;

    // The organization, for handlers and tests that change it while the portal runs. A function
    // taking a `const FakeOrg&` reads it from the indexes its look-ups keep (and may change single
    // items through FakeOrg::edit); one taking a `FakeOrg&` may change anything, and the look-ups
    // scan while it runs and index afresh after it.
    template <class F>
    decltype(auto) with_org(F&& fn) {
        std::lock_guard lock(org_mutex_);
        if constexpr (std::is_invocable_v<F&&, const FakeOrg&>) {
            const Settle settle{org_};
            return std::forward<F>(fn)(std::as_const(org_));
        } else {
            org_.index_lookups(false);
            const Reindex reindex{org_};
            return std::forward<F>(fn)(org_);
        }
    }

private:
    struct Settle {
        const FakeOrg& org;
        ~Settle() { org.settle_edits(); }
    };
    struct Reindex {
        const FakeOrg& org;
        ~Reindex() { org.index_lookups(true); }
    };
    struct TokenInfo {
        std::string username;
        std::chrono::system_clock::time_point expires;
        std::string referer;  // non-empty for a referer-bound token
        std::string server_root;  // non-empty for a server token: valid only under this root
    };
    struct Route {
        std::string method;
        std::regex pattern;  // compiled when added, so a bad pattern fails in the test
        RouteHandler handler;
        bool check_token;
    };
    struct Script {
        std::string pattern;
        std::regex re;
        std::vector<Fault> faults;
        std::size_t next = 0;
    };
    void handle(const httplib::Request& request, httplib::Response& response);
    std::optional<Fault> next_fault(const std::string& path, const std::string& rest_path);
    std::optional<Fault> federation_fault(const FakeRequest& req);
    FakeResponse dispatch(FakeRequest& req);
    FakeResponse builtin(FakeRequest& req);
    std::string new_token(const std::string& username, const std::string& referer, std::chrono::milliseconds lifetime,
                          const std::string& server_root = "");
    // The time token lifetimes are read by: the run's clock or the real time, moved on by
    // advance_token_clock.
    std::chrono::system_clock::time_point token_now() const;
    std::chrono::milliseconds granted_lifetime(const FakeRequest& req) const;
    void classify_token(FakeRequest& req) const;           // needs mutex_ held
    std::string token_user(const FakeRequest& req) const;  // empty unless the token is valid here
    const FakeUser* viewer(const FakeRequest& req);  // needs org_mutex_ held
    std::string self_base(const FakeRequest& req) const;
    std::string expand_claim(std::string text) const;
    bool wait_or_stop(std::chrono::milliseconds wait);
    void finish_log(std::size_t index, int status, const std::string& fault);

    FakeResponse generate_token(const FakeRequest& req);
    FakeResponse server_token(const FakeRequest& req, const std::string& referer);
    bool is_server_info(const FakeRequest& req);
    std::optional<FakeResponse> server_info(const FakeRequest& req);
    FakeResponse portal_info(const FakeRequest& req);
    FakeResponse oauth_token(const FakeRequest& req);
    FakeResponse oauth_refresh_grant(const FakeRequest& req);
    FakeResponse oauth_exchange_grant(const FakeRequest& req);
    FakeResponse oauth_code_grant(const FakeRequest& req);
    FakeResponse oauth_refused(const std::string& error, const std::string& description) const;
    // The refusal for a refresh token that cannot be used with `client_id`; none when it can, and
    // then its user name in `username`.
    std::optional<FakeResponse> check_refresh_token(const std::string& token, const std::string& client_id,
                                                    std::string& username);
    // Records a refresh token issued now; answers its life in seconds.
    std::int64_t add_refresh_token(const std::string& token, const std::string& username, const std::string& client_id,
                                   std::chrono::seconds life);
    FakeResponse community_self(const FakeRequest& req);
    FakeResponse portals_self(const FakeRequest& req);
    FakeResponse portal_servers(const FakeRequest& req);
    FakeResponse user_record(const FakeRequest& req);
    FakeResponse group_record(const FakeRequest& req);
    FakeResponse user_content(const FakeRequest& req);
    FakeResponse item_record(const FakeRequest& req);
    FakeResponse item_data(const FakeRequest& req);
    FakeResponse search(const FakeRequest& req);

    Options options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    int port_ = 0;

    mutable std::mutex org_mutex_;
    FakeOrg org_;

    std::atomic<std::int64_t> token_clock_ahead_ms_{0};  // read with and without mutex_
    mutable std::mutex clock_mutex_;
    std::shared_ptr<Clock> run_clock_;  // under clock_mutex_
    std::shared_ptr<Clock> run_clock() const;

    mutable std::mutex mutex_;  // everything below
    std::map<std::string, TokenInfo> tokens_;
    std::chrono::milliseconds token_lifetime_;
    bool rotate_refresh_tokens_ = false;
    bool exchange_keeps_old_ = true;
    OAuthErrorForm oauth_error_form_ = OAuthErrorForm::OAuth;
    std::chrono::seconds refresh_token_lifetime_{std::chrono::days(14)};
    std::map<std::string, std::chrono::system_clock::time_point> refresh_expiry_;  // tokens with a life
    struct AuthorizationCode {
        std::string client_id;
        std::string username;
        int expiration_minutes = 0;
        std::chrono::system_clock::time_point expires;
    };
    std::map<std::string, AuthorizationCode> codes_;
    OAuthGrants grants_;
    std::vector<Route> routes_;
    std::vector<Script> scripts_;
    Gate gate_;
    struct Failing {
        Fault fault;
        int left = 0;  // < 0: always
    };
    Failing info_failing_, exchange_failing_;
    std::vector<FakeRequest> log_;
    std::size_t log_base_ = 0;  // requests cleared from the log so far

    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
};

}  // namespace vellumir::testing
