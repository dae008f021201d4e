#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"

#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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
        cfg.apply_override(c.assignment);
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

}  // namespace
}  // namespace vellumir
