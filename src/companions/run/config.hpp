#pragma once
// The run configuration as the host supplies it: one typed field per setting, loaded from the
// host's JSON settings (keys are the field names) and adjusted by `--set name=value` overrides.
//
// Secret settings are held as `Secret` (companions/secrets/secret.hpp), which has no stream or
// fmt output and no implicit conversion: a secret reaches text only through an explicit reveal().

#include "companions/secrets/secret.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellumir {

// A setting's value as a lookup by name answers it. std::monostate is the dynamic language's None.
using SettingValue =
    std::variant<std::monostate, bool, std::int64_t, double, std::string, std::vector<std::string>, Secret>;

struct BackupConfig {
    // Identity and destination.
    std::string username;
    Secret password;
    std::string portal_url;
    std::string org_name;
    bool is_agol = true;
    std::string save_path;
    std::string filename_prefix = "Backup";
    std::string storage_type = "local";  // "local", "azure" or "s3"
    std::string version;
    Secret oauth_refresh_token;
    Secret oauth_client_id;
    std::optional<std::string> oauth_keyring_service;
    Secret proxy_string;
    Secret azure_connection_string;
    Secret s3_access_key;
    Secret s3_secret_key;

    // Scope and searches.
    bool nonadmin_version = false;
    std::string owner_filter;
    std::string sort_option = "item type";
    std::string item_types = "All Items";
    bool full_scan = false;
    bool include_group_shared = false;
    bool only_authoritative = false;
    std::vector<std::string> groups;
    std::vector<std::string> folders;
    std::vector<std::string> tags;
    std::vector<std::string> categories;
    std::optional<std::vector<std::string>> exclude_categories;
    std::optional<std::vector<std::string>> exclude_tags;
    std::vector<std::string> exclude_types;
    std::vector<std::string> exclude_ids;
    std::vector<std::string> exclude_groups;
    double incremental_days = 0;  // 0: no incremental window
    bool incremental_capable = false;

    // Export behaviour.
    std::int64_t thread_count = 4;
    double timeout_minutes = 120;
    std::string get_sd = "no";  // only "yes" includes service definition files
    bool get_service_definitions = true;
    bool skip_deprecated = false;
    bool get_empty = false;
    bool get_dependencies = false;
    bool backup_hflv_data = false;
    std::string protect_items;  // "Protect", "Unprotect" or anything else: leave items as they are
    bool tag_backup_items = false;
    bool verbose = false;

    // Finishing.
    bool zip_results = false;
    bool delete_local = false;
    std::int64_t days_to_delete = 0;  // 0: keep every backup
    bool keep_monthly = false;
    bool revalidate_zips = false;     // re-test every zip archive of the backup before the report
    bool cleanup_dry_run = false;     // retention names what it would delete and deletes nothing

    // Cloud destinations (storage_type "azure" or "s3").
    std::string azure_container;
    std::string s3_bucket;
    std::string s3_region = "us-east-1";
    std::string s3_endpoint;          // empty: AWS (virtual-hosted); set: path-style at this address

    // Notification.
    std::vector<std::string> email_list;
    Secret from_email;
    Secret from_pass;
    std::string smtp_server;
    std::int64_t smtp_port = 587;
    Secret smtp_username;
    Secret smtp_password;

    // Scheduling; absent for an on-demand run.
    std::optional<std::string> schedule_name;
    std::optional<std::string> schedule_id;

    // Written by the run.
    std::string dir_name;
    // The configuration's own oauth_refresh_token, kept when one kept by an earlier run stands in
    // for it: a kept token records which file token it followed.
    Secret oauth_refresh_token_in_file;
    bool from_parameters_file = false;  // true when the settings came from a parameter file

    // Names written to the start-up configuration dump.
    static const std::vector<std::string>& REQUIRED_ATTRS;
    static const std::vector<std::string>& BEHAVIORAL_ATTRS;
    // The settings the dump never shows.
    static const std::vector<std::string>& SECRET_ATTRS;

    // Every key must be a setting name and every value of that setting's kind and range; a
    // violation is a ConfigurationError naming the key (a SettingError for a known setting). from_json_file names the file too (and the
    // line and column of a number the setting cannot hold) and sets from_parameters_file.
    static BackupConfig from_json(const nlohmann::json& settings);
    static BackupConfig from_json_file(const std::filesystem::path& path);

    // "name=value" as the host's --set gives it; the value is parsed by the setting's kind
    // (flags: true/false/1/0; lists: a JSON array or comma-separated text). Answers the setting's
    // name, so that a later refusal of it can say that its value came from --set.
    std::string apply_override(std::string_view assignment);
    // One setting from JSON, checked like a key of from_json.
    void set_from_json(const std::string& name, const nlohmann::json& value);

    // nullopt when the configuration has no such setting (the dump shows "(not set)").
    std::optional<SettingValue> get_setting(std::string_view name) const;
    // The value in its plain text form as the dynamic language prints it; "(not set)" for a
    // setting the configuration does not have; secrets never appear in the clear.
    std::string setting_text(std::string_view name) const;

    // The most export workers a run may have: kMaxThreadCount, or fewer where this process's soft
    // limits on open files or processes allow fewer. Two hundred exports at once is already far
    // past what a portal serves well (its export jobs queue on its own server), and their
    // connections, files and threads stay within the usual limit of 1024 open files.
    static constexpr std::int64_t kMaxThreadCount = 200;
    static std::int64_t max_thread_count();
    static constexpr double kMaxTimeoutMinutes = 1e6;

    static bool is_secret(std::string_view name);
    static const std::vector<std::string>& setting_names();  // every setting, in declaration order

    // The settings whose value is one of a few texts. The engine takes any text (one it does not
    // know acts as the default does); the command refuses a value outside the choices before it
    // runs, so a typo cannot quietly change what is backed up.
    struct FixedChoices {
        std::string name;
        std::vector<std::string> choices;
        bool any_case = false;  // the engine compares the value lower-cased, or takes it as prepare_for_run writes it
    };
    static const std::vector<FixedChoices>& fixed_choices();
    // A ConfigurationError naming the first setting whose value is outside its choices, the value
    // and the choices.
    void check_fixed_choices() const;

    // The command's last look at the settings once all are in (the file, the overrides, a refresh
    // token kept by an earlier run), before anything reaches the portal: a SettingError naming
    // the first setting the run cannot mean as written (the portal address missing or one the
    // portal client refuses, the backup folder or the chosen sign-in's credentials missing, a
    // path holding NUL, a file name prefix that is not one name, a proxy the run would refuse, a
    // value outside its choices). Then writes `storage_type` in the letter case the engine
    // compares and `portal_url` without the trailing "/" that would double the next one.
    void prepare_for_run();

    // A prefix the backup folder's name can start with: no separator ("/", or "\" that another
    // system reads as one), no NUL, not "." or "..".
    static bool usable_filename_prefix(std::string_view prefix);
};

// A SettingValue in the dynamic language's plain text form (str(), not repr()).
std::string setting_value_text(const SettingValue& value);

}  // namespace vellumir
