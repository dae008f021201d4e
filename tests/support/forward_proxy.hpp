#pragma once
// A loopback forward proxy, as a corporate network puts in front of the internet: it tunnels
// CONNECT requests (https) and passes on requests in absolute form (http), to this machine only
// (127.0.0.1, localhost and names under it).
// It records every request line and the local port of every connection it opened onward, so a
// test can tell which of a server's requests came through it (the server sees that port as its
// client's).

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace vellumir::testing {

class ForwardProxy {
public:
    ForwardProxy();
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy&) = delete;
    ForwardProxy& operator=(const ForwardProxy&) = delete;

    std::string url() const;      // "http://127.0.0.1:<port>"
    std::string address() const;  // "127.0.0.1:<port>"
    // Request lines in arrival order: "CONNECT 127.0.0.1:443", "GET http://127.0.0.1:9/none".
    std::vector<std::string> requests() const;
    // Whether a connection a server saw from `peer_port` was one the proxy opened.
    bool carried(int peer_port) const;

private:
    void serve(int fd, const std::atomic<bool>& stopping);
    int open_onward(const std::string& request_line, int port);

    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::set<int> onward_ports_;
    std::unique_ptr<LoopbackRawServer> server_;
};

}  // namespace vellumir::testing
