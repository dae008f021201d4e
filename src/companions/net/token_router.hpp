#pragma once
// Which token a run sends to a service, job or download address, and where it sent none.
//
// The portal token goes where the trusted-host rule (trusted_host.hpp) admits it, and, on a Portal
// for ArcGIS, to the hosts of the servers the portal listed at sign-in. Any other https server of
// a Portal for ArcGIS gets no portal token: once its `<root>/rest/info` names the portal as its
// owner (the configured address, or the address the portal's own `sharing/rest/info` declares),
// it gets a token the portal itself issues for that server root, and nothing else. Only a
// readable answer decides: a check that failed for a passing reason (a transport error, a
// time-out, 429, 498, 499 or 5xx, from the server's rest/info, from the portal's own
// sharing/rest/info where the server names another address, or from the exchange) leaves the
// root undecided. Its second try is due a few seconds after the first, its third a minute after
// the second, at most three tries per root; a request under an undecided root whose next try is
// due soon waits for it rather than go without. A proven root whose renewal fails for a passing
// reason keeps its current token until that expires. A root that does not prove itself, one the
// portal refuses a token for, and one still undecided get nothing; their hosts are remembered
// with the cause, and with the time a token came later, so that the run can say why their
// requests went without and how it ended.
// An ArcGIS Online organization keeps the trusted-host rule alone.
//
// One router per run (BackupState::token_router): server tokens live as long as the run, and
// are dropped when it ends. The run asks it through run/token_routing.hpp.

#include "companions/net/session.hpp"
#include "companions/net/trusted_host.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellumir {

// The token one address takes.
struct TokenChoice {
    enum class Kind { None, Portal, Server };
    Kind kind = Kind::None;
    std::string token;  // empty for None
};

class TokenRouter {
public:
    // What one question needs of the run.
    struct Run {
        std::string portal_url;                // the configured portal address
        std::string portal_token;              // the portal token the caller holds
        std::shared_ptr<HttpSession> session;  // reads rest/info and asks the portal for server tokens
        std::function<bool()> cancelled;       // optional; a wait for another thread's answer re-tests it
    };

    // A server token is renewed this long before it expires (or after half its life, when it
    // was issued for less than twice this).
    static constexpr double kRenewalMargin = 300;  // seconds
    // Bounds of the answers of rest/info and of the portal's generateToken: a few hundred bytes
    // each, from a server that proves nothing yet.
    static constexpr std::uint64_t kAnswerBytes = 64 * 1024;
    static constexpr double kAnswerSeconds = 60;
    // A root whose check failed for a passing reason is asked again (on the run's replaceable
    // clock) kSecondTry seconds after its first try and kThirdTry seconds after its second: at
    // most kTries tries in all. A request under it whose next try is due within kWaitForTry
    // seconds waits for that try.
    static constexpr double kSecondTry = 5;
    static constexpr double kThirdTry = 60;
    static constexpr int kTries = 3;
    static constexpr double kWaitForTry = 15;

    // The causes a withheld reason names (after "token withheld from <host>: ").
    static constexpr std::string_view kNotFederated = "not a server federated with the portal";

    TokenRouter() = default;
    TokenRouter(const TokenRouter&) = delete;
    TokenRouter& operator=(const TokenRouter&) = delete;

    // Sign-in on a Portal for ArcGIS: what it learned of the servers federated with the portal
    // (an unread listing when the portal refused it). From then on other servers may prove their
    // federation. Null (ArcGIS Online, and before sign-in): the trusted-host rule alone.
    void set_portal_servers(std::shared_ptr<const FederatedServers> servers);
    // The referer sign-in bound the portal token to; the server tokens are asked for it too.
    void set_referer(std::string referer);
    std::string referer() const;  // empty until set

    // The token for `url`. An address that names no server root takes the server token of a
    // proven root it lies under (a job's output), else none. May read the server's rest/info and
    // ask the portal for a server token (each at most once at a time per server root; other
    // callers wait for that answer), and waits for a try of an undecided root due within
    // kWaitForTry seconds. Raises only CancelledInterrupt.
    TokenChoice choose(const std::string& url, const Run& run);
    // The same, waiting for the next try of an undecided root however far off it is (at most
    // kThirdTry seconds): for an item that goes back to ask once more what it skipped.
    TokenChoice settle(const std::string& url, const Run& run);
    // Whether `url`'s root is undecided with a try still to come: what its requests went without
    // may yet be had. Asks nothing of any server.
    bool may_prove(const std::string& url) const;

    // "token withheld from <host>: <cause>" when the router sends `url` no token: its server root
    // is refused or undecided (and holds no token that is still usable), or, for an address that
    // names no server root and lies under no proven one, its host was refused. The cause is one
    // of "not a server federated with the portal" (its rest/info names no or another owner, or
    // the address names no server root), "its federation could not be checked (<last reason>)",
    // "the portal refused a server token (<error>)", "the portal issued no server token (<last
    // reason>)". None when it sent one or was never asked. Asks nothing of any server.
    std::optional<std::string> withheld_reason(const std::string& url) const;
    // The hosts whose requests go without a token now, each once, in the order they were first
    // refused.
    std::vector<std::string> withheld_hosts() const;
    // The cause (as in withheld_reason) a host's requests go without a token now; none when they
    // do not.
    std::optional<std::string> withheld_cause(const std::string& host) const;
    // Every host a request went without a token to at any time in the run, in the order first
    // refused, with how it stands now: the cause while its requests still go without, else when
    // a server token came for it after it was last refused.
    struct HostRecord {
        std::string host;
        std::optional<std::string> cause;  // none: it has a token now
        double token_issued_at = 0;        // seconds since the epoch, on the run's clock; 0 when none came
    };
    std::vector<HostRecord> host_history() const;

    // An answer to a request that carried a token (HttpSession::set_token_observer): a server
    // token the server calls invalid (498) is renewed before its next use.
    void observe(const std::string& url, const std::string& token, const HttpResponse& answer);

    // The run has ended: its server tokens are dropped, and none is asked for again.
    void forget();

private:
    struct Root;
    // What one check answered: a verdict (Proven, Refused), or Undecided for a passing failure.
    enum class Verdict { Proven, Refused, Undecided };
    struct Check {
        Verdict verdict;
        std::string cause;   // the cause a withheld reason names (not for Proven)
        std::string detail;  // what the log adds
        bool stale_portal_token = false;  // an exchange answered 498 or 499
        std::optional<double> asked;      // a 429 or 503 answer's Retry-After: the next try waits it
    };

    // The root that `here` (origin and path) lies under, the longest; the caller holds mutex_.
    std::shared_ptr<Root> root_under(const std::string& here) const;
    // The root for an address (made on first use), or, for an address that names no server root,
    // the proven root it lies under; null for an address no server token can go to.
    std::shared_ptr<Root> root_of(const std::string& url, bool make);
    std::shared_ptr<Root> root_of(const std::string& url) const;
    // When `root` is asked next (ms on the run's clock): at once while nothing failed since its
    // last token; none once it is refused or has had its tries. The caller holds mutex_.
    static std::optional<std::int64_t> next_try_ms(const Root& root, const std::string& portal_token);
    // The token for a request under `root`, waiting for a try due within `wait_limit` seconds.
    TokenChoice server_token(Root& root, const Run& run, double wait_limit);
    // The root's check failed: undecided until its last try, refused when `check` decided.
    void failed(Root& root, const Check& check);
    static HttpRequest bounded_request(const Run& run);
    // Reads rest/info: Proven when it names the portal as the owner.
    Check owner_check(const Root& root, const Run& run);
    // The portal's own owningSystemUrl (normalised), kept once read; `known` false while a
    // passing failure leaves it unknown, with `why`.
    struct PortalName {
        bool known = false;
        std::optional<std::string> alias;
        std::string why;
        std::optional<double> asked;  // the page refused for now with this Retry-After
    };
    PortalName portal_alias(const Run& run);
    Check exchange(Root& root, const Run& run);
    // What an exchange's answer decides; a proven one stores its token on `root`.
    Check exchange_answer(Root& root, const HttpResponse& resp);
    // Records a host's request went without a token and names it in a warning the first time
    // (since it last had one); true then.
    bool withhold(const std::string& host, const std::string& cause);
    // The cause `host` goes without a token now; the caller holds mutex_.
    std::optional<std::string> host_cause(const std::string& host, std::int64_t now) const;

    mutable std::mutex mutex_;  // everything below, and the fields of every Root
    std::shared_ptr<const FederatedServers> servers_;
    std::string referer_;
    bool closed_ = false;
    std::map<std::string, std::shared_ptr<Root>> roots_;  // by normalised root address
    std::vector<std::string> withheld_;
    std::set<std::string> withheld_set_;
    std::set<std::string> rootless_;  // hosts refused for an address that names no server root
    std::uint64_t events_ = 0;        // orders the roots' causes: a host names its latest
    // When each withheld host was last refused, and when a server token came for it after that
    // (ms on the run's clock; 0 for none since).
    struct HostTimes {
        std::int64_t withheld_ms = 0;
        std::int64_t issued_ms = 0;
    };
    std::map<std::string, HostTimes> host_times_;
    // The portal's own sharing/rest/info: read until an answer decides, then kept.
    bool portal_info_busy_ = false;
    bool portal_info_read_ = false;
    std::optional<std::string> portal_alias_;
};

}  // namespace vellumir
