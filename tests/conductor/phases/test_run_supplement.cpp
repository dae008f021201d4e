// A whole run whose retry phase leaves one hosted service degraded: the service table's own
// supplement pass saves its full copy in another format beside the backup and counts it.
#include <gtest/gtest.h>

#include <filesystem>

#include "companions/run/item_registry.hpp"
#include "conductor/run_fixture.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "support/auth_fakes.hpp"
#include "support/fallback_fakes.hpp"
#include "support/item_export_fakes.hpp"

namespace vellumir::conductor::testing {
namespace {

namespace fs = std::filesystem;
using vellumir::testing::FallbackExports;
using vellumir::testing::FakeItem;
using vellumir::testing::FakeItemExports;
using vellumir::testing::FakeOrg;
using vellumir::testing::OnlinePortal;

constexpr const char* kServiceId = "a5e1c0ffee0042d1b2c3d4e5f6a7b8c9";

// The run tests' organization over HTTPS (the lower-fidelity exports carry the token only
// there), with one hosted feature service the signed-in administrator owns.
FakeOrg org_with_service() {
    FakeOrg org = small_org();
    FakeItem item{.id = kServiceId, .title = "Hydrants", .type = "Feature Service", .owner = "runner",
                  .url = "https://127.0.0.1/server/rest/services/Hosted/Hydrants/FeatureServer", .access = "org",
                  .typeKeywords = {"Hosted Service"}};
    vellumir::testing::FakeService service;
    service.layers.push_back({.id = 0, .name = "Hydrants", .count = 3});
    item.service = std::move(service);
    org.items.push_back(std::move(item));
    return org;
}

TEST_F(RunFixture, DegradedItemFromTheRetryPhaseGetsItsSupplementThroughTheDefaultEntry) {
    OnlinePortal online(org_with_service());
    FakeItemExports exports(online.portal());
    FallbackExports fallback(online.portal(), exports);
    config_->portal_url = online.portal_url();

    RunServices svc = recording_services();
    // Discovery finds the service; the first pass saves it; the retry phase's File Geodatabase
    // left a layer out.
    svc.discover_items = [](const StatePtr& st, const ConfigPtr&) {
        const auto item = st->gis.get()->get_item(kServiceId);
        ASSERT_TRUE(item);
        std::lock_guard lock(st->threadLock);
        st->items.push_back(*item);
        st->item_registry->register_item(*item);
        st->item_count = 1;
    };
    svc.run_export_loop = [](const StatePtr& st, const ConfigPtr&, const std::shared_ptr<CsvWriter>&,
                             const std::shared_ptr<InventoryFile>&) {
        harvest::_mark_item_success(st, st->items.front());
    };
    svc.run_retry_passes = [](const StatePtr& st, const ConfigPtr&, const std::shared_ptr<CsvWriter>&,
                              const std::shared_ptr<InventoryFile>&) {
        set_warning(*st, kServiceId, "exported_with_excluded_layers");
        std::lock_guard lock(st->threadLock);
        st->excluded_layers[kServiceId] = {1};
    };
    svc.run_degraded_supplement_pass = nullptr;  // the table's own entry
    ScopedRunServices scoped(svc);

    run_backup_for_test();

    const std::string name = std::string("SUPPLEMENT_Hydrants_") + kServiceId + ".gpkg";
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(backup_dir()))
        if (entry.path().filename() == name) found.push_back(entry.path());
    ASSERT_EQ(found.size(), 1u) << console();
    EXPECT_EQ(found.front().parent_path().filename(), "Supplements");
    EXPECT_EQ(vellumir::testing::read_file(found.front()),
              FallbackExports::payload_bytes("GeoPackage", FallbackExports::Payload::Sound));
    const std::string out = console();
    EXPECT_TRUE(contains(out, "Supplemental full copies: 1 saved.\n")) << out;
    EXPECT_TRUE(contains(out, "File Geodatabase is missing whole layer(s) 1. Saved a full GeoPackage copy in another "
                              "format as Supplements/" + name))
        << out;
    // The copy is a supplement: the item's own outcome is unchanged.
    EXPECT_TRUE(state_->item_registry->is_success(kServiceId));
    EXPECT_FALSE(state_->item_registry->get(kServiceId)->gpkg_only.load());
    const auto formats = fallback.exports();
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats.front().source_id + ":" + formats.front().format, std::string(kServiceId) + ":GeoPackage");
}

}  // namespace
}  // namespace vellumir::conductor::testing
