/*
 * Plays an HTTP proxy that reaches nothing but loopback ports. serve reads one request head per
 * client connection and takes one of two paths: a CONNECT becomes a raw tunnel, while a request in
 * absolute form is rewritten and sent on with its body. Both get their onward connection from
 * open_onward, which also records the request line and the local port under mutex_, and both end
 * in pump, which copies bytes until a side closes. A target that is not loopback, or that cannot
 * be connected to, is answered with 502.
 */
#include "support/forward_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace vellumir::testing {

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The port of "127.0.0.1:<port>", "localhost:<port>" or "<name>.localhost:<port>"; 0 for any
// other host.
int loopback_port(const std::string& authority) {
    const auto colon = authority.rfind(':');
    // The port must be written out: "localhost" alone gives 0, which open_onward treats as
    // unreachable.
    if (colon == std::string::npos) return 0;
    const auto host = lower(authority.substr(0, colon));
    const auto digits = authority.substr(colon + 1);
    const bool loopback = host == "127.0.0.1" || host == "localhost" || host.ends_with(".localhost");
    // At most five digits and nothing else, so stoi can neither throw nor overflow.
    if (!loopback || digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoi(digits);
}

// Copies bytes both ways until one side closes or the proxy stops.
void pump(int a, int b, const std::atomic<bool>& stopping) {
    char buf[65536];
    while (!stopping.load()) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // The 20 ms timeout lets the loop look at stopping again while both sides are silent.
        if (::poll(p, 2, 20) <= 0) continue;
        for (int k = 0; k < 2; ++k) {
            // Hang-ups and errors are read too, since recv then reports the end and the loop can
            // stop.
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(p[k].fd, buf, sizeof buf, 0);
            // What came from one side goes to the other, 1 - k being the opposite index. The end
            // of either side ends both directions.
            if (n <= 0 || !send_all(p[1 - k].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
        }
    }
}

std::size_t content_length(const std::string& head) {
    const std::string low = lower(head);
    const auto at = low.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : static_cast<std::size_t>(std::stoull(head.substr(at + 17)));
}

// The head for the server: origin-form target, no proxy headers, one request per connection.
std::string onward_head(const std::string& head, const std::string& method, const std::string& path) {
    std::string out = method + " " + path + " HTTP/1.1\r\n";
    std::size_t start = head.find("\r\n") + 2;
    while (start < head.size()) {
        const auto end = head.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        const std::string line = head.substr(start, end - start);
        start = end + 2;
        const auto name = lower(line.substr(0, line.find(':')));
        // These headers concern the hop between client and proxy, so the server must not get them;
        // the Connection header is replaced below.
        if (name == "connection" || name == "proxy-connection" || name == "proxy-authorization") continue;
        out += line + "\r\n";
    }
    return out + "Connection: close\r\n\r\n";
}

}  // namespace

ForwardProxy::ForwardProxy() {
    server_ = std::make_unique<LoopbackRawServer>([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); });
}

ForwardProxy::~ForwardProxy() { server_.reset(); }

std::string ForwardProxy::url() const { return "http://" + address(); }
std::string ForwardProxy::address() const { return "127.0.0.1:" + std::to_string(server_->port()); }

std::vector<std::string> ForwardProxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool ForwardProxy::carried(int peer_port) const {
    std::lock_guard lock(mutex_);
    // Ports stay in the set after their connection ends, so a test can ask once the traffic is
    // over.
    return onward_ports_.contains(peer_port);
}

// Returns a connected descriptor the caller must close, or -1. The request line is recorded even
// when the port is 0 or the connection fails, so refused requests show up in requests() as well.
int ForwardProxy::open_onward(const std::string& request_line, int port) {
    int fd = -1;
    if (port > 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    std::lock_guard lock(mutex_);
    requests_.push_back(request_line);
    // The system picks the local port on connect, so it has to be asked for. It is stored before
    // serve passes any byte on, so carried() already knows it when the server reads the request.
    if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) onward_ports_.insert(ntohs(local.sin_port));
    return fd;
}

void ForwardProxy::serve(int fd, const std::atomic<bool>& stopping) {
    const std::string head = read_request_head(fd);
    const auto line_end = head.find("\r\n");
    if (line_end == std::string::npos) return;
    const std::string line = head.substr(0, head.rfind(' ', line_end));
    const auto space = line.find(' ');
    if (space == std::string::npos) return;
    const std::string method = line.substr(0, space), target = line.substr(space + 1);
    const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (method == "CONNECT") {
        const int up = open_onward(line, loopback_port(target));
        if (up < 0) {
            send_all(fd, refused);
        } else {
            // The client waits for this reply before it starts its own protocol, so it must go out
            // before any tunnelled byte.
            if (send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) pump(fd, up, stopping);
            ::close(up);
        }
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    // Absolute form: http://host:port/path
    const auto authority_start = target.find("://");
    const auto path_start = authority_start == std::string::npos ? std::string::npos : target.find('/', authority_start + 3);
    const std::string authority = authority_start == std::string::npos
                                      ? std::string()
                                      : target.substr(authority_start + 3, path_start == std::string::npos
                                                                               ? std::string::npos
                                                                               : path_start - authority_start - 3);
    const int up = open_onward(line, loopback_port(authority));
    std::string body(content_length(head), '\0');
    std::size_t got = 0;
    // The body is taken in even when the request will be refused, because closing a socket with
    // unread data can reset the connection and lose the 502.
    while (got < body.size()) {
        const ssize_t n = ::recv(fd, body.data() + got, body.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (up < 0) {
        send_all(fd, refused);
    } else {
        const std::string path = path_start == std::string::npos ? std::string("/") : target.substr(path_start);
        if (send_all(up, onward_head(head, method, path) + body)) pump(fd, up, stopping);
        ::close(up);
    }
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace vellumir::testing
