// The refresh-token sign-in renews the stored refresh token before it lapses: once per run, when
// the token is older than a day (or its age is unknown) or more than half of its stated life is
// spent; the new one is kept where the next night reads it, and whatever cannot be kept or
// renewed is said at warning level.
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/config.hpp"
#include "companions/secrets/credential_store.hpp"
#include "companions/secrets/schedule_store.hpp"
#include "companions/run/state.hpp"
#include "conductor/signin/signin.hpp"
#include "support/auth_fakes.hpp"
#include "support/console_capture.hpp"
#include "support/held_clock.hpp"
#include "support/test_env.hpp"

#include <chrono>
#include <random>
#include <thread>

namespace vellumir::conductor {
namespace {

using nlohmann::json;
using vellumir::testing::Fault;
using vellumir::testing::FakePortal;
using vellumir::testing::ScopedLogCapture;

constexpr double kRenewalHour = 3600;
constexpr double kRenewalDay = 24 * kRenewalHour;

std::string fresh_name(const std::string& prefix) {
    std::random_device rd;
    return prefix + std::to_string(rd()) + std::to_string(rd());
}

// Nights of a scheduled run against the fake portal. Time moves only when the test ages the
// token: the refresh thread each sign-in starts sleeps without moving it, and ends at once.
class RenewalNights {
public:
    enum class Place { Nowhere, Schedule, OnDemand };

    explicit RenewalNights(Place place) : previous_clock_(current_clock()) {
        set_clock(clock_);
        clock_->own_this_thread();
        clock_->let_time_pass();
        set_schedules_path(dir_ / "schedules.json");
        config_->username = "admin";
        config_->org_name = "Test Org";
        config_->is_agol = true;
        config_->portal_url = online.org_url();
        config_->oauth_refresh_token = Secret(vellumir::testing::kStoredRefreshToken);
        config_->oauth_client_id = Secret(vellumir::testing::kClientId);
        if (place == Place::Schedule) {
            config_->schedule_id = fresh_name("renewal-");
            ScheduleStore(get_schedules_path()).update(SavedSchedule{{"id", *config_->schedule_id}, {"name", "Nightly"}});
            service = "Vellumir_OAuth_" + *config_->schedule_id;
        } else if (place == Place::OnDemand) {
            service = fresh_name("vellumir-test-renewal-");
            config_->oauth_keyring_service = service;
        }
    }
    ~RenewalNights() {
        if (!service.empty()) {
            try {
                delete_secret(service, "refresh_token");
                delete_secret(service, "refresh_token_life");
            } catch (const CredentialStoreError&) {
            }
        }
        set_schedules_path({});
        set_clock(previous_clock_);
    }
    RenewalNights(const RenewalNights&) = delete;
    RenewalNights& operator=(const RenewalNights&) = delete;

    // One night's sign-in as the command makes it: a token kept by an earlier night stands in for
    // the file's.
    std::shared_ptr<BackupState> sign_in() {
        auto night = std::make_shared<BackupConfig>(*config_);
        if (auto kept = auth::read_kept_refresh_token(*night)) night->oauth_refresh_token = Secret(*kept);
        auto state = online.make_state(true);
        state->portal_url = night->portal_url;
        consoles_.push_back(vellumir::testing::ConsoleCapture::attach(*state));
        try {
            _rb_authenticate_oauth(night, state);
        } catch (...) {
            end_refresh_thread(*state);
            throw;
        }
        end_refresh_thread(*state);
        return state;
    }
    void age(double seconds) { sleep_for(seconds); }
    // Exchanges asked for, answered or not.
    std::size_t exchanges() { return grants("exchange_refresh_token").size(); }
    // The refresh token the last sign-in presented.
    std::string presented() {
        const auto sign_ins = grants("refresh_token");
        return sign_ins.empty() ? std::string() : sign_ins.back().param_or("refresh_token", "");
    }
    std::string printed() {
        std::string all;
        for (const auto& c : consoles_)
            for (const auto& l : c->lines()) all += l;
        return all;
    }

    vellumir::testing::OnlinePortal online;
    std::string service;  // the credential store entry the token is kept in, empty when none

private:
    std::vector<vellumir::testing::FakeRequest> grants(const std::string& type) {
        std::vector<vellumir::testing::FakeRequest> out;
        for (const auto& r : online->requests("oauth2/token"))
            if (r.param_or("grant_type", "") == type) out.push_back(r);
        return out;
    }
    static void end_refresh_thread(BackupState& state) {
        state._cancelled.store(true);
        if (state._refresh_thread) state._refresh_thread->join_for(10);
    }

    std::shared_ptr<vellumir::testing::LimitClock> clock_ = std::make_shared<vellumir::testing::LimitClock>();
    std::shared_ptr<Clock> previous_clock_;
    vellumir::testing::TempDir dir_;
    std::shared_ptr<BackupConfig> config_ = std::make_shared<BackupConfig>();
    std::vector<std::shared_ptr<vellumir::testing::ConsoleCapture>> consoles_;
};

std::vector<std::string> starting_with(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

const std::string kRenewedLine = "Renewed the OAuth refresh token; the new one is kept in ";

// ---- Kept in each store, used by the next nights ----

struct KeptPlace {
    const char* name;
    RenewalNights::Place place;
    bool saved_schedule;
};
void PrintTo(const KeptPlace& c, std::ostream* os) { *os << c.name; }

class RenewedTokenKept : public ::testing::TestWithParam<KeptPlace> {};

TEST_P(RenewedTokenKept, IsExchangedOnceAndUsedByTheNextNights) {
    VELLUMIR_REQUIRE_SECRET_SERVICE();
    const auto& c = GetParam();
    RenewalNights nights(c.place);
    const std::string file_token = vellumir::testing::kStoredRefreshToken;

    // Night 1: the file's token has no age the run can tell.
    ScopedLogCapture logs;
    const auto first = nights.sign_in();
    EXPECT_EQ(nights.exchanges(), 1u);
    const auto renewed = first->refresh_token.get();
    EXPECT_NE(renewed, file_token);
    EXPECT_EQ(first->init_token.get().value("refresh_token", ""), renewed) << "the run goes on with the new token";
    EXPECT_EQ(get_secret(nights.service, "refresh_token"), renewed);
    if (c.saved_schedule) {
        const auto saved = ScheduleStore(get_schedules_path()).get(*first->_config->schedule_id);
        ASSERT_TRUE(saved);
        EXPECT_EQ(decrypt_credential(saved->at("encrypted_oauth_refresh_token").get<std::string>()), renewed);
    }
    const auto targets = c.saved_schedule ? std::string("the credential store and the saved schedule")
                                          : "the on-demand credential store entry " + nights.service;
    EXPECT_EQ(starting_with(logs->at(logging::INFO), "Renewed the OAuth refresh token"),
              std::vector<std::string>{kRenewedLine + targets});
    EXPECT_TRUE(logs->at(logging::WARNING).empty()) << logs->all();
    EXPECT_FALSE(logs->any_contains(renewed) || nights.printed().find(renewed) != std::string::npos);

    // Night 2, an hour later: signs in with the renewed token and leaves it alone.
    nights.age(kRenewalHour);
    const auto second = nights.sign_in();
    EXPECT_EQ(nights.presented(), renewed);
    EXPECT_EQ(nights.exchanges(), 1u) << "a token an hour old is not renewed";
    EXPECT_EQ(second->refresh_token.get(), renewed);

    // Night 3, more than a day after the renewal: renewed again, once.
    nights.age(kRenewalDay);
    const auto third = nights.sign_in();
    EXPECT_EQ(nights.presented(), renewed);
    EXPECT_EQ(nights.exchanges(), 2u);
    EXPECT_NE(third->refresh_token.get(), renewed);
    EXPECT_EQ(get_secret(nights.service, "refresh_token"), third->refresh_token.get());
}

INSTANTIATE_TEST_SUITE_P(Places, RenewedTokenKept,
                         ::testing::Values(KeptPlace{"schedule", RenewalNights::Place::Schedule, true},
                                           KeptPlace{"on_demand", RenewalNights::Place::OnDemand, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The token's age and stated life decide ----

struct AgeCase {
    const char* name;
    double stated_life;  // the refresh_token_expires_in the portal answers for a renewed token
    double age;          // how long after the first night's renewal the next night signs in
    bool renewed;
};
void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.name; }

class RenewalDue : public ::testing::TestWithParam<AgeCase> {};

TEST_P(RenewalDue, WhenOlderThanADayOrPastHalfItsStatedLife) {
    VELLUMIR_REQUIRE_SECRET_SERVICE();
    const auto& c = GetParam();
    RenewalNights nights(RenewalNights::Place::Schedule);
    nights.online->set_refresh_token_lifetime(std::chrono::seconds(static_cast<long long>(c.stated_life)));
    const auto first = nights.sign_in();
    ASSERT_EQ(nights.exchanges(), 1u);
    nights.age(c.age);
    const auto next = nights.sign_in();
    EXPECT_EQ(nights.presented(), first->refresh_token.get());
    EXPECT_EQ(nights.exchanges(), c.renewed ? 2u : 1u);
    EXPECT_EQ(next->refresh_token.get() != first->refresh_token.get(), c.renewed);
}

INSTANTIATE_TEST_SUITE_P(
    Ages, RenewalDue,
    ::testing::Values(AgeCase{"long_life_under_a_day", 90 * kRenewalDay, 23 * kRenewalHour, false},
                      AgeCase{"long_life_over_a_day", 90 * kRenewalDay, 25 * kRenewalHour, true},
                      AgeCase{"short_life_under_half", 2 * kRenewalHour, 59 * 60, false},
                      AgeCase{"short_life_past_half", 2 * kRenewalHour, 61 * 60, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A refusal, in either form, names the day the kept token lapses, from the life the portal stated
// for it.
TEST(RenewalRefused, NamesTheDayTheKeptTokenLapses) {
    VELLUMIR_REQUIRE_SECRET_SERVICE();
    for (const auto form : {FakePortal::OAuthErrorForm::OAuth, FakePortal::OAuthErrorForm::Envelope}) {
        SCOPED_TRACE(form == FakePortal::OAuthErrorForm::OAuth ? "OAuth form" : "envelope");
        RenewalNights nights(RenewalNights::Place::Schedule);
        nights.online->set_refresh_token_lifetime(std::chrono::days(14));
        const auto first = nights.sign_in();  // the clock's day: 2027-01-15, 08:00 UTC
        ASSERT_EQ(nights.exchanges(), 1u);
        nights.age(2 * kRenewalDay);
        nights.online->set_oauth_error_form(form);
        nights.online->script(".*/oauth2/token", {Fault::ok(), Fault::ok().after([&] {
                                                      nights.online->revoke_refresh_token(first->refresh_token.get());
                                                  })});
        ScopedLogCapture logs;
        const auto next = nights.sign_in();
        EXPECT_EQ(nights.exchanges(), 2u);
        EXPECT_EQ(next->refresh_token.get(), first->refresh_token.get());
        EXPECT_EQ(logs->at(logging::WARNING),
                  std::vector<std::string>{"Could not renew the OAuth refresh token (refused: Invalid refresh_token); the "
                                           "stored one stays in use and lapses on 2027-01-29"});
        EXPECT_EQ(get_secret(nights.service, "refresh_token"), first->refresh_token.get());
    }
}

// ---- A refused or failed exchange ----

struct RefusalCase {
    const char* name;
    FakePortal::OAuthErrorForm form;
    bool expire;       // the token lapses between sign-in and exchange (else it is revoked)
    bool drop;         // the exchange's answer is lost instead
    const char* cause; // between the parentheses of the warning; null: any transport text
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RenewalFails : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RenewalFails, LeavesTheOldTokenInUseWithAWarning) {
    const auto& c = GetParam();
    RenewalNights nights(RenewalNights::Place::Nowhere);
    const std::string file_token = vellumir::testing::kStoredRefreshToken;
    nights.online->set_oauth_error_form(c.form);
    auto exchange = c.drop ? Fault::drop() : Fault::ok().after([&nights, file_token, expire = c.expire] {
        if (expire)
            nights.online->set_refresh_token_expires_in(file_token, std::chrono::seconds(0));
        else
            nights.online->revoke_refresh_token(file_token);
    });
    nights.online->script(".*/oauth2/token", {Fault::ok(), exchange});
    ScopedLogCapture logs;
    const auto state = nights.sign_in();
    EXPECT_EQ(nights.exchanges(), 1u);
    EXPECT_EQ(state->refresh_token.get(), file_token);
    EXPECT_EQ(state->init_token.get().value("refresh_token", ""), file_token);
    const auto warnings = logs->at(logging::WARNING);
    ASSERT_EQ(warnings.size(), 1u) << logs->all();
    const std::string head = "Could not renew the OAuth refresh token (";
    const std::string tail = "); the stored one stays in use and lapses on a date the portal did not give";
    EXPECT_EQ(warnings[0].rfind(head, 0), 0u) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(tail)) << warnings[0];
    if (c.cause) {
        EXPECT_EQ(warnings[0], head + c.cause + tail);
    }
    EXPECT_TRUE(starting_with(logs->at(logging::INFO), "Renewed").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RenewalFails,
    ::testing::Values(
        RefusalCase{"revoked_oauth_form", FakePortal::OAuthErrorForm::OAuth, false, false, "refused: Invalid refresh_token"},
        RefusalCase{"revoked_envelope", FakePortal::OAuthErrorForm::Envelope, false, false, "refused: Invalid refresh_token"},
        RefusalCase{"expired_envelope", FakePortal::OAuthErrorForm::Envelope, true, false, "refused: refresh_token expired"},
        RefusalCase{"answer_lost", FakePortal::OAuthErrorForm::OAuth, false, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A token that nothing keeps ----

TEST(TokenKeptNowhere, ARenewedOrRotatedTokenIsWarnedAbout) {
    for (const bool rotating : {false, true}) {
        SCOPED_TRACE(rotating ? "rotated by the sign-in" : "renewed by the exchange");
        // Neither a schedule nor an on-demand entry: nothing can take the new token.
        RenewalNights nights(RenewalNights::Place::Nowhere);
        nights.online->set_refresh_token_rotation(rotating);
        ScopedLogCapture logs;
        const auto state = nights.sign_in();
        EXPECT_NE(state->refresh_token.get(), vellumir::testing::kStoredRefreshToken) << "the run uses the new one";
        EXPECT_EQ(nights.exchanges(), rotating ? 0u : 1u) << "a token the sign-in just received is not renewed";
        const auto expected =
            rotating ? "Received a rotated OAuth refresh token but could not keep it (no credential store or saved "
                       "schedule took it); the next run cannot sign in with the old one"
                     : "Renewed the OAuth refresh token but could not keep it (no credential store or saved schedule "
                       "took it); the next run signs in with the old one, which lapses on a date the portal did not give";
        EXPECT_EQ(logs->at(logging::WARNING), std::vector<std::string>{expected});
        EXPECT_FALSE(logs->any_contains(state->refresh_token.get()));
    }
}

}  // namespace
}  // namespace vellumir::conductor
