// The fake portal as a Portal for ArcGIS with servers on host names of their own: what each
// server's rest/info claims. The engine's tests lean on it, so a fake that answered a claim it
// was not given would hide their faults.
#include <gtest/gtest.h>

#include "companions/net/session.hpp"
#include "support/auth_fakes.hpp"
#include "support/fake_portal.hpp"
#include "support/test_env.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vellumir::testing {
namespace {

using nlohmann::json;

constexpr const char* kServerHost = "server.localhost";  // claims the portal
constexpr const char* kThirdHost = "other.localhost";    // its claim varies

struct Federation {
    FakePortal portal{auth_org(), {.https = true}};
    HttpSession session{4};

    Federation() {
        session.set_ca_bundle((test_ca_dir() / "ca.pem").string());
        for (const auto* host : {kServerHost, kThirdHost}) session.add_resolve(portal.resolve_entry(host));
        portal.with_org([](FakeOrg& org) {
            org.self["isPortal"] = true;
            org.server_hosts = {{.host = kServerHost}, {.host = kThirdHost}};
        });
    }

    std::string root(const std::string& host) const { return portal.root_url(host) + "/portal/server"; }

    json get(const std::string& url, const std::string& token = "") {
        Params params = {{"f", "json"}};
        if (!token.empty()) params.emplace_back("token", token);
        return session.get(url, params).json();
    }
};

int error_code(const json& answer) {
    return answer.contains("error") ? answer["error"].value("code", -1) : 0;
}

TEST(FederationFake, RestInfoNamesWhatEachServerClaimsWithoutAToken) {
    Federation f;
    const auto port = std::to_string(f.portal.port());
    const auto base = f.portal.base_url();  // the portal's own address
    const std::map<std::string, std::optional<std::string>> expected = {
        {"the portal", base},
        {"no owner", std::nullopt},
        {"another portal", "https://gis.example.com/portal"},
        {"the address with more path", base + "/extra"},
        {"the address after another", "https://other.localhost:" + port + "/" + base},
        {"the address without its path", "https://127.0.0.1:" + port},
        {"another port", "https://127.0.0.1:" + std::to_string(f.portal.port() + 1) + "/portal"},
        {"plain http", "http://127.0.0.1:" + port + "/portal"},
    };
    std::vector<OwnerClaim> claims = {{"the portal", kClaimsThePortal}};
    claims.insert(claims.end(), claims_not_the_portal().begin(), claims_not_the_portal().end());
    ASSERT_EQ(claims.size(), expected.size()) << "every claim has its row";

    for (const auto& claim : claims) {
        SCOPED_TRACE(claim.name);
        const auto& want = expected.at(claim.name);
        f.portal.with_org(
            [&](FakeOrg& org) { org.find_server_host(kThirdHost)->owning_system_url = claim.owning_system_url; });
        f.portal.clear_requests();

        const auto info = f.get(f.root(kThirdHost) + "/rest/info");

        EXPECT_EQ(error_code(info), 0) << info.dump();
        EXPECT_TRUE(info.value("currentVersion", json()).is_number()) << info.dump();
        EXPECT_EQ(info["authInfo"].value("isTokenBasedSecurity", false), true) << info.dump();
        EXPECT_EQ(info["authInfo"].value("tokenServicesUrl", ""), base + "/sharing/rest/generateToken");
        if (want) {
            EXPECT_EQ(info.value("owningSystemUrl", ""), *want);
        } else {
            EXPECT_FALSE(info.contains("owningSystemUrl")) << info.dump();
        }
        EXPECT_EQ(f.portal.requests().size(), 1u);
    }

    // Only a configured host answers, and only at its root.
    for (const auto& url : {f.portal.root_url(kServerHost) + "/portal/arcgis/rest/info",
                            f.portal.base_url() + "/server/rest/info"}) {
        SCOPED_TRACE(url);
        EXPECT_NE(error_code(f.get(url)), 0);
    }
}

}  // namespace
}  // namespace vellumir::testing
