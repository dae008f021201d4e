#pragma once
// The run's shared HTTP session over libcurl: one connection pool for all threads, per-call
// time-outs, proxies, TLS verification always on, streamed downloads with byte ranges, and
// transport failures told apart by kind.


#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vellumir {

enum class HttpFailureKind {
    Proxy,           // the proxy refused or could not be reached
    Tls,             // certificate or handshake failure
    ConnectTimeout,  // no connection within the connect time-out
    ReadTimeout,     // no data within the read time-out
    Connection,      // refused, reset, name not resolved, closed early
    ChunkedEncoding, // the server broke a chunked body
    HttpStatus,      // an HTTP error status, raised only where the caller asked for it
    Other,
};

const char* failure_kind_name(HttpFailureKind kind);

// A transport failure (or, with raise_for_status, an HTTP error status). The message never
// carries the query string of the URL.
class HttpError : public std::runtime_error {
public:
    HttpError(HttpFailureKind kind, const std::string& message, int status = 0)
        : std::runtime_error(message), kind_(kind), status_(status) {}
    HttpFailureKind kind() const noexcept { return kind_; }
    int status() const noexcept { return status_; }
    bool is_timeout() const noexcept {
        return kind_ == HttpFailureKind::ConnectTimeout || kind_ == HttpFailureKind::ReadTimeout;
    }

private:
    HttpFailureKind kind_;
    int status_;
};

using Params = std::vector<std::pair<std::string, std::string>>;
// The token a redirect's address may take, or none (see HttpRequest::token_for_redirect).
using TokenForRedirect = std::function<std::optional<std::string>(const std::string& url)>;

// Bounds of an answer held in memory (a request without `on_data`). The size is twice the biggest
// JSON the engine is known to take whole (an item's data JSON: a dashboard of about 30 MB); the
// time lets that size arrive at about 220 KB/s.
inline constexpr std::uint64_t kMaxAnswerBytes = 64ULL << 20;
inline constexpr double kAnswerTotalTimeout = 300.0;  // seconds

// The least a streamed answer (one with `on_data`) must keep arriving at: fewer than
// `bytes_per_second` on average over `window_seconds` ends it as a ReadTimeout HttpError, so a
// server that sends a byte now and then, each within the idle limit, cannot hold a download and
// its worker for ever. 1 KiB/s (8 kbit/s) is below the slowest links a portal is used over (a
// GPRS or a busy satellite link still carries 2 to 5 KiB/s, a dial-up modem 5 to 7 KiB/s); the
// window of 120 s is twice the downloads' idle limit, so one full stall followed by data at the
// link's normal speed never trips it. Answers held in memory have their total limit instead.
struct RateFloor {
    double bytes_per_second = 1024;
    double window_seconds = 120;  // 0 or less: no floor
};
inline constexpr RateFloor kStreamRateFloor{};

// The floor every streamed answer keeps to; tests set a narrow window (set_stream_rate_floor({})
// restores the default).
RateFloor stream_rate_floor();
void set_stream_rate_floor(RateFloor floor);

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string body;                                          // empty when the body was streamed
    std::string url;                                           // the final URL after redirects
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
    bool ok() const { return status >= 200 && status < 300; }
    // The body through parse_answer: throws nlohmann::json::parse_error on a body that is not JSON,
    // AnswerNestedTooDeep (one of them) on one nested past the bound.
    nlohmann::json json() const;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;                     // query parameters go in `params`
    Params params;                       // appended to the URL, in order, URL-encoded
    Params form;                         // POST body as application/x-www-form-urlencoded, in order
    std::optional<std::string> body;     // a raw body instead of `form`
    std::string content_type;
    Params headers;
    double connect_timeout = 10.0;       // seconds
    double read_timeout = 30.0;          // seconds without any byte arriving
    // Off: a redirect is answered as it is. On: the session follows it itself (see request()).
    bool follow_redirects = false;
    // For a request that follows redirects: the token a redirect's address may take, or none.
    // Asked at every hop; answered only over https. Without it the token stays at the first
    // address.
    TokenForRedirect token_for_redirect;
    bool raise_for_status = false;       // turn 4xx/5xx into HttpError(HttpStatus)
    std::optional<std::uint64_t> range_start;  // "Range: bytes=N-"
    // Streaming: called once the status and headers are known, then for each piece of the body.
    // Returning false from either stops the transfer (the request then answers what it has);
    // a short rest of the body is still read and dropped, so that the connection stays usable.
    std::function<bool(const HttpResponse&)> on_headers;
    std::function<bool(const char*, std::size_t)> on_data;
    // Called now and then during the transfer (at least once a second); returning true aborts
    // it and the request raises the cancellation interrupt.
    std::function<bool()> should_abort;
    // Cloud stores: curl signs the request ("aws:amz:<region>:s3") with these "key:secret"
    // credentials. It signs the path and query exactly as written, so the caller writes them in
    // canonical form.
    std::string aws_sigv4;
    std::string aws_credentials;
    // An answer held in memory ends the call with an HttpError once its decoded body passes this
    // many bytes; a streamed body is the caller's to bound.
    std::uint64_t max_answer_bytes = kMaxAnswerBytes;
    // Seconds within which the whole answer must arrive, beside the idle `read_timeout`; counted
    // from the start, or from the last progress in sending the request's own body. Unset:
    // kAnswerTotalTimeout for an answer held in memory, none for a streamed one; 0 or less: none.
    // Passing it raises a ReadTimeout HttpError.
    std::optional<double> total_timeout;
    // A streamed answer's rate floor; unset: stream_rate_floor(). An answer held in memory has
    // none (its total limit bounds it).
    std::optional<RateFloor> rate_floor;
};

class HttpSession {
public:
    explicit HttpSession(int pool_maxsize = 10);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Transport failures raise HttpError; HTTP error statuses are answered unless
    // raise_for_status is set. An error raised by a callback of `req` is raised again here.
    // Safe to call from many threads at once.
    //
    // With follow_redirects, at most kMaxRedirects hops over http or https, each Location read
    // against the address before it. The token ("token" in the query, the params or the form)
    // never travels on: it is added again only where token_for_redirect answers one, over https.
    // A 303, and a 301 or 302 after a POST, go on as a GET without a body; any other redirect
    // keeps its method and body only to the same scheme, host and port, and otherwise ends the
    // request with an error. The callbacks see only the last answer.
    HttpResponse request(const HttpRequest& req);
    static constexpr int kMaxRedirects = 10;
    HttpResponse get(const std::string& url, Params params = {}, double read_timeout = 30.0);
    HttpResponse post(const std::string& url, Params form, double read_timeout = 30.0);

    // The session's own proxy mapping by scheme ("http", "https"); a scheme it does not map
    // follows the process's rule (companions/net/proxies.hpp).
    void set_proxies(std::map<std::string, std::string> proxies);
    std::map<std::string, std::string> proxies() const;

    // Extra CA bundle (PEM file) trusted in addition to nothing else; empty: the system's.
    void set_ca_bundle(std::string path);
    // "host:port:address" entries, as curl's resolve list (tests map names to 127.0.0.1).
    void add_resolve(std::string entry);

    // A token issued for a referer is meant to travel with that referer: every request that
    // carries a token ("token" in the query, the params or the form) and names no Referer of its
    // own is sent with this one. Empty (the default): none is added.
    void set_token_referer(std::string referer);
    // Called with the answer to every request that carried a token (each hop of a redirect): the
    // address asked, without its query; the token it carried; the answer, whose body is empty when
    // it was streamed. Must not raise. None (the default): nothing is called.
    using TokenAnswerObserver =
        std::function<void(const std::string& url, const std::string& token, const HttpResponse& answer)>;
    void set_token_observer(TokenAnswerObserver observer);

    int pool_maxsize() const;

private:
    HttpResponse transfer(const HttpRequest& req);  // one request and its answer, no redirect followed

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::shared_ptr<HttpSession> setup_session(int pool_maxsize);

// Process defaults applied to every new session (a test CA, host mappings for test portals).
void set_default_ca_bundle(std::string path);
void add_default_resolve(std::string entry);

// The portal's error envelope: an object whose "error" holds "code", "message" and "details".
struct ErrorEnvelope {
    int code = 0;
    std::string message;
    std::vector<std::string> details;
};
std::optional<ErrorEnvelope> find_error_envelope(const nlohmann::json& body);

// JSON text with ", " and ": " separators, as the portal's error bodies are matched against;
// control characters, DEL and non-ASCII escaped as \uXXXX, floats as repr() writes them, NaN
// and infinities written NaN/Infinity, keys in the value's order.
std::string json_dumps(const nlohmann::json& value);
std::string json_dumps(const nlohmann::ordered_json& value);
// The same text in the writer's indented form: `indent` spaces per level, one member or element
// per line, "," ending every line but a level's last, empty objects and arrays as {} and [].
// `depth` is the level the value starts at, for a value placed inside a container written by hand.
std::string json_dumps(const nlohmann::ordered_json& value, int indent, int depth = 0);
// The same writers with non-ASCII characters written as themselves (UTF-8) when asked.
struct JsonDumpOptions {
    int indent = -1;  // below 0: one line
    bool keep_non_ascii = false;
};
std::string json_dumps(const nlohmann::ordered_json& value, const JsonDumpOptions& options);

// Percent-encoding for query strings and form bodies.
std::string url_encode(std::string_view text);
// One path segment of a URL: "/" and every other byte outside the unreserved set encoded, and
// the dot segments "." and ".." encoded so that they stay plain names.
std::string url_encode_path_segment(std::string_view segment);

}  // namespace vellumir
