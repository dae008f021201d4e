// The credential store (a real Secret Service on the session bus), the saved-schedule store,
// and the persistence of a rotated refresh token through both.
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "companions/run/config.hpp"
#include "companions/secrets/credential_store.hpp"
#include "companions/secrets/schedule_store.hpp"
#include "companions/run/state.hpp"
#include "support/auth_fakes.hpp"
#include "support/test_env.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace vellumir {
namespace {

using testing::ScopedLogCapture;

std::string unique(const std::string& prefix) {
    std::random_device rd;
    return prefix + std::to_string(rd()) + std::to_string(rd());
}

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELLUMIR_REQUIRE_SECRET_SERVICE();
    }
};

TEST_F(SecretServiceTest, StoreReplaceLookUpAndDelete) {
    const auto service = unique("vellumir-test-");
    EXPECT_EQ(get_secret(service, "refresh_token"), std::nullopt);
    store_secret(service, "refresh_token", "first");
    store_secret(service, "refresh_token", "second");
    EXPECT_EQ(get_secret(service, "refresh_token"), "second");
    EXPECT_EQ(get_secret(service, "other_user"), std::nullopt);
    EXPECT_TRUE(delete_secret(service, "refresh_token"));
    EXPECT_FALSE(delete_secret(service, "refresh_token"));
    EXPECT_EQ(get_secret(service, "refresh_token"), std::nullopt);
}

// An administrator stores the first token with the desktop keyring tool, whose entry lacks the
// schema attribute this program's entries carry; the run's renewed token must replace it, not
// sit beside it while lookups return either.
TEST_F(SecretServiceTest, AStoreReplacesAnEntryAKeyringToolMadeByHand) {
    const auto service = unique("vellumir-test-");
    const auto entry = " service " + service + " username refresh_token";
    ASSERT_EQ(std::system(("printf hand-made | secret-tool store --label=hand" + entry).c_str()), 0);
    // Every entry of the service and user name, as the keyring tool lists them: one secret each.
    const auto secrets_listed = [&] {
        std::vector<std::string> secrets;
        if (FILE* p = ::popen(("secret-tool search --all" + entry + " 2>/dev/null").c_str(), "r")) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, p)) {
                std::string line(buf);
                if (line.rfind("secret = ", 0) == 0) secrets.push_back(line.substr(9, line.find_last_not_of("\n") - 8));
            }
            ::pclose(p);
        }
        return secrets;
    };
    ASSERT_EQ(get_secret(service, "refresh_token"), "hand-made");
    store_secret(service, "refresh_token", "renewed");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get_secret(service, "refresh_token"), "renewed");
    EXPECT_EQ(secrets_listed(), std::vector<std::string>{"renewed"}) << "one entry, the renewed token";
    EXPECT_TRUE(delete_secret(service, "refresh_token"));
}

TEST_F(SecretServiceTest, ScheduleFileHoldsOnlyAReferenceAndDropsTheReplacedOne) {
    testing::TempDir dir;
    ScheduleStore store(dir / "schedules.json");
    SavedSchedule s = {{"id", "s1"}, {"name", "Nightly"}};
    s["encrypted_oauth_refresh_token"] = encrypt_credential("rt-one");
    store.update(s);
    const auto first_ref = s["encrypted_oauth_refresh_token"].get<std::string>();
    EXPECT_EQ(testing::read_file(dir / "schedules.json").find("rt-one"), std::string::npos);
    EXPECT_EQ(decrypt_credential(first_ref), "rt-one");

    s["encrypted_oauth_refresh_token"] = encrypt_credential("rt-two");
    store.update(s);
    EXPECT_EQ(decrypt_credential(store.get("s1")->at("encrypted_oauth_refresh_token").get<std::string>()), "rt-two");
    EXPECT_THROW(decrypt_credential(first_ref), CredentialStoreError) << "the replaced entry is removed";
    EXPECT_EQ(store.all().size(), 1u);
    EXPECT_EQ(store.get("nope"), std::nullopt);
}

struct PersistCase {
    const char* name;
    bool with_config;
    bool schedule_id;
    bool schedule_saved;
    bool on_demand_service;
    bool expect_schedule_entry;
    bool expect_on_demand_entry;
    std::vector<std::string> info_lines;
};
void PrintTo(const PersistCase& c, std::ostream* os) { *os << c.name; }

class PersistRotatedToken : public SecretServiceTest, public ::testing::WithParamInterface<PersistCase> {};

TEST_P(PersistRotatedToken, WritesWhereTheNextRunReads) {
    const auto& c = GetParam();
    testing::TempDir dir;
    set_schedules_path(dir / "schedules.json");
    struct Restore {
        ~Restore() { set_schedules_path({}); }
    } restore;

    const auto schedule_id = unique("sched");
    const auto service = unique("vellumir-ondemand-");
    const auto rotated = unique("rt-rotated-");
    if (c.schedule_saved) ScheduleStore(get_schedules_path()).update(SavedSchedule{{"id", schedule_id}, {"name", "Nightly"}});
    auto state = std::make_shared<BackupState>();
    if (c.with_config) {
        auto config = std::make_shared<BackupConfig>();
        if (c.schedule_id) config->schedule_id = schedule_id;
        if (c.on_demand_service) config->oauth_keyring_service = service;
        state->_config = config;
    }
    ScopedLogCapture logs;
    auth::_persist_rotated_refresh_token(state, rotated);

    const auto scheduled = get_secret("Vellumir_OAuth_" + schedule_id, "refresh_token");
    EXPECT_EQ(scheduled.has_value(), c.expect_schedule_entry);
    if (scheduled) {
        EXPECT_EQ(*scheduled, rotated);
    }
    EXPECT_EQ(get_secret(service, "refresh_token").has_value(), c.expect_on_demand_entry);
    if (c.schedule_saved) {
        const auto saved = ScheduleStore(get_schedules_path()).get(schedule_id);
        ASSERT_TRUE(saved);
        if (c.expect_schedule_entry) {
            EXPECT_EQ(decrypt_credential(saved->at("encrypted_oauth_refresh_token").get<std::string>()), rotated);
            EXPECT_EQ(testing::read_file(get_schedules_path()).find(rotated), std::string::npos);
        }
    } else {
        EXPECT_FALSE(std::filesystem::exists(get_schedules_path())) << "a missing schedule is left alone";
    }
    EXPECT_EQ(logs->at(logging::INFO), c.info_lines);
    EXPECT_FALSE(logs->any_contains(rotated));
    // The next run reads it back from where it went.
    if (c.with_config) {
        const bool kept = c.expect_schedule_entry || c.expect_on_demand_entry;
        EXPECT_EQ(auth::read_kept_refresh_token(*state->_config), kept ? std::optional<std::string>(rotated) : std::nullopt);
    }
    delete_secret("Vellumir_OAuth_" + schedule_id, "refresh_token");
    delete_secret(service, "refresh_token");
}

// Without the schedule's own entry, its saved record's reference still leads to the token; with
// neither, nothing is kept and the configuration's token stands.
TEST_F(SecretServiceTest, KeptTokenIsReadFromTheSavedScheduleWhenItsEntryIsGone) {
    testing::TempDir dir;
    set_schedules_path(dir / "schedules.json");
    struct Restore {
        ~Restore() { set_schedules_path({}); }
    } restore;
    BackupConfig config;
    config.schedule_id = unique("sched");
    EXPECT_EQ(auth::read_kept_refresh_token(config), std::nullopt);

    const auto token = unique("rt-saved-");
    SavedSchedule s = {{"id", *config.schedule_id}, {"name", "Nightly"}};
    s["encrypted_oauth_refresh_token"] = encrypt_credential(token);
    ScheduleStore(get_schedules_path()).update(s);
    EXPECT_EQ(auth::read_kept_refresh_token(config), token);

    const auto newer = unique("rt-entry-");
    store_secret("Vellumir_OAuth_" + *config.schedule_id, "refresh_token", newer);
    EXPECT_EQ(auth::read_kept_refresh_token(config), newer) << "the schedule's entry comes first";
    delete_secret("Vellumir_OAuth_" + *config.schedule_id, "refresh_token");
}

INSTANTIATE_TEST_SUITE_P(
    Targets, PersistRotatedToken,
    ::testing::Values(
        PersistCase{"scheduled", true, true, true, false, true, false,
                    {"Persisted rotated OAuth refresh token to keyring", "Persisted rotated OAuth refresh token to DPAPI"}},
        PersistCase{"schedule_deleted", true, true, false, false, true, false,
                    {"Persisted rotated OAuth refresh token to keyring"}},
        PersistCase{"scheduled_wins_over_on_demand", true, true, true, true, true, false,
                    {"Persisted rotated OAuth refresh token to keyring", "Persisted rotated OAuth refresh token to DPAPI"}},
        PersistCase{"on_demand", true, false, false, true, false, true,
                    {"Persisted rotated OAuth refresh token to on-demand keyring"}},
        PersistCase{"on_demand_without_service", true, false, false, false, false, false, {}},
        PersistCase{"no_config", false, false, false, false, false, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellumir
