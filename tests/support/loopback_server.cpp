/*
 * Runs the servers and listeners that transport tests reach on 127.0.0.1. The raw server and the
 * backlog trap take a kernel-chosen port from bound_socket; the raw server then gives each
 * accepted descriptor to a handler thread, for which read_request_head, send_all, serve_echo and
 * stall are building blocks. The httplib server is configured on construction, takes its routes
 * next and binds only in start(), so its port and URL are usable after that. The recording server
 * wraps it and shares its request log with the test under a mutex. Teardown joins threads before
 * it closes the descriptors they use.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <system_error>

namespace vellumir::testing {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then writes back into
// addr. The caller owns the returned descriptor; on failure the function throws and leaves `port`
// unchanged.
int bound_socket(int backlog, int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    auto addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first because close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "bind/listen");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

int refused_port() {
    int port = 0;
    int fd = bound_socket(1, port);
    ::close(fd);
    return port;
}

LoopbackRawServer::LoopbackRawServer(Handler handler) : handler_(std::move(handler)) {
    // The socket listens before the acceptor thread exists, so a client that connects right after
    // construction waits in the backlog instead of being refused.
    listen_fd_ = bound_socket(64, port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackRawServer::~LoopbackRawServer() {
    // The order matters. Once the acceptor is joined, fds_ and threads_ no longer grow; shutdown
    // then wakes handlers blocked on their sockets, and the descriptors are closed only after
    // those threads end, so no handler can touch a reused descriptor number. Handlers must
    // therefore not close their fd themselves.
    stopping_.store(true);
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
}

std::string LoopbackRawServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackRawServer::accept_loop() {
    while (!stopping_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 20 ms limit lets the loop notice stopping_ when no client comes; a blocking accept
        // would hang the destructor's join.
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_.fetch_add(1);
        std::lock_guard lock(mutex_);
        // The descriptor stays open after its handler returns, until the destructor. A handler
        // that wants the peer to see the end of the stream has to shut the socket down itself.
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] { handler_(fd, stopping_); });
    }
}

std::string read_request_head(int fd) {
    std::string head;
    char c;
    // Reading one byte at a time leaves whatever follows the blank line, such as a body or the
    // next request, in the socket. If the peer closes, recv fails or 65536 bytes arrive first, the
    // partial head is returned, so callers must check it.
    while (head.size() < 65536 && ::recv(fd, &c, 1, 0) == 1) {
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    return head;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data: if 4 of 10 bytes go out, the loop retries with the
        // other 6. MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
        // SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void serve_echo(int fd, const std::atomic<bool>& stopping) {
    while (!stopping.load()) {
        const std::string head = read_request_head(fd);
        const auto sp1 = head.find(' ');
        // Without a first space, sp1 + 1 wraps to 0 and this search is harmless; the check below
        // catches both cases.
        const auto sp2 = head.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return;  // closed by the peer
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the body is "GET /a" with
        // Content-Length 6. Request bodies are not read, so this suits requests that have none.
        const std::string body = head.substr(0, sp2);
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body))
            return;
    }
}

std::string gzip_repeated(std::string_view text, std::size_t copies) {
    z_stream z{};
    // 15 selects the largest window, and adding 16 makes zlib write a gzip header and trailer
    // instead of its own.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out;
    char buffer[1 << 16];
    const auto pump = [&](const char* data, std::size_t n, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(n);
        // A completely filled buffer means deflate may hold more output, so it is called again
        // until space is left over; by then it has also consumed the input.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    };
    for (std::size_t i = 0; i < copies; ++i) pump(text.data(), text.size(), Z_NO_FLUSH);
    // Finishing with no input drains what deflate still holds and writes the gzip trailer, without
    // which the stream would be truncated.
    pump(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    return out;
}

void stall(int fd, const std::atomic<bool>& stopping) {
    char buf[512];
    while (!stopping.load()) {
        pollfd p{fd, POLLIN, 0};
        // A time-out gives 0 and only leads back to the stopping check. Incoming bytes are read
        // and dropped, so the peer's close shows up as a recv of 0.
        const int r = ::poll(&p, 1, 20);
        if (r < 0) return;
        if (r > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;  // the peer gave up
    }
}

LoopbackHttpServer::LoopbackHttpServer() : server_(std::make_unique<httplib::Server>()) { configure(); }

LoopbackHttpServer::LoopbackHttpServer(const std::string& cert_pem, const std::string& key_pem)
    : server_(std::make_unique<httplib::SSLServer>(cert_pem.c_str(), key_pem.c_str())), tls_(true) {
    // The SSLServer constructor reports a bad certificate or key only through is_valid().
    if (!server_->is_valid()) throw std::runtime_error("TLS server: certificate or key not usable");
    configure();
}

void LoopbackHttpServer::configure() {
    // A client that drops a TLS connection makes the server write into a closed socket, and
    // TLS writes do not suppress SIGPIPE themselves.
    std::signal(SIGPIPE, SIG_IGN);
    // One worker, one request per connection. The prebuilt library initialises function-local
    // statics on whichever worker gets there first, through a fast path ThreadSanitizer cannot
    // see, so several workers produce false race reports. Concurrency tests use
    // LoopbackRawServer instead.
    server_->new_task_queue = [] { return new httplib::ThreadPool(1); };
    // With a single worker, an idle kept-alive connection would hold up every other client.
    server_->set_keep_alive_max_count(1);
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // A server that was never started has no thread to stop or join.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

void LoopbackHttpServer::start() {
    // Binding happens on the calling thread, so port_ is set and a bind failure throws here,
    // before any thread starts.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("could not bind the test HTTP server");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only takes effect on a running server, so the destructor must not race the start.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LoopbackHttpServer::url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

RecordingHttpServer::RecordingHttpServer() { route(); }

RecordingHttpServer::RecordingHttpServer(const std::string& cert_pem, const std::string& key_pem)
    : server_(cert_pem, key_pem) {
    route();
}

void RecordingHttpServer::answer_with(Answer answer) { answer_ = std::move(answer); }

void RecordingHttpServer::route() {
    const auto record = [this](const httplib::Request& req, httplib::Response& res) {
        {
            // The request is logged before it is answered, so a client holding the answer will
            // find it in seen(). The lock ends before answer_ runs, which lets an answer call
            // seen() or forget() without deadlock.
            std::lock_guard lock(mutex_);
            seen_.push_back({req.get_header_value("Host"), req.method, req.target, req.body,
                             req.get_header_value("Authorization")});
        }
        if (answer_) answer_(req, res);
        else res.set_content("landed at " + req.path, "text/plain");
    };
    server_.server().Get(".*", record);
    server_.server().Post(".*", record);
    server_.server().Put(".*", record);
}

void RecordingHttpServer::start() { server_.start(); }

std::vector<SeenRequest> RecordingHttpServer::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void RecordingHttpServer::forget() {
    std::lock_guard lock(mutex_);
    seen_.clear();
}

LoopbackBacklogTrap::LoopbackBacklogTrap() {
    listen_fd_ = bound_socket(0, port_);
    // Connect until one attempt does not complete: the accept queue is then full and the
    // kernel drops further handshakes instead of answering them.
    for (int i = 0; i < 16 && !saturated_; ++i) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below
        // decides how long to wait.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        // Kept open until the destructor, so the connections go on occupying the queue.
        clients_.push_back(fd);
        auto addr = loopback(port_);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
        if (errno != EINPROGRESS) break;
        pollfd p{fd, POLLOUT, 0};
        // Neither success nor an error within 200 ms means the handshake is going unanswered. A
        // completed connect only took a queue slot, and the loop tries another.
        if (::poll(&p, 1, 200) == 0) saturated_ = true;
    }
}

LoopbackBacklogTrap::~LoopbackBacklogTrap() {
    for (int fd : clients_) ::close(fd);
    ::close(listen_fd_);
}

}  // namespace vellumir::testing
