#pragma once
// Small servers on 127.0.0.1 for transport tests: a raw TCP server whose connections a test
// scripts byte by byte (stalls, broken chunked bodies, early closes), an httplib server (plain
// or TLS) run on its own thread, and a listener whose accept queue is full.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vellumir::testing {

// A port on 127.0.0.1 with nothing listening (bound, then closed).
int refused_port();

// Raw TCP server: every accepted connection runs `handler(fd, stopping)` on its own thread.
// The destructor stops accepting, sets `stopping`, shuts the connections down and joins.
class LoopbackRawServer {
public:
    using Handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;
    explicit LoopbackRawServer(Handler handler);
    ~LoopbackRawServer();
    LoopbackRawServer(const LoopbackRawServer&) = delete;
    LoopbackRawServer& operator=(const LoopbackRawServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = "/") const;
    int connections() const { return connections_.load(); }

private:
    void accept_loop();

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// Helpers for raw handlers.
std::string read_request_head(int fd);           // up to and including the blank line
bool send_all(int fd, std::string_view data);
void stall(int fd, const std::atomic<bool>& stopping);  // until the peer closes or the server stops
// Answers every request on a kept-alive connection with "<METHOD> <target>" as a text body.
void serve_echo(int fd, const std::atomic<bool>& stopping);
// One gzip stream of `text` repeated `copies` times, compressed piece by piece: a body that
// inflates to hundreds of megabytes costs only its compressed size to make.
std::string gzip_repeated(std::string_view text, std::size_t copies);

// An httplib server (TLS when cert and key are given) listening on 127.0.0.1 on its own thread.
// It serves one request at a time and closes each connection after its answer. Its destructor
// stops the server and joins its threads: declare it after everything its handlers touch.
class LoopbackHttpServer {
public:
    LoopbackHttpServer();
    LoopbackHttpServer(const std::string& cert_pem, const std::string& key_pem);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    httplib::Server& server() { return *server_; }
    // Binds and starts serving; routes must be registered before.
    void start();
    int port() const { return port_; }
    std::string url(std::string_view path = "/") const;

private:
    void configure();

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;
};

// One request as a RecordingHttpServer saw it.
struct SeenRequest {
    std::string host;  // the Host header
    std::string method;
    std::string target;  // path and query as sent
    std::string body;
    std::string authorization;
};

// An httplib server (TLS when cert and key are given) that logs every GET, POST and PUT it
// receives and answers them with `answer` (by default 200 and "landed at <path>"): the far end
// of a redirect, where a test checks what reached it.
class RecordingHttpServer {
public:
    using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
    RecordingHttpServer();
    RecordingHttpServer(const std::string& cert_pem, const std::string& key_pem);
    void answer_with(Answer answer);  // before start()
    void start();
    int port() const { return server_.port(); }
    std::vector<SeenRequest> seen() const;
    void forget();

private:
    void route();

    Answer answer_;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
    // Last, so that it is destroyed first: its handler threads write the members above.
    LoopbackHttpServer server_;
};

// A listener that never accepts and whose accept queue has been filled, so that a new
// connection attempt hangs in the handshake. saturated() is false when the kernel would not
// let the queue fill (then a connect time-out cannot be staged on loopback).
class LoopbackBacklogTrap {
public:
    LoopbackBacklogTrap();
    ~LoopbackBacklogTrap();
    LoopbackBacklogTrap(const LoopbackBacklogTrap&) = delete;
    LoopbackBacklogTrap& operator=(const LoopbackBacklogTrap&) = delete;
    int port() const { return port_; }
    bool saturated() const { return saturated_; }

private:
    int listen_fd_ = -1;
    int port_ = 0;
    bool saturated_ = false;
    std::vector<int> clients_;
};

}  // namespace vellumir::testing
