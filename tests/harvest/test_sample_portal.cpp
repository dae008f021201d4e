// The bundled sample portal answers what verification and tagging ask of its two hosted feature
// services, over the https the demo runs on: the services are secured, and the token reaches
// them because they lie on the portal's own host. Its hosting server, on a host name of its own,
// names the portal as its owner and takes the server token the portal issues for it.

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

// A member who may not read the portal's server listing still reaches the hosting server's
// services by a server token: the server names the sample portal as its owner, the portal issues
// a token for the server's root, and the member's services there answer their definition and
// layer details to it.
TEST(SamplePortal, HostingServerNamesThePortalAndAMembersServicesAnswerItsServerToken) {
    SampleRun run;
    constexpr const char* kServerHost = "server.localhost";
    run.state->session->add_resolve(run.portal.resolve_entry(kServerHost));
    const std::string root = run.portal.root_url(kServerHost) + "/portal/server";
    const auto json_at = [&](const std::string& url, Params params) {
        params.emplace_back("f", "json");
        return run.state->session->get(url, params).json();
    };

    const auto info = json_at(root + "/rest/info", {});
    EXPECT_EQ(info.value("owningSystemUrl", ""), run.portal.base_url()) << info.dump();

    const auto member_token = run.portal.issue_token("bob_viewer");
    const auto exchange = run.state->session->post(run.portal.base_url() + "/sharing/rest/generateToken",
                                                   {{"token", member_token}, {"serverUrl", root}, {"f", "json"}})
                              .json();
    const auto server_token = exchange.value("token", "");
    ASSERT_FALSE(server_token.empty()) << exchange.dump();

    struct Case {
        const char* id;
        const char* service;  // under the server's rest/services
        bool owned;           // the member's own: its admin definition answers too
    };
    const Case cases[] = {
        {"5e1d00000000000000000000000000ec", "Hosted/Emergency_Mill_Creek/FeatureServer", true},
        {"5e1d0000000000000000000000000013", "Hosted/Zoning_Industrial_Park/FeatureServer", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto item = run.item(c.id);
        EXPECT_EQ(item.url, root + "/rest/services/" + c.service) << "the service lives on the hosting server";
        const auto details = json_at(item.url, {{"token", server_token}});
        EXPECT_FALSE(details.contains("error")) << details.dump();
        EXPECT_FALSE(details.value("layers", nlohmann::json::array()).empty()) << details.dump();
        const auto layer = json_at(item.url + "/0", {{"token", server_token}});
        EXPECT_FALSE(layer.contains("error")) << layer.dump();
        const auto definition = json_at(root + "/rest/admin/services/" + c.service, {{"token", server_token}});
        if (c.owned) {
            EXPECT_EQ(definition.value("serviceItemId", ""), c.id) << definition.dump();
        } else {
            EXPECT_EQ(definition["error"].value("code", 0), 403) << "only the owner reads it: " << definition.dump();
        }
    }
}

}  // namespace
}  // namespace vellumir::harvest
