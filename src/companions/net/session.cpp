#include "companions/net/session.hpp"

#include "companions/net/proxies.hpp"
#include "companions/runtime/environment.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <chrono>
#include <cmath>
#include <mutex>

#include "companions/text/answer_json.hpp"
#include "companions/text/ascii.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"

namespace vellumir {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Transport time-outs are socket-level deadlines, measured on the real monotonic clock: a fake
// clock in a test must not make a live connection time out, nor keep it from timing out.
double seconds_since(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

logging::Logger& pool_logger() { return logging::get_logger(logging::kConnectionPoolLogger); }

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Defaults {
    std::mutex mutex;
    std::string ca_bundle;
    std::vector<std::string> resolves;
    RateFloor stream_floor = kStreamRateFloor;
};
Defaults& defaults() {
    static auto* d = [] {
        auto* made = new Defaults();  // read by sessions that abandoned workers may still create
        // The OpenSSL convention: a CA bundle named here replaces the system's store (a Portal
        // behind an internal authority, the sample portal's test CA).
        if (auto bundle = get_environment("SSL_CERT_FILE"); bundle && !bundle->empty()) made->ca_bundle = *bundle;
        return made;
    }();
    return *d;
}

// A URL as our messages show it: without query string or fragment, secrets masked.
std::string url_for_message(std::string_view url) {
    const auto cut = url.find_first_of("?#");
    return sanitize_for_log(url.substr(0, cut));
}

std::string lower_scheme(std::string_view url) {
    const auto p = url.find("://");
    return p == std::string_view::npos ? std::string() : ascii::lower(url.substr(0, p));
}

std::string encode_pairs(const Params& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out += '&';
        out += url_encode(k);
        out += '=';
        out += url_encode(v);
    }
    return out;
}

std::string full_url(const HttpRequest& req) {
    if (req.params.empty()) return req.url;
    const auto fragment = req.url.find('#');
    std::string base = req.url.substr(0, fragment);
    base += base.find('?') == std::string::npos ? '?' : '&';
    base += encode_pairs(req.params);
    return base;
}

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return true;
        default:
            return false;
    }
}

const char* kind_title(HttpFailureKind kind) {
    switch (kind) {
        case HttpFailureKind::Proxy: return "Proxy error";
        case HttpFailureKind::Tls: return "TLS error";
        case HttpFailureKind::ConnectTimeout: return "Connect timed out";
        case HttpFailureKind::ReadTimeout: return "Read timed out";
        case HttpFailureKind::Connection: return "Connection error";
        case HttpFailureKind::ChunkedEncoding: return "Broken chunked transfer";
        case HttpFailureKind::HttpStatus: return "HTTP error";
        case HttpFailureKind::Other: break;
    }
    return "Request failed";
}

// A body the caller stopped is still read to its end, and dropped, when little of it is left:
// a transfer cut midway closes its connection, and a new TLS connection costs far more than a
// few kilobytes. A longer rest, or one still arriving after kDrainSeconds (or the request's
// shorter read time-out), is cut.
constexpr std::uint64_t kDrainLimit = 64 * 1024;
constexpr double kDrainSeconds = 1.0;

std::optional<std::uint64_t> declared_length(const HttpResponse& response) {
    const auto cl = response.header("content-length");
    if (!cl || cl->empty() || cl->size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : *cl) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Everything one transfer needs inside curl's callbacks.
struct Transfer {
    const HttpRequest& req;
    CURL* easy = nullptr;
    HttpResponse response;
    bool streaming = false;
    bool headers_delivered = false;
    bool stopped_by_caller = false;
    bool read_timed_out = false;
    bool aborted = false;
    std::exception_ptr error;  // raised by a caller's callback; rethrown after the transfer
    SteadyClock::time_point last_activity = SteadyClock::now();
    bool transfer_started = false;
    curl_off_t last_down = -1, last_up = -1;
    std::string post_body;
    std::uint64_t body_received = 0;  // as curl hands it over, decoded
    bool draining = false;            // stopped by the caller; the rest is read and dropped
    std::uint64_t drained = 0;
    SteadyClock::time_point drain_started;
    bool too_large = false;           // the body held in memory passed max_answer_bytes
    bool total_timed_out = false;     // no complete answer within the total limit
    bool too_slow = false;            // a streamed answer fell below its rate floor
    RateFloor floor;                  // window_seconds 0: none
    // The floor's window: where it started and the bytes received by then.
    SteadyClock::time_point floor_start = SteadyClock::now();
    curl_off_t floor_down = 0;
    // Where the total limit starts: the request's start, moved on while our own body is still
    // moving out, so that a large upload is not taken for a slow answer.
    SteadyClock::time_point answer_clock = SteadyClock::now();
    curl_off_t clock_sent = 0;

    explicit Transfer(const HttpRequest& r) : req(r) {}

    double total_limit() const {
        if (req.total_timeout) return *req.total_timeout;
        return streaming ? 0.0 : kAnswerTotalTimeout;
    }

    // Whether the window that just ended brought less than the floor; a window that brought
    // enough starts the next one.
    bool below_rate_floor(curl_off_t received) {
        if (!streaming || floor.window_seconds <= 0) return false;
        const double elapsed = seconds_since(floor_start);
        if (elapsed < floor.window_seconds) return false;
        if (static_cast<double>(received - floor_down) < floor.bytes_per_second * elapsed) return true;
        floor_start = SteadyClock::now();
        floor_down = received;
        return false;
    }

    bool past_total_limit(curl_off_t sent) {
        const double limit = total_limit();
        if (limit <= 0) return false;
        if (sent != clock_sent) {  // also a body sent again from its start on a new connection
            clock_sent = sent;
            answer_clock = SteadyClock::now();
        }
        return seconds_since(answer_clock) >= limit;
    }

    void refresh_meta() {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        response.status = static_cast<int>(status);
        char* effective = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            response.url = effective;
    }

    bool chunked() const {
        auto te = response.header("transfer-encoding");
        return te && ascii::lower(*te).find("chunked") != std::string::npos;
    }

    // An answer held in memory takes the length its server announced at once: grown by appends,
    // every growth copies all that came before. An encoded answer's length is that of its
    // encoded form, and a length past the bound is not taken, since the answer ends there anyway.
    void size_body_from_length() {
        const auto encoding = response.header("content-encoding");
        if ((encoding && ascii::lower(*encoding) != "identity") || chunked()) return;
        const auto length = declared_length(response);
        if (length && *length <= req.max_answer_bytes) response.body.reserve(static_cast<std::size_t>(*length));
    }

    // The caller stopped the transfer: answers whether curl is to go on reading the rest.
    bool stop_by_caller() {
        stopped_by_caller = true;
        const auto connection = response.header("connection");
        if (connection && ascii::lower(*connection).find("close") != std::string::npos) return false;
        if (!chunked()) {
            // Without a length the body ends with the connection, which cannot be kept anyway.
            const auto length = declared_length(response);
            if (!length) return false;
            const auto encoding = response.header("content-encoding");
            if (encoding && ascii::lower(*encoding) != "identity") {
                if (*length > kDrainLimit) return false;  // the received count is of decoded bytes
            } else if (*length < body_received || *length - body_received > kDrainLimit) {
                return false;
            }
        }
        draining = true;
        drain_started = SteadyClock::now();
        return true;
    }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        std::string_view line(data, n);
        if (line.rfind("HTTP/", 0) == 0) {
            t->response.headers.clear();  // a new response: a redirect, 100-continue or a proxy's answer came first
            return n;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            t->response.headers.emplace_back(ascii::lower(ascii::trim(line.substr(0, colon))), ascii::trim(line.substr(colon + 1)));
    } catch (...) {  // nothing may cross curl's C frames; the error is rethrown after the transfer
        t->error = std::current_exception();
        return 0;
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->draining) {
        t->drained += n;
        return t->drained <= kDrainLimit ? n : 0;
    }
    try {
        t->last_activity = SteadyClock::now();
        t->body_received += n;
        if (!t->headers_delivered) {
            t->headers_delivered = true;
            t->refresh_meta();
            if (t->req.on_headers && !t->req.on_headers(t->response)) return t->stop_by_caller() ? n : 0;
            if (!t->req.on_data) t->size_body_from_length();
        }
        if (t->req.on_data) {
            if (!t->req.on_data(data, n)) return t->stop_by_caller() ? n : 0;
        } else {
            // Counted after curl's decoding, so a small compressed answer cannot inflate past it.
            if (t->body_received > t->req.max_answer_bytes) {
                t->too_large = true;
                return 0;
            }
            t->response.body.append(data, n);
        }
    } catch (...) {  // nothing may cross curl's C frames; the error is rethrown after the transfer
        t->error = std::current_exception();
        return 0;
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    try {
        // The caller has what it wanted: a cancellation or a slow rest only ends the reading.
        if (t->draining) {
            const double patience = t->req.read_timeout > 0 ? std::min(kDrainSeconds, t->req.read_timeout) : kDrainSeconds;
            return (t->req.should_abort && t->req.should_abort()) || seconds_since(t->drain_started) >= patience;
        }
        if (t->req.should_abort && t->req.should_abort()) {
            t->aborted = true;
            return 1;
        }
        // The idle limit alone lets an answer trickled a byte at a time run for ever.
        if (t->past_total_limit(ulnow)) {
            t->total_timed_out = true;
            return 1;
        }
        if (!t->transfer_started) {
            // The read time-out starts once the connection (and TLS) is up; before that the
            // connect time-out, which curl enforces itself, applies.
            curl_off_t pretransfer = 0;
            curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
            if (pretransfer == 0) return 0;
            t->transfer_started = true;
            t->last_activity = SteadyClock::now();
            t->floor_start = t->last_activity;
            t->floor_down = dlnow;
        }
        if (ulnow != t->last_up) {  // our own body still going out: the answer has not begun
            t->floor_start = SteadyClock::now();
            t->floor_down = dlnow;
        } else if (t->below_rate_floor(dlnow)) {
            t->too_slow = true;
            return 1;
        }
        if (dlnow != t->last_down || ulnow != t->last_up) {
            t->last_down = dlnow;
            t->last_up = ulnow;
            t->last_activity = SteadyClock::now();
        } else if (t->req.read_timeout > 0 && seconds_since(t->last_activity) >= t->req.read_timeout) {
            t->read_timed_out = true;
            return 1;
        }
    } catch (...) {  // nothing may cross curl's C frames; the error is rethrown after the transfer
        t->error = std::current_exception();
        return 1;
    }
    return 0;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The token a request carries (its params first, then its form, then its URL's query), decoded.
std::optional<std::string> carried_token(const HttpRequest& req);

void append(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw std::bad_alloc();
    (void)list.release();
    list.reset(next);
}

}  // namespace

const char* failure_kind_name(HttpFailureKind kind) {
    switch (kind) {
        case HttpFailureKind::Proxy: return "proxy";
        case HttpFailureKind::Tls: return "tls";
        case HttpFailureKind::ConnectTimeout: return "connect_timeout";
        case HttpFailureKind::ReadTimeout: return "read_timeout";
        case HttpFailureKind::Connection: return "connection";
        case HttpFailureKind::ChunkedEncoding: return "chunked_encoding";
        case HttpFailureKind::HttpStatus: return "http_status";
        case HttpFailureKind::Other: break;
    }
    return "other";
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string wanted = ascii::lower(name);
    for (const auto& [k, v] : headers)
        if (k == wanted) return v;
    return std::nullopt;
}

nlohmann::json HttpResponse::json() const { return parse_answer(body); }

struct HttpSession::Impl {
    int pool_maxsize;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

    // Idle easy handles: each keeps its own live connections, so reusing a handle reuses its
    // connection. (Sharing one connection cache between threads through the share interface
    // is not safe in this libcurl; DNS and TLS sessions are.)
    std::mutex pool_mutex;
    std::vector<CURL*> idle;
    std::atomic<long> connections{0};

    mutable std::mutex settings_mutex;
    std::map<std::string, std::string> proxies;
    std::string ca_bundle;
    std::vector<std::string> resolves;
    std::string token_referer;
    HttpSession::TokenAnswerObserver token_observer;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
    }

    CURL* acquire() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                CURL* easy = idle.back();
                idle.pop_back();
                return easy;
            }
        }
        CURL* easy = curl_easy_init();
        if (!easy) throw HttpError(HttpFailureKind::Other, "Request failed: could not create a transfer handle");
        return easy;
    }

    void release(CURL* easy, const std::string& where) {
        curl_easy_reset(easy);  // keeps the handle's live connections, DNS and TLS session caches
        {
            std::lock_guard lock(pool_mutex);
            if (static_cast<int>(idle.size()) < pool_maxsize) {
                idle.push_back(easy);
                return;
            }
        }
        pool_logger().warningf("Connection pool is full, discarding connection: {}. Connection pool size: {}", where,
                               pool_maxsize);
        curl_easy_cleanup(easy);
    }
};

HttpSession::HttpSession(int pool_maxsize) : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->pool_maxsize = pool_maxsize > 0 ? pool_maxsize : 1;
    impl_->share = curl_share_init();
    if (!impl_->share) throw std::bad_alloc();
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    std::lock_guard lock(defaults().mutex);
    impl_->ca_bundle = defaults().ca_bundle;
    impl_->resolves = defaults().resolves;
}

HttpSession::~HttpSession() {
    for (CURL* easy : impl_->idle) curl_easy_cleanup(easy);
    curl_share_cleanup(impl_->share);
}

void HttpSession::set_proxies(std::map<std::string, std::string> proxies) {
    std::lock_guard lock(impl_->settings_mutex);
    impl_->proxies = std::move(proxies);
}

std::map<std::string, std::string> HttpSession::proxies() const {
    std::lock_guard lock(impl_->settings_mutex);
    return impl_->proxies;
}

void HttpSession::set_ca_bundle(std::string path) {
    std::lock_guard lock(impl_->settings_mutex);
    impl_->ca_bundle = std::move(path);
}

void HttpSession::add_resolve(std::string entry) {
    std::lock_guard lock(impl_->settings_mutex);
    impl_->resolves.push_back(std::move(entry));
}

void HttpSession::set_token_referer(std::string referer) {
    std::lock_guard lock(impl_->settings_mutex);
    impl_->token_referer = std::move(referer);
}

void HttpSession::set_token_observer(TokenAnswerObserver observer) {
    std::lock_guard lock(impl_->settings_mutex);
    impl_->token_observer = std::move(observer);
}

int HttpSession::pool_maxsize() const { return impl_->pool_maxsize; }

HttpResponse HttpSession::transfer(const HttpRequest& req) {
    const std::string url = full_url(req);
    const std::string method = req.method.empty() ? std::string("GET") : req.method;
    const std::string shown = url_for_message(url);
    if (url.empty()) throw HttpError(HttpFailureKind::Other, "Request failed: no URL");

    std::string ca_bundle, token_referer;
    std::map<std::string, std::string> own_proxies;
    TokenAnswerObserver token_observer;
    Slist resolve;
    {
        std::lock_guard lock(impl_->settings_mutex);
        own_proxies = impl_->proxies;
        ca_bundle = impl_->ca_bundle;
        for (const auto& r : impl_->resolves) append(resolve, r);
        token_referer = impl_->token_referer;
        token_observer = impl_->token_observer;
    }
    const std::optional<std::string> token = carried_token(req);
    const std::string proxy = proxy_for(url, own_proxies);

    Transfer t(req);
    t.streaming = static_cast<bool>(req.on_data);
    t.floor = req.rate_floor.value_or(stream_rate_floor());
    t.easy = impl_->acquire();
    struct Return {
        Impl& impl;
        CURL* easy;
        std::string where;
        ~Return() { impl.release(easy, where); }
    } give_back{*impl_, t.easy, shown};

    CURL* e = t.easy;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Slist headers;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // request() follows redirects itself
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::ceil((req.connect_timeout > 0 ? req.connect_timeout : 0.001) * 1000)));
    // Certificate checks are never switched off; a test CA is trusted through the CA bundle.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!ca_bundle.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, ca_bundle.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, ca_bundle.c_str());
        curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    }
    // The one proxy rule decided it above: an empty proxy and an empty exclusion list keep curl
    // from reading the environment's variables a second time.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
    // Streamed bodies arrive as the server sends them, so byte counts and ranges match the file.
    if (!t.streaming) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (req.range_start) {
        const std::string range = fmt::format("{}-", *req.range_start);
        curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());  // curl copies the text
    }

    const std::string upper_method = [&] {
        std::string m = method;
        for (char& c : m)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return m;
    }();
    if (!req.form.empty() || req.body) {
        t.post_body = req.body ? *req.body : encode_pairs(req.form);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.post_body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.post_body.c_str());
        if (!req.body) append(headers, "Content-Type: application/x-www-form-urlencoded");
        append(headers, "Expect:");
        if (upper_method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, upper_method.c_str());
    } else if (upper_method == "POST") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    } else if (upper_method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (upper_method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, upper_method.c_str());
    }
    if (!req.content_type.empty()) append(headers, "Content-Type: " + req.content_type);
    for (const auto& [k, v] : req.headers) append(headers, k + ": " + v);
    const bool names_referer = std::any_of(req.headers.begin(), req.headers.end(),
                                           [](const auto& h) { return ascii::lower(h.first) == "referer"; });
    if (token && !token_referer.empty() && !names_referer) append(headers, "Referer: " + token_referer);
    if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    if (!req.aws_sigv4.empty()) {
        curl_easy_setopt(e, CURLOPT_AWS_SIGV4, req.aws_sigv4.c_str());
        curl_easy_setopt(e, CURLOPT_USERPWD, req.aws_credentials.c_str());
    }

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(e);

    long new_connections = 0;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &new_connections);
    if (new_connections > 0) {
        const long n = impl_->connections.fetch_add(new_connections) + new_connections;
        pool_logger().debugf("Starting new {} connection ({}): {}", lower_scheme(url) == "https" ? "HTTPS" : "HTTP", n,
                             shown);
    }
    t.refresh_meta();

    if (t.error) std::rethrow_exception(t.error);
    // A transfer the caller stopped answers what it has, however the reading of its rest ended.
    if (code != CURLE_OK && !t.stopped_by_caller) {
        if (t.aborted) throw CancelledInterrupt();
        const std::string detail = sanitize_for_log(errbuf[0] ? errbuf : curl_easy_strerror(code));
        HttpFailureKind kind = HttpFailureKind::Other;
        std::string message;
        if (t.too_large) {
            message = fmt::format("Answer too large: {} {}: more than the limit of {} bytes for an answer held in memory",
                                  method, shown, req.max_answer_bytes);
        } else if (t.too_slow) {
            kind = HttpFailureKind::ReadTimeout;
            message = fmt::format("Timed out: {} {}: less than {:g} bytes a second for {:g} s", method, shown,
                                  t.floor.bytes_per_second, t.floor.window_seconds);
        } else if (t.total_timed_out) {
            kind = HttpFailureKind::ReadTimeout;
            message = fmt::format("Timed out: {} {}: no complete answer within {:g} s", method, shown, t.total_limit());
        } else if (t.read_timed_out) {
            kind = HttpFailureKind::ReadTimeout;
            message = fmt::format("{}: {} {}: no data for {:g} s", kind_title(kind), method, shown, req.read_timeout);
        } else {
            const bool via_proxy = !proxy.empty();
            curl_off_t pretransfer = 0;
            curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
            const bool connected = t.transfer_started || pretransfer > 0;
            if (is_tls_failure(code)) kind = HttpFailureKind::Tls;
            else switch (code) {
                case CURLE_COULDNT_RESOLVE_PROXY:
                case CURLE_PROXY: kind = HttpFailureKind::Proxy; break;
                case CURLE_COULDNT_CONNECT: kind = via_proxy ? HttpFailureKind::Proxy : HttpFailureKind::Connection; break;
                case CURLE_OPERATION_TIMEDOUT:
                    kind = connected ? HttpFailureKind::ReadTimeout : HttpFailureKind::ConnectTimeout;
                    break;
                case CURLE_RECV_ERROR:
                    if (detail.find("chunked") != std::string::npos) kind = HttpFailureKind::ChunkedEncoding;
                    else kind = (via_proxy && !connected) ? HttpFailureKind::Proxy : HttpFailureKind::Connection;
                    break;
                case CURLE_PARTIAL_FILE:
                    kind = t.chunked() ? HttpFailureKind::ChunkedEncoding : HttpFailureKind::Connection;
                    break;
                case CURLE_COULDNT_RESOLVE_HOST:
                case CURLE_GOT_NOTHING:
                case CURLE_SEND_ERROR:
                case CURLE_WEIRD_SERVER_REPLY:
                case CURLE_HTTP2:
                case CURLE_HTTP2_STREAM: kind = HttpFailureKind::Connection; break;
                default: kind = HttpFailureKind::Other; break;
            }
            message = fmt::format("{}: {} {}: {}", kind_title(kind), method, shown, detail);
        }
        throw HttpError(kind, message, t.response.status);
    }

    if (!t.headers_delivered) {  // no body at all: the caller still learns status and headers
        t.headers_delivered = true;
        if (req.on_headers) (void)req.on_headers(t.response);
    }
    if (pool_logger().is_enabled_for(logging::DEBUG))
        pool_logger().debugf("{} \"{} {}\" {} {}", shown, method, "HTTP/1.1", t.response.status,
                             t.response.header("content-length").value_or("None"));
    if (token && token_observer) {
        try {
            token_observer(url.substr(0, url.find_first_of("?#")), *token, t.response);
        } catch (const std::exception& e) {
            pool_logger().debug("The token observer failed: " + sanitize_for_log(e.what()));
        }
    }
    if (req.raise_for_status && t.response.status >= 400)
        throw HttpError(HttpFailureKind::HttpStatus,
                        fmt::format("{} {}: {} {}", kind_title(HttpFailureKind::HttpStatus), t.response.status, method,
                                    shown),
                        t.response.status);
    return std::move(t.response);
}

namespace {

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// A query or form field as the server reads it: percent-decoded, "+" a blank.
std::string percent_decoded(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
            out += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
            i += 2;
        } else {
            out += raw[i] == '+' ? ' ' : raw[i];
        }
    }
    return out;
}

// A field name as the server reads it: decoded and lower-cased.
std::string field_name(std::string_view raw) { return ascii::lower(percent_decoded(raw)); }

bool is_token_name(std::string_view raw) { return field_name(raw) == "token"; }

bool has_token_field(const Params& fields) {
    return std::any_of(fields.begin(), fields.end(), [](const auto& f) { return is_token_name(f.first); });
}

void drop_token_fields(Params& fields) {
    fields.erase(std::remove_if(fields.begin(), fields.end(), [](const auto& f) { return is_token_name(f.first); }),
                 fields.end());
}

// The URL's query split at "&", as written.
std::vector<std::string_view> query_fields(std::string_view url) {
    std::vector<std::string_view> out;
    const auto q = url.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto amp = query.find('&');
        out.push_back(query.substr(0, amp));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

bool url_has_token(std::string_view url) {
    for (const auto field : query_fields(url))
        if (is_token_name(field.substr(0, field.find('=')))) return true;
    return false;
}

std::optional<std::string> carried_token(const HttpRequest& req) {
    for (const Params* fields : {&req.params, &req.form})
        for (const auto& [name, value] : *fields)
            if (is_token_name(name)) return value;
    for (const auto field : query_fields(req.url)) {
        const auto eq = field.find('=');
        if (is_token_name(field.substr(0, eq)))
            return eq == std::string_view::npos ? std::string() : percent_decoded(field.substr(eq + 1));
    }
    return std::nullopt;
}

// The URL without any "token" field in its query, and without a fragment, which is never sent.
std::string without_token(std::string_view url) {
    const auto cut = url.find_first_of("?#");
    std::string out(url.substr(0, cut));
    char sep = '?';
    for (const auto field : query_fields(url)) {
        if (is_token_name(field.substr(0, field.find('=')))) continue;
        out += sep;
        out += field;
        sep = '&';
    }
    return out;
}

struct UrlHandle {
    CURLU* h = curl_url();
    UrlHandle() {
        if (!h) throw std::bad_alloc();
    }
    ~UrlHandle() { curl_url_cleanup(h); }
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    std::optional<std::string> part(CURLUPart what, unsigned flags = 0) const {
        char* text = nullptr;
        if (curl_url_get(h, what, &text, flags) != CURLUE_OK || !text) return std::nullopt;
        std::string out(text);
        curl_free(text);
        return out;
    }
};

// A Location read against the address that answered it; none when either cannot be read.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    UrlHandle u;
    if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return u.part(CURLUPART_URL);
}

// Scheme, host and port (the scheme's own when none is written), lower-cased.
std::optional<std::string> origin_of(const std::string& url) {
    UrlHandle u;
    if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    const auto scheme = u.part(CURLUPART_SCHEME);
    const auto host = u.part(CURLUPART_HOST);
    const auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return ascii::lower(*scheme) + "://" + ascii::lower(*host) + ":" + *port;
}

bool is_credential_header(const std::string& name) {
    const auto n = ascii::lower(name);
    return n == "authorization" || n == "cookie";
}

}  // namespace

HttpResponse HttpSession::request(const HttpRequest& req) {
    if (!req.follow_redirects) return transfer(req);

    const bool carries_token = has_token_field(req.params) || has_token_field(req.form) || url_has_token(req.url);
    HttpRequest hop = req;
    hop.follow_redirects = false;
    hop.token_for_redirect = nullptr;
    // The caller's callbacks are called, not copied: they may keep state of their own.
    hop.on_data = nullptr;
    hop.should_abort = nullptr;
    if (req.on_data) hop.on_data = [&req](const char* data, std::size_t n) { return req.on_data(data, n); };
    if (req.should_abort) hop.should_abort = [&req] { return req.should_abort(); };
    std::optional<std::string> location;
    // A redirect's body is read and dropped: the caller sees only the last answer.
    hop.on_headers = [&req, &location](const HttpResponse& r) {
        if (is_redirect(r.status))
            if (auto l = r.header("location"); l && !ascii::trim(*l).empty()) {
                location = ascii::trim(*l);
                return false;
            }
        return req.on_headers ? req.on_headers(r) : true;
    };

    // The total limit spans every hop, so a chain of redirects cannot stretch one call.
    const double total = req.total_timeout ? *req.total_timeout : (req.on_data ? 0.0 : kAnswerTotalTimeout);
    const auto started = SteadyClock::now();
    for (int hops = 0;; ++hops) {
        location.reset();
        if (total > 0) hop.total_timeout = std::max(0.001, total - seconds_since(started));
        HttpResponse answer;
        try {
            answer = transfer(hop);
        } catch (const HttpError& e) {
            // A later hop ran out of what the whole call had left: say the whole call's limit.
            if (hops == 0 || total <= 0 || !hop.total_timeout || seconds_since(started) < total ||
                e.kind() != HttpFailureKind::ReadTimeout)
                throw;
            throw HttpError(e.kind(),
                            fmt::format("Timed out: {} {}: no complete answer within {:g} s",
                                        upper(hop.method.empty() ? std::string("GET") : hop.method),
                                        url_for_message(full_url(hop)), total),
                            e.status());
        }
        if (!location) return answer;

        const std::string method = upper(hop.method.empty() ? std::string("GET") : hop.method);
        const std::string from = answer.url.empty() ? full_url(hop) : answer.url;
        const std::string shown = url_for_message(from);
        if (hops >= kMaxRedirects)
            throw HttpError(HttpFailureKind::Other,
                            fmt::format("Request failed: {} {}: more than {} redirects", method, shown, kMaxRedirects),
                            answer.status);
        const auto resolved = resolve_location(from, *location);
        const std::string scheme = resolved ? lower_scheme(*resolved) : std::string();
        if (scheme != "http" && scheme != "https")
            throw HttpError(HttpFailureKind::Other,
                            fmt::format("Request failed: {} {}: HTTP {} redirects to an address that is not http or "
                                        "https",
                                        method, shown, answer.status),
                            answer.status);
        const std::string next = without_token(*resolved);
        const bool same_origin = origin_of(from) == origin_of(next) && origin_of(next).has_value();

        if (answer.status == 303 || ((answer.status == 301 || answer.status == 302) && method == "POST")) {
            if (method != "HEAD") hop.method = "GET";
            hop.form.clear();
            hop.body.reset();
            hop.content_type.clear();
        } else if ((!hop.form.empty() || hop.body) && !same_origin) {
            throw HttpError(HttpFailureKind::Other,
                            fmt::format("Request failed: {} {}: HTTP {} redirects to {}; a form or body is never sent "
                                        "to another address",
                                        method, shown, answer.status, url_for_message(next)),
                            answer.status);
        }
        if (!same_origin) {
            hop.headers.erase(std::remove_if(hop.headers.begin(), hop.headers.end(),
                                             [](const auto& h) { return is_credential_header(h.first); }),
                              hop.headers.end());
            hop.aws_sigv4.clear();
            hop.aws_credentials.clear();
        }
        hop.url = next;
        hop.params.clear();  // the Location is the whole new address
        drop_token_fields(hop.form);
        if (carries_token && req.token_for_redirect && scheme == "https")
            if (auto token = req.token_for_redirect(next); token && !token->empty())
                (hop.form.empty() ? hop.params : hop.form).emplace_back("token", std::move(*token));
        pool_logger().debugf("{} \"{} {}\" {}: following the redirect to {}", shown, method, "HTTP/1.1", answer.status,
                             url_for_message(next));
    }
}

HttpResponse HttpSession::get(const std::string& url, Params params, double read_timeout) {
    HttpRequest req;
    req.url = url;
    req.params = std::move(params);
    req.read_timeout = read_timeout;
    return request(req);
}

HttpResponse HttpSession::post(const std::string& url, Params form, double read_timeout) {
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.form = std::move(form);
    req.read_timeout = read_timeout;
    return request(req);
}

std::shared_ptr<HttpSession> setup_session(int pool_maxsize) { return std::make_shared<HttpSession>(pool_maxsize); }

void set_default_ca_bundle(std::string path) {
    std::lock_guard lock(defaults().mutex);
    defaults().ca_bundle = std::move(path);
}

RateFloor stream_rate_floor() {
    std::lock_guard lock(defaults().mutex);
    return defaults().stream_floor;
}

void set_stream_rate_floor(RateFloor floor) {
    std::lock_guard lock(defaults().mutex);
    defaults().stream_floor = floor;
}

void add_default_resolve(std::string entry) {
    std::lock_guard lock(defaults().mutex);
    defaults().resolves.push_back(std::move(entry));
}

std::optional<ErrorEnvelope> find_error_envelope(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("error");
    if (it == body.end() || !it->is_object()) return std::nullopt;
    const auto& error = *it;
    auto code = error.find("code");
    if (code == error.end()) return std::nullopt;
    ErrorEnvelope envelope;
    if (code->is_number()) {
        envelope.code = json_integer<int>(*code).value_or(0);  // a code out of range still marks an error
    } else if (code->is_string()) {
        try {
            envelope.code = std::stoi(code->get<std::string>());
        } catch (const std::exception&) {
            envelope.code = 0;  // a code that is not a number still marks an error
        }
    }
    if (auto m = error.find("message"); m != error.end())
        envelope.message = m->is_string() ? m->get<std::string>() : (m->is_null() ? std::string() : json_dumps(*m));
    if (auto d = error.find("details"); d != error.end() && d->is_array())
        for (const auto& item : *d) envelope.details.push_back(item.is_string() ? item.get<std::string>() : json_dumps(item));
    return envelope;
}

namespace {

void dump_string(std::string_view s, std::string& out, bool ascii = true) {
    static constexpr char hex[] = "0123456789abcdef";
    auto escape_unit = [&](unsigned unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
    };
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20 || (c == 0x7F && ascii)) escape_unit(c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // Decode one UTF-8 sequence; a malformed byte becomes U+FFFD.
        unsigned cp = 0xFFFD;
        std::size_t len = 1;
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (need && c < 0xF5 && i + need <= s.size()) {
            unsigned v = c & (0x7F >> need);
            bool ok = true;
            for (std::size_t k = 1; k < need; ++k) {
                const auto cc = static_cast<unsigned char>(s[i + k]);
                if ((cc & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                v = (v << 6) | (cc & 0x3F);
            }
            const unsigned min = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
            if (ok && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                cp = v;
                len = need;
            }
        }
        if (!ascii) {
            if (cp == 0xFFFD && len == 1) out += "\xEF\xBF\xBD";
            else out.append(s.substr(i, len));
        } else if (cp >= 0x10000) {
            cp -= 0x10000;
            escape_unit(0xD800 + (cp >> 10));
            escape_unit(0xDC00 + (cp & 0x3FF));
        } else {
            escape_unit(cp);
        }
        i += len;
    }
    out += '"';
}

template <class Json>
void dump_scalar(const Json& v, std::string& out, bool ascii) {
    switch (v.type()) {
        case nlohmann::json::value_t::string: dump_string(v.template get_ref<const std::string&>(), out, ascii); return;
        case nlohmann::json::value_t::number_float: {
            const double d = v.template get<double>();
            if (std::isnan(d)) out += "NaN";
            else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
            else out += pyfmt::py_float(d);
            return;
        }
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
        case nlohmann::json::value_t::null: out += "null"; return;
        default: out += v.dump(); return;  // booleans and integers
    }
}

// `indent` below 0 writes one line with ", " and ": "; otherwise `indent` spaces per level, the
// value itself sitting at level `depth`. Containers are walked with an explicit stack, so a
// deeply nested document from outside cannot exhaust the thread's stack.
template <class Json>
void dump_value(const Json& root, std::string& out, int indent, int depth, bool ascii = true) {
    struct Frame {
        const Json* value;
        typename Json::const_iterator next;
        int depth;
        bool first;
    };
    std::vector<Frame> stack;
    const auto item_break = [&](bool first, int level) {
        if (!first) out += indent < 0 ? ", " : ",";
        if (indent < 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(indent * level), ' ');
    };
    const auto open = [&](const Json& v, int level) {
        if (!v.is_object() && !v.is_array()) {
            dump_scalar(v, out, ascii);
            return;
        }
        if (v.empty()) {
            out += v.is_object() ? "{}" : "[]";
            return;
        }
        out += v.is_object() ? '{' : '[';
        stack.push_back({&v, v.cbegin(), level, true});
    };
    open(root, depth);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.value->cend()) {
            if (indent >= 0) item_break(true, top.depth);
            out += top.value->is_object() ? '}' : ']';
            stack.pop_back();
            continue;
        }
        item_break(top.first, top.depth + 1);
        top.first = false;
        const auto current = top.next++;
        const int level = top.depth + 1;
        if (top.value->is_object()) {
            dump_string(current.key(), out, ascii);
            out += ": ";
        }
        open(*current, level);  // may grow the stack: `top` is not used after this
    }
}

}  // namespace

std::string json_dumps(const nlohmann::json& value) {
    std::string out;
    dump_value(value, out, -1, 0);
    return out;
}

std::string json_dumps(const nlohmann::ordered_json& value) {
    std::string out;
    dump_value(value, out, -1, 0);
    return out;
}

std::string json_dumps(const nlohmann::ordered_json& value, int indent, int depth) {
    std::string out;
    dump_value(value, out, indent, depth);
    return out;
}

std::string json_dumps(const nlohmann::ordered_json& value, const JsonDumpOptions& options) {
    std::string out;
    dump_value(value, out, options.indent, 0, !options.keep_non_ascii);
    return out;
}

namespace {

// Percent-encodes every byte but the unreserved ones; a blank becomes "+" in a query and "%20"
// in a path.
std::string percent_encode(std::string_view text, bool blank_as_plus) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ' && blank_as_plus) {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

std::string url_encode(std::string_view text) { return percent_encode(text, true); }

std::string url_encode_path_segment(std::string_view segment) {
    // A dot segment would move the request to another path once the client normalises it.
    if (segment == "." || segment == "..") return segment == "." ? "%2E" : "%2E%2E";
    return percent_encode(segment, false);
}

}  // namespace vellumir
