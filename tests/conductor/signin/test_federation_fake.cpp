// The fake portal as a Portal for ArcGIS with servers on host names of their own: what each
// server's rest/info claims, the portal's exchange of a portal token for a server token, where
// a server token counts, and the kind of token the request log records. The engine's tests lean
// on all of these, so a fake that let a token through anywhere would hide its faults.
#include <gtest/gtest.h>

#include "companions/net/session.hpp"
#include "support/auth_fakes.hpp"
#include "support/fake_portal.hpp"
#include "support/fake_services.hpp"
#include "support/test_env.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vellumir::testing {
namespace {

using nlohmann::json;

// Checks the fake portal itself, through a real HTTPS session. Federation sets up one portal that
// answers under several host names, a federated server, a server that is not, and a portal token
// for alice. The tests fetch rest/info, exchange the portal token for a server token and present
// both kinds at different addresses. Each answer is reduced to its error code, and where the
// token's kind matters the portal's request log is read too, cleared beforehand so that it holds
// just the one request.
constexpr const char* kServerHost = "server.localhost";  // federated, claims the portal
constexpr const char* kThirdHost = "other.localhost";    // not federated; its claim varies
constexpr const char* kService = "/rest/services/Hosted/Parcels/FeatureServer";  // under a server root

// Member order matters: the services are built on the portal, so the portal comes before them and
// is destroyed after them.
struct Federation {
    FakePortal portal{auth_org(), {.https = true}};
    FakeServices services{portal};
    HttpSession session{4};
    std::string alice_token;

    Federation() {
        // The session has to trust the test authority for the portal's certificate, and the
        // resolve entries lead both made-up host names to the fake portal. Without either, no
        // request to the servers would arrive.
        session.set_ca_bundle((test_ca_dir() / "ca.pem").string());
        for (const auto* host : {kServerHost, kThirdHost}) session.add_resolve(portal.resolve_entry(host));
        portal.with_org([](FakeOrg& org) {
            org.self["isPortal"] = true;
            // The third host's claim is exact here, so only the missing federation refuses it.
            org.server_hosts = {{.host = kServerHost}, {.host = kThirdHost, .federated = false}};
            FakeItem parcels{.id = "fs1", .title = "Parcels", .type = "Feature Service", .owner = "alice",
                             .url = std::string("{portal:") + kServerHost + "}/server" + kService, .access = "org"};
            parcels.service = FakeService{.layers = {FakeLayer{.id = 0, .name = "Parcels", .count = 3}}};
            org.items.push_back(parcels);
        });
        // Issued with the default lifetime, before a test can set another one.
        alice_token = portal.issue_token("alice");
    }

    std::string root(const std::string& host) const { return portal.root_url(host) + "/portal/server"; }

    // An empty token leaves the parameter out altogether. The difference shows in the answer: 499
    // when no token is sent, 498 when one is sent but not accepted.
    json get(const std::string& url, const std::string& token = "") {
        Params params = {{"f", "json"}};
        if (!token.empty()) params.emplace_back("token", token);
        return session.get(url, params).json();
    }

    // The portal's generateToken asked for a server token, as sign-in would ask (referer-bound).
    json exchange(const std::string& portal_token, const std::string& server_url) {
        Params form = {{"serverUrl", server_url}, {"f", "json"}, {"client", "referer"}, {"referer", portal.base_url()}};
        if (!portal_token.empty()) form.emplace_back("token", portal_token);
        return session.post(portal.base_url() + "/sharing/rest/generateToken", form).json();
    }

    // Gives an empty string when the portal refuses the exchange, so callers assert that it is not
    // empty before they use it.
    std::string server_token() {
        const auto answer = exchange(alice_token, root(kServerHost));
        return answer.value("token", "");
    }
};

// 0 means the answer holds no error, and -1 an error without a code, so a malformed error can pass
// neither for success nor for one of the expected codes.
int error_code(const json& answer) {
    return answer.contains("error") ? answer["error"].value("code", -1) : 0;
}

TEST(FederationFake, RestInfoNamesWhatEachServerClaimsWithoutAToken) {
    Federation f;
    // The port is known only once the portal runs, so the expected addresses are put together here
    // instead of being written out.
    const auto port = std::to_string(f.portal.port());
    const auto base = f.portal.base_url();  // the portal's own address
    // Keyed by the claim's name. An empty optional means that owningSystemUrl must be absent from
    // the answer, not merely blank.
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
    // The two iterators come from separate calls, so claims_not_the_portal() has to keep returning
    // the same container by reference.
    claims.insert(claims.end(), claims_not_the_portal().begin(), claims_not_the_portal().end());
    // Catches a row that no claim uses; a claim without a row fails at expected.at() in the loop.
    ASSERT_EQ(claims.size(), expected.size()) << "every claim has its row";

    for (const auto& claim : claims) {
        SCOPED_TRACE(claim.name);
        const auto& want = expected.at(claim.name);
        // The claim is changed on the running portal, so one Federation serves all rows and only
        // the third host's answer varies.
        f.portal.with_org(
            [&](FakeOrg& org) { org.find_server_host(kThirdHost)->owning_system_url = claim.owning_system_url; });
        f.portal.clear_requests();

        const auto info = f.get(f.root(kThirdHost) + "/rest/info");

        EXPECT_EQ(error_code(info), 0) << info.dump();
        // The default is a null value, so a missing version fails the check as well.
        EXPECT_TRUE(info.value("currentVersion", json()).is_number()) << info.dump();
        EXPECT_EQ(info["authInfo"].value("isTokenBasedSecurity", false), true) << info.dump();
        // The token service is the portal's own in every row, even where the server claims another
        // owner.
        EXPECT_EQ(info["authInfo"].value("tokenServicesUrl", ""), base + "/sharing/rest/generateToken");
        if (want) {
            EXPECT_EQ(info.value("owningSystemUrl", ""), *want);
        } else {
            EXPECT_FALSE(info.contains("owningSystemUrl")) << info.dump();
        }
        const auto log = f.portal.requests();
        ASSERT_EQ(log.size(), 1u);
        // rest/info has to answer without a token, since a caller reads it to decide whether the
        // server may have one.
        EXPECT_EQ(log[0].token_kind, TokenKind::None);
    }

    // Only a configured host answers, and only at its root.
    for (const auto& url : {f.portal.root_url(kServerHost) + "/portal/arcgis/rest/info",
                            f.portal.base_url() + "/server/rest/info"}) {
        SCOPED_TRACE(url);
        EXPECT_NE(error_code(f.get(url)), 0);
    }
}

TEST(FederationFake, GenerateTokenExchangesAValidPortalTokenForAFederatedRootOnly) {
    Federation f;
    // Set before the exchanges so that the expiry check at the end of the loop has a known
    // lifetime to compare with.
    f.portal.set_token_expiry(std::chrono::minutes(10));
    const auto server_token = f.server_token();
    ASSERT_FALSE(server_token.empty());
    // A second token for alice is expired, which leaves f.alice_token valid for the other rows.
    const auto expired = f.portal.issue_token("alice");
    f.portal.expire_token(expired);
    struct Case {
        const char* name;
        std::string token;
        std::string server_url;
        int code;  // 0: a server token is issued
    };
    // Each row breaks one thing. The 400 rows send a valid portal token with a wrong server URL,
    // and the 498 and 499 rows send the right root with a bad or missing token. A trailing slash
    // is accepted, but a longer path is not.
    const Case cases[] = {
        {"the federated root", f.alice_token, f.root(kServerHost), 0},
        {"the federated root with a trailing slash", f.alice_token, f.root(kServerHost) + "/", 0},
        {"a root that claims the portal but is not federated", f.alice_token, f.root(kThirdHost), 400},
        {"a service under the federated root", f.alice_token, f.root(kServerHost) + "/rest/services", 400},
        {"the federated root over http", f.alice_token,
         "http://server.localhost:" + std::to_string(f.portal.port()) + "/portal/server", 400},
        {"the portal itself", f.alice_token, f.portal.base_url(), 400},
        {"no portal token", "", f.root(kServerHost), 499},
        {"an expired portal token", expired, f.root(kServerHost), 498},
        {"a made-up token", "made-up-token", f.root(kServerHost), 498},
        {"a server token in place of the portal's", server_token, f.root(kServerHost), 498},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the request, while the upper bound is read after it. An exchange at 12:00:00
        // must give an expiry later than 12:00:00 and no later than ten minutes after the check.
        const auto before = std::chrono::system_clock::now();
        const auto answer = f.exchange(c.token, c.server_url);
        EXPECT_EQ(error_code(answer), c.code) << answer.dump();
        if (c.code != 0) {
            EXPECT_FALSE(answer.contains("token")) << answer.dump();
            continue;
        }
        const auto token = answer.value("token", "");
        EXPECT_FALSE(token.empty());
        EXPECT_NE(token, f.alice_token);
        EXPECT_TRUE(f.portal.token_valid(token));
        // The expiry is in milliseconds since 1970, too large for a 32-bit int, so the 0LL default
        // makes the value be read as long long. A missing field becomes 1970 and fails the first
        // comparison.
        const std::chrono::system_clock::time_point expires{std::chrono::milliseconds(answer.value("expires", 0LL))};
        EXPECT_GT(expires, before);
        EXPECT_LE(expires, std::chrono::system_clock::now() + std::chrono::minutes(10)) << "the portal's lifetime";
    }
}

TEST(FederationFake, AServerTokenCountsOnlyUnderItsRootAndTheLogNamesEachToken) {
    Federation f;
    const auto server_token = f.server_token();
    ASSERT_FALSE(server_token.empty());
    // Puts the same service path on any host, so that in the table only the host decides whether a
    // server token counts.
    const auto service_at = [&](const std::string& host) { return f.root(host) + kService; };
    const auto self_at = [&](const std::string& host) {
        return f.portal.base_url(host) + "/sharing/rest/community/self";
    };
    struct Case {
        const char* name;
        std::string url;
        std::string token;
        int code;  // 0: answered as the token's user
        TokenKind kind;
    };
    // The code and the kind are independent: a server token refused with 498 away from its root is
    // still logged as Server, and only a token the portal never issued is Unknown.
    const Case cases[] = {
        {"a server token at its server", service_at(kServerHost), server_token, 0, TokenKind::Server},
        {"a server token at the same path on the portal's host", service_at("127.0.0.1"), server_token, 498,
         TokenKind::Server},
        {"a server token at the third host", service_at(kThirdHost), server_token, 498, TokenKind::Server},
        {"a server token at the portal's API", self_at("127.0.0.1"), server_token, 498, TokenKind::Server},
        {"a server token at the portal's API under the server's name", self_at(kServerHost), server_token, 498,
         TokenKind::Server},
        {"the portal token at the server", service_at(kServerHost), f.alice_token, 0, TokenKind::Portal},
        {"the portal token at the portal's API", self_at("127.0.0.1"), f.alice_token, 0, TokenKind::Portal},
        {"no token at the server", service_at(kServerHost), "", 499, TokenKind::None},
        {"a made-up token at the server", service_at(kServerHost), "made-up-token", 498, TokenKind::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.portal.clear_requests();
        const auto answer = f.get(c.url, c.token);
        EXPECT_EQ(error_code(answer), c.code) << answer.dump();
        const auto log = f.portal.requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].token_kind, c.kind);
        // The root is that of the server the token was issued for, not of the host that was asked,
        // so it is the same in the refused rows. Other kinds leave it empty.
        EXPECT_EQ(log[0].token_root, c.kind == TokenKind::Server ? f.root(kServerHost) : "");
    }

    // Expiry reaches server tokens; an expired one is still logged as what it was.
    f.portal.expire_all_tokens();
    // Drops the earlier requests, among them the token exchange, so that log[0] is the request
    // with the expired token.
    f.portal.clear_requests();
    EXPECT_EQ(error_code(f.get(service_at(kServerHost), server_token)), 498);
    EXPECT_FALSE(f.portal.token_valid(server_token));
    const auto log = f.portal.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].token_kind, TokenKind::Server);
}

}  // namespace
}  // namespace vellumir::testing
