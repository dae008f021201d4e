// The bundled sample organization declares its services' settings: a run's temporary changes to
// them come back exactly as the sample ships them.
#include "export/export_fixture.hpp"

#include "support/test_env.hpp"

namespace vellumir::export_::testing {
namespace {

// The bundled organization is loaded into a fake portal and two of its services are changed as a
// run would change them: one gains capabilities, the other is allowed to export tiles. The old
// values lie in the run state, where the two reset functions find them. A snapshot taken before
// the first change has to equal the one taken after both resets.
TEST(SamplePortal, TemporaryChangesToItsServicesAreUndoneExactly) {
    OnlinePortal online(FakeOrg::load(source_dir() / "examples" / "sample-org.json"), FakePortal::Options{});
    FakeServices services(online.portal());
    FakeCapabilities caps(online.portal());
    auto state = online.make_state(false);
    state->username = "demo_admin";
    const std::string password = online->with_org([](FakeOrg& org) { return org.find_user("demo_admin")->password; });
    PortalClientOptions options;
    options.session = state->session;
    auto gis = std::make_shared<PortalClient>(state->portal_url, "demo_admin", password, options);
    state->gis.set(gis);
    state->global_token.set(gis->token());
    state->_capability_mutations_closed.store(false);
    const auto before = caps.snapshot();
    // If the sample already allowed these, the changes would change nothing and the test would
    // prove nothing.
    ASSERT_EQ(before.definitions.at("Hosted/Water_Mains")["capabilities"], "Query");
    ASSERT_EQ(before.tiles.at("Hosted/Elevation_Hillshade")["exportTilesAllowed"], false);

    const auto water_mains = *gis->get_item("5e1d0000000000000000000000000001");
    EXPECT_EQ(enable_replica_capabilities(state, water_mains.id, water_mains.url, "Query", false, {"Extract", "Sync"}),
              "changed");
    EXPECT_EQ(caps.definition("Hosted/Water_Mains")["capabilities"], "Query,Extract,Sync");

    const auto hillshade = *gis->get_item("5e1d000000000000000000000000000a");
    // The last /portal is cut off and the server's admin path put in its place.
    const std::string admin = state->portal_url.substr(0, state->portal_url.rfind("/portal")) +
                              "/server/rest/admin/services/Hosted/Elevation_Hillshade/MapServer";
    state->session->post(admin + "/edit", {{"token", gis->token()}, {"exportTilesAllowed", "true"}, {"f", "json"}});
    EXPECT_EQ(caps.tile_settings("Hosted/Elevation_Hillshade")["exportTilesAllowed"], true);
    {
        std::lock_guard lock(state->capability_ledger_lock);
        // The edit above went straight to the server, so the values to put back are entered here
        // by hand.
        state->reset_tile_settings_dict[hillshade.id] = {
            {"edit_url", admin + "/edit"}, {"exportTilesAllowed", false}, {"maxExportTilesCount", 100000}};
    }

    EXPECT_EQ(*final_sync_extract_reset(state, state->reset_capabilities_dict).value,
              (SweepSummary{.attempted = 1, .restored = 1}));
    EXPECT_FALSE(reset_tile_settings(state).timed_out());
    EXPECT_EQ(caps.snapshot(), before) << describe(caps.snapshot());
}

}  // namespace
}  // namespace vellumir::export_::testing
