#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"

#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace vellumir {
namespace {

using testing::read_file;
using testing::source_dir;
using testing::TempDir;
using testing::write_file;

std::string load_error(const std::string& file_text, const TempDir& dir) {
    const auto path = dir / "settings.json";
    write_file(path, file_text);
    try {
        BackupConfig::from_json_file(path);
    } catch (const ConfigurationError& e) {
        return e.message();
    }
    return "<no error>";
}

TEST(BackupConfigLoad, RejectsBadFilesNamingTheKeyAndTheFile) {
    struct Case {
        const char* label;
        const char* text;
        const char* named;  // the key the message must name
    };
    const std::vector<Case> cases = {
        {"unknown key", R"({"username": "u", "colour": 1})", "\"colour\""},
        {"flag as text", R"({"is_agol": "yes"})", "\"is_agol\""},
        {"whole number as fraction", R"({"thread_count": 2.5})", "\"thread_count\""},
        {"whole number as text", R"({"smtp_port": "25"})", "\"smtp_port\""},
        {"number as text", R"({"timeout_minutes": "30"})", "\"timeout_minutes\""},
        {"text as number", R"({"username": 5})", "\"username\""},
        {"list as text", R"({"email_list": "a@example.com"})", "\"email_list\""},
        {"list with a number", R"({"tags": ["a", 1]})", "\"tags\""},
        {"optional text as list", R"({"schedule_name": ["x"]})", "\"schedule_name\""},
        {"secret as number", R"({"password": 123})", "\"password\""},
        {"flag as null", R"({"verbose": null})", "\"verbose\""},
        {"no worker threads", R"({"thread_count": 0})", "\"thread_count\""},
        {"not an object", R"(["username"])", "object"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string msg = load_error(c.text, dir);
        EXPECT_NE(msg.find(c.named), std::string::npos) << c.label << ": " << msg;
        EXPECT_NE(msg.find("settings.json"), std::string::npos) << c.label << ": " << msg;
    }
}

TEST(BackupConfigLoad, MalformedOrMissingFileIsAConfigurationErrorWithoutLeakingContent) {
    TempDir dir;
    const std::string msg = load_error(R"({"password": "hunter2-secret" "user": 1})", dir);
    EXPECT_NE(msg.find("not valid JSON"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;

    try {
        BackupConfig::from_json_file(dir / "absent.json");
        FAIL() << "a missing file must not load";
    } catch (const ConfigurationError& e) {
        EXPECT_NE(e.message().find("absent.json"), std::string::npos) << e.message();
    }
}

// Where a settings file stops being JSON, as an editor shows it: line and column, never the text.
TEST(BackupConfigLoad, JsonErrorNamesLineAndColumn) {
    struct Case {
        const char* label;
        std::string text;
        const char* where;
    };
    const std::vector<Case> cases = {
        {"comma before the closing brace", "{\n  \"username\": \"u\",\n}\n", "line 3, column 1"},
        // The parser stops at the end of the token it could not take.
        {"missing comma", "{\"username\": \"u\"\n \"password\": \"hunter2\"}", "line 2, column 11"},
        {"a character before, in UTF-8", "{\"org_name\": \"K\u00f8benhavn\", x}", "line 1, column 27"},
        {"cut short", "{\"username\": \"u\"", "line 1, column 17"},
        {"empty file", "", "line 1, column 1"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string msg = load_error(c.text, dir);
        EXPECT_NE(msg.find(std::string("not valid JSON: the error is at ") + c.where), std::string::npos)
            << c.label << ": " << msg;
        EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
    }
}

// A mistyped key names the setting it most likely stands for, from the file and from --set alike.
TEST(BackupConfigLoad, UnknownKeyNamesTheNearestSetting) {
    struct Case {
        const char* key;
        const char* suggestion;  // nullptr: none is near enough
    };
    const std::vector<Case> cases = {
        {"thread_cont", "thread_count"},    {"Thread_Count", "thread_count"}, {"sortoption", "sort_option"},
        {"item_type", "item_types"},        {"prtal_url", "portal_url"},      {"emial_list", "email_list"},
        {"colour", nullptr},                {"x", nullptr},
        // At the bound and one edit past it: two edits away for a name of 8 letters, three (a third)
        // for one of 9 or 10.
        {"prtl_url", "portal_url"},         {"sort_opt", nullptr},            {"thrd_cout", "thread_count"},
        {"thrdcount_", nullptr},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string from_file = load_error(nlohmann::json{{c.key, 1}}.dump(), dir);
        std::string from_override;
        try {
            BackupConfig().apply_override(std::string(c.key) + "=1");
        } catch (const ConfigurationError& e) {
            from_override = e.message();
        }
        for (const auto& msg : {from_file, from_override}) {
            EXPECT_NE(msg.find("Unknown setting \"" + std::string(c.key) + "\""), std::string::npos) << msg;
            if (c.suggestion)
                EXPECT_NE(msg.find(" (did you mean " + std::string(c.suggestion) + "?)"), std::string::npos) << msg;
            else
                EXPECT_EQ(msg.find("did you mean"), std::string::npos) << msg;
        }
    }
}

// The command checks the settings with a few fixed choices before it runs: the engine itself
// would take a mistyped value as its default.
TEST(BackupConfigChoices, ValuesOutsideTheChoicesAreRefusedNamingSettingValueAndChoices) {
    struct Case {
        const char* assignment;
        bool accepted;
        const char* message;  // what a refusal says after the setting's name
    };
    const std::vector<Case> cases = {
        {"sort_option=item type", true, ""},
        {"sort_option=Owner-Item Type", true, ""},
        {"sort_option=owner-folder-item type", true, ""},
        {"sort_option=by owner", false,
         R"(: "by owner" is not one of its choices "item type", "owner-item type", "Owner-Folder-Item Type" or )"
         R"("Group-Item Type" (in any letter case))"},
        {"item_types=feature services only", true, ""},
        {"item_types=All items except cached tile layers", true, ""},
        {"item_types=Feature Services", false,
         R"(: "Feature Services" is not one of its choices "All Items", "Feature Services Only" or )"
         R"("All items except cached tile layers" (in any letter case))"},
        {"storage_type=s3", true, ""},
        {"storage_type=S3", true, ""},
        {"storage_type=disk", false, R"(: "disk" is not one of its choices "local", "s3" or "azure" (in any letter case))"},
        {"get_sd=yes", true, ""},
        {"get_sd=Yes", false, R"(: "Yes" is not one of its choices "yes" or "no")"},
        {"protect_items=", true, ""},
        {"protect_items=Unprotect", true, ""},
        {"protect_items=protect", false, R"(: "protect" is not one of its choices "", "Protect" or "Unprotect")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assignment);
        BackupConfig config;
        config.apply_override(c.assignment);  // the engine takes any text
        const std::string name(c.assignment, std::string_view(c.assignment).find('='));
        try {
            config.check_fixed_choices();
            EXPECT_TRUE(c.accepted);
        } catch (const ConfigurationError& e) {
            EXPECT_FALSE(c.accepted);
            EXPECT_EQ(e.message(), "Invalid value for setting \"" + name + "\"" + c.message);
        }
    }
    EXPECT_NO_THROW(BackupConfig().check_fixed_choices()) << "the defaults are among the choices";
}

TEST(BackupConfigLoad, LoadsEveryKindAndKeepsDefaultsForTheRest) {
    TempDir dir;
    write_file(dir / "ok.json", R"({
        "username": "admin", "password": "pw", "portal_url": "https://example.maps.test",
        "is_agol": false, "thread_count": 8, "timeout_minutes": 90,
        "exclude_types": ["Web Map", "Form"], "incremental_days": 1.5,
        "schedule_name": "Nightly", "exclude_tags": null, "smtp_port": 25})");
    const BackupConfig c = BackupConfig::from_json_file(dir / "ok.json");
    EXPECT_EQ(c.username, "admin");
    EXPECT_EQ(c.password.reveal(), "pw");
    EXPECT_FALSE(c.is_agol);
    EXPECT_EQ(c.thread_count, 8);
    EXPECT_EQ(c.timeout_minutes, 90.0);
    EXPECT_EQ(c.exclude_types, (std::vector<std::string>{"Web Map", "Form"}));
    EXPECT_EQ(c.incremental_days, 1.5);
    EXPECT_EQ(c.schedule_name, "Nightly");
    EXPECT_FALSE(c.exclude_tags.has_value());
    EXPECT_EQ(c.smtp_port, 25);
    EXPECT_TRUE(c.from_parameters_file);
    EXPECT_EQ(c.storage_type, "local");  // default kept
    EXPECT_FALSE(BackupConfig::from_json(nlohmann::json::object()).from_parameters_file);
}

TEST(BackupConfigOverride, ParsesTheValueByTheSettingsKind) {
    struct Case {
        const char* assignment;
        const char* name;
        const char* expected_text;
    };
    const std::vector<Case> cases = {
        {"thread_count=12", "thread_count", "12"},
        {"is_agol=0", "is_agol", "False"},
        {"is_agol= TRUE ", "is_agol", "True"},
        {"verbose=1", "verbose", "True"},
        {"timeout_minutes=2.5", "timeout_minutes", "2.5"},
        {"tags=a, b ,,c", "tags", "['a', 'b', 'c']"},
        {R"(tags=["x,y", "it's"])", "tags", "['x,y', \"it's\"]"},
        {"tags=", "tags", "[]"},
        {"exclude_tags=old", "exclude_tags", "['old']"},
        {"schedule_name=Nightly run", "schedule_name", "Nightly run"},
        {" owner_filter =a=b", "owner_filter", "a=b"},  // only the first '=' splits
    };
    for (const auto& c : cases) {
        BackupConfig cfg;
        EXPECT_EQ(cfg.apply_override(c.assignment), c.name) << "the setting the override gave";
        EXPECT_EQ(cfg.setting_text(c.name), c.expected_text) << c.assignment;
    }
}

TEST(BackupConfigOverride, RejectsBadOverridesAndLeavesTheConfigurationAlone) {
    struct Case {
        const char* assignment;
        const char* named;
    };
    const std::vector<Case> cases = {
        {"thread_count=abc", "\"thread_count\""},
        {"thread_count=4x", "\"thread_count\""},
        {"thread_count=0", "\"thread_count\""},
        {"is_agol=maybe", "\"is_agol\""},
        {"timeout_minutes=soon", "\"timeout_minutes\""},
        {"tags=[1, 2]", "\"tags\""},
        {"tags=[unclosed", "\"tags\""},
        {"nosuch=1", "\"nosuch\""},
        {"no_equals_sign", "name=value"},
    };
    for (const auto& c : cases) {
        BackupConfig cfg;
        cfg.thread_count = 6;
        try {
            cfg.apply_override(c.assignment);
            ADD_FAILURE() << c.assignment << " was accepted";
        } catch (const ConfigurationError& e) {
            EXPECT_NE(e.message().find(c.named), std::string::npos) << c.assignment << ": " << e.message();
        }
        EXPECT_EQ(cfg.thread_count, 6) << c.assignment;
    }
}

TEST(BackupConfigLookup, RendersValuesAsTheDumpShowsThem) {
    BackupConfig c;
    c.exclude_types = {"web map", "it's"};
    c.nonadmin_version = true;
    c.thread_count = 7;
    c.timeout_minutes = 30;
    c.owner_filter = "";
    c.password = Secret("p@ss");

    EXPECT_EQ(c.setting_text("exclude_types"), "['web map', \"it's\"]");
    EXPECT_EQ(c.setting_text("nonadmin_version"), "True");
    EXPECT_EQ(c.setting_text("thread_count"), "7");
    EXPECT_EQ(c.setting_text("timeout_minutes"), "30");
    EXPECT_EQ(c.setting_text("owner_filter"), "");                // empty stays empty
    EXPECT_EQ(c.setting_text("schedule_name"), "(not set)");      // absent optional setting
    EXPECT_EQ(c.setting_text("no_such_setting"), "(not set)");
    EXPECT_FALSE(c.get_setting("no_such_setting").has_value());
    EXPECT_EQ(c.setting_text("password").find("p@ss"), std::string::npos);
    EXPECT_EQ(setting_value_text(SettingValue{}), "None");

    auto v = c.get_setting("thread_count");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(std::get<std::int64_t>(*v), 7);
}

TEST(BackupConfigLookup, AttributeListsNameRealSettingsAndSecretsAreHeldAsSecrets) {
    const auto& names = BackupConfig::setting_names();
    auto known = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    const std::vector<std::string> dump_extras = {"storage_type", "is_agol", "portal_url", "filename_prefix",
                                                  "nonadmin_version", "from_parameters_file",
                                                  "incremental_capable", "schedule_name"};
    for (const auto* list : {&BackupConfig::REQUIRED_ATTRS, &BackupConfig::BEHAVIORAL_ATTRS, &dump_extras})
        for (const auto& n : *list) EXPECT_TRUE(known(n)) << n;

    ASSERT_EQ(BackupConfig::SECRET_ATTRS.size(), 11u);
    BackupConfig c;
    for (const auto& n : BackupConfig::SECRET_ATTRS) {
        auto v = c.get_setting(n);
        ASSERT_TRUE(v.has_value()) << n;
        EXPECT_TRUE(std::holds_alternative<Secret>(*v)) << n << " is not held as a secret";
        c.set_from_json(n, "plain-secret-value");
        EXPECT_EQ(c.setting_text(n).find("plain-secret-value"), std::string::npos) << n;
    }
}

// Sets this process's soft limits on open files and processes for the life of the object, and
// puts the old ones back. An unset one is raised to the hard limit, so that the bound a test
// expects does not depend on the shell that started it.
class SoftLimitsForTest {
public:
    SoftLimitsForTest(std::optional<rlim_t> open_files, std::optional<rlim_t> processes) {
        ::getrlimit(RLIMIT_NOFILE, &files_);
        ::getrlimit(RLIMIT_NPROC, &processes_);
        set(RLIMIT_NOFILE, files_, open_files);
        set(RLIMIT_NPROC, processes_, processes);
    }
    ~SoftLimitsForTest() {
        ::setrlimit(RLIMIT_NOFILE, &files_);
        ::setrlimit(RLIMIT_NPROC, &processes_);
    }
    SoftLimitsForTest(const SoftLimitsForTest&) = delete;
    SoftLimitsForTest& operator=(const SoftLimitsForTest&) = delete;
    // The hard limits let the soft ones reach what a test asked for.
    bool in_force() const { return in_force_; }

private:
    void set(int resource, const rlimit& old, std::optional<rlim_t> wanted) {
        rlimit next = old;
        next.rlim_cur = wanted.value_or(old.rlim_max);
        if (next.rlim_cur > old.rlim_max || ::setrlimit(resource, &next) != 0) in_force_ = false;
    }
    rlimit files_{}, processes_{};
    bool in_force_ = true;
};

// The soft limits under which the bound is the fixed one, wherever the test runs.
bool roomy_limits(const SoftLimitsForTest& limits) {
    return limits.in_force() && BackupConfig::max_thread_count() == BackupConfig::kMaxThreadCount;
}

// A worker count, an export budget, an incremental window or an SMTP port outside its range is
// refused as it is read, from the file or from --set, never narrowed or wrapped into one the run
// can take.
TEST(BackupConfigRanges, NumbersOutsideTheirRangesAreRefused) {
    const SoftLimitsForTest limits(std::nullopt, std::nullopt);
    if (!roomy_limits(limits)) GTEST_SKIP() << "this machine's hard limits allow fewer than 200 workers";
    const std::string threads = R"(Invalid value for setting "thread_count": expected a whole number from 1 to 200, got )";
    const std::string minutes = R"(Invalid value for setting "timeout_minutes": expected a number from 1 to 1000000, got )";
    const std::string days = R"(Invalid value for setting "incremental_days": expected a number of days from 0 )"
                             R"((0: no incremental window), got )";
    const std::string port = R"(Invalid value for setting "smtp_port": expected a whole number from 1 to 65535, got )";
    struct Case {
        const char* setting;
        const char* value;  // as JSON and as --set text alike
        std::string refusal;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"thread_count", "1", ""},
        {"thread_count", "200", ""},
        {"thread_count", "0", threads + "0"},
        {"thread_count", "-4", threads + "-4"},
        {"thread_count", "201", threads + "201"},
        {"thread_count", "100000", threads + "100000"},
        {"thread_count", "3000000000", threads + "3000000000"},
        {"timeout_minutes", "1", ""},
        {"timeout_minutes", "1.5", ""},
        {"timeout_minutes", "1000000", ""},
        {"timeout_minutes", "0.5", minutes + "0.5"},
        {"timeout_minutes", "0", minutes + "0"},
        {"timeout_minutes", "-30", minutes + "-30"},
        {"timeout_minutes", "1000000.5", minutes + "1000000.5"},
        {"timeout_minutes", "1e18", minutes + "1e+18"},
        {"incremental_days", "0", ""},
        {"incremental_days", "0.5", ""},
        {"incremental_days", "36500", ""},
        {"incremental_days", "-1", days + "-1"},
        {"incremental_days", "-0.25", days + "-0.25"},
        {"smtp_port", "1", ""},
        {"smtp_port", "465", ""},
        {"smtp_port", "65535", ""},
        {"smtp_port", "0", port + "0"},
        {"smtp_port", "-1", port + "-1"},
        {"smtp_port", "65536", port + "65536"},
        {"smtp_port", "99999", port + "99999"},
    };
    TempDir dir;
    const std::string file = (dir / "settings.json").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " " + c.value);
        const std::string from_file = load_error(std::string("{\"") + c.setting + "\": " + c.value + "}", dir);
        std::string from_override = "<no error>";
        try {
            BackupConfig().apply_override(std::string(c.setting) + "=" + c.value);
        } catch (const ConfigurationError& e) {
            from_override = e.message();
        }
        if (c.refusal.empty()) {
            EXPECT_EQ(from_file, "<no error>");
            EXPECT_EQ(from_override, "<no error>");
        } else {
            EXPECT_EQ(from_file, file + ": " + c.refusal);
            EXPECT_EQ(from_override, c.refusal);
        }
    }
}

// Fewer workers where this machine's limits would not carry 200 of them with their connections,
// files and threads; never fewer than one.
TEST(BackupConfigRanges, ThreadCountBoundFollowsTheMachinesLimits) {
    struct Case {
        std::optional<rlim_t> open_files, processes;
        std::int64_t most;
        const char* because;  // the limit named in the refusal; nullptr: none
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 200, nullptr},
        {200, std::nullopt, 34, " (this machine's limit on open files)"},
        {67, std::nullopt, 1, " (this machine's limit on open files)"},
        {std::nullopt, 164, 25, " (this machine's limit on processes)"},
        {300, 164, 25, " (this machine's limit on processes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.open_files.value_or(0)) + " files, " + std::to_string(c.processes.value_or(0)) +
                     " processes");
        std::int64_t most = 0;
        std::string refusal;
        {
            const SoftLimitsForTest limits(c.open_files, c.processes);
            if (!limits.in_force()) continue;
            if (!c.open_files && !c.processes && !roomy_limits(limits)) continue;
            most = BackupConfig::max_thread_count();
            try {
                BackupConfig().apply_override("thread_count=" + std::to_string(c.most + 1));
            } catch (const ConfigurationError& e) {
                refusal = e.message();
            }
        }
        EXPECT_EQ(most, c.most);
        EXPECT_EQ(refusal, "Invalid value for setting \"thread_count\": expected a whole number from 1 to " +
                               std::to_string(c.most) + (c.because ? c.because : "") + ", got " +
                               std::to_string(c.most + 1));
    }
}

// A number the setting's kind cannot hold names the setting and where it stands in the file, as a
// JSON error does, never the parser's own text.
TEST(BackupConfigLoad, NumberTooLargeForItsSettingNamesLineAndColumn) {
    struct Case {
        const char* label;
        std::string text;
        std::string message;  // after the file's path
    };
    const std::string whole = "the number does not fit a whole number";
    const std::vector<Case> cases = {
        {"past any number", "{\n  \"thread_count\": 1e400\n}\n",
         R"(: Invalid value for setting "thread_count" at line 2, column 19: )" + whole},
        {"past any number, below zero", "{\"timeout_minutes\":  -1e400}",
         R"(: Invalid value for setting "timeout_minutes" at line 1, column 22: the number does not fit a number)"},
        {"one past the largest whole number", "{\"days_to_delete\": 9223372036854775808}",
         R"(: Invalid value for setting "days_to_delete" at line 1, column 20: )" + whole},
        {"past 64 bits", "{\n\t\"smtp_port\":\n\t\t100000000000000000000}",
         R"(: Invalid value for setting "smtp_port" at line 3, column 3: )" + whole},
        {"below the smallest whole number", "{\"smtp_port\": -9223372036854775809}",
         R"(: Invalid value for setting "smtp_port" at line 1, column 15: )" + whole},
        {"the key given twice", "{\"thread_count\": 4,\n \"thread_count\": 1e19}",
         R"(: Invalid value for setting "thread_count" at line 2, column 18: )" + whole},
        {"after texts holding quotes, commas and braces",
         "{\"org_name\": \"a\\\"b,}\", \"tags\": [\"x]\", \"{y,\"], \"thread_count\": 99999999999999999999}",
         R"(: Invalid value for setting "thread_count" at line 1, column 63: )" + whole},
        {"in a list", "{\"tags\": [\"a\", 1e999]}",
         R"(: Invalid value for setting "tags" at line 1, column 16: the number does not fit a number)"},
        {"no setting", "[1, 2e308]", ": the number at line 1, column 5 does not fit a number"},
    };
    TempDir dir;
    const std::string file = (dir / "settings.json").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string expected = (c.label == std::string("no setting") ? "Settings file " + file : file) + c.message;
        EXPECT_EQ(load_error(c.text, dir), expected);
    }
    // From --set, where there is no position.
    try {
        BackupConfig().apply_override("thread_count=99999999999999999999");
        ADD_FAILURE() << "accepted";
    } catch (const ConfigurationError& e) {
        EXPECT_EQ(e.message(), R"(Invalid value for setting "thread_count": )" + whole);
    }
}

// The command's look at the settings once all are in: what the run could not mean as written is
// refused naming the setting; the rest is put in the form the engine compares.
TEST(BackupConfigRun, RefusesWhatTheRunCannotMeanNamingTheSetting) {
    struct Case {
        const char* label;
        std::vector<std::string> sets;  // over a password sign-in with every setting it needs
        std::string refusal;            // empty: accepted
    };
    const std::string proxy = std::string(R"(Invalid value for setting "proxy_string": Proxy URL/port in unsupported )") +
                              "format. Use format: proxy.example.com:8080 or http://proxy.example.com:8080";
    const std::string portal = R"(Invalid value for setting "portal_url": expected an https address without a query or )"
                               R"(fragment, such as https://gis.example.org/portal (plain http only to this machine), got )";
    const std::string prefix = R"(Invalid value for setting "filename_prefix": expected the start of a folder's name, )"
                               R"(without "/", "\" or NUL (\u0000), and not "." or "..", got )";
    const std::vector<Case> cases = {
        {"every setting there", {}, ""},
        {"no portal address", {"portal_url="},
         R"(Setting "portal_url" is missing or empty: the address of the organization or portal to back up)"},
        {"no backup folder", {"save_path="},
         R"(Setting "save_path" is missing or empty: the folder under which the backup is made)"},
        {"a password without its user", {"username="},
         R"(Setting "username" is missing or empty: the account that signs in with the password)"},
        {"no password and no refresh token", {"password="},
         R"(Setting "oauth_refresh_token" is missing or empty: without a password the run signs in with a )"
         R"(refresh token, and none is kept from an earlier run)"},
        {"a refresh token without its application", {"password=", "oauth_refresh_token=rt"},
         R"(Setting "oauth_client_id" is missing or empty: the application the refresh token was issued to)"},
        {"a refresh token with its application, no user name",
         {"password=", "username=", "oauth_refresh_token=rt", "oauth_client_id=app"}, ""},
        {"a password needs no application", {"oauth_client_id="}, ""},
        {"a proxy host and port", {"proxy_string= proxy.example.com:8080 "}, ""},
        {"a proxy URL with a user", {"proxy_string=http://u:p@10.1.2.3:3128"}, ""},
        {"a blank proxy", {"proxy_string=   "}, ""},
        {"a proxy without a port", {"proxy_string=proxy.example.com"}, proxy},
        {"a proxy URL without a port", {"proxy_string=http://proxy.example.com"}, proxy},
        {"a proxy on port 0", {"proxy_string=proxy.example.com:0"}, proxy},
        {"a proxy port in words", {"proxy_string=proxy.example.com:http"}, proxy},
        {"a proxy port past 65535", {"proxy_string=proxy.example.com:65536"}, proxy},
        {"a proxy without a host", {"proxy_string=:8080"}, proxy},
        {"storage elsewhere", {"storage_type=disk"},
         R"(Invalid value for setting "storage_type": "disk" is not one of its choices "local", "s3" or "azure" )"
         R"((in any letter case))"},
        {"a choice misspelt", {"sort_option=by owner"},
         R"(Invalid value for setting "sort_option": "by owner" is not one of its choices "item type", )"
         R"("owner-item type", "Owner-Folder-Item Type" or "Group-Item Type" (in any letter case))"},
        // The portal client's own rule: https, or plain http to this machine.
        {"a portal of this machine over http", {"portal_url=http://127.0.0.1:8080/portal"}, ""},
        {"localhost over http", {"portal_url=http://localhost:7080/portal/"}, ""},
        {"the IPv6 loopback over http", {"portal_url=http://[::1]:7080/portal"}, ""},
        {"https in capitals", {"portal_url=HTTPS://GIS.example.org/portal"}, ""},
        {"an organization's address", {"portal_url=https://myorg.maps.arcgis.com"}, ""},
        {"a file address", {"portal_url=file:///srv/portal"}, portal + "an address without a host name"},
        {"a file address without slashes", {"portal_url=file:/srv/portal"}, portal + "an address without https://"},
        {"a host name alone", {"portal_url=gis.example.org/portal"}, portal + "an address without https://"},
        {"a scheme alone", {"portal_url=https://"}, portal + "an address without a host name"},
        {"a query", {"portal_url=https://gis.example.org/portal?token=abc"}, portal + "an address with a query or fragment"},
        {"a fragment", {"portal_url=https://gis.example.org/portal#home"}, portal + "an address with a query or fragment"},
        {"a user and password", {"portal_url=https://admin:hunter2@gis.example.org/portal"},
         portal + "an address with a user name"},
        {"plain http elsewhere", {"portal_url=http://gis.example.org/portal"},
         portal + "plain http to gis.example.org, which is not this machine"},
        {"plain http to a loopback-looking name", {"portal_url=http://127.example.com/portal"},
         portal + "plain http to 127.example.com, which is not this machine"},
        {"another scheme", {"portal_url=ftp://gis.example.org/portal"}, portal + "an address of the scheme ftp"},
        {"a backup folder holding NUL", {std::string("save_path=/srv/back\0ups", 23)},
         R"(Invalid value for setting "save_path": expected a folder's path without NUL (\u0000), got "/srv/back\u0000ups")"},
        {"a prefix with a dot", {"filename_prefix=Nightly.Backup"}, ""},
        {"a prefix of two dots and more", {"filename_prefix=..Nightly"}, ""},
        {"no prefix", {"filename_prefix="}, ""},
        {"a prefix with a slash", {"filename_prefix=nightly/backup"}, prefix + R"("nightly/backup")"},
        {"a prefix with a backslash", {"filename_prefix=CITY\\nightly"}, prefix + R"("CITY\\nightly")"},
        {"a prefix of two dots", {"filename_prefix=.."}, prefix + R"("..")"},
        {"a prefix of one dot", {"filename_prefix=."}, prefix + R"(".")"},
        {"a prefix holding NUL", {std::string("filename_prefix=a\0b", 19)}, prefix + R"("a\u0000b")"},
    };
    const std::regex named(R"re(^(?:Invalid value for setting|Setting) "([a-z0-9_]+)")re");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BackupConfig config;
        for (const char* set : {"username=admin", "password=pw", "portal_url=https://gis.example.org/portal",
                                "save_path=/srv/backups"})
            config.apply_override(set);
        for (const auto& set : c.sets) config.apply_override(set);
        std::string refusal;
        try {
            config.prepare_for_run();
        } catch (const SettingError& e) {
            refusal = e.message();
            std::smatch m;
            ASSERT_TRUE(std::regex_search(refusal, m, named)) << refusal;
            EXPECT_EQ(e.setting(), m[1].str()) << "the refusal knows the setting it names";
        }
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_EQ(refusal.find("hunter2"), std::string::npos) << refusal;
    }
}

TEST(BackupConfigRun, WritesTheStorageTypeAndThePortalAddressAsTheEngineComparesThem) {
    struct Case {
        const char* storage_type;
        const char* portal_url;
        const char* stored_type;
        const char* stored_url;
    };
    const Case cases[] = {
        {"local", "https://gis.example.org/portal", "local", "https://gis.example.org/portal"},
        {"S3", "https://gis.example.org/portal/", "s3", "https://gis.example.org/portal"},
        {"Azure", "https://gis.example.org/portal///", "azure", "https://gis.example.org/portal"},
        {"LOCAL", "https://myorg.maps.example.com/", "local", "https://myorg.maps.example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.portal_url);
        BackupConfig config;
        config.username = "admin";
        config.password = Secret("pw");
        config.save_path = "/srv/backups";
        config.storage_type = c.storage_type;
        config.portal_url = c.portal_url;
        ASSERT_NO_THROW(config.prepare_for_run());
        EXPECT_EQ(config.storage_type, c.stored_type);
        EXPECT_EQ(config.portal_url, c.stored_url);
    }
}

// docs/configuration.md has one table row per setting: `name` | kind | default | meaning. Each row's
// kind and default are what the code holds, so the page cannot drift from the settings.
struct DocumentedSetting {
    std::string kind, default_text;
};

std::map<std::string, DocumentedSetting> documented_settings() {
    std::map<std::string, DocumentedSetting> rows;
    std::istringstream page(read_file(source_dir() / "docs" / "configuration.md"));
    const std::regex row(R"(^\| `([a-z0-9_]+)` \| ([^|]+?) \| ([^|]+?) \|)");
    std::smatch m;
    for (std::string line; std::getline(page, line);)
        if (std::regex_search(line, m, row)) rows[m[1]] = {m[2], m[3]};
    return rows;
}

// The kind and default the page must show for a setting, read from a default configuration.
DocumentedSetting expected_setting(const std::string& name) {
    const BackupConfig defaults;
    const auto value = defaults.get_setting(name);
    if (!value) {  // an optional setting, absent until set: a list or a text
        BackupConfig probe;
        try {
            probe.set_from_json(name, nlohmann::json::array());
            return {"list or null", "`null`"};
        } catch (const ConfigurationError&) {
            return {"text or null", "`null`"};
        }
    }
    return std::visit(
        [](const auto& v) -> DocumentedSetting {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>)
                return {"flag", v ? "`true`" : "`false`"};
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return {"whole number", "`" + std::to_string(v) + "`"};
            else if constexpr (std::is_same_v<T, double>)
                return {"number", "`" + setting_value_text(SettingValue(v)) + "`"};
            else if constexpr (std::is_same_v<T, std::string>)
                return {"text", "`" + nlohmann::json(v).dump() + "`"};
            else if constexpr (std::is_same_v<T, std::vector<std::string>>)
                return {"list", "`" + nlohmann::json(v).dump() + "`"};
            else if constexpr (std::is_same_v<T, Secret>)
                return {"secret", v.empty() ? "empty" : "set"};
            else
                return {"unknown", "unknown"};
        },
        *value);
}

TEST(BackupConfigDocs, SettingsPageListsEverySettingWithItsKindAndDefault) {
    const auto rows = documented_settings();
    const auto& names = BackupConfig::setting_names();
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto row = rows.find(name);
        if (row == rows.end()) {
            ADD_FAILURE() << "docs/configuration.md has no row for the setting " << name;
            continue;
        }
        const auto expected = expected_setting(name);
        EXPECT_EQ(row->second.kind, expected.kind);
        EXPECT_EQ(row->second.default_text, expected.default_text);
    }
    for (const auto& [name, row] : rows)
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end())
            << "docs/configuration.md names " << name << ", which is no setting";
}

// A setting with fixed choices names each of them on its row, so the page and the command's check
// cannot drift apart.
TEST(BackupConfigDocs, SettingsPageNamesEveryFixedChoice) {
    std::map<std::string, std::string> rows;
    std::istringstream page(read_file(source_dir() / "docs" / "configuration.md"));
    const std::regex row(R"(^\| `([a-z0-9_]+)` \|)");
    std::smatch m;
    for (std::string line; std::getline(page, line);)
        if (std::regex_search(line, m, row)) rows[m[1]] = line;
    ASSERT_FALSE(BackupConfig::fixed_choices().empty());
    for (const auto& setting : BackupConfig::fixed_choices()) {
        ASSERT_TRUE(rows.contains(setting.name)) << setting.name;
        const auto& text = rows.at(setting.name);
        for (const auto& choice : setting.choices)
            EXPECT_NE(text.find(choice.empty() ? "`\"\"`" : "`" + choice + "`"), std::string::npos)
                << setting.name << ": " << choice << "\n" << text;
    }
}

}  // namespace
}  // namespace vellumir
