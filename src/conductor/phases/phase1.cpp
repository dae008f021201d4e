// Phase 1: everything the later phases take for granted, in a fixed order.

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "companions/files/cleanup.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/config.hpp"
#include "companions/run/feature_switches.hpp"
#include "companions/runtime/error_log.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/ascii.hpp"
#include "companions/text/redact.hpp"
#include "companions/files/destination_probes.hpp"
#include "companions/runtime/memory_manager.hpp"
#include "companions/text/localization.hpp"
#include "companions/net/session.hpp"
#include "companions/run/state.hpp"
#include "conductor/steps.hpp"

namespace vellumir::conductor {

using logging::root;

namespace {

// The settings the dump shows beside the configuration's own two lists.
constexpr std::array<std::string_view, 8> kAddedDumpSettings = {
    "storage_type", "is_agol", "portal_url", "filename_prefix", "nonadmin_version", "from_parameters_file",
    "incremental_capable", "schedule_name",
};

// A text of exactly 200 characters is logged whole; one of 201 is cut to its first 80 and gets
// "...", so it shows as 83.
constexpr std::size_t kDumpLongText = 200;
constexpr std::size_t kDumpCutTo = 80;

// Trims blanks at both ends and keeps those inside: " web map\t" starts at 1, ends at 7 and comes
// back as the 7 characters "web map". An all-blank or empty text has to return early, because
// substr would throw on a start of npos.
std::string strip(std::string s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// Counts characters, not bytes, so that a cut never splits one.
std::size_t utf8_length(const std::string& s) {
    // Every byte except a continuation byte (10xxxxxx) starts a character, so "é", stored as C3
    // A9, counts once. The mask keeps only the two top bits, which makes the test work for signed
    // char too.
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Stops at the lead byte of the first character too many, so the last kept character has all its
// bytes. For "aéb" and 2 characters it breaks at byte 3 and returns "aé"; a shorter text comes
// back whole.
std::string utf8_prefix(const std::string& s, std::size_t chars) {
    std::size_t i = 0, seen = 0;
    while (i < s.size()) {
        if ((s[i] & 0xC0) != 0x80) {
            if (seen == chars) break;
            ++seen;
        }
        ++i;
    }
    return s.substr(0, i);
}

void log_config_dump(const BackupConfig& config) {
    std::set<std::string> names(BackupConfig::REQUIRED_ATTRS.begin(), BackupConfig::REQUIRED_ATTRS.end());
    names.insert(BackupConfig::BEHAVIORAL_ATTRS.begin(), BackupConfig::BEHAVIORAL_ATTRS.end());
    for (const auto name : kAddedDumpSettings) names.emplace(name);
    for (const auto& name : names) {  // std::set: plain character order, no duplicates
        // Secrets are dropped by name before their value is even fetched.
        if (BackupConfig::is_secret(name)) continue;
        const auto value = config.get_setting(name);
        std::string text;
        // An unset setting still gets its line, which tells it apart from one set to an empty
        // text.
        if (!value) {
            text = "(not set)";
        } else if (const auto* s = std::get_if<std::string>(&*value)) {
            text = utf8_length(*s) > kDumpLongText ? utf8_prefix(*s, kDumpCutTo) + "..." : *s;
        } else {
            text = setting_value_text(*value);
        }
        // A setting's text can still carry a credential (a URL with user:password@).
        root().info("Config: " + name + " = " + sanitize_for_log(text));
    }
}

void print_banner(const BackupState& state, const BackupConfig& config, const std::string& start_text) {
    std::string banner = "Vellumir for ArcGIS Online and Portal for ArcGIS v" + config.version;
    if (config.nonadmin_version) banner += " NONADMIN";
    banner += "\nStart Time: " + start_text + "\n";
    banner += "Support available at " + std::string(PRODUCT_LINKS.support_email) + ".\n\n";
    banner += "Backup process starting. Make sure your computer does not sleep and has available disk space.\n";
    banner += "Backup zip files open with " + std::string(kZipToolAdvice) + ".\n";
    _print(state, banner);
}

// Has to run after setup_session and _setup_proxy, since the check goes out over state.session. A
// failed check costs one debug line and the run goes on.
void run_update_check(const BackupState& state, const BackupConfig& config) {
    if (state.status_writer) return;  // headless runs have nobody to tell
    try {
        const auto notice = run_services().check_for_update(state.session, config.version, true);
        if (notice && !notice->empty()) {
            _print(state, *notice);
            _print(state, "");
        }
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG, "Startup update check failed");
    }
}

// Settles the flags before any thread starts, and probes only local storage that is not on a
// network path. With storage_type "local" and a share as the folder, _av_network_share becomes
// true, _av_local false, and no probe runs. state->dirName must be set by now, as it stands in for
// an empty save_path.
void start_av_probe(const ConfigPtr& config, const StatePtr& state) {
    state->_av_base_dir = !config->save_path.empty() ? config->save_path : state->dirName;
    const bool local = config->storage_type == "local";
    const bool network = local && is_network_path(state->_av_base_dir);
    state->_av_local = local && !network;
    state->_av_network_share = network;
    if (!state->_av_local) return;
    try {
        // The probe owns its state and folder: it may outlive the run's wait for it.
        state->_av_thread = RunThread::start("av-probe", [state, base = state->_av_base_dir] {
            state->register_log_thread();
            try {
                // The result reaches the run only through this call; when the measurement throws,
                // nothing is set.
                state->_av_status.set(measure_write_profile(base));
            } catch (const std::exception&) {
                root().log_exception(logging::DEBUG, "Antivirus probe failed");
            }
        });
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG, "Could not start antivirus probe");
    }
}

}  // namespace

Breadcrumb _rb_phase1_initialize(const ConfigPtr& config, const StatePtr& state, StartTime start_time, LogRefs& log_refs) {
    const std::string start_text = format_datetime_short(start_time);
    auto [_eb, _bc] = _rb_make_breadcrumb_helpers(state);

    // Each of these marks names the step about to begin, so after a hang or a crash the last one
    // points to the step that did not return.
    _eb("before set_error_log_save_path");
    set_error_log_save_path(config->save_path);
    _eb("before _cleanup_mei");
    _cleanup_mei();
    _eb("before memory_manager");
    allocate_padding();
    log_memory_status("startup");
    _eb("before banner print");
    print_banner(*state, *config, start_text);
    _eb("before install_stream_filters");
    install_stream_filters();
    _eb("before setup_session");
    // Sized from the thread count plus 15: a run with 5 threads asks for 20.
    state->session = setup_session(static_cast<int>(config->thread_count + 15));
    // Needs the session just made, because it puts the proxies on it. An unusable proxy setting
    // throws here, before a backup folder has been created.
    _setup_proxy(*config, *state);
    _eb("before beacon");
    run_update_check(*state, *config);
    _eb("after beacon");

    state->username = config->username;
    state->password = config->password;
    state->portal_url = config->portal_url;
    state->org_name = config->org_name;
    state->is_agol = config->is_agol;
    state->verbose = config->verbose;
    state->version = config->version;
    state->tag_backup_items = config->tag_backup_items;
    {
        std::lock_guard lock(state->threadLock);
        state->_inline_tagged_ids.clear();
    }
    state->backup_hflv_data = config->backup_hflv_data;
    state->zip_results = config->zip_results;
    state->nonadmin_version = config->nonadmin_version;
    state->include_group_shared = config->include_group_shared;
    state->incremental_capable = config->incremental_capable;
    state->delete_local = config->delete_local;
    state->sort_option = config->sort_option;
    state->item_types = config->item_types;
    state->full_scan = config->full_scan;
    state->get_sd = config->get_sd;
    state->protect_items = config->protect_items;
    // Emptied first, so a state that already holds types does not collect them twice.
    state->exclude_types.clear();
    // Stored lower-case and trimmed, " Web Map " as "web map"; whatever is compared with this list
    // must be lower-cased too.
    for (const auto& t : config->exclude_types) state->exclude_types.push_back(strip(ascii::lower(t)));
    // Minutes become seconds before the cast, so a fraction survives: 1.5 gives 90, where casting
    // first would give 60.
    state->timeout_limit = static_cast<std::int64_t>(config->timeout_minutes * 60);
    state->get_dependencies = config->get_dependencies;

    state->semaphore = std::make_shared<BoundedSemaphore>(static_cast<int>(config->thread_count));
    state->item_registry = std::make_shared<ItemRegistry>();

    state->emailList = config->email_list;
    state->from_email_original = config->from_email;
    state->from_pass_original = config->from_pass;
    state->smtp_server = config->smtp_server;
    state->smtp_port = config->smtp_port;
    state->smtp_username = config->smtp_username;
    state->smtp_password = config->smtp_password;

    // Whole seconds as text: 1700000000.9 becomes "1700000000".
    state->cleanup_time = std::to_string(static_cast<std::int64_t>(wall_now()));
    // A clock reading of its own, not the start_time argument, which only supplies the text for
    // the banner and the log.
    state->start_time = wall_now();

    const std::string dir_name = _create_backup_directory(*config);
    // State and configuration must carry the same folder name. It is set before the probe, the
    // status writer and the logging setup, which all depend on it.
    state->dirName = dir_name;
    config->dir_name = dir_name;

    start_av_probe(config, state);
    if (state->status_writer) state->status_writer->set_backup_dir(dir_name, config->storage_type);

    auto pipeline = _setup_logging(dir_name, *state);
    // The caller keeps these handles for the whole run; the last phase passes them to
    // _shutdown_logging.
    log_refs.logger = pipeline.logger;
    log_refs.listener = pipeline.listener;
    log_refs.file_handler = pipeline.file_handler;
    log_refs.queue_handler = pipeline.queue_handler;
    // The root logger lives for the whole process; the state only borrows it.
    state->logger = std::shared_ptr<logging::Logger>(std::shared_ptr<void>(), pipeline.logger);
    state->file_handler = pipeline.file_handler;

    // These facts were known earlier but wait until the log pipeline for the backup folder stands.
    root().info("Start time: " + start_text);
    root().info("Cleanup timestamp: " + state->cleanup_time);
    root().info("Backup directory: " + dir_name);
    root().info("Version: " + config->version);
    log_config_dump(*config);
    // An archive an earlier run was ended while writing is as large as what it wrote, and no
    // later step would ever look at it again.
    remove_partial_archives(config->save_path, config->filename_prefix, nullptr);
    run_services().start_progress_watchdog();
    _bc("run_backup entered, logging initialized");
    return _bc;
}

}  // namespace vellumir::conductor
