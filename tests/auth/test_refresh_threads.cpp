// The background refresh threads, the cancellable sleep they share, and re-creation of the
// portal connection.
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "auth/detail.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/run/state.hpp"
#include "support/auth_fakes.hpp"
#include "support/console_capture.hpp"
#include "support/held_clock.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace vellumir::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;
using testing::ScopedLogCapture;
using testing::OnlinePortal;

// Polls for real (never on the fake clock, whose every sleep belongs to the thread under test).
// The thread signs in over TLS first, which takes seconds on a loaded machine: the limit only
// ends a wait for something that never comes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// Sets the cancel flag, waits for the thread, and answers how many sleep slices it began after.
template <class TestClock>
std::size_t cancel_and_join(BackupState& state, TestClock& clock, std::thread& t) {
    state._cancelled.store(true);
    const auto before = clock.sleeps().size();
    t.join();
    return clock.sleeps().size() - before;
}

TEST(CancellableSleep, SlicesOfFiveAndCancellation) {
    ScopedFakeClock clock;
    BackupState state;
    detail::_cancellable_sleep(state, 12);
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{5, 5, 2}));
    detail::_cancellable_sleep(state, 0);
    EXPECT_EQ(clock->sleeps().size(), 3u);
    int asked = 0;
    state.cancel_check = [&] { return ++asked > 2; };
    detail::_cancellable_sleep(state, 3600);
    EXPECT_EQ(clock->sleeps().size(), 5u) << "two slices, then the cancellation is seen";
}

struct PasswordCycle {
    const char* name;
    std::optional<double> expires_in;  // seconds from now; none: no expiry known
    int low, high;                     // the announced wait (the check itself takes some fake time)
};
void PrintTo(const PasswordCycle& c, std::ostream* os) { *os << c.name; }

// The seconds of the first "Token refreshed. Next refresh in Ns." line; -1 when there is none.
int announced_wait(const LogCapture& logs) {
    const std::string prefix = "Token refreshed. Next refresh in ";
    for (const auto& m : logs.at(logging::INFO))
        if (m.rfind(prefix, 0) == 0 && m.ends_with("s.")) return std::stoi(m.substr(prefix.size()));
    return -1;
}

class PasswordRefreshThread : public ::testing::TestWithParam<PasswordCycle> {};

TEST_P(PasswordRefreshThread, SchedulesTheNextRenewalFromTheExpiry) {
    const auto& c = GetParam();
    OnlinePortal online;
    // The thread's wait for its sign-in stands still, so slow real work never passes for the
    // sign-in's time limit, nor shortens the announced wait.
    testing::ScopedHeldWaiterClock clock;
    ScopedLogCapture logs;
    auto state = online.make_state(false);
    state->password = Secret(testing::kAdminPassword);
    PortalClientOptions options;
    options.session = state->session;
    auto gis = std::make_shared<PortalClient>(online.portal_url(), "admin", testing::kAdminPassword, options);
    state->gis.set(gis);
    state->global_token.set(gis->token());
    state->token_expires_epoch_ms.store(c.expires_in ? static_cast<std::int64_t>((wall_now() + *c.expires_in) * 1000) : 0);

    std::thread t([state, &clock] {
        clock->hold_this_thread();
        token_refresh(state);
    });
    EXPECT_TRUE(eventually([&] { return !logs->at(logging::INFO).empty() && logs->any_contains("Next refresh in"); }));
    const auto after = cancel_and_join(*state, *clock, t);
    EXPECT_LE(after, 1u) << "the thread ends within one slice of the cancel flag";
    const int wait = announced_wait(*logs);
    EXPECT_GE(wait, c.low);
    EXPECT_LE(wait, c.high);
    EXPECT_EQ(online->requests("generateToken").size(), 1u) << "only the test's own sign-in: a valid token is kept";
    EXPECT_EQ(state->global_token.get(), gis->token());
}

INSTANTIATE_TEST_SUITE_P(Expiry, PasswordRefreshThread,
                         ::testing::Values(PasswordCycle{"none", std::nullopt, 3500, 3500},
                                           PasswordCycle{"two_hours", 7200, 3500, 3500},
                                           PasswordCycle{"half_hour", 1800, 1470, 1500},
                                           PasswordCycle{"three_minutes", 180, 60, 60},
                                           PasswordCycle{"already_past", -600, 60, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PasswordRefreshThreadWait, WithoutAConnectionItOnlyPollsUntilCancelled) {
    OnlinePortal online;
    ScopedFakeClock clock;
    auto state = online.make_state(false);
    state->password = Secret(testing::kAdminPassword);
    std::thread t([state] { token_refresh(state); });
    EXPECT_TRUE(eventually([&] { return clock->sleeps().size() >= 3; }));
    cancel_and_join(*state, *clock, t);
    for (double s : clock->sleeps()) EXPECT_EQ(s, 3.0);
    EXPECT_TRUE(online->requests().empty());
}

struct OAuthThreadRun {
    OnlinePortal online;
    std::shared_ptr<BackupState> state = online.make_state(true);
    // Shared with the run state: a token call abandoned by its bound may print after the test.
    std::shared_ptr<testing::ConsoleCapture> console = testing::ConsoleCapture::attach(*state);
    explicit OAuthThreadRun(double expires_in) {
        state->init_token.set(json{{"client_id", testing::kClientId}, {"refresh_token", testing::kStoredRefreshToken}});
        state->refresh_token.set(testing::kStoredRefreshToken);
        state->global_token.set(online->issue_token("admin"));
        state->expires_at.store(std::floor(wall_now()) + expires_in);
    }
};

TEST(OAuthRefreshThread, RefreshesAheadOfExpiryAndReplacesTheConnection) {
    for (const double ahead : {100.0, 125.0}) {
        SCOPED_TRACE(ahead);
        ScopedFakeClock clock(0.002);
        OAuthThreadRun run(ahead);
        const auto old_token = run.state->global_token.get();
        // Notes how long the thread had slept when it asked for the new token.
        std::atomic<double> slept_before_refresh{-1};
        run.online->add_route("POST", ".*/oauth2/token", [&](const testing::FakeRequest&) {
            slept_before_refresh.store(clock->total_slept());
            return testing::FakeResponse::json({{"access_token", run.online->issue_token("admin")}, {"expires_in", 7200}});
        }, false);
        std::thread t([state = run.state] { refresh_token_if_needed(state); });
        EXPECT_TRUE(eventually([&] { return run.state->gis.get() != nullptr; }));
        const auto after = cancel_and_join(*run.state, *clock, t);
        EXPECT_LE(after, 1u);
        EXPECT_EQ(run.online->requests("oauth2/token").size(), 1u);
        EXPECT_NE(run.state->global_token.get(), old_token);
        EXPECT_EQ(run.state->gis.get()->token(), run.state->global_token.get());
        EXPECT_EQ(run.state->init_token.get(), (json{{"client_id", testing::kClientId},
                                                     {"refresh_token", testing::kStoredRefreshToken},
                                                     {"access_token", run.state->global_token.get()}}));
        EXPECT_GT(run.state->expires_at.load(), wall_now() + 6000);
        if (ahead == 100.0) {
            EXPECT_EQ(slept_before_refresh.load(), 0.0) << "inside the buffer: refresh at once";
        } else {
            EXPECT_EQ(slept_before_refresh.load(), 30.0) << "just outside the buffer: the shortest sleep first";
        }
        const auto console = run.console->lines();
        ASSERT_GE(console.size(), 2u);
        EXPECT_TRUE(console[0].ends_with(" Refreshing token...\n"));
        EXPECT_TRUE(console[1].find(" Token refreshed (expires in ~") != std::string::npos) << console[1];
    }
}

TEST(OAuthRefreshThread, RotationIsPassedOnAndFailuresWaitAMinute) {
    ScopedFakeClock clock(0.002);
    OAuthThreadRun run(60);
    ScopedLogCapture logs;
    run.online->set_refresh_token_rotation(true);
    run.online->script(".*/oauth2/token", {testing::Fault::status(400).body(R"({"error": "invalid_grant"})")});
    std::thread t([state = run.state] { refresh_token_if_needed(state); });
    EXPECT_TRUE(eventually([&] { return run.state->gis.get() != nullptr; }));
    cancel_and_join(*run.state, *clock, t);
    EXPECT_EQ(run.online->requests("oauth2/token").size(), 2u);
    EXPECT_NE(run.state->refresh_token.get(), testing::kStoredRefreshToken);
    const auto errors = logs->at(logging::ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].rfind("Failed to refresh token: (invalid_grant)", 0), 0u) << errors[0];
    EXPECT_GE(clock->total_slept(), 60.0);
}

// A portal whose access tokens live no longer than the buffer: each token is renewed about when
// it runs out, never again at once. Five minutes of the run's clock pass by the thread's own sleeps
// alone, so the count does not depend on how fast the machine answers.
TEST(OAuthRefreshThread, ShortLivedTokensAreRenewedAtABoundedRate) {
    struct ShortLife {
        int life;  // seconds each access token lives, the sign-in's included
        std::size_t most;
    };
    constexpr double kRunTime = 300;
    for (const auto& c : {ShortLife{30, 11}, ShortLife{60, 11}, ShortLife{120, 6}, ShortLife{121, 6}}) {
        SCOPED_TRACE(c.life);
        ScopedFakeClock clock;
        OAuthThreadRun run(c.life);
        const double start = wall_now();
        std::mutex mutex;
        std::vector<double> refreshed_at;  // seconds of the run's clock
        const auto refreshes = [&] {
            std::lock_guard lock(mutex);
            return refreshed_at;
        };
        run.online->add_route("POST", ".*/oauth2/token", [&, life = c.life](const testing::FakeRequest&) {
            {
                std::lock_guard lock(mutex);
                refreshed_at.push_back(wall_now() - start);
            }
            return testing::FakeResponse::json({{"access_token", run.online->issue_token("admin")}, {"expires_in", life}});
        }, false);
        // The run ends after five minutes of its clock, or once the thread has plainly lost its bounds
        // (a storm moves no clock at all).
        run.state->cancel_check = [&] { return wall_now() - start >= kRunTime || refreshes().size() > 50; };
        std::thread t([state = run.state] { refresh_token_if_needed(state); });
        t.join();
        const auto at = refreshes();
        EXPECT_LE(at.size(), c.most) << ::testing::PrintToString(at);
        // Renewed by the time each token runs out (a second's slack: expiries are whole seconds).
        ASSERT_FALSE(at.empty());
        EXPECT_LE(at.front(), c.life);
        for (std::size_t i = 1; i < at.size(); ++i) EXPECT_LE(at[i] - at[i - 1], c.life + 1.0) << i;
        EXPECT_GE(static_cast<double>(at.size()), kRunTime / c.life - 1);
    }
}

// Whatever the answer holds, one refresh follows another no sooner than the shortest sleep: an
// answer without a lifetime leaves no expiry to sleep on, and a refused account check gives no
// valid token to poll, nor does a failed grant or an answer without an access token.
TEST(OAuthRefreshThread, RefreshesNoMoreOftenThanTheShortestSleepWhateverTheAnswer) {
    struct Answer {
        const char* name;
        int status;       // of the grant
        json body;        // of the grant
        int self_status;  // of the account check (community/self)
    };
    const Answer answers[] = {
        {"no_lifetime_and_the_check_refused", 200, json{{"access_token", "at-without-a-life"}}, 403},
        {"no_lifetime_and_the_check_says_invalid", 200, json{{"access_token", "at-without-a-life"}}, 498},
        {"no_access_token", 200, json{{"token_type", "bearer"}}, 403},
        {"refused_grant", 400, json{{"error", "invalid_grant"}}, 403},
    };
    constexpr double kRunTime = 300;
    for (const auto& c : answers) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock clock;
        OAuthThreadRun run(0);
        run.state->expires_at.store(0);  // no expiry known from the sign-in either
        const double start = wall_now();
        std::mutex mutex;
        std::vector<double> refreshed_at;
        const auto refreshes = [&] {
            std::lock_guard lock(mutex);
            return refreshed_at;
        };
        run.online->add_route("POST", ".*/oauth2/token", [&](const testing::FakeRequest&) {
            {
                std::lock_guard lock(mutex);
                refreshed_at.push_back(wall_now() - start);
            }
            return testing::FakeResponse::json(c.body, c.status);
        }, false);
        run.online->add_route("GET", ".*/community/self", [&](const testing::FakeRequest&) {
            if (c.self_status == 498) return testing::FakeResponse::error(498, "Invalid token.");
            return testing::FakeResponse::json(json{{"error", "forbidden"}}, c.self_status);
        }, false);
        run.state->cancel_check = [&] { return wall_now() - start >= kRunTime || refreshes().size() > 50; };
        std::thread t([state = run.state] { refresh_token_if_needed(state); });
        t.join();
        const auto at = refreshes();
        ASSERT_FALSE(at.empty());
        EXPECT_LE(at.size(), static_cast<std::size_t>(kRunTime / 30) + 1) << ::testing::PrintToString(at);
        for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 30.0) << i;
    }
}

// ---- reinstantiate_gis ----

TEST(ReinstantiateGis, PasswordPathSyncsTheTokenAndOnlineRunsUseThePublicPortal) {
    OnlinePortal online;
    auto state = online.make_state(true);
    state->password = Secret(testing::kAdminPassword);
    auto gis = reinstantiate_gis(state);
    ASSERT_TRUE(gis);
    EXPECT_EQ(state->gis.get(), gis);
    EXPECT_EQ(gis->url(), online.public_url());
    EXPECT_EQ(state->global_token.get(), gis->token());
}

TEST(ReinstantiateGis, TwoFailuresLeaveTheOldConnectionAndWaitOnlyWhenNotCancelled) {
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled);
        OnlinePortal online;
        ScopedFakeClock clock;
        ScopedLogCapture logs;
        auto state = online.make_state(false);
        state->password = Secret("wrong-password-1");
        state->_cancelled.store(cancelled);
        EXPECT_EQ(reinstantiate_gis(state), nullptr);
        EXPECT_EQ(state->gis.get(), nullptr);
        EXPECT_EQ(online->requests("generateToken").size(), 2u);
        EXPECT_EQ(clock->sleeps(), cancelled ? std::vector<double>{} : std::vector<double>{60});
        ASSERT_EQ(logs->at(logging::ERROR).size(), 1u);
        EXPECT_EQ(logs->at(logging::ERROR)[0].rfind("Could not reinstantiate GIS object. Exception: ", 0), 0u);
        EXPECT_FALSE(logs->any_contains("wrong-password-1"));
    }
}

TEST(ReinstantiateGis, TokenPathRenewsARefusedTokenFirst) {
    OnlinePortal online;
    auto state = online.make_state(true);
    state->init_token.set(json{{"client_id", testing::kClientId}, {"refresh_token", testing::kStoredRefreshToken}});
    auto stale = online->issue_token("admin");
    online->expire_token(stale);
    state->global_token.set(stale);
    auto gis = reinstantiate_gis(state);
    ASSERT_TRUE(gis);
    EXPECT_EQ(online->requests("oauth2/token").size(), 1u);
    EXPECT_EQ(gis->token(), state->global_token.get());
    EXPECT_NE(gis->token(), stale);
}

}  // namespace
}  // namespace vellumir::auth
