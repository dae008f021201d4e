#include "support/fake_portal.hpp"

#include "companions/runtime/virtual_clock.hpp"
#include "support/fake_oauth_page.hpp"
#include "support/item_search.hpp"
#include "support/test_env.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <random>
#include <regex>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace vellumir::testing {
namespace {

using nlohmann::json;

// Shared by the endpoints that refuse a viewer with code 403, so that their wording stays the
// same.
const char* const kNoPermission = "You do not have permissions to access this resource or perform this operation.";


// Decodes form encoding: "a%2Bb+c" becomes "a+b c". A percent sign without two hex digits after it
// is kept as it stands, so "%4" or "100%" passes through and stoi never sees text it would throw
// on.
std::string url_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// httplib keeps parameters in a sorted map; the log must keep the order they were sent in.
void parse_pairs(std::string_view text, ParamList& out) {
    while (!text.empty()) {
        auto amp = text.find('&');
        auto part = text.substr(0, amp);
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos)
                out.emplace_back(url_decode(part), "");
            else
                out.emplace_back(url_decode(part.substr(0, eq)), url_decode(part.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
}

// Gives the path without the "/portal" context, so one pattern serves both spellings:
// "/portal/sharing/rest/" becomes "/sharing/rest" and "/portal" becomes "/". Erasing 7 characters
// leaves the slash that follows the prefix, and "/portalx" is not touched because the test wants
// that slash or the end.
std::string strip_prefix(const std::string& path) {
    std::string p = path;
    if (p.rfind("/portal/", 0) == 0 || p == "/portal") p.erase(0, 7);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p.empty() ? "/" : p;
}

// A pattern may be written with or without "/portal"; either must match the whole path, not a part
// of it. The results in m point into the string that matched, so the caller must copy the captures
// while both strings are still alive.
bool path_matches(const std::regex& re, const std::string& rest_path, const std::string& path, std::smatch* m = nullptr) {
    std::smatch local;
    auto& target = m ? *m : local;
    return std::regex_match(rest_path, target, re) || std::regex_match(path, target, re);
}

// Used for the heading of the HTML page that a status fault sends when it has no body of its own.
const char* reason_phrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Error";
    }
}

// Ports come in network byte order, hence ntohs. Other families, such as Unix sockets, give 0,
// which no connected TCP port equals.
std::uint16_t port_of(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    return 0;
}

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

// Looks at every descriptor of the process to find the server side of one connection. Other
// threads (the client under test) open and close descriptors meanwhile; that is harmless here,
// because the connection sought stays open while its handler runs, but ThreadSanitizer would
// report each such look as a race on the descriptor, so these reads are hidden from it.
int find_connection_socket(int local_port, int remote_port) {
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
    int found = -1;
    std::error_code ec;
    // With the error_code overload a directory that cannot be opened gives an empty loop instead
    // of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        struct stat st {};
        // A descriptor listed a moment ago may be closed by now or be a plain file; both are
        // skipped.
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t local_len = sizeof local, peer_len = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
        // Fails for a socket without a peer, which leaves out the listening socket although its
        // local port is the right one.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
        if (port_of(local) == local_port && port_of(peer) == remote_port) {
            found = fd;
            break;
        }
    }
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
    return found;
}

// httplib gives a handler no socket; shut the connection's socket down so that the client sees
// it close unanswered.
void drop_connection(const httplib::Request& req) {
    const int fd = req.ssl ? SSL_get_fd(req.ssl) : find_connection_socket(req.local_port, req.remote_port);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Gives 64 characters with a dot at position 32. The generator is thread_local because several
// workers may issue tokens at the same time.
std::string random_token() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // The array holds 64 characters and the terminating zero, so sizeof is 65 and the last index
    // to pick is 63.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string t;
    for (int i = 0; i < 64; ++i) t += alphabet[pick(rng)];
    t[32] = '.';  // real tokens carry punctuation; clients must encode them properly
    return t;
}

std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The short form is what others may see of a user; full adds the address, role and privileges. The
// extra fields are merged last, in both forms, so a fixture can replace a computed value but can
// also put a field into the short form.
json user_json(const FakeOrg& org, const FakeUser& u, bool full) {
    json j = {{"username", u.username}, {"fullName", u.fullName}, {"orgId", org.self.value("id", "")}};
    if (full) {
        j["email"] = u.email;
        j["role"] = u.role;
        j["roleId"] = u.roleId.empty() ? u.role : u.roleId;
        j["privileges"] = u.privileges;
        j["provider"] = "arcgis";
    }
    j.update(u.extra);
    return j;
}

// The tags start as an empty array so that the key is present even if the fixture gives none;
// extra is merged last and wins.
json group_json(const FakeGroup& g) {
    json j = {{"id", g.id}, {"title", g.title}, {"owner", g.owner}, {"access", g.access}, {"tags", json::array()}};
    j.update(g.extra);
    return j;
}

// Fixtures write "{portal}" where an address on the fake itself belongs (service URLs), since
// the port is only known once it runs.
std::string expand(std::string text, const std::string& base) {
    static const std::string marker = "{portal}";
    // The search goes on behind the inserted text, so a base that held the marker itself could not
    // make the loop endless.
    for (auto pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + base.size()))
        text.replace(pos, marker.size(), base);
    // "{portal:<host>}": the base under another host name, same scheme and port.
    static const std::string named = "{portal:";
    const auto authority = base.find("://") + 3;
    const auto path = base.find('/', authority);
    // Searching backwards from the path finds the port's colon. If the base has no port, the colon
    // found is the one of the scheme, which lies before the authority; the test "port > authority"
    // then leaves the port out.
    const auto port = base.rfind(':', path);
    for (auto pos = text.find(named); pos != std::string::npos; pos = text.find(named, pos + 1)) {
        const auto close = text.find('}', pos);
        // A marker without its closing brace is left in the text as it is.
        if (close == std::string::npos) break;
        const auto host = text.substr(pos + named.size(), close - pos - named.size());
        const auto replacement = base.substr(0, authority) + host +
                                 (port > authority ? base.substr(port, path - port) : std::string()) + base.substr(path);
        text.replace(pos, close + 1 - pos, replacement);
    }
    return text;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A server root as the portal compares it: lower-case scheme and host, no trailing slash.
std::string normalise_root(std::string url) {
    const auto scheme = url.find("://");
    if (scheme != std::string::npos) {
        const auto path = url.find('/', scheme + 3);
        const auto authority_end = path == std::string::npos ? url.size() : path;
        url = lower(url.substr(0, authority_end)) + url.substr(authority_end);
    }
    while (url.ends_with('/')) url.pop_back();
    return url;
}

// The added slash keeps neighbours apart: root ".../server" covers ".../server/rest" but not
// ".../server2". The root must come without a trailing slash, as normalise_root gives it.
bool under_root(const std::string& address, const std::string& root) {
    return address == root || address.starts_with(root + "/");
}

}  // namespace

// Values for an owningSystemUrl that do not name this portal, each with a label. The first,
// nullopt, stands for a server that makes no claim. The placeholders are still unfilled, since the
// port is known only at run time; expand_claim puts them in.
const std::vector<OwnerClaim>& claims_not_the_portal() {
    static const std::vector<OwnerClaim> claims = {
        {"no owner", std::nullopt},
        {"another portal", "https://gis.example.com/portal"},
        {"the address with more path", "{portal}/extra"},
        {"the address after another", "https://other.localhost:{port}/{portal}"},
        {"the address without its path", "https://127.0.0.1:{port}"},
        {"another port", "https://127.0.0.1:{other_port}/portal"},
        {"plain http", "http://127.0.0.1:{port}/portal"},
    };
    return claims;
}

// Builds the record that item endpoints send. An empty name, url or folder becomes null rather
// than an empty string. base fills the markers in the url, so the caller passes the address the
// client used.
json item_json(const FakeOrg& org, const FakeItem& i, const std::string& base) {
    json j = {{"id", i.id},
              {"owner", i.owner},
              {"orgId", org.self.value("id", "")},
              {"created", i.created},
              {"modified", i.modified},
              {"name", i.name.empty() ? json(nullptr) : json(i.name)},
              {"title", i.title},
              {"type", i.type},
              {"typeKeywords", i.typeKeywords},
              {"description", nullptr},
              {"tags", i.tags},
              {"snippet", nullptr},
              {"thumbnail", nullptr},
              {"categories", i.categories},
              {"url", i.url.empty() ? json(nullptr) : json(expand(i.url, base))},
              {"access", i.access},
              {"size", i.size()},
              {"protected", false},
              {"ownerFolder", i.folder.empty() ? json(nullptr) : json(i.folder)}};
    if (!i.thumbnail.empty()) j["thumbnail"] = i.thumbnail;
    // Merged last, so a fixture can override any field above, the computed ones included. Values
    // from extra are not expanded here.
    j.update(i.extra);
    return j;
}

// ---- requests, responses, faults -------------------------------------------------------------

std::optional<std::string> FakeRequest::param(const std::string& name) const {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return std::nullopt;
}

std::string FakeRequest::param_or(const std::string& name, const std::string& fallback) const {
    return param(name).value_or(fallback);
}

FakeResponse FakeResponse::json(const nlohmann::json& value, int status) {
    FakeResponse r;
    r.status = status;
    r.body = value.dump();
    return r;
}

// The code goes into the JSON body and not into the HTTP status, which stays at the default of
// json(). A client therefore has to read the body to see the failure.
FakeResponse FakeResponse::error(int code, const std::string& message, std::vector<std::string> details) {
    return json({{"error", {{"code", code}, {"message", message}, {"details", std::move(details)}}}});
}

FakeResponse FakeResponse::item_gone() {
    return json({{"error",
                  {{"code", 400},
                   {"messageCode", "CONT_0001"},
                   {"message", "Item does not exist or is inaccessible."},
                   {"details", json::array()}}}});
}

// Tells handle to shut the connection down after a handler has done its work. This differs from
// Fault::drop, with which no handler runs.
FakeResponse FakeResponse::dropped() {
    FakeResponse r;
    r.drop = true;
    return r;
}

FakeResponse FakeResponse::redirect(int status, std::string location) {
    // The text is built before location is moved into the header; the other order would leave an
    // empty address in the body.
    FakeResponse r = bytes("Moved to " + location, "text/plain");
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

FakeResponse FakeResponse::bytes(std::string data, std::string content_type) {
    FakeResponse r;
    r.body = std::move(data);
    r.content_type = std::move(content_type);
    return r;
}

Fault Fault::ok() { return Fault{}; }

Fault Fault::status(int http_status) {
    Fault f;
    f.kind_ = Kind::Status;
    f.status_ = http_status;
    return f;
}

// The same body as FakeResponse::item_gone, sent through a status fault with 200. json_body_ is
// needed because handle labels the body of a status fault as text/html otherwise.
Fault Fault::item_gone() {
    Fault f = status(200).body(FakeResponse::item_gone().body);
    f.json_body_ = true;
    return f;
}

// As item_gone, but the HTTP status says 400 as well, for clients that look at the status before
// the body.
Fault Fault::item_gone_http() {
    Fault f = status(400).body(FakeResponse::item_gone().body);
    f.json_body_ = true;
    return f;
}

Fault Fault::envelope(int code, std::string message, std::vector<std::string> details) {
    Fault f;
    f.kind_ = Kind::Envelope;
    f.code_ = code;
    f.message_ = std::move(message);
    f.details_ = std::move(details);
    return f;
}

Fault Fault::invalid_token() { return envelope(498, "Invalid token."); }
Fault Fault::token_required() { return envelope(499, "Token Required"); }

Fault Fault::drop() {
    Fault f;
    f.kind_ = Kind::Drop;
    return f;
}

Fault Fault::malformed_json() {
    Fault f;
    f.kind_ = Kind::Malformed;
    return f;
}

// A fault of kind Pass: the request waits and is then answered as usual.
Fault Fault::delay(std::chrono::milliseconds wait) { return ok().delayed(wait); }

// Like the other setters it returns the fault itself, so calls can be chained. The value is sent
// as given, and handle uses it for status and envelope faults.
Fault& Fault::retry_after(std::string value) {
    retry_after_ = std::move(value);
    return *this;
}

Fault& Fault::body(std::string text) {
    body_ = std::move(text);
    return *this;
}

Fault& Fault::delayed(std::chrono::milliseconds wait) {
    delay_ = wait;
    return *this;
}

// The function runs on the worker's thread after the delay and before the answer is made, with no
// portal lock held, so it may change the portal that this very request then sees.
Fault& Fault::after(std::function<void()> before) {
    before_ = std::move(before);
    return *this;
}

// The text that handle stores in the log, such as "status 503 after 200ms".
std::string Fault::describe() const {
    std::string d;
    switch (kind_) {
        case Kind::Pass: d = "ok"; break;
        case Kind::Status: d = "status " + std::to_string(status_); break;
        case Kind::Envelope: d = "envelope " + std::to_string(code_); break;
        case Kind::Drop: d = "drop"; break;
        case Kind::Malformed: d = "malformed"; break;
    }
    if (delay_.count() > 0) d += " after " + std::to_string(delay_.count()) + "ms";
    if (before_) d += " after the test's event";
    return d;
}

// ---- the server --------------------------------------------------------------------------------

FakePortal::FakePortal(FakeOrg org) : FakePortal(std::move(org), Options{}) {}

FakePortal::FakePortal(FakeOrg org, Options options)
    : options_(options), org_(std::move(org)), token_lifetime_(std::chrono::seconds(org_.token_expiry_seconds)) {
    // A dropped connection makes the server write into a closed socket; TLS writes do not
    // suppress SIGPIPE themselves.
    std::signal(SIGPIPE, SIG_IGN);
    if (options_.https) {
        const auto ca = test_ca_dir();
        server_ = std::make_unique<httplib::SSLServer>((ca / "server.pem").c_str(), (ca / "server.key").c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) throw std::runtime_error("fake portal: the server could not be set up");
    // Clients keep connections alive, and each idle one holds a worker: give the pool room.
    server_->new_task_queue = [workers = static_cast<std::size_t>(std::max(1, options_.workers))] {
        return new httplib::ThreadPool(workers);
    };
    server_->set_keep_alive_timeout(options_.keep_alive_idle_seconds);
    // A maximum of 1 request per connection is how keep-alive is switched off.
    server_->set_keep_alive_max_count(
        options_.keep_alive ? static_cast<std::size_t>(std::max(1, options_.keep_alive_requests)) : 1);
    // Small JSON answers must not wait for delayed acknowledgements of the previous segment.
    server_->set_tcp_nodelay(true);
    // One handler takes every path of the four methods; the choice of endpoint is made in
    // dispatch, where tests can add routes while the server runs.
    auto handler = [this](const httplib::Request& q, httplib::Response& s) { handle(q, s); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    // Binding happens here and not on the listener thread, so port_ is settled when the
    // constructor returns and a failure can be thrown to the caller.
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else if (server_->bind_to_port("127.0.0.1", options_.port)) {
        port_ = options_.port;
    }
    if (port_ <= 0) throw std::runtime_error("fake portal: cannot listen on 127.0.0.1:" + std::to_string(options_.port));
    // Changed only through with_org, which says when: the look-ups may keep indexes.
    org_.index_lookups(true);
    // Started last, when the port is bound and org_ is ready, so no request can meet a half-built
    // portal. The throws above come before it and leave no thread to join.
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only works on a running server.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: stopping_ is set and announced first, so that handlers inside a delay wake up
// and return; then the server stops and the thread is joined. Otherwise the join would have to
// wait out the delays. The join comes before the members go, because handlers use them.
FakePortal::~FakePortal() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    server_->stop();
    if (listener_.joinable()) listener_.join();
}

std::string FakePortal::base_url(const std::string& host) const { return root_url(host) + "/portal"; }

std::string FakePortal::root_url(const std::string& host) const {
    return std::string(options_.https ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

// The form that libcurl's CURLOPT_RESOLVE takes, so that a client reaches this server under any
// host name without DNS.
std::string FakePortal::resolve_entry(const std::string& host) const {
    return host + ":" + std::to_string(port_) + ":127.0.0.1";
}

// The pattern is compiled before the lock is taken, so a bad one throws with the routes unchanged.
// dispatch goes through the routes from the back, so a later route overrides an earlier one and
// the built-in endpoints. Method "*" stands for any method.
void FakePortal::add_route(std::string method, std::string path_regex, RouteHandler handler, bool check_token) {
    std::regex re(path_regex);
    std::lock_guard lock(mutex_);
    routes_.push_back({std::move(method), std::move(re), std::move(handler), check_token});
}

// Faults are handed out one per matching request, in the order given. Scripting the same pattern
// text again replaces the old script, along with whatever it had left, and starts from the first
// fault; an empty list thus switches the pattern off.
void FakePortal::script(std::string path_pattern, std::vector<Fault> faults) {
    std::regex re(path_pattern);
    std::lock_guard lock(mutex_);
    std::erase_if(scripts_, [&](const Script& s) { return s.pattern == path_pattern; });
    scripts_.push_back({std::move(path_pattern), std::move(re), std::move(faults), 0});
}

// Sets the fault for the rest/info addresses of the server hosts. A positive times counts down
// with each request, 0 turns it off, and a negative number is never counted down, so the fault
// stays.
void FakePortal::fail_server_info(Fault fault, int times) {
    std::lock_guard lock(mutex_);
    info_failing_ = {std::move(fault), times};
}

void FakePortal::fail_server_tokens(Fault fault, int times) {
    std::lock_guard lock(mutex_);
    exchange_failing_ = {std::move(fault), times};
}

// Covers two kinds of request: a token exchange and a server's rest/info. is_server_info takes
// org_mutex_, so it is asked before mutex_ is locked; the two locks are not held together here.
std::optional<Fault> FakePortal::federation_fault(const FakeRequest& req) {
    const bool exchange = req.rest_path == "/sharing/rest/generateToken" && req.param("serverUrl").has_value();
    const bool info = !exchange && is_server_info(req);
    if (!exchange && !info) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto& failing = exchange ? exchange_failing_ : info_failing_;
    if (failing.left == 0) return std::nullopt;
    // With times 2, two requests fail and the third finds 0 and passes. Negative values are left
    // alone and keep failing.
    if (failing.left > 0) --failing.left;
    return failing.fault;
}

// Counts the attempts in the log, refused ones included, since the last clear_requests.
std::size_t FakePortal::sign_ins() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [](const FakeRequest& r) {
        return r.rest_path == "/sharing/rest/generateToken" && r.param("username").has_value();
    }));
}

// As sign_ins, but for requests that name a serverUrl, whatever the answer was.
std::size_t FakePortal::exchanges() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [](const FakeRequest& r) {
        return r.rest_path == "/sharing/rest/generateToken" && r.param("serverUrl").has_value();
    }));
}

void FakePortal::clear_scripts() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
}

// Expired tokens stay known, so that the request log can still tell what a request carried.
void FakePortal::expire_all_tokens() {
    std::lock_guard lock(mutex_);
    for (auto& [token, info] : tokens_) info.expires = std::chrono::system_clock::time_point::min();
}

void FakePortal::expire_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    // A token that is not known is ignored, not added.
    if (auto it = tokens_.find(token); it != tokens_.end())
        it->second.expires = std::chrono::system_clock::time_point::min();
}

bool FakePortal::token_valid(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    return it != tokens_.end() && it->second.expires > token_now();
}

// Affects tokens issued from now on; those already issued keep their expiry. The value is also the
// ceiling for what a client may ask for in granted_lifetime.
void FakePortal::set_token_expiry(std::chrono::milliseconds lifetime) {
    std::lock_guard lock(mutex_);
    token_lifetime_ = lifetime;
}

// Steps add up, and the sum is applied on top of the system clock or the run clock. Tokens age by
// it, while the times in the request log do not move.
void FakePortal::advance_token_clock(std::chrono::milliseconds by) { token_clock_ahead_ms_ += by.count(); }

void FakePortal::run_on_clock(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(clock_mutex_);
    run_clock_ = std::move(clock);
}

std::shared_ptr<Clock> FakePortal::run_clock() const {
    std::lock_guard lock(clock_mutex_);
    return run_clock_;
}

// The one source of time for tokens. A run clock, if set, replaces the system time, with its
// seconds read as seconds since the epoch: clock time 100.5 with 2000 ms ahead gives 102.5 s. It
// takes clock_mutex_, also from callers that hold mutex_, so mutex_ must not be taken while
// clock_mutex_ is held.
std::chrono::system_clock::time_point FakePortal::token_now() const {
    const auto ahead = std::chrono::milliseconds(token_clock_ahead_ms_.load());
    if (const auto clock = run_clock())
        return std::chrono::system_clock::time_point(
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(clock->time()))) +
               ahead;
    return std::chrono::system_clock::now() + ahead;
}

std::string FakePortal::issue_token(const std::string& username) {
    std::chrono::milliseconds lifetime;
    {
        // Released before new_token, which locks mutex_ itself.
        std::lock_guard lock(mutex_);
        lifetime = token_lifetime_;
    }
    return new_token(username, "", lifetime);
}

// The only place that adds to tokens_. An empty server_root marks a portal token; any other value
// ties the token to that root and must be normalised already, since token_user compares it as
// text.
std::string FakePortal::new_token(const std::string& username, const std::string& referer,
                                  std::chrono::milliseconds lifetime, const std::string& server_root) {
    auto token = random_token();
    std::lock_guard lock(mutex_);
    tokens_[token] = {username, token_now() + lifetime, referer, server_root};
    return token;
}

// Reads tokens_ without locking, so the caller must hold mutex_. Expiry plays no part: an expired
// token still counts as a portal or server token, and Unknown is left for text that this portal
// did not issue. Without a token the kind keeps its default.
void FakePortal::classify_token(FakeRequest& req) const {
    if (req.token.empty()) return;
    const auto it = tokens_.find(req.token);
    if (it == tokens_.end()) {
        req.token_kind = TokenKind::Unknown;
    } else if (it->second.server_root.empty()) {
        req.token_kind = TokenKind::Portal;
    } else {
        req.token_kind = TokenKind::Server;
        req.token_root = it->second.server_root;
    }
}

// A server token counts only at addresses under its root; the host decides, as for a real
// server, so the portal's own API under the server's host name refuses it too.
std::string FakePortal::token_user(const FakeRequest& req) const {
    std::lock_guard lock(mutex_);
    const auto it = tokens_.find(req.token);
    if (it == tokens_.end() || it->second.expires <= token_now()) return "";
    if (!it->second.server_root.empty()) {
        // A request without a Host header is taken to have come to the address the server listens
        // on.
        const auto host = req.host.empty() ? "127.0.0.1:" + std::to_string(port_) : req.host;
        // Built from the full path, not rest_path, because a root includes its context. The host
        // is lowered to match the normalised root.
        const auto address = std::string(options_.https ? "https://" : "http://") + lower(host) + req.path;
        if (!under_root(address, it->second.server_root)) return "";
    }
    return it->second.username;
}

// Gives copies, so the result stays as it is while more requests arrive. The filter needs to match
// just a part of the full path, unlike the patterns of routes and scripts, which must match it
// whole.
std::vector<FakeRequest> FakePortal::requests(const std::string& path_filter) const {
    std::lock_guard lock(mutex_);
    if (path_filter.empty()) return log_;
    std::regex re(path_filter);
    std::vector<FakeRequest> out;
    for (const auto& r : log_)
        if (std::regex_search(r.path, re)) out.push_back(r);
    return out;
}

void FakePortal::clear_requests() {
    std::lock_guard lock(mutex_);
    // Keeps request indexes unique over a clear. After 5 requests and a clear the next index is 5,
    // and a request with index 3 that finishes late is recognized as gone instead of writing into
    // a newer entry.
    log_base_ += log_.size();
    log_.clear();
}

void FakePortal::finish_log(std::size_t index, int status, const std::string& fault) {
    std::lock_guard lock(mutex_);
    // The log may have been cleared while the request ran.
    if (index >= log_base_ && index - log_base_ < log_.size()) {
        log_[index - log_base_].status = status;
        log_[index - log_base_].fault = fault;
    }
}

// True when the whole time has passed, false when the portal is being destroyed: both waits return
// the state of stopping_, which is turned round here. A run clock that is not a VirtualClock does
// not count, and the wait takes real time.
bool FakePortal::wait_or_stop(std::chrono::milliseconds wait) {
    if (auto clock = std::dynamic_pointer_cast<VirtualClock>(run_clock())) {
        VirtualClock::StandIn stand_in(clock);
        std::unique_lock lock(stop_mutex_);
        return !clock->wait_on(stop_cv_, lock, std::chrono::duration<double>(wait).count(), [&] { return stopping_; });
    }
    std::unique_lock lock(stop_mutex_);
    return !stop_cv_.wait_for(lock, wait, [&] { return stopping_; });
}

void FakePortal::set_gate(Gate gate) {
    std::lock_guard lock(mutex_);
    gate_ = std::move(gate);
}

std::optional<Fault> FakePortal::next_fault(const std::string& path, const std::string& rest_path) {
    // Scripts are asked in the order they were added. One that is used up is skipped, so a later
    // script whose pattern also matches can take over.
    std::lock_guard lock(mutex_);
    for (auto& s : scripts_) {
        if (s.next >= s.faults.size()) continue;
        if (path_matches(s.re, rest_path, path)) return s.faults[s.next++];
    }
    return std::nullopt;
}

// Runs on httplib's worker threads, several at once, so shared state is copied or read under a
// lock, and no lock is held while a gate, a fault's function or an endpoint runs. A request stays
// in the log even if it is never answered.
void FakePortal::handle(const httplib::Request& request, httplib::Response& response) {
    FakeRequest req;
    req.method = request.method;
    req.path = request.path;
    req.rest_path = strip_prefix(request.path);
    req.host = request.get_header_value("Host");
    req.referer = request.get_header_value("Referer");
    req.user_agent = request.get_header_value("User-Agent");
    req.range = request.get_header_value("Range");
    req.peer_port = request.remote_port;
    req.body = request.body;
    req.time = std::chrono::system_clock::now();
    // Parsed from the raw target, since request.params has lost the order. The form body follows,
    // so query parameters come first.
    if (auto q = request.target.find('?'); q != std::string::npos) parse_pairs(std::string_view(request.target).substr(q + 1), req.params);
    if (request.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
        parse_pairs(request.body, req.params);
    // The token is taken from the parameters alone; a token sent in a header is logged as no
    // token.
    req.token = req.param_or("token", "");
    {
        // Classifying, numbering and appending share one lock, so the index is the entry's true
        // place. The log gets a copy: the user and matches that dispatch fills in later do not
        // show up there, only what finish_log writes.
        std::lock_guard lock(mutex_);
        classify_token(req);
        req.index = log_base_ + log_.size();
        log_.push_back(req);
    }

    Gate gate;
    {
        // Copied so that the gate runs unlocked: it may block to hold a request back, or call
        // methods of the portal that take mutex_.
        std::lock_guard lock(mutex_);
        gate = gate_;
    }
    // The first source that gives a fault wins, and the others are not asked, so their counts do
    // not move. A gate that returns Fault::ok() therefore lets a request through without using up
    // a scripted fault.
    std::optional<Fault> fault = gate ? gate(req) : std::nullopt;
    if (!fault) fault = next_fault(req.path, req.rest_path);
    if (!fault) fault = federation_fault(req);
    const std::string fault_name = fault ? fault->describe() : "";
    if (fault && fault->delay_.count() > 0 && !wait_or_stop(fault->delay_)) {
        drop_connection(request);  // shutting down: do not keep the client waiting
        return;
    }
    if (fault && fault->before_) fault->before_();

    FakeResponse out;
    switch (fault ? fault->kind_ : Fault::Kind::Pass) {
        case Fault::Kind::Drop:
            drop_connection(request);
            response.set_header("Connection", "close");
            // Status 0 in the log means that no answer was sent.
            finish_log(req.index, 0, fault_name);
            return;
        case Fault::Kind::Status:
            out.status = fault->status_;
            out.content_type = "text/html";
            out.body = fault->body_.value_or("<html><body><h1>" + std::to_string(fault->status_) + " " +
                                             reason_phrase(fault->status_) + "</h1></body></html>");
            if (fault->retry_after_) out.headers.emplace_back("Retry-After", *fault->retry_after_);
            if (fault->json_body_) out.content_type = "application/json";
            break;
        case Fault::Kind::Envelope:
            out = FakeResponse::error(fault->code_, fault->message_, fault->details_);
            if (fault->retry_after_) out.headers.emplace_back("Retry-After", *fault->retry_after_);
            break;
        case Fault::Kind::Malformed:
            // The text stops in the middle of an object, so a JSON parser must fail although the
            // content type promises JSON.
            out = FakeResponse::bytes(R"({"results": [{"id": "0123456789abcdef", "title": )", "application/json");
            break;
        case Fault::Kind::Pass:
            out = dispatch(req);
            if (out.drop) {  // the handler did its work; the client gets no answer
                drop_connection(request);
                response.set_header("Connection", "close");
                finish_log(req.index, 0, "dropped by handler");
                return;
            }
            break;
    }
    response.status = out.status;
    // A partial answer needs three things: a response that allows it, a plain 200, and a range in
    // the request. Errors and redirects thus keep their own status.
    if (out.honour_range && out.status == 200 && !request.ranges.empty()) response.status = 206;
    for (const auto& [k, v] : out.headers) response.set_header(k, v);
    if (out.cut_after && *out.cut_after < out.body.size()) {
        // httplib asks for the body after this function has returned, so the provider shares
        // ownership of it.
        auto body = std::make_shared<const std::string>(std::move(out.body));
        const std::size_t sent = *out.cut_after;
        // Announces the full length but sends less: with a body of 100 bytes and cut_after 40 the
        // client is promised 100, gets 40 and sees the connection end. A cut_after at or beyond
        // the size changes nothing and takes the normal way below.
        response.set_content_provider(body->size(), out.content_type,
                                      [body, sent](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          sink.write(body->data(), sent);
                                          return false;  // ends the answer here: the connection closes
                                      });
        finish_log(req.index, out.status, "cut after " + std::to_string(sent) + " bytes");
        return;
    }
    response.set_content(out.body, out.content_type);
    if (out.content_type.empty()) response.headers.erase("Content-Type");  // an answer without one
    finish_log(req.index, response.status, fault_name);
}

FakeResponse FakePortal::dispatch(FakeRequest& req) {
    // Works on a copy so that a handler runs without mutex_ and may itself add routes, issue
    // tokens or read the log.
    std::vector<Route> routes;
    {
        std::lock_guard lock(mutex_);
        routes = routes_;
    }
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->method != "*" && it->method != req.method) continue;
        std::smatch m;
        if (!path_matches(it->pattern, req.rest_path, req.path, &m)) continue;
        // Group 0 is the whole match and is left out, so matches[0] is the first capture. The
        // strings are copied because m points into req.
        for (std::size_t i = 1; i < m.size(); ++i) req.matches.push_back(m[i].str());
        if (!req.token.empty()) req.user = token_user(req);
        // With check_token a token that is sent must be good, but sending none is allowed; the
        // handler then sees an empty user. Without check_token a bad token also reaches the
        // handler, again with an empty user.
        if (it->check_token && !req.token.empty() && req.user.empty()) return FakeResponse::error(498, "Invalid token.");
        return it->handler(req);
    }
    return builtin(req);
}

// The order carries meaning. The token and info endpoints come first because a client must reach
// them without a valid token. After them a bad token is refused even for public content, while a
// request without one goes on as anonymous and each endpoint decides what it may see.
FakeResponse FakePortal::builtin(FakeRequest& req) {
    const auto& p = req.rest_path;
    if (p == "/sharing/rest/generateToken") return generate_token(req);
    if (p == "/sharing/rest/oauth2/token") return oauth_token(req);
    if (p == "/sharing/rest/oauth2/authorize") return oauth_authorize_page(*this, req);
    if (p == "/sharing/rest/info") return portal_info(req);  // needs no token
    if (auto info = server_info(req)) return *info;  // needs no token

    if (!req.token.empty()) {
        req.user = token_user(req);
        if (req.user.empty()) return FakeResponse::error(498, "Invalid token.");
    }

    static const std::regex user_re("/sharing/rest/community/users/([^/]+)");
    static const std::regex group_re("/sharing/rest/community/groups/([^/]+)");
    static const std::regex content_re("/sharing/rest/content/users/([^/]+)");
    static const std::regex item_re("/sharing/rest/content/items/([^/]+)");
    static const std::regex data_re("/sharing/rest/content/items/([^/]+)/data");
    std::smatch m;
    // Sets req.matches for the endpoint, which reads it with at(0). The match must be whole and a
    // capture cannot hold a slash, so the path of an item's data does not pass for an item's id.
    auto capture = [&](const std::regex& re) {
        if (!std::regex_match(p, m, re)) return false;
        req.matches = {m[1].str()};
        return true;
    };

    if (p == "/sharing/rest") {
        std::lock_guard lock(org_mutex_);
        return FakeResponse::json({{"currentVersion", org_.self.value("currentVersion", "11.3")}});
    }
    if (p == "/sharing/rest/community/self") return community_self(req);
    if (p == "/sharing/rest/portals/self") return portals_self(req);
    static const std::regex servers_re("/sharing/rest/portals/([^/]+)/servers");
    if (capture(servers_re)) return portal_servers(req);
    if (p == "/sharing/rest/search") return search(req);
    if (capture(user_re)) return user_record(req);
    if (capture(group_re)) return group_record(req);
    if (capture(content_re)) return user_content(req);
    if (capture(data_re)) return item_data(req);
    if (capture(item_re)) return item_record(req);
    auto r = FakeResponse::error(404, "Not found.");
    // Here the HTTP status says 404 too; error() by itself puts the code in the body only.
    r.status = 404;
    return r;
}

// The base address under the host name the client used, so that the links in an answer lead back
// by the same name.
std::string FakePortal::self_base(const FakeRequest& req) const {
    const auto host = req.host.empty() ? "127.0.0.1:" + std::to_string(port_) : req.host;
    return std::string(options_.https ? "https://" : "http://") + host + "/portal";
}

// Fills in the placeholders of an owner claim or token service address. "{portal}" is base_url()
// and not the name the request used, so a server's claim stays the same for every client.
std::string FakePortal::expand_claim(std::string text) const {
    const auto replace = [&text](const std::string& marker, const std::string& value) {
        for (auto pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + value.size()))
            text.replace(pos, marker.size(), value);
    };
    replace("{portal}", base_url());
    // A port that surely differs from this one: the next higher, or 65534 when the port is 65535,
    // the highest there is.
    replace("{other_port}", std::to_string(port_ < 65535 ? port_ + 1 : port_ - 1));
    replace("{port}", std::to_string(port_));
    return text;
}

// The caller must hold org_mutex_ and drop the pointer before releasing it, since it points into
// org_. Null means an anonymous request, or a token whose user is not in the organization.
const FakeUser* FakePortal::viewer(const FakeRequest& req) {
    return req.user.empty() ? nullptr : org_.find_user(req.user);
}

// ---- endpoints ---------------------------------------------------------------------------------

// The portal grants what was asked for in minutes, within its own ceiling.
std::chrono::milliseconds FakePortal::granted_lifetime(const FakeRequest& req) const {
    std::chrono::milliseconds lifetime;
    {
        std::lock_guard lock(mutex_);
        lifetime = token_lifetime_;
    }
    if (auto minutes = req.param("expiration"); minutes && !minutes->empty()) {
        try {
            lifetime = std::min<std::chrono::milliseconds>(lifetime, std::chrono::minutes(std::stoll(*minutes)));
        } catch (const std::exception&) {
        }
    }
    return lifetime;
}

// Serves two purposes: sign-in with name and password, and, when serverUrl is present, the
// exchange of a portal token. Both need POST and pass the referer check first. Refusals do not
// tell an unknown name from a wrong password.
FakeResponse FakePortal::generate_token(const FakeRequest& req) {
    const auto refused = [] {
        return FakeResponse::error(400, "Unable to generate token.", {"Invalid username or password."});
    };
    if (req.method != "POST") return FakeResponse::error(400, "Unable to generate token.", {"Use POST to generate a token."});
    const auto username = req.param_or("username", "");
    const auto referer = req.param_or("referer", "");
    if (req.param_or("client", "") == "referer" && referer.empty())
        return FakeResponse::error(400, "Unable to generate token.", {"'referer' must be specified."});
    if (req.param("serverUrl")) return server_token(req, referer);
    {
        std::lock_guard lock(org_mutex_);
        auto* user = org_.find_user(username);
        // A user without a password in the fixture cannot sign in; otherwise leaving the password
        // out would match the empty one.
        if (!user || user->password.empty() || user->password != req.param_or("password", "")) return refused();
    }
    const auto lifetime = granted_lifetime(req);
    auto token = new_token(username, referer, lifetime);
    return FakeResponse::json({{"token", token},
                               {"expires", epoch_ms(token_now() + lifetime)},
                               {"ssl", options_.https}});
}

// A portal token exchanged for a token of one server the portal federates.
FakeResponse FakePortal::server_token(const FakeRequest& req, const std::string& referer) {
    if (req.token.empty()) return FakeResponse::error(499, "Token Required");
    std::string username;
    {
        std::lock_guard lock(mutex_);
        const auto it = tokens_.find(req.token);
        // A server token cannot be exchanged for another one; it is refused just like an unknown
        // token.
        const bool portal_token = it != tokens_.end() && it->second.server_root.empty();
        if (!portal_token || it->second.expires <= token_now())
            return FakeResponse::error(498, "Invalid token.");
        username = it->second.username;
    }
    // Both sides are normalised, so a serverUrl with capitals in the host or a trailing slash
    // still finds its server.
    const auto root = normalise_root(req.param_or("serverUrl", ""));
    bool federated = false;
    {
        std::lock_guard lock(org_mutex_);
        for (const auto& server : org_.server_hosts)
            federated = federated || (server.federated && normalise_root(root_url(server.host) + server.root) == root);
    }
    if (!federated) return FakeResponse::error(400, "Unable to generate token.", {"Invalid serverUrl."});
    const auto lifetime = granted_lifetime(req);
    auto token = new_token(username, referer, lifetime, root);
    return FakeResponse::json({{"token", token}, {"expires", epoch_ms(token_now() + lifetime)}});
}

namespace {

// The server root of a rest/info address: its path without "/rest/info"; none for another path.
std::optional<std::string> info_root(const FakeRequest& req) {
    constexpr std::string_view suffix = "/rest/info";
    std::string path = req.path;
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    if (!path.ends_with(suffix)) return std::nullopt;
    path.resize(path.size() - suffix.size());
    return path;
}

}  // namespace

// Makes the same test as server_info, without building the answer; the two must be changed
// together. The port is cut from the host and the rest lowered, so a fixture must give its host in
// lower case and its root without a trailing slash.
bool FakePortal::is_server_info(const FakeRequest& req) {
    const auto path = info_root(req);
    if (!path) return false;
    const auto host = lower(req.host.substr(0, req.host.find(':')));
    std::lock_guard lock(org_mutex_);
    return std::any_of(org_.server_hosts.begin(), org_.server_hosts.end(),
                       [&](const FakeServerHost& s) { return s.host == host && s.root == *path; });
}

// The portal's own sharing/rest/info: how it names itself to its servers, whatever host name the
// request used.
FakeResponse FakePortal::portal_info(const FakeRequest&) {
    std::lock_guard lock(org_mutex_);
    json info = {{"currentVersion", org_.self.value("currentVersion", "11.3")},
                 {"authInfo", {{"isTokenBasedSecurity", true}, {"tokenServicesUrl", base_url() + "/sharing/rest/generateToken"}}}};
    if (org_.owning_system_url) info["owningSystemUrl"] = expand_claim(*org_.owning_system_url);
    return FakeResponse::json(info);
}

// "<root>/rest/info" of a server on a host name of its own; none for any other address.
std::optional<FakeResponse> FakePortal::server_info(const FakeRequest& req) {
    const auto path = info_root(req);
    if (!path) return std::nullopt;
    const auto host = lower(req.host.substr(0, req.host.find(':')));
    std::lock_guard lock(org_mutex_);
    const auto server = std::find_if(org_.server_hosts.begin(), org_.server_hosts.end(),
                                     [&](const FakeServerHost& s) { return s.host == host && s.root == *path; });
    // No answer lets builtin go on to the token check and the other endpoints.
    if (server == org_.server_hosts.end()) return std::nullopt;
    json info = {{"currentVersion", 11.3},
                 {"authInfo",
                  {{"isTokenBasedSecurity", true}, {"tokenServicesUrl", expand_claim(server->token_services_url)}}}};
    if (server->owning_system_url) info["owningSystemUrl"] = expand_claim(*server->owning_system_url);
    return FakeResponse::json(info);
}

FakeResponse FakePortal::community_self(const FakeRequest& req) {
    std::lock_guard lock(org_mutex_);
    const auto* me = viewer(req);
    if (!me) return FakeResponse::error(403, kNoPermission);
    auto j = user_json(org_, *me, true);
    j["groups"] = json::array();
    for (const auto& g : org_.groups)
        if (std::find(g.members.begin(), g.members.end(), me->username) != g.members.end()) j["groups"].push_back(group_json(g));
    return FakeResponse::json(j);
}

FakeResponse FakePortal::portals_self(const FakeRequest& req) {
    std::lock_guard lock(org_mutex_);
    // A copy, so adding the user for this viewer does not change the organization. An anonymous
    // request gets the same record without "user".
    auto j = org_.self;
    if (const auto* me = viewer(req)) j["user"] = user_json(org_, *me, true);
    return FakeResponse::json(j);
}

// The servers federated with a Portal for ArcGIS, for a signed-in administrator (and members, when
// the organization lists them to members).
FakeResponse FakePortal::portal_servers(const FakeRequest& req) {
    std::lock_guard lock(org_mutex_);
    if (!org_.self.value("isPortal", false)) return FakeResponse::error(400, "Not available on ArcGIS Online.");
    // The real id must be given; "self" is not accepted in its place here.
    if (req.matches.at(0) != org_.self.value("id", "")) return FakeResponse::error(400, "Invalid portal id.");
    const auto* me = viewer(req);
    if (!me || (!me->is_admin() && !org_.servers_listed_to_members)) return FakeResponse::error(403, kNoPermission);
    FakeResponse r;
    // Markers are replaced in the finished text, so they work in any field of a server entry.
    r.body = expand(json{{"servers", org_.servers}}.dump(), self_base(req));
    return r;
}

FakeResponse FakePortal::user_record(const FakeRequest& req) {
    std::lock_guard lock(org_mutex_);
    const auto* user = org_.find_user(req.matches.at(0));
    if (!user) return FakeResponse::error(400, "User not found.");
    const auto* me = viewer(req);
    // Everyone sees the short record; the private fields are for administrators and the user in
    // question.
    const bool full = me && (me->is_admin() || me->username == user->username);
    return FakeResponse::json(user_json(org_, *user, full));
}

FakeResponse FakePortal::group_record(const FakeRequest& req) {
    std::lock_guard lock(org_mutex_);
    const auto* group = org_.find_group(req.matches.at(0));
    // A hidden group gets the same answer as one that does not exist, so the reply does not give
    // it away.
    if (!group || !org_.can_view(viewer(req), *group)) return FakeResponse::error(400, "Group does not exist or is inaccessible.");
    return FakeResponse::json(group_json(*group));
}

// Lists the items in the user's root folder, plus the names of the other folders. Only the user or
// an administrator may look; an unknown user gets the same 403, so the reply does not show whether
// the name exists.
FakeResponse FakePortal::user_content(const FakeRequest& req) {
    std::lock_guard lock(org_mutex_);
    const auto* me = viewer(req);
    const auto* user = org_.find_user(req.matches.at(0));
    if (!me || !user || !(me->is_admin() || me->username == user->username)) return FakeResponse::error(403, kNoPermission);
    json items = json::array();
    // The empty folder in the key stands for the root.
    for (const auto* i : std::as_const(org_).items_by(owner_folder_keys, owner_folder_key(user->username, "")))
        items.push_back(item_json(org_, *i, self_base(req)));
    json folders = json::array();
    for (const auto& f : user->folders) folders.push_back({{"username", user->username}, {"id", f.id}, {"title", f.title}});
    // Everything comes in one page, so total and num are equal and nextStart is -1: there is no
    // next page.
    const auto total = items.size();
    return FakeResponse::json({{"username", user->username},
                               {"total", total},
                               {"start", 1},
                               {"num", total},
                               {"nextStart", -1},
                               {"currentFolder", nullptr},
                               {"items", items},
                               {"folders", folders}});
}

FakeResponse FakePortal::item_record(const FakeRequest& req) {
    std::lock_guard lock(org_mutex_);
    const auto* item = std::as_const(org_).find_item(req.matches.at(0));
    // Missing and forbidden items look alike to the client.
    if (!item || !org_.can_view(viewer(req), *item)) return FakeResponse::item_gone();
    return FakeResponse::json(item_json(org_, *item, self_base(req)));
}

FakeResponse FakePortal::item_data(const FakeRequest& req) {
    std::lock_guard lock(org_mutex_);
    const auto* item = std::as_const(org_).find_item(req.matches.at(0));
    if (!item || !org_.can_view(viewer(req), *item)) return FakeResponse::item_gone();
    // Three sources in order of precedence. Raw bytes go out untouched, without replacing markers,
    // so a fixture can send text that is not valid JSON. The JSON value has its markers replaced,
    // and an item with neither is served as a file.
    if (item->data_bytes) return FakeResponse::bytes(*item->data_bytes, "application/json");
    if (item->data) return FakeResponse::bytes(expand(item->data->dump(), self_base(req)), "application/json");
    auto r = FakeResponse::bytes(item->file_bytes());
    // An item without a name gets no header, rather than one with an empty file name.
    if (!item->name.empty()) r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + item->name + "\"");
    return r;
}

FakeResponse FakePortal::search(const FakeRequest& req) {
    // Held while the answer is built, because search_answer reads org_ and the viewer points into
    // it.
    std::lock_guard lock(org_mutex_);
    return search_answer(org_, viewer(req), req, self_base(req));
}

}  // namespace vellumir::testing
