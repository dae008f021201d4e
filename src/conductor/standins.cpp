// Two entries of the service table that belong to no other subsystem: the pre-run clean-up's
// bounded wait, and the headless disk-full exit (with the log written out first).

#include <filesystem>

#include <fmt/format.h>

#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/notify/notifications.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/run/state.hpp"
#include "conductor/steps.hpp"

namespace vellumir::conductor {

using logging::root;

namespace {

constexpr double kExitLogFlushSeconds = 5;

// Null and empty tables both count as nothing left to undo. The lock covers only this look at the
// table and is released on return, so the reset step that follows starts without holding it.
bool has_left_entries(BackupState& state, const nlohmann::json& table) {
    std::lock_guard lock(state.capability_ledger_lock);
    return !table.is_null() && !table.empty();
}

}  // namespace

// Runs the portal clean-up on its own thread and waits for it only up to pre_cleanup_wait. A
// timeout or an ordinary error is logged and the run goes on, so a backup never depends on this
// sweep finishing.
void _rb_pre_backup_cleanup(const StatePtr& state) {
    try {
        _print(*state, "Starting: Sweeping stale temp items from portal...");
        auto cleanup = run_services().cleanup_agol;
        // The lambda holds its own copies of the state pointer and the clean-up function, because
        // the thread may still be running after this function has timed out and returned.
        auto thread = RunThread::start("pre-backup-cleanup", [state, cleanup] {
            state->register_log_thread();
            // Errors are caught on the worker itself, since the try block around the start and the
            // wait cannot catch what another thread throws. A cancellation ends the sweep quietly.
            try {
                cleanup(state);
            } catch (const std::exception& e) {
                root().error("Pre-backup cleanup raised: " + _sanitize_error(e.what()));
            } catch (const CancelledInterrupt&) {
            }
        });
        // A false result means only that the wait ran out; nothing here stops the thread, so it
        // may overlap the phases that follow.
        if (!thread->join_for(run_limits().pre_cleanup_wait)) {
            root().warning("Pre-backup cleanup_agol timed out after 300s -- continuing");
            _print(*state, "Pre-backup cleanup is taking longer than expected -- continuing with backup.");
        }
    } catch (const std::exception& e) {
        // Building or writing the error text can throw as well, so that failure is reduced to a
        // debug record.
        try {
            root().error("Pre-backup cleanup raised: " + _sanitize_error(e.what()));
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, "Pre-backup cleanup outer guard tripped");
        }
    }
}

// Tells the user and the mail recipients first, then does the housekeeping, and ends with exit
// code 1.
void _default_handle_early_error(const StatePtr& state) {
    const RunServices svc = run_services();
    _print(*state, "\n! CRITICAL ERROR: DISK FULL.\nPlease wait a few minutes while we attempt some housekeeping before exiting.\n");
    if (!state->emailList.empty()) {
        try {
            Notice n;
            n.msg = "CRITICAL ERROR: DISK FULL.";
            n.to_emails = state->emailList;
            n.from_email = state->from_email_original;
            n.from_pass = state->from_pass_original;
            n.dir_name = state->dirName;
            n.smtp_server = state->smtp_server;
            n.smtp_port = state->smtp_port;
            n.smtp_username = state->smtp_username;
            n.smtp_password = state->smtp_password;
            n.org_name = state->org_name;
            send_failure_email(n);
        } catch (const std::exception& e) {
            root().error("Failed to send disk full failure email: " + _sanitize_error(e.what()));
        }
    }
    // Runs one housekeeping step and logs an ordinary error under the given prefix, so a failed
    // step does not keep the later ones from running.
    auto guarded = [&](const char* what, auto&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            root().error(std::string(what) + _sanitize_error(e.what()));
        }
    };
    guarded("final_cleanup failed during disk-full emergency: ", [&] { svc.final_cleanup(state); });
    if (has_left_entries(*state, state->reset_capabilities_dict))
        guarded("final_sync_extract_reset failed during disk-full emergency: ", [&] { svc.final_sync_extract_reset(state); });
    if (has_left_entries(*state, state->reset_tile_settings_dict))
        guarded("reset_tile_settings failed during disk-full emergency: ", [&] { svc.reset_tile_settings(state); });
    guarded("cleanup_agol failed during disk-full emergency: ", [&] { svc.cleanup_agol(state); });
    _print(*state, "\nBACKUP ABORTED. DISK FULL.");
    // Logged before the flush below, so that the flush can still cover this last record.
    root().critical("Backup aborted due to disk full error.");
    // The exit skips every shutdown step: what the run logged reaches Full_Log.log only if the
    // queue is written out first.
    if (auto queue = std::dynamic_pointer_cast<QueueHandler>(state->_queue_handler.get())) queue->flush(kExitLogFlushSeconds);
    svc.exit_process(1);
}

}  // namespace vellumir::conductor
