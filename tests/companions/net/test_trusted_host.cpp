// The portal client's own calls: the trusted-host rule, plus plain http to exactly the configured
// loopback test portal. The rule itself is covered with the download engine's URLs.

#include "companions/net/token_router.hpp"
#include "companions/net/trusted_host.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vellumir {
namespace {

TEST(TrustedHost, PortalCallsMayUsePlainHttpOnlyToTheConfiguredLoopbackPortal) {
    struct Case {
        std::string url, portal;
        bool expected;
    } cases[] = {
        {"http://127.0.0.1:8080/portal/sharing/rest/x", "http://127.0.0.1:8080/portal", true},
        {"http://LOCALHOST/portal/x", "http://localhost:80/portal", true},
        {"http://[::1]:9000/x", "http://[::1]:9000/portal", true},
        {"http://127.0.0.1:8081/x", "http://127.0.0.1:8080/portal", false},  // another service on loopback
        {"http://localhost:8080/x", "http://127.0.0.1:8080/portal", false},  // another name
        {"http://127.0.0.1:8080/x", "https://127.0.0.1:8080/portal", false},  // the portal is https
        {"http://gis.example.org/x", "http://gis.example.org/portal", false},  // not loopback
        {"http://127.evil.example/x", "http://127.evil.example/portal", false},
        {"https://gis.example.org/x", "https://gis.example.org/portal", true},  // the rule itself
        {"https://elsewhere.example/x", "http://127.0.0.1:8080/portal", false},
        {"https://127.0.0.1:8443/x", "http://127.0.0.1:8080/portal", true},  // the portal's host over https
    };
    for (const auto& c : cases)
        EXPECT_EQ(should_add_token_to_portal_call(c.url, c.portal), c.expected) << c.url << " / " << c.portal;
}

// The portal token's kind of answer for `url` from a run's router, without a session: a server
// outside the listing then cannot prove anything and gets nothing.
TokenChoice::Kind kind_for(TokenRouter& router, const std::string& url, const std::string& portal) {
    return router.choose(url, {.portal_url = portal, .portal_token = "T", .session = nullptr, .cancelled = {}}).kind;
}

// A Portal for ArcGIS whose servers answer under names of their own: the token also goes to the
// listed servers' hosts, and nowhere else the plain rule refuses. A name that merely ends with, or
// contains, a listed host's name is another host.
TEST(TrustedHost, ServersFederatedWithAPortalTakeTheTokenOverHttpsOnly) {
    const std::string portal = "https://gis.example.org/portal";
    const std::string online = "https://myorg.maps.arcgis.com";
    TokenRouter run;  // a Portal for ArcGIS run whose sign-in read the listing
    run.set_portal_servers(FederatedServers::listed({"Server.Example.net", "admin.example.net", "bucket.s3.amazonaws.com"}));
    TokenRouter online_run;  // an ArcGIS Online run: sign-in never sets a listing
    TokenRouter other_run;   // another run, whose sign-in has not read one
    using K = TokenChoice::Kind;
    struct Case {
        std::string url, portal;
        TokenRouter* router;
        K expected;
    } cases[] = {
        {"https://server.example.net/server/rest/services/X/FeatureServer", portal, &run, K::Portal},
        {"https://SERVER.example.net:6443/x", portal + "/", &run, K::Portal},  // any port, the address's slash, letter case
        {"https://admin.example.net:6443/arcgis/admin/services", portal, &run, K::Portal},
        {"https://gis.example.org/portal/sharing/rest", portal, &run, K::Portal},  // the portal itself, as before
        {"http://server.example.net/server/rest/services", portal, &run, K::None},  // never over plain http
        {"https://other.example.net/server/rest/services", portal, &run, K::None},  // not federated
        {"https://evilserver.example.net/server/rest/services/X/FeatureServer", portal, &run, K::None},
        {"https://sub.server.example.net/server/rest/services/X/FeatureServer", portal, &run, K::None},
        {"https://server.example.net.evil.test/x", portal, &run, K::None},
        {"https://evil.test/?h=server.example.net", portal, &run, K::None},
        {"https://bucket.s3.amazonaws.com/x", portal, &run, K::None},  // never a cloud store, even listed
        {"https://server.example.net/x", portal, &other_run, K::None},  // a listing is its run's own
        {"https://server.example.net/x", online, &online_run, K::None},  // never for ArcGIS Online
        {"https://services1.arcgis.com/x", online, &online_run, K::Portal},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_for(*c.router, c.url, c.portal), c.expected) << c.url << " / " << c.portal;

    // A later sign-in that learned nothing: nothing is left of them.
    run.set_portal_servers(nullptr);
    EXPECT_EQ(kind_for(run, "https://server.example.net/x", portal), K::None);
}

// A listing that could not be read: no host beyond the portal's takes the portal token, and each
// refused host is named once.
TEST(TrustedHost, UnreadListingWarnsOncePerRefusedHost) {
    const std::string portal = "https://gis.example.org/portal";
    TokenRouter router;
    router.set_portal_servers(FederatedServers::unread());
    testing::ScopedLogCapture logs;
    const std::string urls[] = {
        "https://server.example.net/server/rest/services/A/FeatureServer",
        "https://server.example.net:6443/server/rest/services/B/FeatureServer",
        "https://Other.example.net/x",
        "https://gis.example.org/portal/sharing/rest",  // the portal: taken, no warning
        "http://plain.example.net/x",                   // plain http: refused by the rule itself
        "https://bucket.s3.amazonaws.com/x",             // a cloud store: never a candidate
    };
    std::vector<bool> taken;
    for (const auto& url : urls) taken.push_back(kind_for(router, url, portal) != TokenChoice::Kind::None);
    EXPECT_EQ(taken, (std::vector<bool>{false, false, false, true, false, false}));
    EXPECT_EQ(logs->at(logging::WARNING),
              (std::vector<std::string>{"Token withheld from server.example.net: its federation could not be "
                                        "checked (the run has no HTTP session)",
                                        "Token withheld from other.example.net: not a server federated with the "
                                        "portal"}));
    EXPECT_EQ(router.withheld_hosts(), (std::vector<std::string>{"server.example.net", "other.example.net"}));
}

// Many workers refused at once, while others read the list of refused hosts: each host is still
// named, and listed, exactly once.
TEST(TrustedHost, ConcurrentRefusalsNameEachHostOnce) {
    const std::string portal = "https://gis.example.org/portal";
    TokenRouter router;
    router.set_portal_servers(FederatedServers::unread());
    testing::ScopedLogCapture logs;
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0) (void)router.withheld_hosts();
                kind_for(router, "https://host" + std::to_string(i % 3) + ".example.net/x", portal);
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(logs->find("Token withheld from ", logging::WARNING).size(), 3u);
    EXPECT_EQ(router.withheld_hosts().size(), 3u);
}

}  // namespace
}  // namespace vellumir
