#pragma once
// An archive served slowly from a raw server of its own, for the tests of a stream's stops: the
// first `slow` requests get `piece` bytes every 20 ms of a 16 MiB archive (with the default 8 KiB,
// 400 KiB/s: far above the rate floor, 40 s for the whole), the later ones `fast_zip` at once.
// It records how far a slow answer got and whether the client ended it before its end.

#include "support/loopback_server.hpp"
#include "support/poll.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>

namespace vellumir::testing {

class SlowArchive {
public:
    static constexpr std::size_t kTotal = 16 << 20;

    SlowArchive(std::string fast_zip, int slow, std::size_t piece = 8 << 10)
        : fast_zip_(std::move(fast_zip)), slow_(slow), piece_(piece),
          server_([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); }) {}

    std::string url() const { return server_.url("/archive.zip"); }
    // Waits (at most 60 s) until a slow answer is under way with `bytes` sent.
    bool wait_for_bytes(std::size_t bytes) const {
        return poll_until([&] { return sent_.load() >= bytes; }, std::chrono::seconds(60));
    }
    // Waits (at most 30 s) until the client has closed the slow answer; the whole takes 40 s or more.
    bool wait_until_closed() const {
        return poll_until([&] { return closed_.load(); }, std::chrono::seconds(30));
    }

private:
    void serve(int fd, const std::atomic<bool>& stopping) {
        read_request_head(fd);
        if (served_.fetch_add(1) >= slow_) {
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
                             std::to_string(fast_zip_.size()) + "\r\nConnection: close\r\n\r\n" + fast_zip_);
            return;
        }
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
                              std::to_string(kTotal) + "\r\n\r\n"))
            return;
        const std::string piece(piece_, 'z');
        for (std::size_t sent = 0; sent < kTotal && !stopping.load(); sent += piece.size()) {
            if (!send_all(fd, piece)) {
                closed_ = true;
                return;
            }
            sent_ += piece.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string fast_zip_;
    int slow_;
    std::size_t piece_;
    std::atomic<int> served_{0};
    std::atomic<std::size_t> sent_{0};
    std::atomic<bool> closed_{false};
    LoopbackRawServer server_;  // last: its handlers use the members above
};

}  // namespace vellumir::testing
