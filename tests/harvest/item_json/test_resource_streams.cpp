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
#include "support/held_clock.hpp"
#include "support/slow_archive.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace vellumir::testing {
namespace {

using harvest::RouteAnswer;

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
