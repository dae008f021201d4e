// The bundled sample portal answers what verification and tagging ask of its two hosted feature
// services, over the https the demo runs on: the services are secured, and the token reaches
// them because they lie on the portal's own host.

#include "harvest/outcomes/outcomes.hpp"
#include "harvest/verification/verification.hpp"

#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "support/fake_portal.hpp"
#include "support/fake_services.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

namespace vellumir::harvest {
namespace {

using testing::FakeOrg;
using testing::FakePortal;

struct SampleRun {
    FakePortal portal{FakeOrg::load(testing::source_dir() / "examples" / "sample-org.json"), {.https = true}};
    testing::FakeServices services{portal};
    std::shared_ptr<BackupState> state = std::make_shared<BackupState>();

    SampleRun() {
        state->session = std::make_shared<HttpSession>(4);
        state->session->set_ca_bundle((testing::test_ca_dir() / "ca.pem").string());
        state->portal_url = portal.base_url();
        state->is_agol = false;
        const auto token = portal.issue_token("demo_admin");
        state->global_token.set(token);
        PortalClientOptions options;
        options.session = state->session;
        state->gis.set(PortalClient::from_token(state->portal_url, token, options));
    }

    PortalItem item(const std::string& id) { return *state->gis.get()->get_item(id); }
};

TEST(SamplePortal, HostedFeatureServicesAnswerTheLiveReads) {
    SampleRun run;
    const auto water = run.item("5e1d0000000000000000000000000001");
    const auto parcels = run.item("5e1d0000000000000000000000000002");

    const auto water_count = _service_feature_count(run.state, water.url);
    EXPECT_EQ(water_count.total, 1842 + 615 + 230);
    EXPECT_TRUE(water_count.all_ok);
    EXPECT_EQ(_service_has_features(run.state, parcels.url), true);
    EXPECT_EQ(_service_has_attachment_data(run.state, water.url), true);
    EXPECT_EQ(_service_has_attachment_data(run.state, parcels.url), false);
    EXPECT_EQ(_get_cached_object_id_field(run.state, parcels.url, 1), "OBJECTID");

    run.state->item_registry->register_item(parcels);
    _check_export_count_parity(run.state, parcels, parcels.id, parcels.url, 12480 + 930);
    const auto rec = run.state->item_registry->get(parcels.id);
    EXPECT_FALSE(rec->export_count_mismatch);
    EXPECT_FALSE(rec->export_not_verified);
    const auto reads = run.portal.requests(".*/FeatureServer.*");
    ASSERT_FALSE(reads.empty());
    for (const auto& r : reads) EXPECT_EQ(r.token, run.state->global_token.get()) << "the portal's own host, over https";
}

TEST(SamplePortal, InlineTagReachesTheItem) {
    SampleRun run;
    run.state->tag_backup_items = true;
    const auto water = run.item("5e1d0000000000000000000000000001");
    run.state->item_registry->register_item(water);
    ASSERT_TRUE(_mark_item_success(run.state, water));
    const auto tags = run.item(water.id).tags;
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0], "water");
    EXPECT_EQ(tags[2].rfind("last_backup_", 0), 0u);
    EXPECT_TRUE(run.state->_inline_tagged_ids.contains(water.id));
}

}  // namespace
}  // namespace vellumir::harvest
