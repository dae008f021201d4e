// Where a redirect from the portal may take the run's token: the requests that carry it in a form
// (Export Item, createReplica) or in the query (a job status, the item data download), answered
// with a redirect to another host or to plain http on the portal's own host, against a second
// server that logs what reaches it.

#include "harvest/fallback/fallback_route.hpp"
#include "harvest/harvest_fixture.hpp"
#include "harvest/replica/replica_route.hpp"
#include "harvest/static/static_download.hpp"
#include "support/loopback_server.hpp"
#include "support/test_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace vellumir::harvest {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::HarvestRun;
using testing::RecordingHttpServer;

// Public: the table's route calls below reach the run through it.
class RedirectedRoutes : public ::testing::Test {
public:
    void SetUp() override {
        elsewhere_.start();
        run.state->dirName = dir.path().string();
        for (const char* host : {"www.arcgis.com", "other.test"})
            run.state->session->add_resolve(fmt::format("{}:{}:127.0.0.1", host, elsewhere_.port()));
        item = run.add_service_item("a1b2c3d4e5f60718293a4b5c6d7e8f90", "Roads", testing::one_layer_service(3));
        ctx.state = run.state;
        ctx.item = item;
        ctx.item_id = item.id;
    }

    // "{other}" (another host over http), "{own_http}" (the portal's own host over http) and
    // "{token}" replaced.
    std::string address(std::string text) const {
        const std::pair<std::string, std::string> names[] = {
            {"{other}", fmt::format("http://other.test:{}", elsewhere_.port())},
            {"{own_http}", fmt::format("http://www.arcgis.com:{}", elsewhere_.port())},
            {"{token}", run.token},
        };
        for (const auto& [name, value] : names)
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
                text.replace(at, name.size(), value);
        return text;
    }

    HarvestRun run;
    RecordingHttpServer elsewhere_;
    PortalItem item;
    ReplicaContext ctx;
    vellumir::testing::TempDir dir{"vellumir-redirect"};
};

struct RedirectCase {
    const char* name;
    const char* method;    // of the portal's request the redirect answers
    const char* endpoint;  // its path pattern on the fake portal
    int status;
    const char* location;
    std::function<void(RedirectedRoutes&)> call;
    std::size_t reached;  // requests that may reach the redirect's address (without token or form)
};

void export_item(RedirectedRoutes& t) { (void)submit_format_export(t.run.state, t.item, "Roads", "Shapefile"); }

void create_replica(RedirectedRoutes& t) {
    // The form as the replica submission writes it.
    (void)_send_request(t.ctx, t.run.service_url("Roads") + "/createReplica",
                        Params{{"f", "json"}, {"replicaName", "Roads"}, {"layers", "0"}, {"token", t.run.token}});
}

void replica_status(RedirectedRoutes& t) {
    (void)_send_request(t.ctx, t.run.service_url("Roads") + "/jobs/j1?f=json&token=" + t.run.token, std::nullopt);
}

void item_data(RedirectedRoutes& t) { (void)item_download(t.run.state, t.item, t.dir.path().string()); }

TEST_F(RedirectedRoutes, NoTokenAndNoFormLeaveThePortalsHttps) {
    const RedirectCase cases[] = {
        {"Export Item, 307 to another host", "POST", ".*/content/users/[^/]+/export", 307, "{other}/collect",
         export_item, 0},
        {"Export Item, 308 to http on the portal's host", "POST", ".*/content/users/[^/]+/export", 308,
         "{own_http}/sharing/rest/content/users/alice/export", export_item, 0},
        {"createReplica, 307 to another host", "POST", ".*/Roads/FeatureServer/createReplica", 307, "{other}/collect",
         create_replica, 0},
        {"createReplica, 307 to http on the portal's host", "POST", ".*/Roads/FeatureServer/createReplica", 307,
         "{own_http}/ORG1/arcgis/rest/services/Roads/FeatureServer/createReplica", create_replica, 0},
        {"job status GET, 302 keeping the token", "GET", ".*/Roads/FeatureServer/jobs/j1", 302,
         "{other}/jobs/j1?f=json&token={token}", replica_status, 0},
        {"item data download, 302 to another host", "GET", ".*/content/items/[0-9a-f]+/data", 302,
         "{other}/store/roads.zip", item_data, 1},
        {"item data download, 301 to http on the portal's host keeping the token", "GET",
         ".*/content/items/[0-9a-f]+/data", 301, "{own_http}/sharing/rest/content/items/a1/data?token={token}&f=json",
         item_data, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        elsewhere_.forget();
        run->clear_requests();
        const auto location = address(c.location);
        run->add_route(
            c.method, c.endpoint,
            [status = c.status, location](const FakeRequest&) { return FakeResponse::redirect(status, location); },
            false);
        try {
            c.call(*this);
        } catch (const std::exception&) {
            // Refusing to follow may end the call; what reached the other address is what counts.
        }
        const auto answered = run->requests();
        ASSERT_FALSE(answered.empty());
        EXPECT_EQ(answered.front().token, run.token) << "the portal's own request carried the token";
        const auto seen = elsewhere_.seen();
        EXPECT_EQ(seen.size(), c.reached);
        for (const auto& r : seen) {
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.target.find(run.token), std::string::npos) << r.host << r.target;
            EXPECT_EQ(r.target.find("token="), std::string::npos) << r.host << r.target;
            EXPECT_TRUE(r.body.empty()) << r.body;
        }
    }
}

}  // namespace
}  // namespace vellumir::harvest
