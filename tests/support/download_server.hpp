#pragma once
// A raw HTTPS server on 127.0.0.1 (test CA certificate) for download tests. It writes every
// byte itself, so it can misbehave in ways an HTTP library will not: bodies cut short of their
// Content-Length, chunked bodies that never end, stalls, ranges ignored or answered wrongly.
//
//   DownloadServer server;
//   server.serve("/data/x.bin", bytes, {Step::cut_after(300)});   // 1st GET cut, then normal
//   server.url("localhost", "/data/x.bin");                        // https://localhost:PORT/...
//
// Any host name maps to this server through HttpSession's resolve list (resolve_entry), so one
// server plays both the portal and a cloud store with a different host name.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vellumir::testing {

struct RawRequest {
    std::string method;
    std::string path;                                   // without the query
    std::string host;                                   // Host header without the port
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> form;  // a POST's url-encoded body
    std::map<std::string, std::string> headers;         // names lower-cased
    std::optional<std::string> param(const std::string& name) const;
    std::optional<std::uint64_t> range_start() const;   // from "Range: bytes=N-"
};

// What one GET of a served resource does.
struct Step {
    enum class Kind {
        Normal,        // 200, or 206 from the Range start
        IgnoreRange,   // always 200 with the whole body
        CutAfter,      // declares the whole (remaining) length, sends n bytes, closes
        ChunkedCut,    // chunked transfer, n bytes, closes without the last chunk
        Chunked,       // whole body, chunked
        Stall,         // declares the length, sends n bytes, then waits until released
        Status,        // the given status, body and headers
        WrongRange,    // 206 whose Content-Range starts at n, whatever was asked
        Empty,         // 200 with an empty body
        Trickle,       // declares the length, then sends one byte every n ms until done or stopped
    };
    Kind kind = Kind::Normal;
    std::uint64_t n = 0;
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    static Step normal() { return {}; }
    static Step ignore_range() { return {Kind::IgnoreRange}; }
    static Step cut_after(std::uint64_t n) { return {Kind::CutAfter, n}; }
    static Step chunked_cut(std::uint64_t n) { return {Kind::ChunkedCut, n}; }
    static Step chunked() { return {Kind::Chunked}; }
    static Step stall(std::uint64_t n) { return {Kind::Stall, n}; }
    static Step empty() { return {Kind::Empty}; }
    static Step trickle(std::uint64_t every_ms) { return {Kind::Trickle, every_ms}; }
    static Step wrong_range(std::uint64_t start) { return {Kind::WrongRange, start}; }
    static Step answer(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return {Kind::Status, 0, status, std::move(body), std::move(headers)};
    }
};

struct Resource {
    std::string content;
    std::vector<Step> script;         // per GET, in order; then Normal
    std::size_t next = 0;
    bool head_length = true;          // HEAD answers the Content-Length
    bool refuse_token = false;        // a cloud store: any request with a token gets 403
    std::string only_host;            // when set, other Host names get 404
};

class DownloadServer {
public:
    DownloadServer();
    ~DownloadServer();
    DownloadServer(const DownloadServer&) = delete;
    DownloadServer& operator=(const DownloadServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& host, const std::string& path_and_query) const;
    std::string resolve_entry(const std::string& host) const;  // "host:PORT:127.0.0.1"

    void serve(const std::string& path, std::string content, std::vector<Step> script = {});
    // Changes a served resource in place.
    void configure(const std::string& path, const std::function<void(Resource&)>& fn);

    std::vector<RawRequest> requests(const std::string& path = "") const;
    // Wakes every stalled answer (they then close their connection).
    void release_stalls();
    // Blocks until a stalled answer is waiting (or the time passes); true when one is.
    bool wait_for_stall(std::chrono::milliseconds limit);

private:
    void accept_loop();
    void handle(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    void* ssl_ctx_ = nullptr;
    std::thread acceptor_;
    std::vector<std::thread> workers_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool released_ = false;
    int stalled_ = 0;
    std::map<std::string, Resource> resources_;
    std::vector<RawRequest> log_;
};

}  // namespace vellumir::testing
