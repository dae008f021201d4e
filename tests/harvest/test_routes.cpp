// The route table: the stand-ins that keep the pipeline whole until each route is built, and the
// bindings that run a route under its time limit and hand back its answer, its silence (queued),
// "timeout" when it hangs, or its error.

#include "harvest/routes.hpp"
#include "harvest/harvest_fixture.hpp"
#include "support/gate.hpp"

#include "companions/run/config.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

namespace vellumir::harvest {
namespace {

using testing::HarvestRun;

using testing::Gate;

struct RouteFixture {
    HarvestRun run;
    std::shared_ptr<BackupConfig> config = std::make_shared<BackupConfig>();
    PortalItem item;

    RouteFixture() {
        item = run.add_item({.id = "r1", .title = "Roads", .type = "Shapefile", .owner = "alice"});
        run.state->dirName = "/tmp/routes-test";
        clear_recorded_route_calls();
    }
};

// Every binding, called once with the default table.
struct BindingCase {
    const char* route;
    std::function<RouteAnswer(const StatePtr&, const ConfigPtr&, const PortalItem&)> call;
    std::optional<int> turn;
    const char* folder;
};

// The two fallback entries, called once with the default table on an item no route can save:
// each notes its call and leaves the item finally failed.
TEST(RouteTable, FallbackEntriesRecordTheCallAndAFinalFailure) {
    const BindingCase cases[] = {
        {"try_shp_or_csv", [](auto& s, auto& c, auto& i) { return try_shp_or_csv(s, c, i); }, std::nullopt, ""},
        {"get_tracking_services", [](auto& s, auto& c, auto& i) { return get_tracking_services(s, c, i, "Ops"); },
         std::nullopt, "Ops"},
    };
    const char* answers[] = {"True", "Backup error"};
    ScopedRoutes defaults(default_routes());
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const auto& c = cases[n];
        RouteFixture f;
        const auto odd = f.run.add_item({.id = "r2", .title = "Odd", .type = "Mystery Type", .owner = "alice"});
        const auto answer = c.call(f.run.state, f.config, odd);
        ASSERT_TRUE(answer) << c.route;
        EXPECT_EQ(*answer, answers[n]) << c.route;
        const auto calls = recorded_route_calls();
        ASSERT_EQ(calls.size(), 1u) << c.route;
        EXPECT_EQ(calls[0].route, c.route);
        EXPECT_EQ(calls[0].item_id, "r2") << c.route;
        EXPECT_EQ(calls[0].turn, c.turn) << c.route;
        EXPECT_EQ(calls[0].folder_for_path, c.folder) << c.route;
        EXPECT_TRUE(f.run.state->item_registry->is_failed("r2")) << c.route << ": a final failure";
    }
}

TEST(RouteTable, TheFallbackEntryWithTheWriterPairWritesTheItemsRow) {
    ScopedRoutes defaults(default_routes());
    RouteFixture f;
    const auto odd = f.run.add_item({.id = "r2", .title = "Odd", .type = "Mystery Type", .owner = "alice"});
    const auto dir = std::filesystem::temp_directory_path() / ("routes-inv-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto [writer, file] = setup_inventory_csv(*f.run.state, dir);
    const auto answer = try_shp_or_csv(f.run.state, f.config, odd, writer, file);
    file->close();
    std::ifstream in(dir / std::string(kInventoryTempName));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("r2"), std::string::npos) << text;
    EXPECT_NE(text.find("Backup error: corrupt or inaccessible item"), std::string::npos) << text;
    std::filesystem::remove_all(dir);
}

// Scripted per item: a text, none (queued), an error, or a hang past the time limit.
TEST(RouteTable, BindingsHandBackTheRoutesAnswerOrTimeout) {
    ScopedFakeClock clock;
    auto gate = std::make_shared<Gate>();
    Routes table;
    table.export_fs = [gate](const StatePtr&, const ConfigPtr&, const PortalItem& item, const std::string&,
                             int) -> RouteAnswer {
        if (item.id == "text") return std::string("Success");
        if (item.id == "none") return std::nullopt;
        if (item.id == "timeout") return std::string("timeout");
        if (item.id == "throw") throw std::runtime_error("service went away");
        gate->wait();  // "hang"
        return std::string("Success");
    };
    ScopedRoutes scoped(table);
    // Entries left empty keep their stand-ins.
    EXPECT_TRUE(routes().create_replica);
    EXPECT_TRUE(routes()._get_definitions);

    struct Case {
        const char* id;
        RouteAnswer expected;
        bool throws;
    };
    const Case cases[] = {
        {"text", std::string("Success"), false},
        {"none", std::nullopt, false},
        {"timeout", std::string("timeout"), false},
        {"throw", std::nullopt, true},
        {"hang", std::string("timeout"), false},
    };
    for (const auto& c : cases) {
        RouteFixture f;
        f.item.id = c.id;
        f.run.state->timeout_limit = 100;
        const double before = clock->monotonic();
        if (c.throws) {
            EXPECT_THROW(export_fs(f.run.state, f.config, f.item, "", 1), std::runtime_error) << c.id;
            continue;
        }
        EXPECT_EQ(export_fs(f.run.state, f.config, f.item, "", 1), c.expected) << c.id;
        if (std::string(c.id) == "hang") {
            EXPECT_NEAR(clock->monotonic() - before, 75.0, 1.0) << "export_fs waits three quarters of the run's limit";
        }
    }
    gate->release();
}

}  // namespace
}  // namespace vellumir::harvest
