// The one piece every body streams through (downloads, item resources, archives): the rate floor
// it keeps to, whatever the request asks.

#include "companions/net/session.hpp"
#include "download/body_stream.hpp"
#include "support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace vellumir::testing {
namespace {

// The floor every stream keeps to is the process's: 1 KiB/s over 120 s, which no test of a
// download or a resource sees (each narrows it to stay short). A request that asks for a floor of
// its own, here none at all, still gets the process's, so no caller can lift it.
TEST(BodyStream, EveryStreamKeepsToTheProcesssRateFloor) {
    const RateFloor standing = stream_rate_floor();
    EXPECT_EQ(standing.bytes_per_second, 1024);
    EXPECT_EQ(standing.window_seconds, 120);

    set_stream_rate_floor({1024, 0.25});
    struct Restore {
        ~Restore() { set_stream_rate_floor(kStreamRateFloor); }
    } restore;
    // 50 bytes a second: the whole body would take 4 s.
    LoopbackRawServer trickle([](int fd, const std::atomic<bool>& stopping) {
        read_request_head(fd);
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n")) return;
        for (int i = 0; i < 200 && !stopping.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!send_all(fd, "x")) return;
        }
        ::shutdown(fd, SHUT_WR);
    });
    auto session = setup_session(2);
    HttpRequest req;
    req.url = trickle.url("/data");
    req.read_timeout = 30;
    req.rate_floor = RateFloor{1024, 0};
    download::BodyStreamHooks hooks;
    hooks.on_headers = [](const HttpResponse&) { return download::BodyPlan{nullptr, true}; };
    // The body's length was announced: the floor's time-out comes as a body cut short.
    std::string error;
    try {
        download::stream_body(*session, req, {}, hooks);
    } catch (const download::IncompleteBody& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("less than 1024 bytes a second for 0.25 s"), std::string::npos) << error;
}

}  // namespace
}  // namespace vellumir::testing
