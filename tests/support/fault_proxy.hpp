#pragma once
// A loopback HTTP proxy in front of a local server (a storage emulator) that spoils chosen
// requests: it drops the connection, stalls, cuts the answer short or answers 503 instead of
// passing the request on. Requests are told apart by a text their request line contains and
// counted per rule, so "the 2nd to 10th request for Items/c.txt" can be scripted.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace vellumir::testing {

enum class ProxyFault {
    Drop,         // close the connection without an answer
    Stall,        // keep the connection open and say nothing
    Cut,          // begin a 200 answer and close half-way through its body
    Unavailable,  // answer an error status (503 unless the rule says) with an S3/Azure-style body
};

struct FaultRule {
    std::string match;  // a text of the request line ("PUT /bucket/key?partNumber=2...")
    int first = 1;      // the first matching request (1-based) that is spoiled
    int count = 1;      // how many matching requests in a row are spoiled
    ProxyFault fault = ProxyFault::Unavailable;
    std::optional<int> retry_after;  // sent with Unavailable
    int status = 503;
    std::string code = "SlowDown";
    std::string message = "Please reduce your request rate.";
};

class FaultProxy {
public:
    explicit FaultProxy(int upstream_port);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    void add(FaultRule rule);
    std::string url() const;  // "http://127.0.0.1:<port>"
    int port() const;
    // Every request line seen ("METHOD target"), in arrival order, and those that were spoiled.
    std::vector<std::string> requests() const;
    std::vector<std::string> spoiled() const;
    // Every request in full but for its body, which is kept as its SHA-256 (hex).
    struct Seen {
        std::string line, head, body_sha256;
    };
    std::vector<Seen> seen() const;

private:
    struct Rule {
        FaultRule rule;
        int seen = 0;
    };
    std::optional<FaultRule> decide(const std::string& request_line, const std::string& head, const std::string& body);
    void serve(int fd, const std::atomic<bool>& stopping);

    int upstream_port_;
    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    std::vector<std::string> requests_, spoiled_;
    std::vector<Seen> seen_;
    std::unique_ptr<LoopbackRawServer> server_;
};

}  // namespace vellumir::testing
