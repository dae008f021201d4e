// The replica route on each hosted feature service of the bundled sample portal, over the https
// the demo runs on (Portal for ArcGIS): the services with Extract, and the large one without it
// that routing sends here, each backed up as "<title>_<id>.zip" with its rows, its capabilities
// as they were before.

#include "harvest/replica/replica_route.hpp"

#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"
#include "companions/run/config.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "download/download.hpp"
#include "harvest/routes.hpp"
#include "support/fake_capabilities.hpp"
#include "support/fake_portal.hpp"
#include "support/fake_services.hpp"
#include "support/log_capture.hpp"
#include "support/replica_fakes.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vellumir::harvest {
namespace {

namespace fs = std::filesystem;
using testing::FakeOrg;
using testing::FakePortal;

// Sets up one backup run against a fake HTTPS portal loaded from the sample organization. The
// fakes for services, capabilities and replicas are all built on that portal, so it is declared
// first and destroyed last. The constructor opens a session, issues a token and hands both to the
// shared state. item() then fetches and registers a service, and the test runs the route on it and
// compares the archive, its row count and the capabilities with what it expects.
struct SampleReplicaRun {
    FakePortal portal{FakeOrg::load(testing::source_dir() / "examples" / "sample-org.json"), {.https = true}};
    testing::FakeServices services{portal};
    testing::FakeCapabilities caps{portal};
    testing::FakeReplicas replicas{portal};
    std::shared_ptr<BackupState> state = std::make_shared<BackupState>();
    std::shared_ptr<BackupConfig> config = std::make_shared<BackupConfig>();
    testing::TempDir dir{"vellumir-replica-sample"};

    SampleReplicaRun() {
        state->session = std::make_shared<HttpSession>(4);
        state->session->set_ca_bundle((testing::test_ca_dir() / "ca.pem").string());
        state->portal_url = portal.base_url();
        state->is_agol = false;
        state->dirName = (dir.path() / "backup").string();
        fs::create_directories(state->dirName);
        state->_capability_mutations_closed.store(false);
        const auto token = portal.issue_token("demo_admin");
        state->global_token.set(token);
        PortalClientOptions options;
        options.session = state->session;
        state->gis.set(PortalClient::from_token(state->portal_url, token, options));
        set_replica_waits({.poll_fast = 1, .poll_normal = 1});
    }
    // The waits are set through a free function and would outlive this object, so they go back to
    // a default-built value here. Otherwise the shortened polls would carry over into the next
    // test.
    ~SampleReplicaRun() { set_replica_waits({}); }

    // Registers the item as well as fetching it, because the test later reads its status from the
    // registry. The id must be one the sample portal holds, since the result of get_item is
    // dereferenced directly.
    PortalItem item(const std::string& id) {
        auto i = *state->gis.get()->get_item(id);
        state->item_registry->register_item(i);
        return i;
    }
};

TEST(ReplicaSamplePortal, EachHostedServiceBackedUpAsItsArchive) {
    struct Case {
        const char* id;
        std::int64_t rows;
        std::int64_t size_at_least;
    };
    // Row counts are written as sums and compared as one total for the whole archive: 1842 + 615 +
    // 230 gives 2687 for the first service, 12480 + 930 gives 13410 for the second.
    const Case cases[] = {
        {"5e1d0000000000000000000000000001", 1842 + 615 + 230, 0},           // Water Mains, Query only
        {"5e1d0000000000000000000000000002", 12480 + 930, 0},                // Parcels, with Extract
        {"3c9a0000000000000000000000000001", 964 + 41 + 3127, 8'000'000'000},  // Hydrant Flushing, large
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        SampleReplicaRun run;
        ScopedFakeClock clock;
        const PortalItem item = run.item(c.id);
        EXPECT_GE(item.size, c.size_at_least);
        // Taken before the route starts, so that the comparison at the end proves the capabilities
        // came back, whether or not the route had to change them on the way.
        const auto before = run.caps.snapshot();
        testing::ScopedLogCapture logs;

        const RouteAnswer answer = create_replica_route(run.state, run.config, item, "", 1, {}).text;

        EXPECT_EQ(answer, "Success") << logs->all();
        EXPECT_EQ(run.state->item_registry->get(item.id)->status(), ItemStatus::SUCCESS);
        const fs::path zip = fs::path(run.state->dirName) / item.type.str() / (item.title + "_" + item.id + ".zip");
        EXPECT_TRUE(download::validate_zip_file(zip.string())) << zip;
        EXPECT_EQ(download::check_fgdb_has_data(zip.string()), c.rows);
        EXPECT_EQ(run.caps.snapshot(), before) << describe(run.caps.snapshot());
        std::lock_guard ledger(run.state->capability_ledger_lock);
        EXPECT_TRUE(run.state->reset_capabilities_dict.empty());
    }
}

}  // namespace
}  // namespace vellumir::harvest
