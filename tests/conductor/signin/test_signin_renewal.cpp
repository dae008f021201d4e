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
#include "companions/secrets/state_files.hpp"
#include "companions/run/state.hpp"
#include "conductor/signin/signin.hpp"
#include "support/auth_fakes.hpp"
#include "support/console_capture.hpp"
#include "support/held_clock.hpp"
#include "support/test_env.hpp"
#include "support/token_files.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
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
        set_state_folder(state_folder());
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
        set_state_folder({});
        set_clock(previous_clock_);
    }
    RenewalNights(const RenewalNights&) = delete;
    RenewalNights& operator=(const RenewalNights&) = delete;

    // One night's sign-in as the command makes it: a token kept by an earlier night stands in for
    // the file's, unless the file (last written at `file_written`) holds one pasted since.
    std::shared_ptr<BackupState> sign_in(std::optional<double> file_written = std::nullopt) {
        auto night = std::make_shared<BackupConfig>(*config_);
        auth::use_kept_refresh_token(*night, file_written);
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

    // The configuration file's token from now on, as an administrator pastes it.
    void paste_into_file(const std::string& token) { config_->oauth_refresh_token = Secret(token); }
    std::filesystem::path state_folder() const { return dir_ / "state"; }
    const std::filesystem::path& dir() const { return dir_.path(); }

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

struct RenewalRefusal {
    const char* name;
    FakePortal::OAuthErrorForm form;
    bool expire;       // the token lapses between sign-in and exchange (else it is revoked)
    bool drop;         // the exchange's answer is lost instead
    const char* cause; // between the parentheses of the warning; null: any transport text
};
void PrintTo(const RenewalRefusal& c, std::ostream* os) { *os << c.name; }

class RenewalFails : public ::testing::TestWithParam<RenewalRefusal> {};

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
    // Where the journal or the cron log and the report's reader see it.
    EXPECT_TRUE(vellumir::testing::contains(nights.printed(), warnings[0] + "\n")) << nights.printed();
    EXPECT_EQ(state->sign_in_warnings, warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RenewalFails,
    ::testing::Values(
        RenewalRefusal{"revoked_oauth_form", FakePortal::OAuthErrorForm::OAuth, false, false, "refused: Invalid refresh_token"},
        RenewalRefusal{"revoked_envelope", FakePortal::OAuthErrorForm::Envelope, false, false, "refused: Invalid refresh_token"},
        RenewalRefusal{"expired_envelope", FakePortal::OAuthErrorForm::Envelope, true, false, "refused: refresh_token expired"},
        RenewalRefusal{"answer_lost", FakePortal::OAuthErrorForm::OAuth, false, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A token that nothing keeps ----

// Neither a credential store nor a state folder the run can write: the file's token is not
// exchanged, as the portal may retire it for an answer nothing keeps, and the console says why and
// what lapses when. A token the portal rotates anyway is warned about the same way.
TEST(TokenKeptNowhere, NothingIsExchangedAndTheConsoleSaysWhy) {
    struct Case {
        const char* name;
        RenewalNights::Place place;
        bool rotating;
        std::vector<std::string> says;  // the warning's parts, in order
    };
    const std::vector<std::string> not_renewed = {
        "The OAuth refresh token was not renewed, as nothing could keep a new one (",
        "). The token in use lapses at the end of the life it was authorized for, a date this run cannot tell, and the "
        "runs after that cannot sign in; to keep renewed tokens, give the run a state folder it can write: "
        "StateDirectory=vellumir in its systemd unit, or a writable XDG_STATE_HOME or home folder (docs/scheduling.md)"};
    const std::vector<std::string> rotated = {
        "Received a rotated OAuth refresh token but could not keep it (no credential store or saved schedule took it); "
        "the next run cannot sign in with the old one"};
    const Case cases[] = {
        {"no place named, the state folder unwritable", RenewalNights::Place::Nowhere, false, not_renewed},
        {"a schedule without a credential store", RenewalNights::Place::Schedule, false, not_renewed},
        {"rotated by the sign-in", RenewalNights::Place::Schedule, true, rotated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RenewalNights nights(c.place);
        vellumir::testing::write_file(nights.dir() / "not-a-folder", "");
        const auto unwritable = nights.dir() / "not-a-folder" / "state";
        const vellumir::testing::ScopedNoSecretService no_store(unwritable);
        nights.online->set_refresh_token_rotation(c.rotating);
        ScopedLogCapture logs;
        const auto state = nights.sign_in();
        EXPECT_EQ(nights.exchanges(), 0u) << "no exchange whose answer nothing could keep";
        // The one line about the next night, in the log, on the console and for Results.txt.
        ASSERT_EQ(state->sign_in_warnings.size(), 1u) << logs->all();
        const auto said = state->sign_in_warnings[0];
        std::size_t at = 0;
        for (const auto& part : c.says) {
            at = said.find(part, at);
            ASSERT_NE(at, std::string::npos) << part << "\n" << said;
        }
        const auto warnings = logs->at(logging::WARNING);
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), said), 1) << logs->all();
        if (!c.rotating) {
            EXPECT_EQ(warnings.size(), 1u) << logs->all();
            EXPECT_TRUE(vellumir::testing::contains(said, unwritable.string())) << said;
            EXPECT_EQ(vellumir::testing::contains(said, "no credential store answered"),
                      c.place == RenewalNights::Place::Schedule)
                << said;
            EXPECT_EQ(state->refresh_token.get(), vellumir::testing::kStoredRefreshToken);
        }
        const auto printed = nights.printed();
        EXPECT_TRUE(vellumir::testing::contains(printed, said + "\n")) << "on the console: " << printed;
        EXPECT_EQ(printed.find(said), printed.rfind(said)) << "said once";
        EXPECT_FALSE(logs->any_contains(state->refresh_token.get()) || vellumir::testing::contains(printed, state->refresh_token.get()));
    }
}

// A store that answered before the exchange but takes nothing after it: the renewed token is in
// use for the run only, and the console and the report say that the next night has the old one.
TEST(TokenKeptNowhere, ARenewedTokenNothingTookIsWarnedAbout) {
    VELLUMIR_REQUIRE_SECRET_SERVICE();
    RenewalNights nights(RenewalNights::Place::OnDemand);
    vellumir::testing::write_file(nights.dir() / "not-a-folder", "");
    const vellumir::testing::ScopedStateFolder unwritable(nights.dir() / "not-a-folder" / "state");
    set_credential_store_fault([](std::string_view request) {
        if (request == "store") throw CredentialStoreError("Credential store unavailable (store): the collection is locked");
    });
    ScopedLogCapture logs;
    const auto state = nights.sign_in();
    set_credential_store_fault({});
    EXPECT_EQ(nights.exchanges(), 1u);
    EXPECT_NE(state->refresh_token.get(), vellumir::testing::kStoredRefreshToken) << "the run goes on with the new one";
    const std::string expected =
        "Renewed the OAuth refresh token but could not keep it (no credential store or saved schedule took it); the next "
        "run signs in with the old one, which lapses on a date the portal did not give";
    EXPECT_EQ(state->sign_in_warnings, std::vector<std::string>{expected});
    EXPECT_TRUE(vellumir::testing::contains(nights.printed(), expected + "\n")) << nights.printed();
    const auto warnings = logs->at(logging::WARNING);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), expected), 1) << logs->all();
}

// ---- Without a credential store: the token file, night after night ----

// A system service's nights: no session bus, a portal that retires every token it exchanged, a day
// between nights. Each night signs in with the token the night before kept in the token file, and
// keeps the one it received; a token pasted into the configuration file later is taken, and the
// file then follows it.
TEST(NightsWithoutACredentialStore, EachSignsInWithTheTokenTheNightBeforeKept) {
    RenewalNights nights(RenewalNights::Place::Schedule);
    const vellumir::testing::ScopedNoSecretService no_store(nights.state_folder());
    nights.online->set_exchange_keeps_old_token(false);
    nights.online->set_refresh_token_lifetime(std::chrono::days(90));
    std::string previous = vellumir::testing::kStoredRefreshToken;
    const auto night = [&](int n, std::optional<double> file_written, const std::string& expected_presented) {
        SCOPED_TRACE("night " + std::to_string(n));
        ScopedLogCapture logs;
        const auto state = nights.sign_in(file_written);
        EXPECT_EQ(nights.presented(), expected_presented);
        const auto kept = state->refresh_token.get();
        EXPECT_NE(kept, expected_presented) << "renewed";
        EXPECT_FALSE(nights.online->refresh_token_valid(expected_presented)) << "the portal retired the one it exchanged";
        const auto file = vellumir::testing::the_private_token_file(nights.state_folder());
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(starting_with(logs->at(logging::INFO), "Renewed the OAuth refresh token"),
                  std::vector<std::string>{kRenewedLine + "the token file " + file.string()});
        EXPECT_TRUE(logs->at(logging::WARNING).empty()) << logs->all();
        EXPECT_TRUE(state->sign_in_warnings.empty());
        EXPECT_FALSE(logs->any_contains(kept) || nights.printed().find(kept) != std::string::npos);
        previous = kept;
    };
    night(1, std::nullopt, previous);
    EXPECT_EQ(nights.exchanges(), 1u);
    for (int n = 2; n <= 3; ++n) {
        nights.age(kRenewalDay);
        night(n, std::nullopt, previous);
        EXPECT_EQ(nights.exchanges(), static_cast<std::size_t>(n));
    }
    // Steps 2 to 4 once more: a new token in the configuration file, written after the token file.
    const std::string pasted = "rt-pasted-0002";
    nights.online->with_org([&](vellumir::testing::FakeOrg& org) {
        org.refresh_tokens.push_back({pasted, "admin", vellumir::testing::kClientId});
    });
    nights.paste_into_file(pasted);
    nights.age(kRenewalDay);
    const double written_later = static_cast<double>(std::time(nullptr)) + 3600;
    night(4, written_later, pasted);
    // The file's token stays as pasted while the token file moved on: the kept one wins again.
    nights.age(kRenewalDay);
    night(5, static_cast<double>(std::time(nullptr)) + 7200, previous);
}

// ---- A token about to lapse ----

TEST(TokenAboutToLapse, IsWarnedAboutWithItsDayWithinAWeek) {
    struct Case {
        const char* name;
        std::chrono::seconds life;  // what the portal states for the renewed token
        const char* day;            // the warning's day; null: no warning
    };
    const Case cases[] = {
        {"three days", std::chrono::days(3), "2027-01-18"},
        {"thirty days", std::chrono::days(30), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RenewalNights nights(RenewalNights::Place::Nowhere);
        nights.online->set_refresh_token_lifetime(c.life);
        ScopedLogCapture logs;
        const auto state = nights.sign_in();  // the clock's day: 2027-01-15, 08:00 UTC
        ASSERT_EQ(nights.exchanges(), 1u);
        const auto warnings = logs->at(logging::WARNING);
        if (!c.day) {
            EXPECT_TRUE(warnings.empty()) << logs->all();
            EXPECT_TRUE(state->sign_in_warnings.empty());
            continue;
        }
        const auto expected = std::string("The OAuth refresh token kept for the next run lapses on ") + c.day +
                              ", within 7 days: a run before then renews it; after that day the run cannot sign in "
                              "until steps 2 to 4 of docs/scheduling.md give it a new one";
        EXPECT_EQ(warnings, std::vector<std::string>{expected});
        EXPECT_TRUE(vellumir::testing::contains(nights.printed(), expected + "\n")) << nights.printed();
        EXPECT_EQ(state->sign_in_warnings, warnings);
    }
}

// ---- A sign-in the portal refuses ----

// The lapse message names what the run knows of the token before the general causes.
TEST(RefusedSignIn, NamesTheCauseTheRunKnowsBeforeTheGeneralOnes) {
    struct Case {
        const char* name;
        bool kept_first;      // a first night renews the file's token and keeps the new one
        double age;           // how long after that the refused night signs in
        const char* cause;    // the line before "This can happen if:"; null: none
    };
    const Case cases[] = {
        {"the kept token's stated life ended", true, 3 * kRenewalDay, "The refresh token's stated life ended on 2027-01-17."},
        {"the kept token revoked within its life", true, kRenewalHour, nullptr},
        {"the file's token", false, 0,
         "The refresh token is the configuration file's, and this run cannot tell its life: it may have reached the end "
         "of the life it was authorized for."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RenewalNights nights(RenewalNights::Place::Nowhere);
        nights.online->set_refresh_token_lifetime(std::chrono::days(2));
        std::string refused = vellumir::testing::kStoredRefreshToken;
        if (c.kept_first) refused = nights.sign_in()->refresh_token.get();
        nights.age(c.age);
        nights.online->revoke_refresh_token(refused);
        try {
            nights.sign_in();
            ADD_FAILURE() << "signed in";
        } catch (const GeneralRuntimeError& e) {
            const std::string text = e.what();
            const std::string head = "OAuth authentication failed: OAuth refresh token is expired or invalid.\n\n";
            const std::string general = "This can happen if:\n  - The backup hasn't run in over 2 weeks\n";
            EXPECT_EQ(text.rfind(head, 0), 0u) << text;
            if (c.cause) {
                EXPECT_TRUE(vellumir::testing::contains(text, head + c.cause + "\n\n" + general)) << text;
            } else {
                EXPECT_TRUE(vellumir::testing::contains(text, head + general)) << text;
            }
        }
    }
}

}  // namespace
}  // namespace vellumir::conductor
