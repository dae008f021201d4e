// OAuth access-token renewal: one refresh at a time in the process, the token endpoint's retry
// policy, rotation of the refresh token, and the flow's own failures.
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "auth/detail.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/state.hpp"
#include "support/auth_fakes.hpp"

#include <chrono>
#include <thread>

namespace vellumir::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Fault;
using testing::ScopedLogCapture;
using testing::OnlinePortal;

// The members are initialised in declaration order, and the state is made from the portal, so the
// portal must stay declared first.
struct OAuthRun {
    OnlinePortal online;
    std::shared_ptr<BackupState> state = online.make_state(true);
    OAuthRun() {
        state->init_token.set(json{{"client_id", testing::kClientId},
                                   {"refresh_token", testing::kStoredRefreshToken},
                                   {"access_token", "old"}});
        state->refresh_token.set(testing::kStoredRefreshToken);
        // The shared token is issued and then expired, so a renewal finds nothing it could reuse
        // and has to go to the endpoint. A test that needs a valid shared token puts its own in
        // place.
        auto stale = online->issue_token("admin");
        online->expire_token(stale);
        state->global_token.set(stale);
    }
    // This counts the requests that reached the token endpoint, including those answered with an
    // error, so it measures attempts and not tokens issued.
    std::size_t grants() { return online->requests("oauth2/token").size(); }
};

TEST(OAuthRefresh, TwoThreadsAtOnceMakeOneTokenRequestAndOneReusesIt) {
    OAuthRun run;
    ScopedLogCapture logs;
    // A slow endpoint keeps the first refresh inside the lock while the second thread arrives.
    run.online->script(".*/oauth2/token", {Fault::delay(300ms)});
    std::string a, b;
    // Each thread writes its own string, and both strings are read only after the joins, so they
    // need no lock.
    std::thread ta([&] { a = create_token(run.state, "worker A"); });
    std::thread tb([&] { b = create_token(run.state, "worker B"); });
    ta.join();
    tb.join();
    EXPECT_EQ(run.grants(), 1u);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(run.online->token_valid(a));
    EXPECT_EQ(run.state->global_token.get(), a);
    const bool a_reused = logs->has_exact(logging::INFO, "Token refreshed by another thread - reusing (source: worker A)");
    const bool b_reused = logs->has_exact(logging::INFO, "Token refreshed by another thread - reusing (source: worker B)");
    // Either thread may get to the lock first, so the test cannot name the one that reuses. Two
    // unequal flags mean that exactly one is set, whichever thread won.
    EXPECT_NE(a_reused, b_reused) << "exactly one of the two reuses the other's token";
    const auto infos = logs->at(logging::INFO);
    // The count covers both threads: the one that reuses the token must not announce an issue of
    // its own.
    EXPECT_EQ(std::count(infos.begin(), infos.end(), std::string("NEW TOKEN ISSUED [01]")), 1);
}

TEST(OAuthRefresh, ForcedAndPrivateRenewalsAlwaysAskTheEndpoint) {
    OAuthRun run;
    const auto good = run.online->issue_token("admin");
    // The shared token is valid at this point, so a renewal that merely reused it would return the
    // same value and the comparison below would fail.
    run.state->global_token.set(good);
    const auto forced = create_token(run.state, "permission retry (forced)", true, true);
    EXPECT_NE(forced, good);
    EXPECT_EQ(run.state->global_token.get(), forced);
    // With false as the third argument the new token goes to the state's own token and to
    // init_token, while global_token keeps the forced one. A request is made even though the
    // shared token is still fresh, which brings the count to two.
    const auto own = create_token(run.state, "download loop", false);
    EXPECT_NE(own, forced);
    EXPECT_EQ(run.state->global_token.get(), forced) << "a private renewal leaves the shared token";
    EXPECT_EQ(run.state->token.get(), own);
    EXPECT_EQ(run.state->init_token.get().value("access_token", ""), own);
    // Only the access token inside init_token may be replaced. The client_id has to survive, since
    // a later renewal without it fails before any request.
    EXPECT_EQ(run.state->init_token.get().value("client_id", ""), testing::kClientId);
    EXPECT_EQ(run.grants(), 2u);
    const auto grant = run.online->requests("oauth2/token").at(0);
    EXPECT_EQ(grant.host.rfind(testing::kPublicHost, 0), 0u);
    EXPECT_EQ(grant.param("redirect_uri"), "urn:ietf:wg:oauth:2.0:oob");
    EXPECT_EQ(grant.param("grant_type"), "refresh_token");
}

// Each wait leads to one more request, so requests must be one more than the number of waits. A
// case that succeeds does so on the first answer after its faults run out.
struct RetryCase {
    const char* name;
    std::vector<Fault> faults;
    std::size_t requests;
    std::vector<double> waits;
    bool succeeds;
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class OAuthRetryPolicy : public ::testing::TestWithParam<RetryCase> {};

TEST_P(OAuthRetryPolicy, RetriesListedStatusesAndHonoursRetryAfter) {
    const auto& c = GetParam();
    OAuthRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    run.online->script(".*/oauth2/token", c.faults);
    std::string token;
    std::string error;
    try {
        // The flow is called directly and its result or error kept outside the try block, so
        // requests and waits are checked the same way for success and failure.
        token = detail::_oauth2_refresh_flow(run.state, "test", true, true);
    } catch (const GeneralRuntimeError& e) {
        error = e.what();
    }
    EXPECT_EQ(run.grants(), c.requests);
    // Each wait as announced, slept in slices of at most 5 s that re-test cancellation.
    std::vector<double> announced;
    double total = 0;
    for (const auto& line : logs->at(logging::INFO)) {
        // The wait is read back from the log: the last " in " is found, its four characters are
        // skipped, and stod reads the number and ignores whatever follows it.
        const auto in = line.rfind(" in ");
        // The npos check matters because npos + 4 wraps round to 3, and stod would then be given
        // text from the start of the line.
        if (line.rfind("OAuth token endpoint answered HTTP ", 0) == 0 && in != std::string::npos)
            announced.push_back(std::stod(line.substr(in + 4)));
    }
    for (double w : c.waits) total += w;
    EXPECT_EQ(announced, c.waits);
    EXPECT_DOUBLE_EQ(clock->total_slept(), total);
    for (double slice : clock->sleeps()) EXPECT_LE(slice, 5.0);
    if (c.succeeds) {
        EXPECT_TRUE(run.online->token_valid(token)) << error;
    } else {
        // Start and end of the message are fixed, while the part between them depends on the last
        // answer and is left open.
        EXPECT_EQ(error.rfind("OAuth token refresh failed: ", 0), 0u) << error;
        EXPECT_TRUE(error.ends_with("\n\nThe refresh token may have expired or been revoked. Edit the schedule and "
                                    "re-authorize OAuth."));
    }
}

Fault throttled(const char* after) { return Fault::status(429).retry_after(after); }

// With a header of 7 the waits are the larger of 7 and 1, 2, 4, 8, so 7, 7, 7, 8 or 29 s in all,
// and the fifth 429 is final. The date case gives 40 s only while the fake clock's default start
// is 08:00:00 GMT on that day; another default would change the expected wait. A 501 gets no
// retry, unlike 500, 502, 503 and 504, and a header of 100000 is cut to 300.
INSTANTIATE_TEST_SUITE_P(
    Policy, OAuthRetryPolicy,
    ::testing::Values(
        // Retry-After floors the back-off (1, 2, 4, 8 s), never shortens it: the fourth wait is 8 s.
        RetryCase{"always_429", {throttled("7"), throttled("7"), throttled("7"), throttled("7"), throttled("7")}, 5,
                  {7, 7, 7, 8}, false},
        RetryCase{"a_date_is_waited_until", {Fault::status(503).retry_after("Fri, 15 Jan 2027 08:00:40 GMT")}, 2, {40},
                  true},
        RetryCase{"server_errors_back_off", {Fault::status(500), Fault::status(502), Fault::status(504)}, 4, {1, 2, 4}, true},
        RetryCase{"not_implemented_is_final", {Fault::status(501)}, 1, {}, false},
        RetryCase{"retry_after_capped_under_the_lock", {throttled("100000")}, 2, {300}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OAuthRefresh, CancelEndsARetryWaitAndTheLastAnswerDecides) {
    OAuthRun run;
    ScopedFakeClock clock(0);
    run.online->script(".*/oauth2/token", {throttled("100000")});
    const double cancel_at = clock->monotonic() + 50;
    run.state->cancel_check = [&] { return clock->monotonic() >= cancel_at; };
    // Unlike the headless sign-in, which throws CancelledInterrupt, a cancel here only ends the
    // waiting. The 429 already received then becomes the flow's failure.
    EXPECT_THROW(detail::_oauth2_refresh_flow(run.state, "test", true, true), GeneralRuntimeError);
    EXPECT_GE(clock->total_slept(), 50);
    // The capped wait would last 300 s. The cancel at 50 s is noticed after the current slice, so
    // at most 55 s are slept.
    EXPECT_LE(clock->total_slept(), 55);
    EXPECT_EQ(run.grants(), 1u) << "no retry after the cancel";
}

TEST(OAuthRefresh, RotatedRefreshTokenIsKeptOnTheState) {
    OAuthRun run;
    run.online->set_refresh_token_rotation(true);
    create_token(run.state, "RBT", true, true);
    // The value is copied before the second renewal, because rotation is still on and that renewal
    // may replace it again.
    const auto rotated = run.state->refresh_token.get();
    EXPECT_NE(rotated, testing::kStoredRefreshToken);
    EXPECT_FALSE(rotated.empty());
    // Both places must change together: the flow takes the token it sends from init_token, so
    // updating refresh_token alone would present the old one next time.
    EXPECT_EQ(run.state->init_token.get().value("refresh_token", ""), rotated);
    // The next refresh presents the rotated token, which the portal now expects.
    create_token(run.state, "RBT", true, true);
    // Index 1 is the second request; the one at index 0 still carried the stored token.
    EXPECT_EQ(run.online->requests("oauth2/token").at(1).param("refresh_token"), rotated);
}

TEST(OAuthRefresh, FlowFailuresCarryTheirOwnTexts) {
    OAuthRun run;
    ScopedLogCapture logs;
    // Setting the whole object drops its refresh token. The state's separate refresh_token is
    // still filled, yet the flow must fail and not fall back to it.
    run.state->init_token.set(json{{"client_id", testing::kClientId}});
    EXPECT_THROW(
        try { create_token(run.state, "x", true, true); } catch (const GeneralRuntimeError& e) {
            EXPECT_STREQ(e.what(), "OAuth token refresh failed: missing client_id or refresh_token. Edit the schedule and "
                                   "re-authorize OAuth.");
            throw;
        },
        GeneralRuntimeError);
    EXPECT_TRUE(logs->has_exact(logging::ERROR, "Cannot refresh OAuth token: missing client_id or refresh_token"));

    // Now both fields are present, so the request is made and the portal's refusal, code and
    // description, is worked into the message.
    run.state->init_token.set(json{{"client_id", testing::kClientId}, {"refresh_token", "revoked"}});
    try {
        create_token(run.state, "x", true, true);
        FAIL();
    } catch (const GeneralRuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "OAuth token refresh failed: (invalid_grant) Invalid refresh_token\n\nThe refresh token may have "
                  "expired or been revoked. Edit the schedule and re-authorize OAuth.");
    }
    EXPECT_EQ(run.state->refresh_token.get(), testing::kStoredRefreshToken) << "nothing changed on the state";
}

}  // namespace
}  // namespace vellumir::auth
