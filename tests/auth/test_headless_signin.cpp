// The headless sign-in with a stored refresh token: endpoints, the wait-out of HTTP 429 and the
// user-facing failure texts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/net/portal_client.hpp"
#include "support/auth_fakes.hpp"
#include "support/loopback_server.hpp"

namespace vellumir::auth {
namespace {

using nlohmann::json;
using testing::Fault;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::ScopedLogCapture;
using testing::OnlinePortal;

// The test needs no waits or faults: one request to the fake portal must yield a portal handle,
// the token to store for next time and an expiry time. The address passed in and the portal signed
// in to differ, so both the resulting URL and the host of the recorded request are checked.
TEST(HeadlessSignIn, OrganizationAddressSignsInAtThePublicPortal) {
    OnlinePortal online;
    const auto now = wall_now();
    const auto result = authenticate_with_refresh_token(online.org_url(), testing::kStoredRefreshToken, testing::kClientId);
    ASSERT_TRUE(result.gis);
    EXPECT_EQ(result.gis->url(), online.public_url());
    EXPECT_EQ(result.refresh_token, testing::kStoredRefreshToken) << "no rotation: the token passed in is kept";
    ASSERT_TRUE(result.expires_at);
    // The clock is real here and was read before the call, so the expiry may lie slightly after
    // now + 7200; 5 s of tolerance absorbs the time the sign-in takes.
    EXPECT_NEAR(static_cast<double>(*result.expires_at), now + 7200, 5);
    const auto grant = online->requests("oauth2/token").at(0);
    // rfind with position 0 matches only at the start, so this is a prefix test that still passes
    // if a port follows the host name.
    EXPECT_EQ(grant.host.rfind(testing::kPublicHost, 0), 0u);
    std::vector<std::string> fields;
    for (const auto& [k, v] : grant.params) fields.push_back(k);
    // Comparing the whole list pins the order of the form fields as well as their names, so an
    // added, dropped or reordered parameter fails here.
    EXPECT_EQ(fields, (std::vector<std::string>{"client_id", "grant_type", "refresh_token", "redirect_uri"}));
}

// With the slash left on, joining the address to the endpoint path would give a double slash. The
// recorded path and the resulting URL both show it being dropped. Rotation makes the portal hand
// out a new refresh token, and the result must carry that one because a caller storing the old
// value would keep a replaced token.
TEST(HeadlessSignIn, PortalAddressWithTrailingSlashAndRotation) {
    OnlinePortal online;
    online->set_refresh_token_rotation(true);
    const auto result =
        authenticate_with_refresh_token(online.portal_url() + "/", testing::kStoredRefreshToken, testing::kClientId);
    EXPECT_EQ(online->requests("oauth2/token").at(0).path, "/portal/sharing/rest/oauth2/token");
    EXPECT_NE(result.refresh_token, testing::kStoredRefreshToken);
    EXPECT_EQ(result.gis->url(), online.portal_url());
}

// The fake endpoint answers one fault per request, in list order. Every fault in these cases is a
// 429, so faults and waits must have the same length.
struct RateLimitCase {
    const char* name;
    std::vector<Fault> faults;
    std::vector<double> waits;  // as logged, one per 429
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const RateLimitCase& c, std::ostream* os) { *os << c.name; }

class HeadlessSignInRateLimit : public ::testing::TestWithParam<RateLimitCase> {};

// Each wait is slept in slices that re-test cancellation; a Retry-After beyond 300 s is capped.
TEST_P(HeadlessSignInRateLimit, WaitsOutRateLimitsThreeTimesAtMost) {
    const auto& c = GetParam();
    OnlinePortal online;
    ScopedFakeClock clock(0);
    ScopedLogCapture logs;
    // Once the scripted faults are used up the endpoint answers normally, which is why even three
    // 429s in a row still end in a successful sign-in.
    online->script(".*/oauth2/token", c.faults);
    const auto result = authenticate_with_refresh_token(online.org_url(), testing::kStoredRefreshToken, testing::kClientId);
    EXPECT_TRUE(result.gis);
    std::vector<std::string> expected;
    double total = 0;
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
        // The {:g} format drops a trailing .0, so the second wait of the first case reads "waiting
        // 120s and retrying (attempt 2/3)". The loop index starts at 0, hence i + 1.
        expected.push_back(fmt::format("OAuth token endpoint rate-limited (HTTP 429); waiting {:g}s and retrying (attempt {}/3).",
                                       c.waits[i], i + 1));
        total += c.waits[i];
    }
    EXPECT_EQ(logs->at(logging::WARNING), expected);
    EXPECT_DOUBLE_EQ(clock->total_slept(), total);
    // The limit on a slice bounds how late a cancellation can be noticed. A 120 s wait therefore
    // takes at least 24 sleeps.
    for (double slice : clock->sleeps()) EXPECT_LE(slice, 5.0);
    // Each wait is followed by exactly one further request: three waits mean four requests, the
    // last one being the success.
    EXPECT_EQ(online->requests("oauth2/token").size(), c.waits.size() + 1);
}

// The value stays text because the header may hold either a number of seconds or an HTTP date.
Fault retry_after(const char* value) { return Fault::status(429).retry_after(value); }

// In the first case a 429 without Retry-After is waited out for 10 s, a header of 120 replaces the
// back-off, and the date form leads to 30 s, 160 s in total. A header of 86400 is cut to 300 on
// each attempt, and 301 checks the cap just past its edge. The case names become part of the test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Waits, HeadlessSignInRateLimit,
    ::testing::Values(
        RateLimitCase{"backoff_header_and_date", {Fault::status(429), retry_after("120"), retry_after("Wed, 21 Oct 2015 07:28:00 GMT")},
                      {10, 120, 30}},
        RateLimitCase{"a_day_is_capped", {retry_after("86400"), retry_after("86400"), retry_after("86400")}, {300, 300, 300}},
        RateLimitCase{"just_over_the_cap", {retry_after("301")}, {300}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeadlessSignIn, CancelDuringARateLimitWaitEndsItWithinOneSlice) {
    OnlinePortal online;
    ScopedFakeClock clock(0);
    online->script(".*/oauth2/token", {retry_after("86400")});
    const double cancel_at = clock->monotonic() + 100;
    // The predicate reads the fake clock, so it turns true through the sleeps of the code under
    // test and not through real time passing.
    auto cancelled = [&] { return clock->monotonic() >= cancel_at; };
    EXPECT_THROW(authenticate_with_refresh_token(online.org_url(), testing::kStoredRefreshToken, testing::kClientId,
                                                 cancelled),
                 CancelledInterrupt);
    EXPECT_GE(clock->total_slept(), 100);
    // The header asks for a day, capped to 300 s, and the cancel comes at 100 s. The wait may
    // overrun by the slice already begun, at most 5 s, which gives the range 100 to 105.
    EXPECT_LE(clock->total_slept(), 105);
    EXPECT_EQ(online->requests("oauth2/token").size(), 1u) << "no request after the cancel";
}

// Only the start of the message is compared, so the advice that follows in a longer text can
// change without breaking a case.
struct FailureCase {
    const char* name;
    std::vector<Fault> faults;
    std::string expected_start;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HeadlessSignInFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HeadlessSignInFailure, ExplainsWhatToDo) {
    const auto& c = GetParam();
    OnlinePortal online;
    // The cases with four 429s wait three times before they fail; the fake clock lets those waits
    // pass without real delay.
    ScopedFakeClock clock;
    online->script(".*/oauth2/token", c.faults);
    try {
        authenticate_with_refresh_token(online.org_url(), testing::kStoredRefreshToken, testing::kClientId);
        // FAIL() records the failure and returns from the test body instead of throwing, so the
        // handler below does not swallow a sign-in that wrongly succeeds.
        FAIL() << "expected a failure";
    } catch (const GeneralRuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(c.expected_start, 0), 0u) << e.what();
    }
}

// The body "x" is not JSON, yet the first three answers are simply waited out. Only the fourth
// body, when the retries are spent, decides which text the user sees.
Fault json_429(const char* body) { return Fault::status(429).body(body); }

// An error can arrive in two shapes: a plain string beside error_description with HTTP 400, or a
// nested object with HTTP 200. The status alone therefore does not prove success, and both shapes
// must lead to the same texts. The message-only case has no invalid_grant code, so its message has
// to be enough to recognise an expired token. The last case has neither an error nor a token and
// still must fail.
INSTANTIATE_TEST_SUITE_P(
    Texts, HeadlessSignInFailure,
    ::testing::Values(
        FailureCase{"fourth_429_json", {json_429("x"), json_429("x"), json_429("x"), json_429(R"({"error": "TOO MANY requests"})")},
                    "ArcGIS Online is rate-limiting sign-in requests (HTTP 429).\n\nThis is transient"},
        FailureCase{"fourth_429_not_json", {json_429("x"), json_429("x"), json_429("x"), json_429("<html>busy</html>")},
                    "Authentication server returned a non-JSON response (HTTP 429).\n\nThis typically means a proxy"},
        FailureCase{"expired", {Fault::status(400).body(R"({"error": "invalid_grant", "error_description": "Refresh token EXPIRED"})")},
                    "OAuth refresh token is expired or invalid."},
        FailureCase{"refused", {Fault::status(400).body(R"({"error": "unauthorized_client", "error_description": "App disabled"})")},
                    "OAuth authentication failed: App disabled\n\nTo fix: Edit the schedule"},
        // The portal's own error envelope, as its REST reference documents an expired token.
        FailureCase{"expired_envelope",
                    {Fault::status(200).body(
                        R"({"error": {"code": 400, "error": "invalid_grant", "error_description": "Invalid refresh_token", "message": "Invalid refresh_token", "details": []}})")},
                    "OAuth refresh token is expired or invalid."},
        FailureCase{"expired_envelope_message_only",
                    {Fault::status(200).body(R"({"error": {"code": 400, "message": "refresh_token expired", "details": []}})")},
                    "OAuth refresh token is expired or invalid."},
        FailureCase{"refused_envelope", {Fault::status(200).body(R"({"error": {"code": 400, "message": "App disabled", "details": []}})")},
                    "OAuth authentication failed: App disabled\n\nTo fix: Edit the schedule"},
        FailureCase{"no_access_token", {Fault::status(200).body(R"({"expires_in": 60})")},
                    "OAuth server did not return an access token."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeadlessSignIn, StoredTokenThePortalDoesNotKnowIsExpired) {
    OnlinePortal online;
    EXPECT_THROW(
        try {
            authenticate_with_refresh_token(online.org_url(), "unknown-token", testing::kClientId);
        } catch (const GeneralRuntimeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("OAuth refresh token is expired or invalid.", 0), 0u);
            // The inner handler checks the text and EXPECT_THROW checks the type. Without this
            // rethrow the macro would see no exception and report a failure.
            throw;
        },
        GeneralRuntimeError);
}

TEST(HeadlessSignIn, UnreachableServerReadsAsTransientNetworkFailure) {
    const auto url = "https://127.0.0.1:" + std::to_string(testing::refused_port());
    try {
        authenticate_with_refresh_token(url, "rt", "cid");
        FAIL();
    } catch (const GeneralRuntimeError& e) {
        // The comparison stops after "Error: " because the rest is the detail of the failed
        // connection, which can differ between systems.
        EXPECT_EQ(std::string(e.what()).rfind("Could not connect to authentication server.\n\nURL: " + url +
                                                  "/sharing/rest/oauth2/token\nError: ",
                                              0),
                  0u)
            << e.what();
    }
}

}  // namespace
}  // namespace vellumir::auth
