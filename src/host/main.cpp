// vellumir: runs one backup from a JSON configuration file.
//
//   vellumir backup --config FILE [--set name=value ...]
//
// Exit status: 0 for a run that saved every item in full or ended with a handled warning, 1 for
// a failure, 2 for a run that ended with items not backed up, 3 for one that saved every item but
// some only in part or in a lesser form, 4 for a backup whose upload failed or was only partly
// done, 64 for a command line or settings it cannot use, and for a run stopped from outside
// 128 + the signal's number: 130 (Ctrl-C), 143 (SIGTERM), 129 (SIGHUP).

#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/allocator.hpp"
#include "companions/text/redact.hpp"
#include "companions/run/state.hpp"
#include "companions/files/storage_backend.hpp"
#include "companions/run/storage.hpp"
#include "auth/auth.hpp"
#include "beacon/update_notice.hpp"
#include "conductor/run_backup.hpp"
#include "host/exit_status.hpp"
#include "host/stop_signals.hpp"

namespace {

// A command line or settings the program cannot use (sysexits' EX_USAGE), whatever the parser's
// own code.
constexpr int kUsageError = 64;

constexpr const char* kExitStatuses =
    "Exit status:\n"
    "  0    every item saved in full, or a handled warning (nothing to back up)\n"
    "  1    a failure\n"
    "  2    a run that ended with items not backed up\n"
    "  3    every item saved, but some only in part or in a lesser form (partial,\n"
    "       GeoPackage, Shapefile or CSV only, contents not verified)\n"
    "  4    the backup was not delivered: its upload to S3 or Azure failed or was only\n"
    "       partly done; what was saved is on the local disk (the upload warning is in\n"
    "       Results.txt, or beside the archive with zip_results)\n"
    "  64   a usage error: an unknown subcommand, a missing or invalid option, a setting\n"
    "       the command cannot use; nothing is run\n"
    "  129  stopped by SIGHUP (the terminal or session closed)\n"
    "  130  cancelled with Ctrl-C\n"
    "  143  stopped by SIGTERM (systemctl stop, timeout, a shutdown)\n"
    "A stop during the archive or the upload ends with the signal's status, not 4: the\n"
    "folder is the night's backup, and Results.txt says what the stop left.";

// The pages to read next, where the package and `cmake --install` put them (the same names in the
// source tree, which alone holds the pages about itself: the sample portal, the benchmarks).
constexpr const char* kDocumentation =
    "Documentation (in " VELLUMIR_PACKAGE_DOCDIR ", or <prefix>/" VELLUMIR_DOCDIR "):\n"
    "  README.md                two commands, a working configuration, exit status\n"
    "  docs/configuration.md    every setting; sign-in, storage, e-mail, the credential store\n"
    "  docs/output.md           the backup folder: Results.txt, Inventory.csv, dependencies.html\n"
    "  docs/scheduling.md       a nightly run with a systemd timer or cron\n"
    "  docs/security.md         where the token goes, what is refused, what is deleted, secrets\n"
    "  docs/troubleshooting.md  first-run problems: the messages and their fixes\n"
    "  docs/architecture.md     the run's phases and routes, the source layout, testing";

// VELLUMIR_UPDATE_FEED=scheme://host[:port]/org_id points the update check at another feed
// (a test or demo feed); the built-in feed is used otherwise.
bool apply_update_feed_override() {
    const char* value = std::getenv("VELLUMIR_UPDATE_FEED");
    if (value == nullptr || *value == '\0') return true;
    const std::string text(value);
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string::npos) return false;
    const auto host_end = text.find('/', scheme_end + 3);
    if (host_end == std::string::npos || host_end + 1 >= text.size()) return false;
    auto settings = vellumir::beacon::update_feed_settings();
    settings.scheme = text.substr(0, scheme_end);
    settings.host = text.substr(scheme_end + 3, host_end - scheme_end - 3);
    settings.org_id = text.substr(host_end + 1);
    if ((settings.scheme != "http" && settings.scheme != "https") || settings.host.empty() ||
        settings.org_id.find('/') != std::string::npos)
        return false;
    vellumir::beacon::set_update_feed_settings(settings);
    return true;
}

// When the configuration file was last written (seconds since the epoch); none when unknown.
std::optional<double> written_at(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// One line for a settings refusal, after where the value came from ("<file>: " or "--set: ").
int refuse_settings(const std::string& origin, const std::exception& e) {
    std::cerr << "vellumir: " << origin << vellumir::sanitize_for_log(e.what()) << "\n";
    return kUsageError;
}

int run_backup_command(const std::string& config_path, const std::vector<std::string>& overrides) {
    auto config = std::make_shared<vellumir::BackupConfig>();
    try {
        *config = vellumir::BackupConfig::from_json_file(config_path);  // its refusals name the file
    } catch (const std::exception& e) {
        return refuse_settings("", e);
    }
    std::set<std::string> from_set;  // the settings whose value --set gave
    for (const auto& assignment : overrides) {
        try {
            from_set.insert(config->apply_override(assignment));
        } catch (const std::exception& e) {
            return refuse_settings("--set: ", e);
        }
    }
    try {
        // A refresh token the portal rotated or the run renewed earlier is kept where the
        // configuration names, else in the run's token file; the file's own token may no longer be
        // valid, or be absent. A token file others could read or replace stops the run here,
        // before anything is sent; its refusal names the token file.
        vellumir::auth::use_kept_refresh_token(*config, written_at(config_path));
    } catch (const std::exception& e) {
        return refuse_settings("", e);
    }
    std::shared_ptr<vellumir::StorageBackend> backend;
    try {
        // Before the run: the engine would take a mistyped choice as its default without a word,
        // and meet a missing setting, an address it refuses or a storage setting the upload
        // cannot use only once it has asked the portal, or at the run's very end.
        config->prepare_for_run();
        backend = vellumir::make_storage_backend(*config);
        if (config->version.empty()) config->version = VELLUMIR_VERSION;
    } catch (const std::exception& e) {
        // A value --set gave is named as such; any other is the file's, one it holds or one it lacks.
        const auto* setting = dynamic_cast<const vellumir::SettingError*>(&e);
        return refuse_settings(setting && from_set.contains(setting->setting()) ? "--set: " : config_path + ": ", e);
    }
    if (!apply_update_feed_override()) {
        std::cerr << "vellumir: VELLUMIR_UPDATE_FEED must look like https://host[:port]/org_id\n";
        return 1;
    }
    auto state = std::make_shared<vellumir::BackupState>();
    vellumir::host::install_stop_handlers(state->_cancelled);

    try {
        vellumir::conductor::run_backup(config, state, backend);
    } catch (const vellumir::ExitRequest& request) {
        return request.code();
    } catch (...) {
        const auto error = std::current_exception();
        if (vellumir::is_failure_handled(error)) return 1;  // the run has reported it already
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::cerr << "vellumir: backup failed: " << vellumir::sanitize_for_log(e.what()) << "\n";
        } catch (...) {
            std::cerr << "vellumir: backup failed\n";
        }
        return 1;
    }
    return vellumir::host::finished_run_status(*state, vellumir::host::first_stop_signal());
}

}  // namespace

int main(int argc, char** argv) {
    vellumir::configure_allocator();
    CLI::App app{"Vellumir: backs up an ArcGIS Online organization or a Portal for ArcGIS portal"};
    app.require_subcommand(1);
    // The parser's own refusals start as every other line of the command's does.
    app.failure_message([](const CLI::App* parser, const CLI::Error& e) {
        return "vellumir: " + CLI::FailureMessage::simple(parser, e);
    });
    // The version the update check compares with the feed's.
    app.set_version_flag("--version", std::string("vellumir ") + VELLUMIR_VERSION, "Print the version and exit");
    const std::string footer = std::string(kExitStatuses) + "\n\n" + kDocumentation;
    app.footer(footer);
    auto* backup = app.add_subcommand("backup", "Run one backup");
    backup->footer(footer);
    std::string config_path;
    std::vector<std::string> overrides;
    backup->add_option("--config", config_path, "JSON configuration file")->required()->check(CLI::ExistingFile);
    backup->add_option("--set", overrides, "Override a setting: name=value");
    // A word where the subcommand belongs that names none: the parser would only say that a
    // subcommand is required.
    if (argc > 1 && argv[1][0] != '-') {
        const auto known = app.get_subcommands([&](CLI::App* sub) { return sub->get_name() == argv[1]; });
        if (known.empty()) {
            std::cerr << "vellumir: unknown subcommand '" << argv[1] << "'\nRun with --help for more information.\n";
            return kUsageError;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& answered) {  // --help, --version
        return app.exit(answered);
    } catch (const CLI::RequiredError& missing) {
        // The parser looks for missing options before unknown ones; a mistyped option is the
        // mistake to name, not the --config it may have stood for.
        if (const auto unknown = backup->remaining(); backup->parsed() && !unknown.empty())
            app.exit(CLI::ExtrasError(backup->get_name(), unknown));
        else
            app.exit(missing);
        return kUsageError;
    } catch (const CLI::ParseError& e) {
        app.exit(e);  // prints the parser's message
        return kUsageError;
    }
    return run_backup_command(config_path, overrides);
}
