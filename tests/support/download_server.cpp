/*
 * Runs an HTTPS server on the loopback address that hands out registered contents and can
 * misbehave on cue, for tests of a downloading client. The constructor loads the test certificate,
 * binds a free port and starts an accept thread, which gives each connection a worker thread. A
 * worker reads one request, logs it, takes the next scripted step for that path, acts it out and
 * closes the connection. One mutex guards the resources, the log, the worker list and the stall
 * and stop flags; the condition variable wakes stalled workers, trickling workers and waiting
 * tests.
 */
#include "support/download_server.hpp"

#include "support/test_env.hpp"

#include <csignal>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace vellumir::testing {

namespace {

// Lets header names be looked up in lower case however the client wrote them. The cast is needed
// because tolower is undefined for negative char values.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Decodes plus signs and percent escapes, so a%20b+c becomes "a b c". A percent sign with fewer
// than two characters after it is kept as it stands.
std::string url_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += s[i];
    }
    return out;
}

// Splits on & and then on the first =, keeping order and duplicates: a=1&b&a=2 gives a with 1, b
// with an empty value, and a with 2. Decoding comes after splitting, so an escaped & or = stays
// inside its name or value.
std::vector<std::pair<std::string, std::string>> parse_query(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        auto eq = part.find('=');
        if (!part.empty())
            out.emplace_back(url_decode(part.substr(0, eq)), eq == std::string::npos ? "" : url_decode(part.substr(eq + 1)));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 498: return "Invalid Token";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// One TLS connection; every write goes straight out.
class Conn {
public:
    explicit Conn(SSL* ssl) : ssl_(ssl) {}
    bool write(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            // The 1 MiB cap keeps the length within the int that SSL_write takes. A result of zero
            // or less, as when the client has hung up, makes write answer false so that callers
            // stop sending.
            const int w = SSL_write(ssl_, data.data() + done, static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20)));
            if (w <= 0) return false;
            done += static_cast<std::size_t>(w);
        }
        return true;
    }
    // Adds Connection: close to every answer, because a worker serves one request and then closes.
    bool head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
        std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        for (const auto& [k, v] : headers) h += k + ": " + v + "\r\n";
        h += "Connection: close\r\n\r\n";
        return write(h);
    }

private:
    // Borrowed: handle creates it and frees it after the last write.
    SSL* ssl_;
};

}  // namespace

// The first match wins when a name repeats. A parameter given without a value yields an empty
// string, not none.
std::optional<std::string> RawRequest::param(const std::string& name) const {
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return std::nullopt;
}

// Reads only the start: bytes=100-199 gives 100, since stoull stops at the dash. The requested end
// is ignored.
std::optional<std::uint64_t> RawRequest::range_start() const {
    auto it = headers.find("range");
    if (it == headers.end() || it->second.rfind("bytes=", 0) != 0) return std::nullopt;
    return std::stoull(it->second.substr(6));
}

DownloadServer::DownloadServer() {
    // Clients hang up mid-body on purpose (a cancelled or superseded download); writing to
    // such a TLS connection must fail the write, not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    const auto dir = test_ca_dir();
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, (dir / "server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (dir / "server.key").c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("download server: cannot load the test certificate");
    ssl_ctx_ = ctx;

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the system picks a free one; getsockname reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("download server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the accept thread uses the listening socket at once and its workers
    // need the TLS context.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. The flag and the wake-up let stalled and trickling workers leave; joining the
// acceptor first means workers_ can no longer grow while it is walked; the socket and the TLS
// context go last because those threads use them.
DownloadServer::~DownloadServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string DownloadServer::url(const std::string& host, const std::string& path_and_query) const {
    return "https://" + host + ":" + std::to_string(port_) + path_and_query;
}

std::string DownloadServer::resolve_entry(const std::string& host) const {
    return host + ":" + std::to_string(port_) + ":127.0.0.1";
}

// Replaces the whole entry for the path, so anything set on it through configure is dropped and
// the new script starts afresh. The request log is kept.
void DownloadServer::serve(const std::string& path, std::string content, std::vector<Step> script) {
    std::lock_guard lock(mutex_);
    Resource r;
    r.content = std::move(content);
    r.script = std::move(script);
    resources_[path] = std::move(r);
}

// The path must have been served before, or at() throws. fn runs with mutex_ held, so it must not
// call back into methods that lock it.
void DownloadServer::configure(const std::string& path, const std::function<void(Resource&)>& fn) {
    std::lock_guard lock(mutex_);
    fn(resources_.at(path));
}

// Returns copies in the order the requests were logged; an empty path selects them all.
std::vector<RawRequest> DownloadServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<RawRequest> out;
    for (const auto& r : log_)
        if (path.empty() || r.path == path) out.push_back(r);
    return out;
}

// Nothing here sets released_ back, so stalls that begin later end at once too.
void DownloadServer::release_stalls() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    cv_.notify_all();
}

// Answers true as soon as a worker is holding a connection in a stall, or false if none is by the
// time limit runs out.
bool DownloadServer::wait_for_stall(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return stalled_ > 0; });
}

void DownloadServer::accept_loop() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms timeout brings the loop back to the stop flag even when no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] { handle(fd); });
    }
}

void DownloadServer::handle(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    auto finish = [&] {
        SSL_shutdown(ssl);  // a clean end of the stream: cuts look like a server closing early
        SSL_free(ssl);
        ::close(fd);
    };
    // Without a completed handshake there is no TLS session to shut down, so this path skips
    // finish.
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return;
    }
    std::string raw;
    char buf[4096];
    // A read may run past the blank line into the body; those extra bytes stay in raw and are
    // picked up by the form reading below.
    while (raw.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return finish();
        raw.append(buf, static_cast<std::size_t>(n));
    }
    RawRequest req;
    {
        const auto line_end = raw.find("\r\n");
        const std::string line = raw.substr(0, line_end);
        // The first and last spaces bound the target: "GET /a?x=1 HTTP/1.1" gives the method GET
        // and the target /a?x=1.
        const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
        req.method = line.substr(0, sp1);
        std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        const auto q = target.find('?');
        // The path is not percent-decoded, so resources must be registered under the path as it is
        // sent.
        req.path = target.substr(0, q);
        if (q != std::string::npos) req.query = parse_query(target.substr(q + 1));
        std::size_t pos = line_end + 2;
        while (pos < raw.size()) {
            const auto e = raw.find("\r\n", pos);
            if (e == std::string::npos || e == pos) break;
            const std::string h = raw.substr(pos, e - pos);
            const auto colon = h.find(':');
            if (colon != std::string::npos) {
                std::string v = h.substr(colon + 1);
                v.erase(0, v.find_first_not_of(' '));
                req.headers[lower(h.substr(0, colon))] = v;
            }
            pos = e + 2;
        }
        // Drops the port, so myhost:8443 becomes myhost, the form only_host is compared with.
        req.host = req.headers["host"].substr(0, req.headers["host"].rfind(':'));
        // A POST (a token request) carries a form body; read it whole so the answer does not
        // race the client's unread bytes.
        if (auto cl = req.headers.find("content-length"); cl != req.headers.end()) {
            const std::size_t want = std::stoul(cl->second);
            std::string rest = raw.substr(raw.find("\r\n\r\n") + 4);
            while (rest.size() < want) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) return finish();
                rest.append(buf, static_cast<std::size_t>(n));
            }
            req.form = parse_query(rest.substr(0, want));
        }
    }

    Resource res;
    Step step;
    bool found = false;
    {
        // One lock covers the log entry, the choice of step and the copy of the resource, so
        // parallel requests for a path take different steps. The body is then sent from the copy
        // without holding up other workers.
        std::lock_guard lock(mutex_);
        log_.push_back(req);
        auto it = resources_.find(req.path);
        if (it != resources_.end() && (it->second.only_host.empty() || it->second.only_host == req.host)) {
            found = true;
            // Only a GET uses up a script step; other methods, and GETs past the script's end, run
            // a default Step. The step is taken before the token check below, so a refused GET has
            // used its own.
            if (req.method == "GET" && it->second.next < it->second.script.size())
                step = it->second.script[it->second.next++];
            res = it->second;
        }
    }
    Conn conn(ssl);
    const std::string& body = res.content;
    const std::uint64_t size = body.size();
    if (!found) {
        conn.head(404, {{"Content-Length", "9"}});
        conn.write("not found");
        return finish();
    }
    if (res.refuse_token && req.param("token")) {
        const std::string refusal = "<Error><Code>AuthenticationFailed</Code></Error>";
        conn.head(403, {{"Content-Length", std::to_string(refusal.size())}});
        conn.write(refusal);
        return finish();
    }
    if (req.method == "HEAD") {
        // Without head_length the answer carries no size, so the client cannot learn it from a
        // HEAD.
        if (res.head_length) conn.head(200, {{"Content-Length", std::to_string(size)}});
        else conn.head(200, {{"Transfer-Encoding", "chunked"}});
        return finish();
    }

    // Clamped to the size because substr throws when it starts past the end.
    const std::uint64_t from = std::min<std::uint64_t>(req.range_start().value_or(0), size);
    // With 10 bytes of content, bytes=4- gives 206 with "bytes 4-9/10" and a length of 6. A start
    // of zero gets a plain 200.
    auto range_head = [&](std::uint64_t start) {
        if (req.range_start() && start > 0) {
            return conn.head(206, {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) +
                                                         "/" + std::to_string(size)},
                                   {"Content-Length", std::to_string(size - start)}});
        }
        return conn.head(200, {{"Content-Length", std::to_string(size)}});
    };
    switch (step.kind) {
        case Step::Kind::Normal:
            if (req.range_start() && *req.range_start() >= size && size > 0) {
                conn.head(416, {{"Content-Range", "bytes */" + std::to_string(size)}, {"Content-Length", "0"}});
                break;
            }
            if (range_head(from)) conn.write(body.substr(from));
            break;
        case Step::Kind::IgnoreRange:
            if (conn.head(200, {{"Content-Length", std::to_string(size)}})) conn.write(body);
            break;
        // The headers promise the whole remainder but at most step.n bytes follow, so a longer
        // body ends short.
        case Step::Kind::CutAfter:
            if (range_head(from)) conn.write(body.substr(from, step.n));
            break;
        // Sends step.n bytes, then holds the connection open until a release or shutdown. The rest
        // is never sent, so the client still sees a short body. Counting and notifying under the
        // lock is what wait_for_stall relies on.
        case Step::Kind::Stall:
            if (range_head(from) && conn.write(body.substr(from, step.n))) {
                std::unique_lock lock(mutex_);
                ++stalled_;
                cv_.notify_all();
                cv_.wait(lock, [&] { return released_ || stopping_; });
                --stalled_;
            }
            break;
        case Step::Kind::Trickle:
            if (range_head(from)) {
                // Waits step.n milliseconds before each byte. The wait is on the condition
                // variable, not a sleep, so shutdown ends it early; release_stalls does not.
                for (std::uint64_t at = from; at < size; ++at) {
                    {
                        std::unique_lock lock(mutex_);
                        if (cv_.wait_for(lock, std::chrono::milliseconds(step.n), [&] { return stopping_; })) break;
                    }
                    if (!conn.write(body.substr(at, 1))) break;
                }
            }
            break;
        case Step::Kind::Chunked:
        case Step::Kind::ChunkedCut: {
            if (!conn.head(200, {{"Transfer-Encoding", "chunked"}})) break;
            const std::string part = step.kind == Step::Kind::Chunked ? body : body.substr(0, step.n);
            for (std::size_t i = 0; i < part.size(); i += 65536) {
                const std::string piece = part.substr(i, 65536);
                char hex[32];
                std::snprintf(hex, sizeof hex, "%zx\r\n", piece.size());
                if (!conn.write(hex + piece + "\r\n")) break;
            }
            // The zero-length chunk marks a complete body; a ChunkedCut leaves it out, which is
            // how the client can tell the body was cut.
            if (step.kind == Step::Kind::Chunked) conn.write("0\r\n\r\n");
            break;
        }
        case Step::Kind::Status: {
            auto headers = step.headers;
            // Added to the scripted headers, so a script should not supply its own Content-Length.
            headers.emplace_back("Content-Length", std::to_string(step.body.size()));
            if (conn.head(step.status, headers)) conn.write(step.body);
            break;
        }
        // Starts at step.n whatever the client asked for: a request for bytes=100- with n at 50
        // gets a 206 whose range begins at 50. step.n must not exceed the content size.
        case Step::Kind::WrongRange:
            if (conn.head(206, {{"Content-Range", "bytes " + std::to_string(step.n) + "-" + std::to_string(size - 1) +
                                                      "/" + std::to_string(size)},
                                {"Content-Length", std::to_string(size - step.n)}}))
                conn.write(body.substr(step.n));
            break;
        case Step::Kind::Empty:
            conn.head(200, {{"Content-Length", "0"}});
            break;
    }
    finish();
}

}  // namespace vellumir::testing
