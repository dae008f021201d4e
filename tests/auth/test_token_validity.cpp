// The token validity check against the fake portal's community/self.
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/state.hpp"
#include "support/auth_fakes.hpp"
#include "support/loopback_server.hpp"

namespace vellumir::auth {
namespace {

using testing::Fault;
using testing::FakePortal;
using testing::ScopedLogCapture;
using testing::OnlinePortal;

// One scripted run of the check. The fake portal answers one request per entry in `faults` and
// normally once they are used up, so a single fault followed by success shows as two requests and
// `expected` true.
struct ValidityCase {
    const char* name;
    std::vector<Fault> faults;
    bool expected;
    std::size_t requests;
    // Expected sleeps in seconds, in order. The list is compared whole, so an empty one asserts
    // that the check did not wait.
    std::vector<double> waits;
    int level;             // a level that must carry `line` (0: none checked)
    const char* line;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.name; }

class TokenValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(TokenValidity, AnswersAndRetries) {
    const auto& c = GetParam();
    OnlinePortal online;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    auto state = online.make_state(false);
    const auto token = online->issue_token("admin");
    online->script(".*/community/self", c.faults);

    EXPECT_EQ(is_token_valid(state, state->portal_url, token), c.expected);
    const auto calls = online->requests("community/self");
    EXPECT_EQ(calls.size(), c.requests);
    // A retry has to carry the same token as the first request.
    for (const auto& call : calls) EXPECT_EQ(call.param("token"), token);
    EXPECT_EQ(clock->sleeps(), c.waits);
    if (c.level) {
        EXPECT_TRUE(logs->has_exact(c.level, c.line)) << c.line;
    }
}

// The back-off step doubles: 2, 4, 8 s. Three 503s give three waits because the last attempt
// sleeps too; the portal would accept a fourth request, so `false` shows that the check stops at
// three. Retry-After is raised to the step and cut at 300 s: 25 stays 25, 3600 becomes 300, and 1
// becomes 2. Refusals by 401, 403 or 498 and an unreadable body end the check after one request.
INSTANTIATE_TEST_SUITE_P(
    Answers, TokenValidity,
    ::testing::Values(
        ValidityCase{"accepted", {}, true, 1, {}, 0, ""},
        ValidityCase{"envelope_498", {Fault::invalid_token()}, false, 1, {}, logging::INFO, "Token invalid (498)."},
        ValidityCase{"envelope_403", {Fault::envelope(403, "No", {"d1"})}, false, 1, {}, logging::ERROR,
                     "Token check error payload: code=403, details=['d1']"},
        ValidityCase{"status_401_no_retry", {Fault::status(401)}, false, 1, {}, 0, ""},
        ValidityCase{"three_503", {Fault::status(503), Fault::status(503), Fault::status(503)}, false, 3, {2, 4, 8},
                     logging::WARNING, "Transient status 503 on attempt 3; retrying after 8s"},
        // A refusal for now asking for longer than the back-off's step is waited out as asked.
        ValidityCase{"429_asking_25_s_then_ok", {Fault::status(429).retry_after("25")}, true, 2, {25}, logging::WARNING,
                     "Transient status 429 on attempt 1; retrying after 25s"},
        ValidityCase{"503_asking_past_the_cap_then_ok", {Fault::status(503).retry_after("3600")}, true, 2, {300},
                     logging::WARNING, "Transient status 503 on attempt 1; retrying after 300s"},
        ValidityCase{"429_asking_less_than_the_step", {Fault::status(429).retry_after("1")}, true, 2, {2}, 0, ""},
        ValidityCase{"drop_then_ok", {Fault::drop()}, true, 2, {2}, 0, ""},
        ValidityCase{"not_json", {Fault::malformed_json()}, false, 1, {}, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenValidityEdges, NoAttemptsOrNoPortalAddressSendNothing) {
    OnlinePortal online;
    auto state = online.make_state(false);
    const auto token = online->issue_token("admin");
    // The fourth argument is the number of attempts; with zero the answer is false even for a
    // token the portal would accept.
    EXPECT_FALSE(is_token_valid(state, state->portal_url, token, 0));
    EXPECT_FALSE(is_token_valid(state, "", token));
    EXPECT_TRUE(online->requests("community/self").empty());
}

TEST(TokenValidityEdges, OnlineRunIgnoresThePortalAddress) {
    OnlinePortal online;
    auto state = online.make_state(true);
    // The same empty address that fails for a portal run above is accepted here, because an online
    // run asks the public host.
    EXPECT_TRUE(is_token_valid(state, "", online->issue_token("admin")));
    const auto calls = online->requests("community/self");
    ASSERT_EQ(calls.size(), 1u);
    // Matched as a prefix, so a port after the host name does not matter.
    EXPECT_EQ(calls[0].host.rfind(testing::kPublicHost, 0), 0u);
}

TEST(TokenValidityEdges, AddressWithoutSchemeGetsHttpsAndLosesTrailingSlashes) {
    OnlinePortal online;
    auto state = online.make_state(false);
    const auto bare = online.portal_url().substr(std::string("https://").size()) + "//";
    EXPECT_TRUE(is_token_valid(state, bare, online->issue_token("admin")));
    const auto calls = online->requests("community/self");
    ASSERT_EQ(calls.size(), 1u);
    // A trailing slash left in place would show up here as an extra slash before "sharing".
    EXPECT_EQ(calls[0].path, "/portal/sharing/rest/community/self");
}

TEST(TokenValidityEdges, HttpLoopbackPortalKeepsItsScheme) {
    FakePortal plain(testing::auth_org());
    auto state = std::make_shared<BackupState>();
    // Makes the check use the address it is given rather than the public portal.
    state->is_agol = false;
    EXPECT_TRUE(is_token_valid(state, plain.base_url(), plain.issue_token("admin")));
    EXPECT_EQ(plain.requests("community/self").size(), 1u);
}

TEST(TokenValidityEdges, TokenNeverTravelsInTheClearToARemoteHost) {
    auto state = std::make_shared<BackupState>();
    state->is_agol = false;
    ScopedLogCapture logs;
    // The counterpart of the loopback case above: plain http to another host gives false and at
    // least one warning.
    EXPECT_FALSE(is_token_valid(state, "http://gis.example.org/portal", "tok"));
    EXPECT_FALSE(logs->at(logging::WARNING).empty());
}

}  // namespace
}  // namespace vellumir::auth
