/*
 * Takes one request per client connection, records it, and either spoils it or relays it to a
 * server on this machine. serve reads the head and then the body and passes both to decide, which
 * advances the rule counters and returns the fault to play, if there is one. Without a fault,
 * serve opens a fresh upstream connection and copies the answer back until the upstream closes.
 * mutex_ guards the rules and the records, which both the connection handlers and the test's own
 * calls touch.
 */
#include "support/fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "companions/files/cloud_transfer.hpp"

namespace vellumir::testing {

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::size_t content_length(const std::string& head) {
    const std::string low = lower(head);
    // The leading line break keeps a header such as X-Content-Length from matching. Lowercasing
    // keeps the length, so the position also holds in head; 17 is the length of the searched text.
    // No such header means no body.
    const auto at = low.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::stoull(head.substr(at + 17)));
}

bool read_exactly(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        // recv may hand over fewer bytes than asked for, so the loop goes on until n have arrived;
        // a close or an error before that gives false.
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// The head with its Connection header replaced by "close": one request per upstream connection,
// so every request of the client passes through the rules.
std::string closing_head(const std::string& head) {
    std::string out;
    std::size_t start = 0;
    while (start < head.size()) {
        auto end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(start, end - start);
        start = end + 2;
        if (line.empty()) break;
        if (lower(line).rfind("connection:", 0) == 0) continue;
        out += line + "\r\n";
    }
    return out + "Connection: close\r\n\r\n";
}

int connect_upstream(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On success the caller owns the descriptor and must close it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FaultProxy::FaultProxy(int upstream_port) : upstream_port_(upstream_port) {
    server_ = std::make_unique<LoopbackRawServer>([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); });
}

// The server goes first because its handlers use this object's mutex, rules and records.
FaultProxy::~FaultProxy() { server_.reset(); }

void FaultProxy::add(FaultRule rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back({std::move(rule), 0});
}

int FaultProxy::port() const { return server_->port(); }

std::string FaultProxy::url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

std::vector<std::string> FaultProxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FaultProxy::spoiled() const {
    std::lock_guard lock(mutex_);
    return spoiled_;
}

std::vector<FaultProxy::Seen> FaultProxy::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::optional<FaultRule> FaultProxy::decide(const std::string& request_line, const std::string& head,
                                            const std::string& body) {
    // Hashed before the lock is taken, so a large body does not hold up other connections.
    const std::string body_sha256 = cloud::sha256_hex(body);
    std::lock_guard lock(mutex_);
    requests_.push_back(request_line);
    seen_.push_back({request_line, head, body_sha256});
    std::optional<FaultRule> chosen;
    for (auto& r : rules_) {
        if (request_line.find(r.rule.match) == std::string::npos) continue;
        // Each matching rule counts the request, even once an earlier rule has been chosen; the
        // first one added whose window fits wins. With first = 2 and count = 9 the window is 2 <=
        // seen < 11, so the 2nd to 10th matches are spoiled. An empty match text fits every
        // request.
        ++r.seen;
        if (!chosen && r.seen >= r.rule.first && r.seen < r.rule.first + r.rule.count) chosen = r.rule;
    }
    if (chosen) spoiled_.push_back(request_line);
    return chosen;
}

void FaultProxy::serve(int fd, const std::atomic<bool>& stopping) {
    const std::string head = read_request_head(fd);
    const auto line_end = head.find("\r\n");
    // The last space of the request line stands before the HTTP version: in "GET /b/k HTTP/1.1" it
    // is at 8, so "GET /b/k" is what rules match and requests() returns.
    const auto sp = head.rfind(' ', line_end);
    if (line_end == std::string::npos || sp == std::string::npos) return;
    std::string body;
    // A request whose body breaks off is neither recorded nor counted against a rule.
    if (!read_exactly(fd, body, content_length(head))) return;
    const auto fault = decide(head.substr(0, sp), head, body);
    if (fault) {
        switch (fault->fault) {
            case ProxyFault::Drop: break;
            case ProxyFault::Stall: stall(fd, stopping); break;
            case ProxyFault::Cut:
                // The head announces 1000 bytes but 8 follow before the shutdown, so the client
                // sees a body that ends early.
                send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"cut\"\r\n\r\n<partial");
                break;
            case ProxyFault::Unavailable: {
                const std::string error = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + fault->code +
                                          "</Code><Message>" + fault->message + "</Message></Error>";
                std::string answer =
                    "HTTP/1.1 " + std::to_string(fault->status) + " Error\r\nContent-Type: application/xml\r\n";
                if (fault->retry_after) answer += "Retry-After: " + std::to_string(*fault->retry_after) + "\r\n";
                answer += "Content-Length: " + std::to_string(error.size()) + "\r\nConnection: close\r\n\r\n" + error;
                send_all(fd, answer);
                break;
            }
        }
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    const int up = connect_upstream(upstream_port_);
    if (up < 0) {
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    if (send_all(up, closing_head(head) + body)) {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(up, buf, sizeof buf, 0);
            // The end of the answer is the upstream's close, which the "Connection: close" from
            // closing_head asks for; the answer's own length need not be parsed.
            if (n <= 0 || !send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) break;
        }
    }
    ::close(up);
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace vellumir::testing
