// The run-level handlers: cancellation, an empty discovery, a configuration error, a full disk,
// and the fatal handler that takes every other failure.

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "companions/run/config.hpp"
#include "companions/runtime/error_log.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/ascii.hpp"
#include "companions/text/redact.hpp"
#include "companions/ledgers/export_preferences.hpp"
#include "companions/text/localization.hpp"
#include "companions/run/state.hpp"
#include "companions/ledgers/temp_items_left.hpp"
#include "conductor/notices.hpp"
#include "conductor/steps.hpp"
#include "tally/report.hpp"

namespace vellumir::conductor {

namespace fs = std::filesystem;
using logging::root;

namespace {

// The member pointer lets one function read either ledger under its lock. A null table and an
// empty one both mean nothing to restore; the answer holds only for the moment it was taken.
bool has_ledger_entries(BackupState& state, const nlohmann::json BackupState::*table) {
    std::lock_guard lock(state.capability_ledger_lock);
    const auto& t = state.*table;
    return !t.is_null() && !t.empty();
}

// The handlers ask these right before each reset, so no reset call is made when its ledger has no
// entries.
bool capability_records(BackupState& state) { return has_ledger_entries(state, &BackupState::reset_capabilities_dict); }
bool tile_records(BackupState& state) { return has_ledger_entries(state, &BackupState::reset_tile_settings_dict); }

// Something on the portal was changed, a temporary item made or an item worked on: the portal
// needs putting back. Once phase 6 has cleaned the portal up, only what is still recorded does.
bool portal_work_done(BackupState& state) {
    // Recorded changes and leftover temporary items count at any time; the processed count matters
    // only until portal_cleanup_done is set. A run that worked on 12 items, was cleaned up and has
    // nothing recorded therefore answers false.
    return capability_records(state) || tile_records(state) || !temp_items_left(state).empty() ||
           (!state.portal_cleanup_done.load() && state.item_registry &&
            state.item_registry->pipeline_processed_count() > 0);
}

std::string dir_name_of(const BackupState& state) { return state.dirName; }

// The phrases are compared with a lowercased error text, so new entries must be in lower case.
// They match anywhere in it, which makes a short one such as "login" cover a wide range of
// messages.
const std::array<std::string_view, 7> kKnownFailurePhrases = {
    "invalid username or password", "authentication failed", "login",   "too many invalid attempts",
    "account locked",               "directory cannot be accessed", "continuous memory pressure",
};

}  // namespace

// Must run before temporary items are searched for: an export still under way could otherwise
// create one after the search has passed. The wait is bounded, and running out of it only gives a
// warning, so the clean-up goes ahead.
void close_temp_items_for_cleanup(const BackupState& state) {
    const double wait = run_limits().temp_item_creation_wait;
    if (!close_temp_item_creation(state, wait))
        root().warning(fmt::format("Export requests still under way after {} s; a temporary item they make may "
                                   "be left on the portal.",
                                   wait));
}

// Runs the clean-up on its own thread so that a portal that does not answer cannot hold the
// handler for ever. The lambda owns copies of the state pointer and the clean-up function, because
// the thread may outlive this call.
void final_cleanup_bounded(const StatePtr& state, const RunServices& svc, double wait_seconds) {
    auto cleanup = svc.final_cleanup;
    auto thread = RunThread::start("final-cleanup", [state, cleanup] {
        state->register_log_thread();
        // Failures are dealt with inside the thread. The caller learns nothing of them and carries
        // on as after a clean finish.
        try {
            cleanup(state);
        } catch (const std::exception& e) {
            root().error("Final cleanup failed. Exception: " + _sanitize_error(e.what()));
        } catch (const CancelledInterrupt&) {
        }
    });
    // Giving up on the join does not stop the thread; it may still be deleting items while the
    // handler moves on.
    if (!thread->join_for(wait_seconds)) root().warning("final_cleanup timed out after 600s");
}

// ---------------------------------------------------------------- cancellation

void _rb_on_keyboard_interrupt(const StatePtr& state, const ConfigPtr& config, LogRefs& /*log_refs*/,
                               StartTime start_time) {
    const RunServices svc = run_services();
    // The phase is saved before current_phase is overwritten below. In the other order the saved
    // phase would read "Cancelling" instead of the one the stop came in.
    state->_cancelled_phase.set(state->current_phase.get());
    // The same handler serves a stop by the user and one for low disk space. disk_stop picks the
    // wording here and, at the end, decides whether a failure e-mail is sent: a user's
    // cancellation sends none.
    if (state->disk_stop.load())
        root().critical("Backup stopped: low disk space.");
    else
        root().info("Backup cancelled by user.");
    state->current_phase.set(std::string("Cancelling"));
    state->update_scheduled_status(std::string("Cancelling"));
    _cleanup_mei();

    // Comes before the portal check, because an export that ends during the wait can leave a
    // temporary item that portal_work_done has to see.
    close_temp_items_for_cleanup(*state);
    if (portal_work_done(*state)) {
        _print(*state, state->disk_stop.load() ? "Backup stopped (low disk). Cleaning up temporary items in portal..."
                                               : "Backup cancelled. Cleaning up temporary items in portal...");
        try {
            // Recorded settings are put back first, then the temporary items are deleted, each
            // reset only when its ledger has entries.
            if (capability_records(*state)) svc.final_sync_extract_reset(state);
            if (tile_records(*state)) svc.reset_tile_settings(state);
            _print(*state, "Cancelling: Searching for temporary items to delete...");
            final_cleanup_bounded(state, svc, run_limits().final_cleanup_join);
            // The secondary clean-up has its own guard, so its failure goes to the debug log and
            // does not turn the whole clean-up into a warning.
            try {
                svc.cleanup_agol(state);
            } catch (const std::exception&) {
                root().log_exception(logging::DEBUG, "Secondary cleanup_agol during cancel failed");
            }
            _print(*state, "Cleanup completed.");
        } catch (const std::exception& e) {
            const std::string text = _sanitize_error(e.what());
            root().error("Cleanup during cancellation failed: " + text);
            _print(*state, "Cleanup warning: " + text);
        }
    } else {
        _print(*state, "Backup cancelled.");
    }

    // Preferences learned so far are kept even for a cancelled run; failing to save them must not
    // stop the results from being written.
    try {
        save_preferences(*state);
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG, "Could not save export preferences during cancel");
    }
    // Written before the low-disk e-mail below, which sends its reader to Results.txt for the list
    // of what completed.
    _write_cancellation_results(state, config, start_time);

    if (state->disk_stop.load()) {
        try {
            if (!config->email_list.empty()) {
                std::string reason = state->disk_stop_reason.get();
                // The reason is set in the middle of a sentence, "finished because the drive ran
                // low on space.", so it has to be a clause without a capital or a full stop.
                if (reason.empty()) reason = "the drive ran low on space";
                Notice n = notice_from(*config,
                                       "The backup was stopped before it finished because " + reason +
                                           ". Results.txt in the backup folder lists what completed. Free up space, or "
                                           "use a drive with more room, and run the backup again.");
                n.dir_name = dir_name_of(*state);
                n.schedule_name = config->schedule_name.value_or("");
                send_failure_email(n);
            }
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, "Low-disk stop notification failed");
        }
    }
}

// ---------------------------------------------------------------- empty discovery

void _rb_on_no_items_warning(const NoItemsWarning& exc, const StatePtr& state, const ConfigPtr& config) {
    // The cleaned copy goes to the log, the console and Results.txt, while the state and the
    // warning e-mail get the exception's own message.
    const std::string message = sanitize_for_log(exc.message());
    root().warning("No items warning: " + message);
    _print(*state, "\n" + message);
    // This handler returns normally instead of throwing on, so the flag and the message in the
    // state are what it leaves behind to tell an empty run from a full one.
    state->no_items_warning.store(true);
    state->no_items_message.set(exc.message());
    // Why nothing was found, as far as the run can tell: its scope and the filters that matched nothing.
    std::string scope;
    // The lines are printed and also gathered in scope, so that Results.txt gives the same
    // explanation as the console.
    for (const auto& [label, text] : tally::_run_scope_lines(*state, *config)) {
        _print(*state, label + ": " + text);
        scope += label + ": " + text + "\n";
    }

    std::error_code ec;
    const std::string dir = state->dirName;
    // No folder is made just to hold the report: without an existing one, the console, the log and
    // the e-mail carry the message.
    if (!dir.empty() && fs::is_directory(dir, ec)) {
        try {
            // The portal's address stands in when no organization name is configured, so the line
            // is not left blank.
            const std::string org = config->org_name.empty() ? config->portal_url : config->org_name;
            const std::string text = "Vellumir for ArcGIS - Differential Backup\nDate: " +
                                     format_datetime_short(std::chrono::system_clock::now()) + "\nOrganization: " + org +
                                     "\n" + scope + "\n" + message + "\n\nNo backup files were created.\n";
            _atomic_write_text(fs::path(dir) / "Results.txt", text);
        } catch (const std::exception& e) {
            root().warning("Could not write Results.txt: " + _sanitize_error(e.what()));
        }
    }
    if (!config->email_list.empty()) {
        // A mail failure is logged and printed but not thrown on; the run still ends as completed
        // with warnings.
        try {
            send_warning_email(notice_from(*config, exc.message()));
        } catch (const std::exception& e) {
            const std::string line = "Failed to send warning email: " + _sanitize_error(e.what());
            root().error(line);
            _print(*state, line);
        }
    }
    _print(*state, "\nBackup completed with warnings.");
}

// ---------------------------------------------------------------- configuration error

void _rb_on_configuration_error(const std::exception_ptr& eptr, const ConfigurationError& exc, const StatePtr& state,
                                const ConfigPtr& config) {
    // Tells the log, the console, the error log and the mail recipients, in that order, and then
    // passes the same exception on to the caller.
    const std::string message = sanitize_for_log(exc.message());
    root().error("Configuration error: " + message);
    _print(*state, "\nConfiguration error: " + message);
    write_error_log("Configuration error: " + message, config->org_name);
    if (!config->email_list.empty()) {
        // The guard around the mail makes sure that the configuration error, and not a mail error,
        // is what reaches the caller.
        try {
            Notice n = notice_from(*config, "Configuration error: " + exc.message());
            n.dir_name = dir_name_of(*state);
            n.schedule_name = config->schedule_name.value_or("");
            send_failure_email(n);
        } catch (const std::exception& e) {
            const std::string line = "Failed to send failure email: " + _sanitize_error(e.what());
            root().error(line);
            _print(*state, line);
        }
    }
    // The mark has to be set before the rethrow, as nothing after that line runs.
    mark_failure_handled(eptr);
    std::rethrow_exception(eptr);
}

// ---------------------------------------------------------------- disk full

void _rb_on_disk_full(const std::exception_ptr& eptr, const StatePtr& state, const ConfigPtr& config) {
    const RunServices svc = run_services();
    root().critical("DISK FULL -- attempting emergency cleanup.");
    // The stop flags are set before any clean-up, so that code which checks them sees the run as
    // stopped while the steps below are still at work.
    state->disk_stop.store(true);
    // A reason recorded earlier is kept; the general text is used only when there is none.
    if (state->disk_stop_reason.get().empty()) state->disk_stop_reason.set("the drive ran out of space");
    state->_cancelled.store(true);
    _print(*state, "\n! CRITICAL ERROR: DISK FULL. Attempting housekeeping before exiting.\n");
    if (capability_records(*state)) {
        // Each step from here on has its own guard, so one that fails, perhaps for lack of disk
        // space, does not keep the later ones from being tried.
        try {
            svc.sweep_capability_resets(state, true, "disk-full");
        } catch (const std::exception&) {
            root().exception("Capability reset sweep during disk-full handling failed");
        }
    }
    write_error_log("Fatal backup error: Disk full (ENOSPC)", config->org_name);
    // The notice goes out before the temporary-item clean-up, so it does not have to wait for a
    // slow portal.
    if (!config->email_list.empty()) {
        try {
            Notice n = notice_from(*config, "Fatal backup error: Disk full (ENOSPC). The backup was terminated.");
            n.schedule_name = config->schedule_name.value_or("");
            send_failure_email(n);
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, "Failure email after ENOSPC failed");
        }
    }
    // Marked here and not just before the rethrow, because the interactive path below returns
    // without throwing.
    mark_failure_handled(eptr);
    // This is the run's only failure notice: the process-ending clean-up sends none to an empty list.
    state->emailList.clear();
    try {
        // Flag and reason are made sure of once more right before the results are written, so the
        // report can name the disk as the cause. An existing reason is again left alone.
        state->disk_stop.store(true);
        if (state->disk_stop_reason.get().empty()) state->disk_stop_reason.set("the drive ran out of space");
        _write_cancellation_results(state, config, std::nullopt);
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG, "Results.txt after ENOSPC failed");
    }
    // The hook is optional. It is called after the results are written, and a failure in it is
    // only logged.
    if (state->_emergency_finalize) {
        try {
            state->_emergency_finalize();
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, "Emergency finalize during ENOSPC failed");
        }
    }
    close_temp_items_for_cleanup(*state);
    // Without a status writer the run is interactive: it does the bounded clean-up and returns
    // normally, so the caller sees no exception. With one, handle_early_error is called instead
    // and the exception is thrown on.
    if (!state->status_writer) {
        // An interactive run shares its process with the host's window, and the command goes on
        // to its own end: the temporary items made for the exports under way go first either way.
        try {
            final_cleanup_bounded(state, svc, run_limits().final_cleanup_join);
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, "Temporary-item cleanup after ENOSPC failed");
        }
        return;
    }
    try {
        svc.handle_early_error(state);
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG, "handle_early_error after ENOSPC failed");
    }
    std::rethrow_exception(eptr);
}

// ---------------------------------------------------------------- fatal

void _handle_fatal_error(const std::exception_ptr& eptr, const StatePtr& state, const ConfigPtr& config,
                         logging::Logger* /*logger*/, StartTime /*start_time*/, const std::string& schedule_name) {
    const RunServices svc = run_services();
    const std::string text = describe_error(eptr);
    // Lowering the text once makes the match ignore case: "Authentication failed for this account"
    // contains "authentication failed" and counts as known. Known failures get one plain line at
    // info level instead of an error with a trace.
    const std::string lowered = ascii::lower(text);
    const bool known = std::any_of(kKnownFailurePhrases.begin(), kKnownFailurePhrases.end(),
                                   [&](std::string_view p) { return lowered.find(p) != std::string::npos; });
    if (!known) {
        // The console and the log's error line say what failed; the exception's type and the
        // errors nested in it are for a debugging session.
        const std::string trace = sanitize_for_log(logging::format_exception(eptr));
        const std::string shown = _sanitize_error(eptr);
        _print(*state, "\nBackup failed with exception:\n" + shown);
        try {
            root().error("Fatal error: " + shown);
            root().debug(trace);
        } catch (const std::exception&) {
        }
    } else {
        const std::string shown = sanitize_for_log(text);
        _print(*state, "\n" + shown);
        root().info("Backup stopped: " + shown);
    }
    // Written for known and unknown failures alike, and before the portal work, which can take a
    // long time.
    write_error_log("Fatal backup error: " + _sanitize_error(eptr), config->org_name);

    // A known failure that came after portal work still leaves the portal as it found it.
    close_temp_items_for_cleanup(*state);
    // An unknown failure tries the clean-up in any case. A known one does so only after portal
    // work: a wrong password at sign-in skips it, while memory pressure after 40 items, not yet
    // cleaned up, does not.
    if (!known || portal_work_done(*state)) {
        // The three steps are guarded one by one, so a capability reset that throws does not
        // prevent the tile reset or the deletion of temporary items.
        if (capability_records(*state)) {
            try {
                svc.final_sync_extract_reset(state);
            } catch (const std::exception&) {
                root().log_exception(logging::DEBUG, "Capabilities reset after fatal error failed");
            }
        }
        if (tile_records(*state)) {
            try {
                svc.reset_tile_settings(state);
            } catch (const std::exception&) {
                root().log_exception(logging::DEBUG, "Tile-settings reset after fatal error failed");
            }
        }
        try {
            final_cleanup_bounded(state, svc, run_limits().final_cleanup_join);
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, "final_cleanup thread launch after fatal error failed");
        }
    }

    if (!config->email_list.empty()) {
        try {
            std::vector<std::string> warnings;
            {
                // The warnings are copied under the lock and the mail is built after it is
                // released. Repeats are dropped and the first order is kept: A, B, A becomes A, B.
                std::lock_guard lock(state->threadLock);
                for (const auto& w : state->cloud_warnings)
                    if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(w);
            }
            std::string body = _sanitize_error(eptr);
            // The storage warnings are placed above the error, set off by a rule; without any, the
            // body is the error text alone. Blank lines go only between warnings, hence the test
            // on i.
            if (!warnings.empty()) {
                std::string joined;
                for (std::size_t i = 0; i < warnings.size(); ++i) joined += (i ? "\n\n" : "") + warnings[i];
                const std::string bang(60, '!');
                body = bang + "\nCLOUD STORAGE WARNINGS\n" + bang + "\n\n" + joined + "\n\n" + std::string(60, '-') +
                       "\n\n" + body;
            }
            Notice n = notice_from(*config, body);
            n.dir_name = dir_name_of(*state);
            // The schedule's name comes from the parameter here, whereas the other handlers read
            // it from the configuration.
            n.schedule_name = schedule_name;
            send_failure_email(n);
        } catch (const std::exception& e) {
            const std::string line = "Failed to send failure email: " + _sanitize_error(e.what());
            // The console gets the line first, and the log call has its own guard, so that trouble
            // while reporting the mail failure cannot replace the original exception.
            _print(*state, line);
            try {
                root().error(line);
            } catch (const std::exception&) {
            }
        }
    }
    // Everything above has to fall through to here: the caller always gets the original exception
    // back, already marked as handled.
    mark_failure_handled(eptr);
    std::rethrow_exception(eptr);
}

}  // namespace vellumir::conductor
