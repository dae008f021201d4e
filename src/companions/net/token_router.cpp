#include "companions/net/token_router.hpp"

#include "companions/net/retry_after.hpp"

#include "companions/text/answer_json.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/text/redact.hpp"
#include "companions/text/ascii.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vellumir {

namespace {

logging::Logger& logger() { return logging::get_logger("vellumir.trusted_host"); }

// An address taken apart by curl's own parser, the one the request will go through.
struct Address {
    std::string scheme;  // lower-case
    std::string host;    // lower-case
    std::string port;    // as written, or the scheme's own
    bool port_written = false;
    std::string path;
    bool user = false;
    bool query = false;
    bool fragment = false;

    // Scheme, host, port: what makes two addresses the same server.
    std::string origin() const { return scheme + "://" + host + ":" + port; }
};

std::optional<Address> parse_address(const std::string& url) {
    CURLU* h = curl_url();
    if (!h) throw std::bad_alloc();
    struct Cleanup {
        CURLU* h;
        ~Cleanup() { curl_url_cleanup(h); }
    } cleanup{h};
    if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    const auto part = [h](CURLUPart what, unsigned flags = 0) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(h, what, &text, flags) != CURLUE_OK || !text) return std::nullopt;
        std::string out(text);
        curl_free(text);
        return out;
    };
    Address a;
    const auto scheme = part(CURLUPART_SCHEME);
    const auto host = part(CURLUPART_HOST);
    const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || host->empty() || !port) return std::nullopt;
    a.scheme = ascii::lower(*scheme);
    a.host = ascii::lower(*host);
    a.port = *port;
    a.port_written = part(CURLUPART_PORT).has_value();
    a.path = part(CURLUPART_PATH).value_or("/");
    a.user = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
    a.query = part(CURLUPART_QUERY).has_value();
    a.fragment = part(CURLUPART_FRAGMENT).has_value();
    return a;
}

// A portal address in the one form two spellings of it share: scheme, lower-case host, port
// (the scheme's own filled in), path without trailing slashes. None for an address that is not
// plain http or https, or that carries user info, a query or a fragment.
std::optional<std::string> normalised_address(const std::string& url) {
    const auto a = parse_address(url);
    if (!a || (a->scheme != "https" && a->scheme != "http") || a->user || a->query || a->fragment) return std::nullopt;
    std::string path = a->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    return a->origin() + path;
}

// Where the server root ends in a path: the start of "/rest/services" or "/rest/admin/services"
// as a whole segment (letter case aside).
std::optional<std::size_t> root_end(const std::string& path) {
    const std::string l = ascii::lower(path);
    std::optional<std::size_t> found;
    for (const std::string_view marker : {"/rest/services", "/rest/admin/services"}) {
        for (auto at = l.find(marker); at != std::string::npos; at = l.find(marker, at + 1)) {
            const auto after = at + marker.size();
            if (after == l.size() || l[after] == '/') {
                if (!found || at < *found) found = at;
                break;
            }
        }
    }
    return found;
}

std::int64_t now_ms() { return static_cast<std::int64_t>(std::floor(wall_now() * 1000)); }

// Marks a root busy for one thread's read or exchange; another thread waits for it in slices on
// the replaceable clock, re-testing cancellation.
class BusyLock {
public:
    BusyLock(std::mutex& guard, bool& busy, const std::function<bool()>& cancelled) : guard_(guard), busy_(busy) {
        for (;;) {
            {
                std::lock_guard lock(guard);
                if (!busy) {
                    busy = true;
                    return;
                }
            }
            if (cancelled && cancelled()) throw CancelledInterrupt();
            sleep_for(0.05);
        }
    }
    ~BusyLock() {
        std::lock_guard lock(guard_);
        busy_ = false;
    }
    BusyLock(const BusyLock&) = delete;
    BusyLock& operator=(const BusyLock&) = delete;

private:
    std::mutex& guard_;
    bool& busy_;
};

// Causes of a withheld token, before what happened.
constexpr std::string_view kUnchecked = "its federation could not be checked";
constexpr std::string_view kPortalRefused = "the portal refused a server token";
constexpr std::string_view kPortalIssuedNone = "the portal issued no server token";

std::string with_why(std::string_view cause, const std::string& why) { return std::string(cause) + " (" + why + ")"; }

// Answers that say "not now" rather than "no": a busy or failing server, or (for 498 and 499) a
// portal token that may be stale.
bool passing_code(std::int64_t code) { return code == 429 || code == 498 || code == 499 || (code >= 500 && code < 600); }

}  // namespace

// One server root: whether it proved its federation, and its server token.
struct TokenRouter::Root {
    enum class Proof { Unread, Proven, Refused };

    std::string address;  // as sent as serverUrl: scheme, host, the port when written, the path
    std::string host;

    // Under the router's mutex:
    bool busy = false;  // one thread is reading its rest/info or asking for its token
    Proof proof = Proof::Unread;
    std::string token;
    std::int64_t renew_at_ms = 0;  // 0: no expiry known
    std::int64_t expires_ms = 0;
    bool stale = false;            // the server called the token invalid
    // A check that failed: the cause its verdict names (Refused), or would name while the root is
    // undecided; the tries that failed since the last token; when the last was; the portal token
    // a 498 or 499 answer met (a newer one is worth a try at once).
    std::string cause;
    int tries = 0;
    std::int64_t last_try_ms = 0;
    std::string stale_portal_token;
    std::uint64_t event = 0;  // when the cause was set, in the router's order

    std::optional<double> asked;  // what the last refusal's Retry-After asked
    // The wait before the next try: its own, or longer where the portal asked for longer.
    double retry_delay() const { return retry_wait(tries <= 1 ? kSecondTry : kThirdTry, asked); }
    bool fresh(std::int64_t now) const { return !token.empty() && !stale && (renew_at_ms == 0 || now < renew_at_ms); }
    bool usable(std::int64_t now) const { return !token.empty() && !stale && (expires_ms == 0 || now < expires_ms); }
    // Its requests go without a token now, for `cause`.
    bool withholds(std::int64_t now) const { return proof == Proof::Refused || (!cause.empty() && !usable(now)); }
};

void TokenRouter::set_portal_servers(std::shared_ptr<const FederatedServers> servers) {
    std::lock_guard lock(mutex_);
    servers_ = std::move(servers);
}

void TokenRouter::set_referer(std::string referer) {
    std::lock_guard lock(mutex_);
    referer_ = std::move(referer);
}

std::string TokenRouter::referer() const {
    std::lock_guard lock(mutex_);
    return referer_;
}

std::shared_ptr<TokenRouter::Root> TokenRouter::root_of(const std::string& url, bool make) {
    const auto address = parse_address(url);
    if (!address || address->scheme != "https") return nullptr;
    const auto end = root_end(address->path);
    std::lock_guard lock(mutex_);
    if (!end) return root_under(address->origin() + address->path);
    const std::string root_path = address->path.substr(0, *end);
    const std::string key = address->origin() + root_path;
    if (!make) {
        const auto it = roots_.find(key);
        return it == roots_.end() ? nullptr : it->second;
    }
    auto& slot = roots_[key];
    if (!slot) {
        slot = std::make_shared<Root>();
        slot->address =
            address->scheme + "://" + address->host + (address->port_written ? ":" + address->port : "") + root_path;
        slot->host = address->host;
    }
    return slot;
}

std::shared_ptr<TokenRouter::Root> TokenRouter::root_of(const std::string& url) const {
    return const_cast<TokenRouter*>(this)->root_of(url, false);
}

TokenChoice TokenRouter::choose(const std::string& url, const Run& run) {
    using Kind = TokenChoice::Kind;
    if (run.portal_token.empty()) return {};
    if (should_add_token(url, run.portal_url)) return {Kind::Portal, run.portal_token};
    const std::string host = url_host(url);
    if (host.empty() || is_cloud_store_host(host)) return {};
    const auto address = parse_address(url);
    if (!address || address->scheme != "https") return {};

    std::shared_ptr<const FederatedServers> servers;
    bool closed = false;
    {
        std::lock_guard lock(mutex_);
        servers = servers_;
        closed = closed_;
    }
    if (!servers) return {};
    if (servers->admits(host)) return {Kind::Portal, run.portal_token};
    if (closed) return {};

    if (const auto root = root_of(url, true)) return server_token(*root, run, kWaitForTry);
    // An address beside a root's services (a job's output, say) shares a proven root's verdict;
    // without a server root there is nothing to prove federation with.
    {
        std::lock_guard lock(mutex_);
        rootless_.insert(host);
    }
    if (withhold(host, std::string(kNotFederated)))
        logger().info("No token for " + sanitize_for_log(redact_url(url.substr(0, url.find_first_of("?#")))) +
                      ": the address names no server root");
    return {};
}

TokenChoice TokenRouter::settle(const std::string& url, const Run& run) {
    if (run.portal_token.empty()) return {};
    {
        std::lock_guard lock(mutex_);
        if (!servers_ || closed_) return {};
    }
    if (!may_prove(url)) return choose(url, run);
    const auto root = root_of(url, false);
    return root ? server_token(*root, run, kThirdTry) : TokenChoice{};
}

bool TokenRouter::may_prove(const std::string& url) const {
    const auto root = root_of(url);
    if (!root) return false;
    std::lock_guard lock(mutex_);
    if (closed_ || root->proof == Root::Proof::Refused || root->cause.empty()) return false;
    return root->tries < kTries;
}

std::optional<std::int64_t> TokenRouter::next_try_ms(const Root& root, const std::string& portal_token) {
    if (root.cause.empty()) return 0;  // nothing failed since the last token: ask when needed
    if (root.proof == Root::Proof::Refused || root.tries >= kTries) return std::nullopt;
    if (!root.stale_portal_token.empty() && root.stale_portal_token != portal_token) return 0;
    return root.last_try_ms + static_cast<std::int64_t>(root.retry_delay() * 1000);
}

TokenChoice TokenRouter::server_token(Root& root, const Run& run, double wait_limit) {
    using Kind = TokenChoice::Kind;
    using Proof = Root::Proof;
    // What a request takes without asking anything now: a fresh token; while the root's next try
    // is not due, the current token while it lasts; else, when that try is due within
    // `wait_limit`, a wait for it (`wait_ms`); else none. Nullopt: ask now. The caller holds mutex_.
    const auto settled = [&](std::int64_t now, std::int64_t& wait_ms) -> std::optional<TokenChoice> {
        wait_ms = 0;
        if (closed_ || root.proof == Proof::Refused) return TokenChoice{};
        if (root.proof == Proof::Proven && root.fresh(now)) return TokenChoice{Kind::Server, root.token};
        const auto next = next_try_ms(root, run.portal_token);
        if (next && *next <= now) return std::nullopt;
        if (root.usable(now)) return TokenChoice{Kind::Server, root.token};
        if (next && *next - now <= static_cast<std::int64_t>(wait_limit * 1000)) {
            wait_ms = *next - now;
            return std::nullopt;
        }
        return TokenChoice{};
    };
    // A settled request without a token: its host is named (once) with the root's cause.
    const auto without = [&](const TokenChoice& choice, const std::string& cause) {
        if (choice.token.empty() && !cause.empty()) withhold(root.host, cause);
        return choice;
    };
    for (;;) {
        std::optional<TokenChoice> choice;
        std::string cause;
        std::int64_t wait_ms = 0;
        {
            std::lock_guard lock(mutex_);
            choice = settled(now_ms(), wait_ms);
            cause = root.cause;
        }
        if (choice) return without(*choice, cause);
        if (wait_ms > 0) {
            // The next try is near: wait for it on the run's clock, holding nothing another
            // request needs.
            if (sleep_interruptible(static_cast<double>(wait_ms) / 1000, 0.5, run.cancelled)) throw CancelledInterrupt();
            continue;
        }
        BusyLock busy(mutex_, root.busy, run.cancelled);
        Proof proof;
        {
            // Another thread may have asked while this one waited.
            std::lock_guard lock(mutex_);
            choice = settled(now_ms(), wait_ms);
            cause = root.cause;
            proof = root.proof;
        }
        if (choice) return without(*choice, cause);
        if (wait_ms > 0) continue;  // another thread's try failed meanwhile: wait for the next
        if (proof == Proof::Unread) {
            const auto check = owner_check(root, run);
            if (check.verdict != Verdict::Proven) {
                failed(root, check);
                continue;
            }
            {
                // Its tries go on counting until a token comes: three per root in all.
                std::lock_guard lock(mutex_);
                root.proof = Proof::Proven;
                root.cause.clear();
            }
            logger().info("The server at " + sanitize_for_log(root.address) +
                          " names the portal as its owner: its requests take a server token from the portal");
        }
        {
            std::lock_guard lock(mutex_);
            if (closed_) return {};
            if (root.fresh(now_ms())) return {Kind::Server, root.token};
        }

        const auto check = exchange(root, run);
        {
            std::lock_guard lock(mutex_);
            if (closed_) return {};
            if (check.verdict == Verdict::Proven) {
                root.cause.clear();
                root.tries = 0;
                root.stale_portal_token.clear();
                // A host refused before and served now: the report says when its token came.
                if (const auto it = host_times_.find(root.host); it != host_times_.end() && it->second.issued_ms == 0)
                    it->second.issued_ms = std::max<std::int64_t>(now_ms(), 1);
                return {Kind::Server, root.token};
            }
            root.stale_portal_token = check.stale_portal_token ? run.portal_token : std::string();
        }
        failed(root, check);
    }
}

void TokenRouter::failed(Root& root, const Check& check) {
    const auto now = now_ms();
    bool final = false, kept = false;
    int tries = 0;
    double delay = 0;
    {
        std::lock_guard lock(mutex_);
        root.cause = check.cause;
        root.asked = check.asked;
        root.last_try_ms = now;
        root.event = ++events_;
        tries = ++root.tries;
        delay = root.retry_delay();
        // Only an answer decides; a passing failure leaves a proven root its token while it lasts.
        if (check.verdict == Verdict::Refused) {
            root.proof = Root::Proof::Refused;
            root.token.clear();
        }
        final = check.verdict == Verdict::Refused || root.tries >= kTries;
        kept = root.usable(now);
    }
    const std::string logged = sanitize_for_log(root.address) + ": " + check.cause +
                               (check.detail.empty() ? "" : " (" + sanitize_for_log(check.detail) + ")");
    if (kept)
        logger().debug("No new server token for " + logged + " this time: the current one serves while it lasts");
    else if (final)
        logger().info("No token for " + logged +
                      (check.verdict == Verdict::Undecided ? fmt::format(", after {} tries", tries) : std::string()));
    else
        logger().info("No token for " + logged +
                      fmt::format(" this time (try {} of {}): asked again after {:g} s", tries, kTries, delay));
}

// A request to a server that proves nothing yet, or for its token: small answers, soon.
HttpRequest TokenRouter::bounded_request(const Run& run) {
    HttpRequest req;
    req.connect_timeout = 10;
    req.read_timeout = 30;
    req.max_answer_bytes = kAnswerBytes;
    req.total_timeout = kAnswerSeconds;
    req.should_abort = run.cancelled;
    return req;
}

namespace {

// One bounded read of a small JSON answer: the body, or why a check could not use it (undecided
// for a passing failure).
struct SmallAnswer {
    std::optional<nlohmann::json> body;
    int status = 0;
    bool passing = false;
    std::string why;
    std::optional<double> asked;  // a 429 or 503 answer's Retry-After: the next try waits it
};

SmallAnswer read_small(HttpSession& session, const HttpRequest& req, std::string_view what) {
    SmallAnswer out;
    HttpResponse resp;
    try {
        resp = session.request(req);
    } catch (const HttpError& e) {
        // A transport failure or a time-out passes; an answer past the bound does not.
        out.passing = e.kind() != HttpFailureKind::Other;
        out.why = std::string(what) + " could not be read (" + server_words(e.what()) + ")";
        return out;
    } catch (const std::exception& e) {
        out.why = std::string(what) + " could not be read (" + server_words(e.what()) + ")";
        return out;
    }
    out.status = resp.status;
    if (const auto refusal = refusal_of(resp)) out.asked = refusal->asked;
    try {
        out.body = parse_answer(resp.body);
    } catch (const nlohmann::json::exception& e) {
        out.passing = passing_code(resp.status);
        out.why = resp.status == 200 ? std::string(what) + " is not JSON the engine takes (" + server_words(e.what()) + ")"
                                     : fmt::format("{} answered HTTP {}", what, resp.status);
        return out;
    }
    if (const auto envelope = find_error_envelope(*out.body)) {
        out.passing = passing_code(envelope->code);
        out.why = sanitize_for_log(fmt::format("{} answered error {}: {}", what, envelope->code, server_words(envelope->message)));
        out.body.reset();
        return out;
    }
    if (resp.status != 200) {
        out.passing = passing_code(resp.status);
        out.why = fmt::format("{} answered HTTP {}", what, resp.status);
        out.body.reset();
    }
    return out;
}

}  // namespace

TokenRouter::Check TokenRouter::owner_check(const Root& root, const Run& run) {
    if (!run.session) return {Verdict::Refused, with_why(kUnchecked, "the run has no HTTP session"), ""};
    HttpRequest req = bounded_request(run);
    req.url = root.address + "/rest/info";
    req.params = {{"f", "json"}};
    const auto answer = read_small(*run.session, req, "its rest/info");
    if (!answer.body)
        return {answer.passing ? Verdict::Undecided : Verdict::Refused, with_why(kUnchecked, answer.why), "", false,
                answer.asked};
    const auto& body = *answer.body;
    const auto it = body.is_object() ? body.find("owningSystemUrl") : body.end();
    if (!body.is_object() || it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return {Verdict::Refused, std::string(kNotFederated), "its rest/info names no owning portal"};
    const auto owner = normalised_address(it->get<std::string>());
    const auto portal = normalised_address(run.portal_url);
    if (owner && portal && *owner == *portal) return {Verdict::Proven, "", ""};
    // Federation may know the portal by another of its names: the one the portal declares. Until
    // the portal's own page answers, the server's claim can be neither taken nor refused.
    const std::string named = server_words(it->get<std::string>());
    if (owner) {
        const auto name = portal_alias(run);
        if (!name.known)
            return {Verdict::Undecided, with_why(kUnchecked, name.why), "its rest/info names " + named, false,
                    name.asked};
        if (name.alias && *owner == *name.alias) return {Verdict::Proven, "", ""};
    }
    return {Verdict::Refused, std::string(kNotFederated), "its rest/info names another owner (" + named + ")"};
}

TokenRouter::PortalName TokenRouter::portal_alias(const Run& run) {
    BusyLock busy(mutex_, portal_info_busy_, run.cancelled);
    {
        std::lock_guard lock(mutex_);
        if (portal_info_read_) return {true, portal_alias_, ""};
    }
    PortalName name{true, std::nullopt, ""};
    if (run.session) {
        // The configured portal's own address only, without a token.
        HttpRequest req = bounded_request(run);
        req.url = sign_in_referer(run.portal_url) + "/sharing/rest/info";
        req.params = {{"f", "json"}};
        const auto answer = read_small(*run.session, req, "the portal's own page");
        if (answer.body && answer.body->is_object()) {
            const auto it = answer.body->find("owningSystemUrl");
            if (it != answer.body->end() && it->is_string()) name.alias = normalised_address(it->get<std::string>());
        }
        if (!answer.body && answer.passing) {
            // Not now rather than no: asked again at the next try of the server that needs it.
            logger().info("The portal's own name could not be read this time: " + answer.why);
            return {false, std::nullopt, answer.why, answer.asked};
        }
        if (name.alias)
            logger().info("The portal names itself " + sanitize_for_log(*name.alias) + " to its servers");
        else
            logger().debug("The portal names no other address for itself" +
                           (answer.why.empty() ? std::string() : ": " + answer.why));
    }
    std::lock_guard lock(mutex_);
    portal_info_read_ = true;
    portal_alias_ = name.alias;
    return name;
}

TokenRouter::Check TokenRouter::exchange(Root& root, const Run& run) {
    // Always the configured portal's own generateToken, never an address the server names.
    const std::string url = sign_in_referer(run.portal_url) + "/sharing/rest/generateToken";
    if (!run.session) return {Verdict::Refused, with_why(kPortalIssuedNone, "the run has no HTTP session"), ""};
    if (!should_add_token_to_portal_call(url, run.portal_url))
        return {Verdict::Refused, with_why(kPortalIssuedNone, "the portal's address takes no token"), ""};
    std::string referer = this->referer();
    if (referer.empty()) referer = sign_in_referer(run.portal_url);
    HttpRequest req = bounded_request(run);
    req.method = "POST";
    req.url = url;
    req.form = {{"token", run.portal_token},
                {"serverUrl", root.address},
                {"client", "referer"},
                {"referer", referer},
                {"f", "json"}};
    HttpResponse resp;
    try {
        resp = run.session->request(req);
    } catch (const std::exception& e) {
        return {Verdict::Undecided, with_why(kPortalIssuedNone, server_words(e.what())), ""};
    }
    auto check = exchange_answer(root, resp);
    if (const auto refusal = refusal_of(resp)) check.asked = refusal->asked;
    return check;
}

TokenRouter::Check TokenRouter::exchange_answer(Root& root, const HttpResponse& resp) {
    nlohmann::json body;
    try {
        body = parse_answer(resp.body);
    } catch (const nlohmann::json::exception&) {
        const bool passing = passing_code(resp.status);
        if (resp.status != 200) {
            return {passing ? Verdict::Undecided : Verdict::Refused,
                    with_why(passing ? kPortalIssuedNone : kPortalRefused, fmt::format("HTTP {}", resp.status)), "",
                    resp.status == 498 || resp.status == 499};
        }
        return {Verdict::Refused, with_why(kPortalIssuedNone, "an answer that is not JSON the engine takes, HTTP 200"),
                ""};
    }
    if (const auto envelope = find_error_envelope(body)) {
        const auto error = sanitize_for_log(fmt::format("error {}: {}", envelope->code, server_words(envelope->message)));
        if (passing_code(envelope->code))
            return {Verdict::Undecided, with_why(kPortalIssuedNone, error), "",
                    envelope->code == 498 || envelope->code == 499};
        return {Verdict::Refused, with_why(kPortalRefused, error), ""};
    }
    if (resp.status != 200) {
        const bool passing = passing_code(resp.status);
        return {passing ? Verdict::Undecided : Verdict::Refused,
                with_why(passing ? kPortalIssuedNone : kPortalRefused, fmt::format("HTTP {}", resp.status)), "",
                resp.status == 498 || resp.status == 499};
    }
    const auto token = body.is_object() ? body.find("token") : body.end();
    if (!body.is_object() || token == body.end() || !token->is_string() || token->get_ref<const std::string&>().empty())
        return {Verdict::Refused, with_why(kPortalIssuedNone, "an answer without a token, HTTP 200"), ""};
    std::int64_t expires = json_integer_member(body, "expires").value_or(0);
    if (const auto it = body.find("expires"); expires == 0 && it != body.end() && it->is_string()) {
        try {
            expires = std::stoll(it->get<std::string>());
        } catch (const std::exception&) {
            expires = 0;  // no expiry known: renewed when the server refuses it
        }
    }
    const auto now = now_ms();
    std::lock_guard lock(mutex_);
    root.token = token->get<std::string>();
    root.stale = false;
    root.expires_ms = expires > now ? expires : 0;
    root.renew_at_ms = 0;
    if (expires > now) {
        const auto margin = std::min<std::int64_t>(static_cast<std::int64_t>(kRenewalMargin * 1000), (expires - now) / 2);
        root.renew_at_ms = expires - margin;
    }
    return {Verdict::Proven, "", ""};
}

bool TokenRouter::withhold(const std::string& host, const std::string& cause) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = withheld_set_.insert(host).second;
        if (first) withheld_.push_back(host);
        auto& times = host_times_[host];
        // Refused again after a token came: it is named again, and a later token dated anew.
        if (times.issued_ms != 0) first = true;
        times.withheld_ms = now_ms();
        times.issued_ms = 0;
    }
    if (first) logger().warning("Token withheld from " + host + ": " + cause);
    return first;
}

std::optional<std::string> TokenRouter::host_cause(const std::string& host, std::int64_t now) const {
    const Root* latest = nullptr;
    for (const auto& [key, root] : roots_)
        if (root->host == host && root->withholds(now) && (!latest || root->event > latest->event)) latest = root.get();
    if (latest) return latest->cause;
    if (rootless_.contains(host)) return std::string(kNotFederated);
    return std::nullopt;
}

std::optional<std::string> TokenRouter::withheld_reason(const std::string& url) const {
    const std::string host = url_host(url);
    const auto address = parse_address(url);
    if (host.empty() || !address) return std::nullopt;
    const auto reason = [&host](const std::string& cause) { return "token withheld from " + host + ": " + cause; };
    const auto now = now_ms();
    std::lock_guard lock(mutex_);
    if (const auto end = root_end(address->path)) {
        const auto it = roots_.find(address->origin() + address->path.substr(0, *end));
        if (it == roots_.end() || !it->second->withholds(now)) return std::nullopt;
        return reason(it->second->cause);
    }
    if (const auto under = root_under(address->origin() + address->path))
        return under->withholds(now) ? std::optional(reason(under->cause)) : std::nullopt;
    if (!rootless_.contains(host)) return std::nullopt;
    return reason(std::string(kNotFederated));
}

std::shared_ptr<TokenRouter::Root> TokenRouter::root_under(const std::string& here) const {
    std::shared_ptr<Root> found;
    std::size_t longest = 0;
    for (const auto& [key, root] : roots_) {
        if (key.size() < longest) continue;
        if (here.rfind(key, 0) == 0 && (here.size() == key.size() || here[key.size()] == '/')) {
            found = root;
            longest = key.size();
        }
    }
    return found;
}

std::vector<std::string> TokenRouter::withheld_hosts() const {
    const auto now = now_ms();
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& host : withheld_)
        if (host_cause(host, now)) out.push_back(host);
    return out;
}

std::optional<std::string> TokenRouter::withheld_cause(const std::string& host) const {
    const auto now = now_ms();
    std::lock_guard lock(mutex_);
    return host_cause(host, now);
}

std::vector<TokenRouter::HostRecord> TokenRouter::host_history() const {
    const auto now = now_ms();
    std::lock_guard lock(mutex_);
    std::vector<HostRecord> out;
    for (const auto& host : withheld_) {
        HostRecord record{host, host_cause(host, now), 0};
        if (!record.cause)
            if (const auto it = host_times_.find(host); it != host_times_.end() && it->second.issued_ms != 0)
                record.token_issued_at = static_cast<double>(it->second.issued_ms) / 1000;
        out.push_back(std::move(record));
    }
    return out;
}

namespace {

// Whether a body could be the portal's error envelope ({"error": {"code": ..., "message": ...}}):
// an object of at most a few kilobytes. Only such a body is read again for an expired token;
// the caller reads a larger answer for itself, and a second whole parse of it here would double
// its cost for an answer that cannot be an envelope.
bool is_envelope_sized(std::string_view body) {
    constexpr std::size_t kMaxEnvelopeBytes = 64 << 10;
    if (body.size() > kMaxEnvelopeBytes) return false;
    const auto first = body.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && body[first] == '{';
}

}  // namespace

void TokenRouter::observe(const std::string&, const std::string& token, const HttpResponse& answer) {
    if (token.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (std::none_of(roots_.begin(), roots_.end(), [&](const auto& r) { return r.second->token == token; })) return;
    }
    bool invalid = answer.status == 498;
    if (!invalid && is_envelope_sized(answer.body) && answer.body.find("498") != std::string::npos) {
        const auto envelope = find_error_envelope(parse_answer_or_discarded(answer.body));
        invalid = envelope && envelope->code == 498;
    }
    if (!invalid) return;
    std::vector<std::string> renewed;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, root] : roots_) {
            if (root->token != token || root->stale) continue;
            root->stale = true;
            renewed.push_back(root->address);
        }
    }
    for (const auto& address : renewed)
        logger().info("The server at " + sanitize_for_log(address) +
                      " refused its server token (498): a new one is asked for before its next request");
}

void TokenRouter::forget() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& [key, root] : roots_) {
        root->token.clear();
        root->expires_ms = root->renew_at_ms = 0;
    }
}

}  // namespace vellumir
