// The item resources' streams: an archive that arrives slowly, well above the rate floor, stops
// at the route's time limit and on the run's cancellation, and the next attempt finds its file
// free.

#include "harvest/details/details_fixture.hpp"

#include "companions/net/session.hpp"
#include "companions/runtime/clock.hpp"
#include "harvest/item_json/item_json_route.hpp"
#include "harvest/routes.hpp"
#include "support/item_json_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace vellumir::testing {
namespace {

using harvest::RouteAnswer;

// Time moves only by the waits of one thread (a route's caller), and only once the test lets it:
// the route's time limit passes at the moment the test chooses, however slowly the machine works.
class LimitClock : public Clock {
public:
    void own_this_thread() {
        std::lock_guard lock(mutex_);
        owner_ = std::this_thread::get_id();
    }
    void let_time_pass() { moving_ = true; }
    double monotonic() override {
        std::lock_guard lock(mutex_);
        return offset_;
    }
    double time() override { return kStartWall + monotonic(); }
    void sleep(double seconds) override {
        {
            std::lock_guard lock(mutex_);
            if (moving_ && seconds > 0 && std::this_thread::get_id() == owner_) offset_ += seconds;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    static constexpr double kStartWall = 1'800'000'000.0;
    std::mutex mutex_;
    std::thread::id owner_;
    std::atomic<bool> moving_{false};
    double offset_ = 0;
};

// The bulk resources archive served from a server of its own: the first `slow` requests get 8 KiB
// every 20 ms of a 16 MiB archive (400 KiB/s, far above the rate floor; 40 s for the whole), the
// later ones `fast_zip` at once. Records whether the client ended a slow answer before its end.
class SlowArchive {
public:
    static constexpr std::size_t kTotal = 16 << 20;

    SlowArchive(std::string fast_zip, int slow)
        : fast_zip_(std::move(fast_zip)), slow_(slow),
          server_([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); }) {}

    std::string url() const { return server_.url("/archive.zip"); }
    // Waits (at most 60 s) until a slow answer is under way with `bytes` sent.
    bool wait_for_bytes(std::size_t bytes) const { return poll([&] { return sent_.load() >= bytes; }); }
    // Waits (at most 30 s) until the client has closed the slow answer; the whole takes 40 s.
    bool wait_until_closed() const { return poll([&] { return closed_.load(); }, std::chrono::seconds(30)); }

private:
    template <class F>
    static bool poll(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }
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
        const std::string piece(8 << 10, 'z');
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
    std::atomic<int> served_{0};
    std::atomic<std::size_t> sent_{0};
    std::atomic<bool> closed_{false};
    LoopbackRawServer server_;  // last: its handlers use the members above
};

class ResourceStreams : public ::testing::Test {
protected:
    ResourceStreams() : previous_clock_(current_clock()) {
        install_item_json_routes(d.run.portal());
        config = std::make_shared<const BackupConfig>(d.config);
        set_clock(clock);
    }
    ~ResourceStreams() override { set_clock(previous_clock_); }

    // A web map whose bulk resources archive the portal sends on to `archive`'s server.
    PortalItem archived_web_map(const std::string& id, const SlowArchive& archive) {
        FakeItem item{.id = id, .title = "City Overview", .type = "Web Map", .owner = "alice", .access = "org"};
        item.data_bytes = R"({"operationalLayers": []})";
        item.extra["size"] = 2048;
        item.resources = {{"a.json", "{}"}};
        const auto added = d.add(std::move(item));
        const std::string target = archive.url();
        d.run.portal().add_route("POST", "/sharing/rest/content/items/" + id + R"(/resources/export)",
                                 [target](const FakeRequest&) { return FakeResponse::redirect(302, target); });
        return added;
    }
    fs::path zip_of(const std::string& id) const {
        return d.backup() / "Web Map" / ("City Overview_" + id + "_resources.zip");
    }
    bool queued(const std::string& id) {
        auto lock = d.run.state->lock();
        return contains_item(d.run.state->retry_items, id);
    }

    ScopedLogCapture logs;
    std::shared_ptr<LimitClock> clock = std::make_shared<LimitClock>();
    DetailRun d;
    std::shared_ptr<const BackupConfig> config;

private:
    std::shared_ptr<Clock> previous_clock_;
};

// The route answers "timeout" while its archive still arrives: the stream ends soon after, with
// its temporary file, instead of running on for the whole archive, and the retry turn finds the
// archive's file free at once and saves its own.
TEST_F(ResourceStreams, ASlowArchiveStopsAtTheRouteTimeLimitAndTheRetryTurnFindsItsFileFree) {
    SlowArchive archive(make_resources_zip({{"a.json", "{}"}}), 1);
    const auto item = archived_web_map("aa11", archive);
    d.run.state->timeout_limit = 600;

    std::optional<RouteAnswer> first;
    std::thread caller([&] {
        clock->own_this_thread();
        first = harvest::download_json_with_resources(d.run.state, config, item, "", 1);
    });
    const bool under_way = archive.wait_for_bytes(64 << 10);
    clock->let_time_pass();
    caller.join();
    ASSERT_TRUE(under_way) << logs->all();
    EXPECT_EQ(first, RouteAnswer("timeout"));
    EXPECT_TRUE(archive.wait_until_closed()) << "the archive still streams after its route gave up";

    clock->own_this_thread();
    EXPECT_EQ(harvest::download_json_with_resources(d.run.state, config, item, "", 2), RouteAnswer("Success"))
        << logs->all();
    EXPECT_TRUE(fs::exists(zip_of("aa11")));
    EXPECT_TRUE(logs->any_contains("Resources of City Overview (Web Map) stopped during the download of its archive"))
        << logs->all();
    for (int i = 0; i < 1000 && !part_files(d.backup()).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(part_files(d.backup()).empty());
}

// The run is cancelled while the archive arrives: the stream ends with its temporary file, and
// the attempt neither keeps nor queues anything.
TEST_F(ResourceStreams, ASlowArchiveStopsOnTheRunsCancellation) {
    SlowArchive archive(make_resources_zip({{"a.json", "{}"}}), 1);
    const auto item = archived_web_map("aa11", archive);

    std::optional<RouteAnswer> answer;
    std::thread caller([&] { answer = harvest::download_json_with_resources_route(d.run.state, config, item, "", 1); });
    const bool under_way = archive.wait_for_bytes(64 << 10);
    d.run.state->_cancelled = true;
    const bool closed = archive.wait_until_closed();
    caller.join();
    ASSERT_TRUE(under_way) << logs->all();
    EXPECT_TRUE(closed) << "the archive still streams after the run was cancelled";
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_FALSE(queued(item.id));
    EXPECT_TRUE(logs->any_contains("| EXIT_DOWNLOAD_JSON | outcome=stopped")) << logs->all();
    EXPECT_FALSE(fs::exists(zip_of("aa11")));
    EXPECT_TRUE(part_files(d.backup()).empty());
}

}  // namespace
}  // namespace vellumir::testing
