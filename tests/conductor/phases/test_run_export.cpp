// A whole run through the real export loop against the sample organization, with discovery
// standing in as one search of the portal and the export routes not built yet.

#include "conductor/run_fixture.hpp"

#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/runtime/clock.hpp"
#include "conductor/results/results.hpp"
#include "harvest/routes.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>

namespace vellumir::conductor::testing {
namespace {

using vellumir::testing::FakeOrg;
using vellumir::testing::FakePortal;

// Discovery's stand-in: every item the account finds in one search, registered.
void discover_by_search(const StatePtr& state, const ConfigPtr&) {
    for (int start = 1; start > 0;) {
        const auto page = state->gis.get()->search("*", start, 100);
        for (const auto& r : page["results"]) {
            auto item = PortalItem::from_json(r);
            state->item_registry->register_item(item);
            state->items.push_back(item);
        }
        start = page.value("nextStart", -1);
    }
    state->item_count = static_cast<int>(state->items.size());
}

// The final inventory's ids, one per row.
std::vector<std::string> inventory_ids(const std::filesystem::path& folder) {
    std::ifstream in(folder / "Inventory.csv");
    std::vector<std::string> ids;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        if (line.empty() || line == "\r") continue;
        std::size_t id_col = 0;
        for (std::size_t i = 0; i < INVENTORY_COLUMNS.size(); ++i)
            if (INVENTORY_COLUMNS[i] == "ID") id_col = i;
        std::size_t start = 0;
        for (std::size_t i = 0; i < id_col; ++i) start = line.find(',', start) + 1;
        ids.push_back(line.substr(start, line.find(',', start) - start));
    }
    return ids;
}

class SampleRun : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        sample_ = std::make_unique<FakePortal>(FakeOrg::load(vellumir::testing::source_dir() / "examples" / "sample-org.json"));
        config_->portal_url = sample_->base_url();
        config_->username = "demo_admin";
        config_->password = Secret("Vellumir-Demo-2024!");
        config_->email_list.clear();
    }
    std::unique_ptr<FakePortal> sample_;
};

TEST_F(SampleRun, EveryDiscoveredItemGetsOneInventoryRow) {
    ScopedFakeClock clock;  // each item's pause before work
    RunServices svc = recording_services();
    svc.discover_items = &discover_by_search;
    svc.run_export_loop = nullptr;  // the real loop
    ScopedRunServices scoped(svc);
    run_backup_for_test();

    const auto ids = inventory_ids(backup_dir());
    const std::set<std::string> unique(ids.begin(), ids.end());
    EXPECT_EQ(ids.size(), state_->items.size()) << console();
    EXPECT_EQ(unique.size(), ids.size()) << "one row per item";
    EXPECT_GE(ids.size(), 20u);
    const auto out = console();
    for (const char* line : {"] [REF] Regional Imagery (WMS) (WMS) - reference-only (description saved).",
                             "] [SKIP] Field App Registration skipped. 'Application' items are developer credentials",
                             "skipped because you opted to exclude Service Definition items.",
                             "skipped because it's just a temp export from another backup run."})
        EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
    // The public reference-only item keeps its description, written by the detail files themselves
    // (this portal is plain HTTP, so no token travels and only public items can be read).
    bool description_saved = false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(backup_dir()))
        description_saved |= e.path().filename().string().ends_with("_5e1d000000000000000000000000012d_desc.json");
    EXPECT_TRUE(description_saved);
    // The feature service without "Hosted Service" went to Item Export, which skips it as a
    // reference to data held elsewhere.
    auto rec = state_->item_registry->get("5e1d0000000000000000000000000131");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->status(), ItemStatus::SKIPPED);
    EXPECT_EQ(rec->error_message(), "Layer Copy or Registered Service (excluded)");
    expect_no_secrets("log", capture_->text());
}

TEST_F(SampleRun, CancellationMidLoopEndsAsACancellation) {
    ScopedFakeClock clock;
    RunServices svc = recording_services();
    svc.discover_items = &discover_by_search;
    svc.run_export_loop = nullptr;
    ScopedRunServices scoped(svc);
    // The third export the routes see cancels the run, as the host's interrupt does.
    auto seen = std::make_shared<std::atomic<int>>(0);
    harvest::Routes routes;
    auto cancelling = [seen](const harvest::StatePtr& state, const harvest::ConfigPtr&, const PortalItem&, const std::string&,
                             int) -> harvest::RouteAnswer {
        if (++*seen == 3) state->_cancelled = true;
        return std::string("Success");
    };
    routes.download_static = cancelling;
    routes.download_json_with_resources = cancelling;
    routes.export_fs = cancelling;
    routes.create_replica = harvest::replica_entry(cancelling);
    harvest::ScopedRoutes scoped_routes(routes);
    config_->thread_count = 1;
    run_backup_for_test();

    EXPECT_TRUE(contains(console(), "Backup cancelled.")) << console();
    // Every item has its row, and the loop stopped: those it never reached say so.
    EXPECT_EQ(inventory_ids(backup_dir()).size(), state_->items.size());
    std::ifstream in(backup_dir() / "Inventory.csv");
    const std::string inventory((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(inventory.find(kNotReachedResult), std::string::npos) << inventory;
    const auto ev = events_->events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "run_retry_passes"), 0);
}

}  // namespace
}  // namespace vellumir::conductor::testing
