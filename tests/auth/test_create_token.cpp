// create_token on a password run: the validity short-cut, forced renewals, the two attempts,
// the fall-back to the portal connection's token, and the 300 s bound.
#include "support/refusals.hpp"

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/run/state.hpp"
#include "support/auth_fakes.hpp"
#include "support/console_capture.hpp"
#include "support/gate.hpp"
#include "support/held_clock.hpp"

#include <chrono>
#include <thread>

namespace vellumir::auth {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::ScopedHeldWaiterClock;
using testing::ScopedLogCapture;
using testing::OnlinePortal;

struct PasswordRun {
    OnlinePortal online;
    std::shared_ptr<BackupState> state = online.make_state(false);
    // Shared with the run state: a token call abandoned by its bound may print after the test.
    std::shared_ptr<testing::ConsoleCapture> console_capture = testing::ConsoleCapture::attach(*state);
    PasswordRun() { state->password = Secret(testing::kAdminPassword); }
    std::vector<std::string> console() const { return console_capture->lines(); }
    std::size_t token_requests() const { return const_cast<OnlinePortal&>(online)->requests("generateToken").size(); }
};

TEST(CreateToken, KeepsAValidTokenWithoutAskingForANewOne) {
    PasswordRun run;
    ScopedLogCapture logs;
    const auto current = run.online->issue_token("admin");
    run.state->global_token.set(current);
    EXPECT_EQ(create_token(run.state, "download loop"), current);
    EXPECT_EQ(run.token_requests(), 0u);
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Token already valid - skipping refresh (source: download loop)"));
}

TEST(CreateToken, ForcedRenewalSkipsTheCheckAndStoresTheNewToken) {
    PasswordRun run;
    ScopedLogCapture logs;
    const auto current = run.online->issue_token("admin");
    run.state->global_token.set(current);
    const auto fresh = create_token(run.state, "export_fs 403", true, true);
    EXPECT_NE(fresh, current);
    EXPECT_TRUE(run.online->token_valid(fresh));
    EXPECT_EQ(run.state->global_token.get(), fresh);
    EXPECT_TRUE(run.online->requests("community/self").empty());
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Create token called from source 'export_fs 403' (forced)"));
    const auto form = run.online->requests("generateToken").at(0);
    EXPECT_EQ(form.param("expiration"), "1430");
    EXPECT_EQ(form.param("referer"), run.state->portal_url);
    EXPECT_GT(run.state->token_expires_epoch_ms.load(), 0);
}

TEST(CreateToken, PrivateRenewalLeavesTheSharedTokenAlone) {
    PasswordRun run;
    const auto current = run.online->issue_token("admin");
    run.state->global_token.set(current);
    const auto fresh = create_token(run.state, "download loop", false);
    EXPECT_NE(fresh, current);
    EXPECT_EQ(run.state->global_token.get(), current);
    EXPECT_EQ(run.online->requests("community/self").size(), 1u) << "the check is still made";
    EXPECT_GT(run.state->token_expires_epoch_ms.load(), 0);
}

// Here and below, the caller's wait under the 300 s limit stands still on the clock: only the
// pause between the attempts moves it, so slow real work never passes for the limit.
TEST(CreateToken, TransientFailureIsRetriedOnceAfterTenSeconds) {
    PasswordRun run;
    ScopedHeldWaiterClock clock;
    ScopedLogCapture logs;
    run.online->script(".*/generateToken", {Fault::status(503)});
    const auto fresh = create_token(run.state, "RBT");
    EXPECT_TRUE(run.online->token_valid(fresh));
    EXPECT_EQ(run.state->global_token.get(), fresh);
    EXPECT_EQ(run.token_requests(), 2u);
    // One pause of 10 s, in the half-second slices that look for a stop.
    const auto sleeps = clock->sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 0.5), 20);
    const auto console = run.console();
    ASSERT_EQ(console.size(), 2u);
    EXPECT_EQ(console[0].rfind("Authentication attempt 1 failed: ArcGIS Online returned a server error (503).", 0), 0u)
        << console[0];
    EXPECT_EQ(console[1], "Retrying in 10 seconds...\n");
    const auto warnings = logs->at(logging::WARNING);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& w) { return w.rfind("First token request failed: ", 0) == 0; }),
              1);
    EXPECT_TRUE(logs->any_contains("create_token:attempt_1:server"));
}

// A refusal for now (429, 503) of the first renewal attempt: the second comes after the longer of
// the usual 10 s and the wait the portal asked, held to 230 s so that it fits the renewal's 300 s.
class RenewalRefusals : public ::testing::TestWithParam<testing::RefusalCase> {};

TEST_P(RenewalRefusals, TheSecondAttemptWaitsWhatThePortalAsked) {
    PasswordRun run;
    ScopedHeldWaiterClock clock;
    const double start = wall_now();
    auto arrivals = std::make_shared<testing::Arrivals>();
    run.online->script(".*/generateToken", testing::refused(GetParam(), 1, arrivals));
    const auto fresh = create_token(run.state, "RBT");
    EXPECT_TRUE(run.online->token_valid(fresh));
    ASSERT_EQ(arrivals->times().size(), 2u);
    testing::expect_waited(GetParam(), arrivals->times(), 10, start, 230);
}

INSTANTIATE_TEST_SUITE_P(CreateToken, RenewalRefusals, ::testing::ValuesIn(testing::refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop during the pause between the attempts ends the renewal as a stop, so that its caller
// takes the run's cancellation path instead of an authentication failure. A renewal for the
// stop's own clean-up (the run already cancelled as it begins) pauses and tries again, as the
// clean-up needs its token.
TEST(CreateToken, AStopDuringThePauseEndsTheRenewalAsAStop) {
    for (const bool cleanup : {false, true}) {
        SCOPED_TRACE(cleanup ? "renewal for the stop's clean-up" : "stop during the pause");
        PasswordRun run;
        ScopedHeldWaiterClock clock;
        run.online->script(".*/generateToken", {Fault::status(503)});
        testing::HeldWaiterClock* paused = &*clock;  // only the pause moves this clock
        if (cleanup)
            run.state->_cancelled.store(true);
        else
            run.state->cancel_check = [paused] { return paused->monotonic() > 0; };
        if (cleanup) {
            EXPECT_TRUE(run.online->token_valid(create_token(run.state, "final cleanup 498 retry", true, true)));
            EXPECT_EQ(run.token_requests(), 2u);
            EXPECT_DOUBLE_EQ(clock->monotonic(), 10.0);
        } else {
            EXPECT_THROW(create_token(run.state, "discovery 498 retry", true, true), CancelledInterrupt);
            EXPECT_EQ(run.token_requests(), 1u) << "no second attempt after the stop";
            EXPECT_LE(clock->monotonic(), 1.0) << "the pause ends on the stop";
            EXPECT_TRUE(run.state->global_token.get().empty());
        }
        run.state->cancel_check = nullptr;
    }
}

TEST(CreateToken, RefusedTwiceWithoutAConnectionFailsWithTheScheduleHint) {
    PasswordRun run;
    ScopedHeldWaiterClock clock;
    ScopedLogCapture logs;
    run.state->password = Secret("Definitely-Wrong-9");
    try {
        create_token(run.state, "RBT", true, true);
        FAIL() << "expected the sign-in to fail";
    } catch (const GeneralRuntimeError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("Authentication failed for user 'admin'.\n\nAuthentication failed for user 'admin'.\nThe "
                             "username or password is incorrect.",
                             0),
                  0u)
            << text;
        EXPECT_TRUE(text.ends_with("\n\nIf this is a scheduled backup, open Vellumir, go to the Schedules tab,\nedit the "
                                   "schedule, and re-enter your portal username and password."));
    }
    EXPECT_EQ(run.token_requests(), 2u);
    EXPECT_FALSE(run.state->auth_error.get().empty());
    EXPECT_FALSE(logs->any_contains("Definitely-Wrong-9"));
}

TEST(CreateToken, FallsBackToTheConnectionsTokenOnlyWhileThePortalTakesIt) {
    for (const bool still_valid : {true, false}) {
        SCOPED_TRACE(still_valid ? "valid connection token" : "expired connection token");
        PasswordRun run;
        ScopedHeldWaiterClock clock;
        PortalClientOptions options;
        options.session = run.state->session;
        auto gis = std::make_shared<PortalClient>(run.online.portal_url(), "admin", testing::kAdminPassword, options);
        run.state->gis.set(gis);
        if (!still_valid) run.online->expire_token(gis->token());
        run.online->script(".*/generateToken", {Fault::status(502), Fault::status(502)});
        if (still_valid) {
            EXPECT_EQ(create_token(run.state, "RBT", true, true), gis->token());
            EXPECT_EQ(run.state->global_token.get(), gis->token());
        } else {
            EXPECT_THROW(create_token(run.state, "RBT", true, true), GeneralRuntimeError);
            EXPECT_TRUE(run.state->global_token.get().empty());
        }
    }
}

TEST(CreateToken, GivesUpAfterThreeHundredSecondsWithAnEmptyAnswer) {
    PasswordRun run;
    // The portal holds its answer until the caller has given up, so the caller cannot have
    // waited for it, however slowly the machine runs.
    auto answer = std::make_shared<testing::Gate>();
    struct OpenOnExit {
        std::shared_ptr<testing::Gate> gate;
        ~OpenOnExit() { gate->release(); }
    } open_on_exit{answer};
    auto& portal = run.online.portal();
    portal.add_route("POST", ".*/generateToken", [answer, &portal](const testing::FakeRequest&) {
        answer->wait();
        const auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
        return testing::FakeResponse::json(
            {{"token", portal.issue_token("admin")},
             {"expires", std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch()).count()},
             {"ssl", true}});
    }, false);
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    EXPECT_EQ(create_token(run.state, "slow caller", true, true), "");
    EXPECT_TRUE(run.state->global_token.get().empty());
    EXPECT_GE(clock->total_slept(), 300.0);
    EXPECT_TRUE(logs->has_exact(logging::ERROR, "create_token timed out after 300s (source: slow caller); returning '' so the "
                                         "sentinel never reaches token state."));
    // The abandoned worker still finishes and its token still lands.
    answer->release();
    for (int i = 0; i < 6000 && run.state->global_token.get().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(run.online->token_valid(run.state->global_token.get()));
}

TEST(CreateToken, RunWithoutPasswordTakesTheOAuthWayEvenWithoutARecord) {
    PasswordRun run;
    run.state->password = Secret();
    try {
        create_token(run.state, "RBT", true, true);
        FAIL();
    } catch (const GeneralRuntimeError& e) {
        EXPECT_STREQ(e.what(), "OAuth token refresh failed: no initial token available. Edit the schedule and re-authorize OAuth.");
    }
    EXPECT_EQ(run.token_requests(), 0u);
}

}  // namespace
}  // namespace vellumir::auth
