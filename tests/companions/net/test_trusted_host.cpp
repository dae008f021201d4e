// The portal client's own calls: the trusted-host rule, plus plain http to exactly the configured
// loopback test portal. The rule itself is covered with the download engine's URLs.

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

// A Portal for ArcGIS whose servers answer under names of their own: the token also goes to the
// listed servers' hosts, and nowhere else the plain rule refuses.
TEST(TrustedHost, ServersFederatedWithAPortalTakeTheTokenOverHttpsOnly) {
    const std::string portal = "https://gis.example.org/portal";
    const std::string online = "https://myorg.maps.arcgis.com";
    const auto servers = FederatedServers::listed({"Server.Example.net", "admin.example.net", "bucket.s3.amazonaws.com"});
    trust_federated_servers(portal, servers);
    trust_federated_servers(online, servers);
    struct Case {
        std::string url, portal;
        bool expected;
    } cases[] = {
        {"https://server.example.net/server/rest/services/X/FeatureServer", portal, true},
        {"https://SERVER.example.net:6443/x", portal + "/", true},  // any port, the address's slash, letter case
        {"https://admin.example.net:6443/arcgis/admin/services", portal, true},
        {"https://gis.example.org/portal/sharing/rest", portal, true},  // the portal itself, as before
        {"http://server.example.net/server/rest/services", portal, false},  // never over plain http
        {"https://other.example.net/server/rest/services", portal, false},  // not federated
        {"https://server.example.net.evil.test/x", portal, false},
        {"https://evil.test/?h=server.example.net", portal, false},
        {"https://bucket.s3.amazonaws.com/x", portal, false},  // never a cloud store, even listed
        {"https://server.example.net/x", "https://gis2.example.org/portal", false},  // another portal
        {"https://server.example.net/x", online, false},  // never for ArcGIS Online
        {"https://services1.arcgis.com/x", online, true},
    };
    for (const auto& c : cases) EXPECT_EQ(should_add_token(c.url, c.portal), c.expected) << c.url << " / " << c.portal;

    // A later sign-in there that learned nothing: nothing is left of them.
    trust_federated_servers(portal, nullptr);
    trust_federated_servers(online, nullptr);
    EXPECT_FALSE(should_add_token("https://server.example.net/x", portal));
}

// A listing that could not be read: the rule stays as it was and names each refused host once.
TEST(TrustedHost, UnreadListingWarnsOncePerRefusedHost) {
    const std::string portal = "https://gis.example.org/portal";
    const auto servers = FederatedServers::unread();
    trust_federated_servers(portal, servers);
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
    for (const auto& url : urls) taken.push_back(should_add_token(url, portal));
    EXPECT_EQ(taken, (std::vector<bool>{false, false, false, true, false, false}));
    EXPECT_EQ(logs->at(logging::WARNING),
              (std::vector<std::string>{"Token withheld from server.example.net: neither the portal nor a server "
                                        "federated with it",
                                        "Token withheld from other.example.net: neither the portal nor a server "
                                        "federated with it"}));
    trust_federated_servers(portal, nullptr);
}

// Many workers refused at once, while sign-in elsewhere replaces another portal's knowledge: each
// host is still named exactly once.
TEST(TrustedHost, ConcurrentRefusalsNameEachHostOnce) {
    const std::string portal = "https://gis.example.org/portal";
    const std::string other_portal = "https://gis2.example.org/portal";
    trust_federated_servers(portal, FederatedServers::unread());
    testing::ScopedLogCapture logs;
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0) trust_federated_servers(other_portal, FederatedServers::listed({"s.example.net"}));
                should_add_token("https://host" + std::to_string(i % 3) + ".example.net/x", portal);
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(logs->find("Token withheld from ", logging::WARNING).size(), 3u);
    trust_federated_servers(portal, nullptr);
    trust_federated_servers(other_portal, nullptr);
}

}  // namespace
}  // namespace vellumir
