// The portal client's own calls: the trusted-host rule, plus plain http to exactly the configured
// loopback test portal. The rule itself is covered with the download engine's URLs.

#include "companions/net/trusted_host.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vellumir
