// The rate floor of a streamed answer: a body that trickles in below it ends as a read time-out
// after one window, however often its bytes arrive within the idle limit; a body at a normal
// rate, and an answer held in memory (bounded by its total limit instead), are untouched.

#include "companions/net/session.hpp"
#include "support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace vellumir {
namespace {

// A floor for one test: 1 KiB/s over a quarter of a second.
struct ScopedRateFloor {
    explicit ScopedRateFloor(RateFloor floor) { set_stream_rate_floor(floor); }
    ~ScopedRateFloor() { set_stream_rate_floor(kStreamRateFloor); }
};

// Answers with a body of `pieces` pieces of `piece` bytes, one every `every_ms` milliseconds.
testing::LoopbackRawServer::Handler paced(std::size_t pieces, std::size_t piece, int every_ms) {
    return [=](int fd, const std::atomic<bool>& stopping) {
        testing::read_request_head(fd);
        if (!testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                       std::to_string(pieces * piece) + "\r\n\r\n"))
            return;
        for (std::size_t i = 0; i < pieces && !stopping.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
            if (!testing::send_all(fd, std::string(piece, 'x'))) return;
        }
        ::shutdown(fd, SHUT_WR);
    };
}

struct FloorCase {
    const char* name;
    std::size_t pieces, piece;
    int every_ms;
    bool streamed;
    bool ends_below_floor;
};

TEST(StreamRateFloor, ATrickleEndsAsAReadTimeoutAndANormalRateIsLeftAlone) {
    const ScopedRateFloor floor({1024, 0.25});
    const FloorCase cases[] = {
        // 50 bytes a second: the whole body would take 4 s; the floor ends it after its window.
        {"streamed trickle", 200, 1, 20, true, true},
        // 200 KiB a second for a second: four windows, each far above the floor.
        {"streamed at a normal rate", 50, 4096, 20, true, false},
        // Held in memory: its total limit bounds it, not the floor (0.8 s at 50 bytes a second).
        {"held trickle", 40, 1, 20, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LoopbackRawServer server(paced(c.pieces, c.piece, c.every_ms));
        auto session = setup_session(2);
        HttpRequest req;
        req.url = server.url("/data");
        req.read_timeout = 30;  // every byte arrives well within the idle limit
        std::size_t received = 0;
        if (c.streamed)
            req.on_data = [&](const char*, std::size_t n) {
                received += n;
                return true;
            };
        std::optional<HttpError> error;
        try {
            const auto answer = session->request(req);
            if (!c.streamed) received = answer.body.size();
        } catch (const HttpError& e) {
            error = e;
        }
        if (c.ends_below_floor) {
            ASSERT_TRUE(error.has_value()) << "the whole trickle arrived: " << received << " bytes";
            EXPECT_EQ(error->kind(), HttpFailureKind::ReadTimeout);
            EXPECT_TRUE(error->is_timeout());
            EXPECT_NE(std::string(error->what()).find("less than 1024 bytes a second for 0.25 s"), std::string::npos)
                << error->what();
            EXPECT_LT(received, c.pieces * c.piece);
        } else {
            EXPECT_FALSE(error.has_value()) << error->what();
            EXPECT_EQ(received, c.pieces * c.piece);
        }
    }
}

// A request that names its own floor keeps to it instead of the process's; a window of 0 is none.
TEST(StreamRateFloor, ARequestsOwnFloorTakesPrecedence) {
    const ScopedRateFloor floor({1024, 0.25});
    testing::LoopbackRawServer server(paced(40, 1, 20));
    auto session = setup_session(2);
    HttpRequest req;
    req.url = server.url("/data");
    std::size_t received = 0;
    req.on_data = [&](const char*, std::size_t n) {
        received += n;
        return true;
    };
    req.rate_floor = RateFloor{1024, 0};
    EXPECT_NO_THROW(session->request(req));
    EXPECT_EQ(received, 40u);
}

}  // namespace
}  // namespace vellumir
