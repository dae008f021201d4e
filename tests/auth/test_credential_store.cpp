// The credential store (a real Secret Service on the session bus), the saved-schedule store,
// and the persistence of a rotated refresh token through both.
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "companions/run/config.hpp"
#include "companions/secrets/credential_store.hpp"
#include "companions/secrets/schedule_store.hpp"
#include "companions/secrets/state_files.hpp"
#include "companions/run/state.hpp"
#include "support/auth_fakes.hpp"
#include "support/test_env.hpp"
#include "support/token_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>

namespace vellumir {
namespace {

using testing::ScopedLogCapture;

// Follows refresh tokens through the places that can hold them: an entry in the Secret Service, a
// saved schedule that refers to such an entry, and a token file for runs where no entry can be
// named or reached. Tests write through the program's functions and then read back by a second
// path, such as secret-tool, the raw file or read_kept_refresh_token. Keyring entries outlast the
// process, so names get random numbers to keep runs apart. The schedules path is shared by the
// process, so tests that set it put it back on leaving.
std::string unique(const std::string& prefix) {
    std::random_device rd;
    return prefix + std::to_string(rd()) + std::to_string(rd());
}

// Every entry's secret for the service and user name, as the keyring tool lists them.
std::vector<std::string> listed_secrets(const std::string& service, const std::string& user = "refresh_token") {
    std::vector<std::string> secrets;
    const auto entry = " service " + service + " username " + user;
    // Asking the tool with --all shows duplicates, which get_secret would hide by returning a
    // single value. If the tool gives no output, the list stays empty and the callers' comparisons
    // fail.
    if (FILE* p = ::popen(("secret-tool search --all" + entry + " 2>/dev/null").c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) {
            std::string line(buf);
            // The label "secret = " takes 9 characters, so the length is the index of the last
            // character that is not a line feed, minus 8: "secret = abc" ends at index 11 and
            // gives 3.
            if (line.rfind("secret = ", 0) == 0) secrets.push_back(line.substr(9, line.find_last_not_of("\n") - 8));
        }
        ::pclose(p);
    }
    return secrets;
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
    // An ASSERT, since without the foreign entry the test would only repeat a plain store. printf
    // adds no line feed, so the secret is exactly "hand-made".
    ASSERT_EQ(std::system(("printf hand-made | secret-tool store --label=hand" + entry).c_str()), 0);
    ASSERT_EQ(get_secret(service, "refresh_token"), "hand-made");
    store_secret(service, "refresh_token", "renewed");
    // One right answer could be luck while two entries match, so the lookup is repeated before the
    // list below counts the entries.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get_secret(service, "refresh_token"), "renewed");
    EXPECT_EQ(listed_secrets(service), std::vector<std::string>{"renewed"}) << "one entry, the renewed token";
    EXPECT_TRUE(delete_secret(service, "refresh_token"));
}

// A write that fails (or is killed) after its first change still leaves the new token in the
// store: it is stored before any other entry goes. Whichever change fails, the next write leaves
// the one entry.
TEST_F(SecretServiceTest, AWriteThatFailsAfterItsFirstChangeLeavesTheNewEntry) {
    struct Case {
        const char* name;
        const char* change;  // the change that fails
        int nth;             // the how-manieth of its kind
    };
    for (const auto& c : {Case{"a second store", "store", 2}, Case{"the removal of the old entry", "remove", 1}}) {
        SCOPED_TRACE(c.name);
        const auto service = unique("vellumir-test-");
        ASSERT_EQ(std::system(("printf hand-made | secret-tool store --label=hand service " + service +
                               " username refresh_token").c_str()),
                  0);
        int seen = 0;
        set_credential_store_fault([&](std::string_view change) {
            // seen grows only for changes of the wanted kind, as && stops earlier: with "store"
            // and 2 the first store passes and the second throws, while removals pass uncounted.
            if (change == c.change && ++seen == c.nth) throw CredentialStoreError("the write was cut off here");
        });
        try {
            store_secret(service, "refresh_token", "renewed");
        } catch (const CredentialStoreError&) {
        }
        // Cleared before the next store, which must run undisturbed, and before seen and c, which
        // the hook refers to, go out of scope.
        set_credential_store_fault({});
        const auto listed = listed_secrets(service);
        // Searched for and not compared as a whole list, since the old entry may still stand
        // beside it.
        EXPECT_NE(std::find(listed.begin(), listed.end(), "renewed"), listed.end()) << ::testing::PrintToString(listed);
        store_secret(service, "refresh_token", "renewed");
        EXPECT_EQ(listed_secrets(service), std::vector<std::string>{"renewed"});
        while (delete_secret(service, "refresh_token")) {
        }
    }
}

TEST_F(SecretServiceTest, ScheduleFileHoldsOnlyAReferenceAndDropsTheReplacedOne) {
    testing::TempDir dir;
    ScheduleStore store(dir / "schedules.json");
    SavedSchedule s = {{"id", "s1"}, {"name", "Nightly"}};
    // encrypt_credential puts the token in the credential store and returns a reference to it, and
    // that reference is what the schedule carries.
    s["encrypted_oauth_refresh_token"] = encrypt_credential("rt-one");
    store.update(s);
    const auto first_ref = s["encrypted_oauth_refresh_token"].get<std::string>();
    EXPECT_EQ(testing::read_file(dir / "schedules.json").find("rt-one"), std::string::npos);
    EXPECT_EQ(decrypt_credential(first_ref), "rt-one");

    s["encrypted_oauth_refresh_token"] = encrypt_credential("rt-two");
    // The record with the same id is replaced, and the entry named by its old reference is deleted
    // along with it, so a copy of the old reference stops working.
    store.update(s);
    EXPECT_EQ(decrypt_credential(store.get("s1")->at("encrypted_oauth_refresh_token").get<std::string>()), "rt-two");
    EXPECT_THROW(decrypt_credential(first_ref), CredentialStoreError) << "the replaced entry is removed";
    EXPECT_EQ(store.all().size(), 1u);
    EXPECT_EQ(store.get("nope"), std::nullopt);
}

// The first four flags set up the run, the other fields state its outcome. schedule_id without
// schedule_saved is a run whose configuration still names a schedule that the schedule file does
// not hold.
struct PersistCase {
    const char* name;
    bool with_config;
    bool schedule_id;
    bool schedule_saved;
    bool on_demand_service;
    bool expect_schedule_entry;
    bool expect_on_demand_entry;
    bool expect_token_file;  // where no credential store entry is named, the state folder's file
    std::vector<std::string> info_lines;  // "{file}" stands for the token file's path
};
void PrintTo(const PersistCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface and not TestWithParam, because the latter would bring in ::testing::Test a
// second time beside the one from SecretServiceTest.
class PersistRotatedToken : public SecretServiceTest, public ::testing::WithParamInterface<PersistCase> {};

TEST_P(PersistRotatedToken, WritesWhereTheNextRunReads) {
    const auto& c = GetParam();
    testing::TempDir dir;
    set_schedules_path(dir / "schedules.json");
    // Restores the path in a destructor, as a failed ASSERT leaves the function at once. Declared
    // after dir, it runs before the folder is removed.
    struct Restore {
        ~Restore() { set_schedules_path({}); }
    } restore;
    const testing::ScopedStateFolder state_folder(dir / "state");

    const auto schedule_id = unique("sched");
    const auto service = unique("vellumir-ondemand-");
    const auto rotated = unique("rt-rotated-");
    // Saved without a token, so a reference found in the record later must come from the call
    // under test.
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
    std::vector<std::filesystem::path> token_files;
    // The folder may be absent when no token file was written, and directory_iterator would throw
    // on it.
    if (std::filesystem::exists(dir / "state"))
        for (const auto& e : std::filesystem::directory_iterator(dir / "state")) token_files.push_back(e.path());
    // An ASSERT, as at(0) below needs the file wherever a line holds "{file}", whose 6 characters
    // are replaced by the path.
    ASSERT_EQ(token_files.size(), c.expect_token_file ? 1u : 0u);
    auto info_lines = c.info_lines;
    for (auto& line : info_lines)
        if (const auto at = line.find("{file}"); at != std::string::npos) line.replace(at, 6, token_files.at(0).string());
    EXPECT_EQ(logs->at(logging::INFO), info_lines);
    EXPECT_FALSE(logs->any_contains(rotated));
    // The next run reads it back from where it went.
    if (c.with_config) {
        const bool kept = c.expect_schedule_entry || c.expect_on_demand_entry || c.expect_token_file;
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
    // Only the saved record leads to the token here, as encrypt_credential was not told the
    // schedule's id.
    EXPECT_EQ(auth::read_kept_refresh_token(config), token);

    const auto newer = unique("rt-entry-");
    // Stored directly, past the saved record, so the two places hold different tokens and the
    // answer shows which is read first.
    store_secret("Vellumir_OAuth_" + *config.schedule_id, "refresh_token", newer);
    EXPECT_EQ(auth::read_kept_refresh_token(config), newer) << "the schedule's entry comes first";
    delete_secret("Vellumir_OAuth_" + *config.schedule_id, "refresh_token");
}

// The first two rows show which line belongs to which place: the keyring line appears in both, the
// DPAPI line only where a saved record could be updated. The on-demand service is written only
// when the configuration has no schedule id, and the token file only when it names neither.
// Without a configuration nothing is written.
INSTANTIATE_TEST_SUITE_P(
    Targets, PersistRotatedToken,
    ::testing::Values(
        PersistCase{"scheduled", true, true, true, false, true, false, false,
                    {"Persisted rotated OAuth refresh token to keyring", "Persisted rotated OAuth refresh token to DPAPI"}},
        PersistCase{"schedule_deleted", true, true, false, false, true, false, false,
                    {"Persisted rotated OAuth refresh token to keyring"}},
        PersistCase{"scheduled_wins_over_on_demand", true, true, true, true, true, false, false,
                    {"Persisted rotated OAuth refresh token to keyring", "Persisted rotated OAuth refresh token to DPAPI"}},
        PersistCase{"on_demand", true, false, false, true, false, true, false,
                    {"Persisted rotated OAuth refresh token to on-demand keyring"}},
        PersistCase{"on_demand_without_service", true, false, false, false, false, false, true,
                    {"Kept the OAuth refresh token in the token file {file}"}},
        PersistCase{"no_config", false, false, false, false, false, false, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Without a credential store: the token file ----

// A scheduled run where no Secret Service answers (a system service, a cron job) keeps the
// rotated token and its life in its token file, the user's own, and the next run reads both.
TEST(TokenFile, KeepsTheTokenWhereNoCredentialStoreAnswers) {
    testing::TempDir dir;
    // Takes the credential store away and sets the state folder, so the schedule's id cannot lead
    // to a keyring entry.
    const testing::ScopedNoSecretService no_store(dir / "state");
    set_schedules_path(dir / "schedules.json");
    struct Restore {
        ~Restore() { set_schedules_path({}); }
    } restore;
    auto config = std::make_shared<BackupConfig>();
    config->schedule_id = unique("sched");
    config->oauth_refresh_token_in_file = Secret("rt-from-the-file");
    ScheduleStore(get_schedules_path()).update(SavedSchedule{{"id", *config->schedule_id}, {"name", "Nightly"}});
    auto state = std::make_shared<BackupState>();
    state->_config = config;
    const auto rotated = unique("rt-rotated-");

    ScopedLogCapture logs;
    // 90 * 86400 is 7,776,000 seconds, or 90 days; a double holds it exactly, so the value read
    // back is compared without a tolerance.
    auth::_persist_rotated_refresh_token(state, rotated, 90 * 86400.0);
    const auto file = testing::the_private_token_file(dir / "state");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(logs->at(logging::INFO),
              std::vector<std::string>{"Kept the OAuth refresh token in the token file " + file.string()});
    const auto debug = logs->at(logging::DEBUG);
    // An unreachable keyring is an expected state here, so it must show at DEBUG and leave the
    // WARNING list empty.
    EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& l) {
        return l.rfind("Keyring persist skipped (expected for SYSTEM/gMSA): ", 0) == 0;
    })) << logs->all();
    EXPECT_TRUE(logs->at(logging::WARNING).empty()) << logs->all();
    EXPECT_FALSE(logs->any_contains(rotated));

    EXPECT_EQ(auth::read_kept_refresh_token(*config), rotated);
    const auto life = auth::read_kept_refresh_token_life(*config, rotated);
    ASSERT_TRUE(life);
    EXPECT_EQ(life->expires_in, 90 * 86400.0);
    // The life belongs to one token: asked with another, the lookup gives nothing, so a life is
    // not applied to a token it was not written for.
    EXPECT_EQ(auth::read_kept_refresh_token_life(*config, "rt-from-the-file"), std::nullopt);
}

// The token file stands back for the configuration file's token only where one was pasted there
// after the token file was written; a file edited for another setting keeps the kept token.
TEST(TokenFile, WinsOverTheConfigurationFileUnlessATokenWasPastedThereSince) {
    struct Case {
        const char* name;
        const char* file_token;  // the configuration file's oauth_refresh_token now
        double file_written;     // seconds after the token file was written (negative: before)
        bool kept_wins;
    };
    // The configuration's token wins only if it is both different and newer. "rt-file" at +60 is
    // newer but was there before, so the kept token wins; "rt-pasted" at -60 is different but
    // older, so it loses; "rt-pasted" at +60 meets both conditions and is used. An empty value
    // does not count as a pasted token, however new the file.
    const Case cases[] = {
        {"the file as it was", "rt-file", -60, true},
        {"the file edited for another setting since", "rt-file", 60, true},
        {"a token pasted before the token file was written", "rt-pasted", -60, true},
        {"a token pasted since", "rt-pasted", 60, false},
        {"no token in the file", "", 60, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const testing::ScopedStateFolder folder(dir / "state");
        auto config = std::make_shared<BackupConfig>();
        config->portal_url = "https://gis.example.org/portal";
        config->username = "backup_admin";
        config->oauth_client_id = Secret("app-1");
        config->oauth_refresh_token = Secret("rt-file");
        // Called as at the start of a run, with nothing kept yet. It also sets the configuration's
        // own token aside in oauth_refresh_token_in_file, so "rt-file" stays known once a renewed
        // token takes over.
        auth::use_kept_refresh_token(*config);
        auto state = std::make_shared<BackupState>();
        state->_config = config;
        auth::_persist_rotated_refresh_token(state, "rt-kept");
        const auto file = testing::the_private_token_file(dir / "state");
        ASSERT_FALSE(file.empty());
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // Whole seconds plus the nanoseconds as a fraction: 100 s and 500000000 ns give 100.5.
        const double kept_at = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;

        // Stands for the following run. It has no schedule id or service name, so the portal, user
        // name and client id it shares with the first are what the token file can be matched by.
        BackupConfig next;
        next.portal_url = config->portal_url;
        next.username = config->username;
        next.oauth_client_id = config->oauth_client_id;
        next.oauth_refresh_token = Secret(c.file_token);
        // The configuration file's time is passed in as a number, so the cases need neither
        // waiting nor changed timestamps on disk.
        auth::use_kept_refresh_token(next, kept_at + c.file_written);
        EXPECT_EQ(next.oauth_refresh_token.reveal(), c.kept_wins ? "rt-kept" : c.file_token);
        EXPECT_EQ(next.oauth_refresh_token_in_file.reveal(), c.file_token);
    }
}

}  // namespace
}  // namespace vellumir
