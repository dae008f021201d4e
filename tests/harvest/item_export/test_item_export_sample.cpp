// The Item Export route on the bundled sample portal's hosted feature services below the Item
// Export size limit, over the https the demo runs on (Portal for ArcGIS): a sound service backed
// up as "<title>_<id>.zip" with the model's rows, a broken one handed to the replica route with
// the server's error, and no temporary item left on the portal either way.

#include "harvest/item_export/item_export_route.hpp"

#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"
#include "companions/run/config.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "download/download.hpp"
#include "support/fake_portal.hpp"
#include "support/item_export_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/sample_org_fakes.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vellumir::harvest {
namespace {

namespace fs = std::filesystem;
using testing::FakeOrg;
using testing::FakePortal;

TEST(ItemExportSamplePortal, SoundServicesAreSavedAndBrokenOnesGoToReplicas) {
    struct Case {
        const char* id;
        std::int64_t rows;           // of the saved archive; 0: no archive, handed to replicas
        const char* server_error;    // what the failed job's error keeps, for the isolation to read
    };
    const Case cases[] = {
        {"5e1d0000000000000000000000000001", 1842 + 615 + 230, ""},  // Water Mains, owned by another member
        {"3c9a0000000000000000000000000002", 148 + 412, ""},         // Campus Buildings (3D): multipatch, no replicas
        // Parcels: its first layer holds corrupt features; the job names the lowest.
        {"5e1d0000000000000000000000000002", 0, "Exporting data for layer 0 failed: featureId = 3071"},
        // Sewer Laterals: every full export fails, naming nothing.
        {"6d2e0000000000000000000000000001", 0, "Failed to export the service data."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        FakePortal portal{FakeOrg::load(testing::source_dir() / "examples" / "sample-org.json"), {.https = true}};
        testing::SampleOrgFakes fakes{portal};
        testing::TempDir dir{"vellumir-item-export-sample"};
        auto state = std::make_shared<BackupState>();
        state->session = std::make_shared<HttpSession>(4);
        state->session->set_ca_bundle((testing::test_ca_dir() / "ca.pem").string());
        state->portal_url = portal.base_url();
        state->is_agol = false;
        state->username = "demo_admin";
        state->cleanup_time = "1800000000";
        // Its temporary item is made after the run began, as the route's clean-up checks.
        fakes.item_exports.set_creation_time(1'800'000'001'000);
        state->dirName = (dir.path() / "backup").string();
        fs::create_directories(state->dirName);
        const auto token = portal.issue_token("demo_admin");
        state->global_token.set(token);
        PortalClientOptions options;
        options.session = state->session;
        state->gis.set(PortalClient::from_token(state->portal_url, token, options));
        ScopedFakeClock clock;
        const PortalItem item = *state->gis.get()->get_item(c.id);
        state->item_registry->register_item(item);
        EXPECT_LT(item.size, 8'000'000'000);
        testing::ScopedLogCapture logs;

        const RouteAnswer answer = export_fs_route(state, std::make_shared<BackupConfig>(), item, "", 1);

        const fs::path zip = fs::path(state->dirName) / item.type.str() / (item.title + "_" + item.id + ".zip");
        if (c.rows > 0) {
            EXPECT_EQ(answer, "Success") << logs->all();
            EXPECT_TRUE(download::validate_zip_file(zip.string())) << zip;
            EXPECT_EQ(download::check_fgdb_has_data(zip.string()), c.rows);
        } else {
            EXPECT_EQ(answer, std::nullopt) << logs->all();
            EXPECT_FALSE(fs::exists(zip));
            auto lock = state->lock();
            ASSERT_EQ(state->send_to_replica.size(), 1u);
            EXPECT_EQ(state->send_to_replica[0].id, item.id);
            const auto error = state->server_errors.find(item.id);
            ASSERT_NE(error, state->server_errors.end()) << logs->all();
            EXPECT_NE(error->second.find(c.server_error), std::string::npos) << error->second;
        }
        EXPECT_EQ(fakes.item_exports.jobs().size(), 1u);
        // Only the two stale temporary items the sample organization holds from an earlier run.
        // The route's clean-up has a time limit on the fake clock and its deletion goes on past
        // it, so on a loaded machine it may still be under way here.
        for (int i = 0; i < 6000 && testing::temporary_items(portal).size() > 2u; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(testing::temporary_items(portal).size(), 2u);
    }
}

}  // namespace
}  // namespace vellumir::harvest
