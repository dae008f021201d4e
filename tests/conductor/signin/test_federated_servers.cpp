// A Portal for ArcGIS whose hosting server answers under a host name of its own: once sign-in has
// read the servers federated with the portal, the replica route's capability reads and changes,
// createReplica and job status reach that server with the token, and a server the portal does
// not list never sees it. When the portal refuses the listing, the server that proves its
// federation takes the server token the portal issues for it, and only that.
#include <gtest/gtest.h>

#include "companions/net/portal_client.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/runtime/clock.hpp"
#include "conductor/signin/signin.hpp"
#include "harvest/replica/replica_fixture.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellumir::conductor {
namespace {

using harvest::testing::ReplicaRouteRun;
using nlohmann::json;
using vellumir::testing::FakeRequest;

constexpr const char* kServerHost = "server.localhost";  // the portal's hosting server
constexpr const char* kThirdHost = "other.localhost";    // a server the portal does not list

std::string host_name(const FakeRequest& r) { return r.host.substr(0, r.host.find(':')); }

// The portal lists its hosting server under kServerHost, and sign-in has read the listing.
void sign_in_with_hosting_server(ReplicaRouteRun& f) {
    auto& state = f.run.state;
    for (const auto* host : {kServerHost, kThirdHost}) state->session->add_resolve(f.run->resolve_entry(host));
    f.run->with_org([](vellumir::testing::FakeOrg& org) {
        org.self["isPortal"] = true;
        org.servers = json::array({{{"id", "s1"},
                                    {"url", std::string("{portal:") + kServerHost + "}/server"},
                                    {"adminUrl", std::string("{portal:") + kServerHost + "}/server"},
                                    {"isHosted", true}}});
    });
    // The connection as sign-in leaves it: it knows the portal is a Portal for ArcGIS.
    PortalClientOptions options;
    options.session = state->session;
    state->gis.set(PortalClient::from_token(state->portal_url, f.run.token, options));
    _rb_read_federated_servers(state);
    f.run->clear_requests();
}

// A hosted feature service without Extract on `host`, as discovery hands it on.
PortalItem hosted_service(ReplicaRouteRun& f, const std::string& id, const std::string& title, const std::string& host) {
    PortalItem item = f.run.add_service_item(id, title, harvest::testing::replica_service("Query"), host);
    f.run->with_org([&](vellumir::testing::FakeOrg& org) { org.find_item(id)->typeKeywords = {"Hosted Service"}; });
    item.typeKeywords = {"Hosted Service"};
    return item;
}

TEST(FederatedServers, HostingServerOnItsOwnNameGetsTheTokenAndNoOtherHostDoes) {
    ReplicaRouteRun f(false);
    ScopedFakeClock clock;
    sign_in_with_hosting_server(f);

    // Without Extract: the route reads the capabilities, adds Extract, creates the replica, polls
    // the job, downloads the result and puts the capabilities back.
    const auto hosted = hosted_service(f, "fs1", "Parcels", kServerHost);
    const auto foreign = hosted_service(f, "fs2", "Roads", kThirdHost);
    EXPECT_EQ(f.call(hosted).text, "Success");
    EXPECT_EQ(f.capabilities("Parcels"), "Query");
    f.call(foreign);

    const auto log = f.run->requests();
    std::vector<std::string> server_kinds;
    for (const auto& r : log) {
        const auto host = host_name(r);
        if (!r.token.empty()) {
            EXPECT_TRUE(host == "127.0.0.1" || host == kServerHost) << r.method << " " << r.host << r.path;
        }
        if (host == kThirdHost) {
            EXPECT_TRUE(r.token.empty()) << r.method << " " << r.path;
        }
        if (host != kServerHost) continue;
        EXPECT_FALSE(r.token.empty()) << r.method << " " << r.path;
        for (const std::string kind : {"/FeatureServer", "/updateDefinition", "/createReplica", "/jobs/"})
            if (r.path.find(kind) != std::string::npos && (kind != "/FeatureServer" || r.path.ends_with(kind)))
                server_kinds.push_back(kind);
    }
    for (const std::string kind : {"/FeatureServer", "/updateDefinition", "/createReplica", "/jobs/"})
        EXPECT_NE(std::find(server_kinds.begin(), server_kinds.end(), kind), server_kinds.end()) << kind;
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const FakeRequest& r) { return host_name(r) == kThirdHost; }))
        << "the third host was asked";
}

// A member's sign-in: the portal refuses the listing. The hosting server's rest/info names the
// portal, the third host's another portal; the portal issues tokens for the hosting server's root.
TEST(FederatedServers, ServerProvenByItsRestInfoTakesOnlyItsOwnToken) {
    ReplicaRouteRun f(false);
    ScopedFakeClock clock;
    auto& state = f.run.state;
    for (const auto* host : {kServerHost, kThirdHost}) state->session->add_resolve(f.run->resolve_entry(host));
    f.run->with_org([](vellumir::testing::FakeOrg& org) { org.self["isPortal"] = true; });
    f.run->script(".*/portals/[^/]+/servers",
                  {vellumir::testing::Fault::envelope(403, "You do not have permissions to access this resource.")});
    const std::string portal = state->portal_url;
    const std::string elsewhere = f.run->base_url(kThirdHost);
    const std::string root = f.run->root_url(kServerHost) + "/ORG1/arcgis";
    f.run->add_route("GET", "/ORG1/arcgis/rest/info", [portal, elsewhere](const FakeRequest& r) {
        return vellumir::testing::FakeResponse::json({{"owningSystemUrl", host_name(r) == kServerHost ? portal : elsewhere}});
    }, false);
    auto issued = std::make_shared<std::vector<std::string>>();
    auto issued_mutex = std::make_shared<std::mutex>();
    vellumir::testing::FakePortal* fake = &f.run.portal();
    f.run->add_route("POST", "/sharing/rest/generateToken", [=](const FakeRequest& r) {
        if (r.param_or("serverUrl", "") != root) return vellumir::testing::FakeResponse::error(400, "Unable to generate token.");
        const auto token = fake->issue_token("admin");
        std::lock_guard lock(*issued_mutex);
        issued->push_back(token);
        return vellumir::testing::FakeResponse::json({{"token", token}, {"expires", 0}});
    });
    PortalClientOptions options;
    options.session = state->session;
    state->gis.set(PortalClient::from_token(state->portal_url, f.run.token, options));
    _rb_read_federated_servers(state);
    f.run->clear_requests();

    const auto hosted = hosted_service(f, "fs1", "Parcels", kServerHost);
    const auto foreign = hosted_service(f, "fs2", "Roads", kThirdHost);
    EXPECT_EQ(f.call(hosted).text, "Success");
    EXPECT_EQ(f.capabilities("Parcels"), "Query");
    f.call(foreign);

    ASSERT_EQ(issued->size(), 1u) << "one server token for the root";
    std::vector<std::string> server_kinds;
    std::size_t info_reads = 0;
    for (const auto& r : f.run->requests()) {
        const auto host = host_name(r);
        if (r.path.ends_with("/rest/info")) {
            // The portal's own sharing/rest/info (how it names itself) is not a server's.
            if (!r.path.ends_with("/sharing/rest/info")) ++info_reads;
            EXPECT_TRUE(r.token.empty()) << r.host << r.path;
            continue;
        }
        if (host == kThirdHost) {
            EXPECT_TRUE(r.token.empty()) << r.method << " " << r.path;
        }
        if (host != kServerHost) continue;
        EXPECT_EQ(r.token, issued->front()) << r.method << " " << r.path;
        for (const std::string kind : {"/FeatureServer", "/updateDefinition", "/createReplica", "/jobs/"})
            if (r.path.find(kind) != std::string::npos && (kind != "/FeatureServer" || r.path.ends_with(kind)))
                server_kinds.push_back(kind);
    }
    EXPECT_EQ(info_reads, 2u) << "once for each server's root";
    for (const std::string kind : {"/FeatureServer", "/updateDefinition", "/createReplica", "/jobs/"})
        EXPECT_NE(std::find(server_kinds.begin(), server_kinds.end(), kind), server_kinds.end()) << kind;
    EXPECT_EQ(withheld_hosts(*state), std::vector<std::string>{kThirdHost});
}

// The hosting server reached over plain http (a service URL that says so): the token stays home.
TEST(FederatedServers, PlainHttpToTheHostingServerCarriesNoToken) {
    ReplicaRouteRun f(false);
    ScopedFakeClock clock;
    sign_in_with_hosting_server(f);
    vellumir::testing::FakePortal plain(vellumir::testing::auth_org());  // plain http
    vellumir::testing::FakeServices plain_services(plain);
    vellumir::testing::FakeItem streets{.id = "fs3", .title = "Streets", .type = "Feature Service", .owner = "alice",
                              .url = plain.root_url(kServerHost) + "/ORG1/arcgis/rest/services/Streets/FeatureServer",
                              .access = "org", .typeKeywords = {"Hosted Service"}};
    streets.service = harvest::testing::replica_service("Query,Extract");
    plain.with_org([&](vellumir::testing::FakeOrg& org) { org.items.push_back(streets); });
    f.run.state->session->add_resolve(plain.resolve_entry(kServerHost));
    PortalItem item = f.run.add_item(streets);
    item.typeKeywords = streets.typeKeywords;

    f.call(item);

    const auto log = plain.requests();
    EXPECT_FALSE(log.empty()) << "the service was asked over http";
    for (const auto& r : log) EXPECT_TRUE(r.token.empty()) << r.method << " " << r.path;
}

}  // namespace
}  // namespace vellumir::conductor
