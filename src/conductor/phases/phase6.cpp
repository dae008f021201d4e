// Phase 6 of a run in its fixed order, and the portal restores and clean-ups at its start.

#include <filesystem>

#include "companions/run/config.hpp"
#include "companions/runtime/allocator.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/timeout.hpp"
#include "conductor/delivery/delivery.hpp"
#include "conductor/results/results.hpp"
#include "conductor/steps.hpp"

namespace vellumir::conductor {

namespace fs = std::filesystem;
using logging::root;

namespace {

void publish(BackupState& state, const std::string& phase) {
    state.current_phase.set(phase);
    state.update_scheduled_status(phase);
}

bool has_entries(BackupState& state, const nlohmann::json& table) {
    std::lock_guard lock(state.capability_ledger_lock);
    return !table.is_null() && !table.empty();
}

// A stop ends phase 6 where it is seen, through the run's cancellation path.
void stop_point(const BackupState& state) {
    if (_check_cancelled(state)) throw CancelledInterrupt();
}

}  // namespace

void _rb_reset_portal_settings(const StatePtr& state) {
    const RunServices svc = run_services();
    if (has_entries(*state, state->reset_capabilities_dict)) {
        try {
            svc.final_sync_extract_reset(state);
        } catch (const std::exception&) {
            try {
                svc.final_sync_extract_reset(state);
            } catch (const std::exception&) {
                root().error(
                    "Could not reset service capabilities after two attempts. Some services may still have "
                    "Sync/Extract enabled.");
            }
        }
    }
    if (has_entries(*state, state->reset_tile_settings_dict)) {
        try {
            svc.reset_tile_settings(state);
        } catch (const std::exception&) {
            root().error("Could not reset tile settings: " + _sanitize_error(std::current_exception()));
        }
    }
}

void _rb_portal_cleanup(const StatePtr& state) {
    const RunServices svc = run_services();
    const RunLimits limits = run_limits();
    _print(*state, "Finishing: Cleaning up temporary items from portal...");
    close_temp_items_for_cleanup(*state);
    try {
        final_cleanup_bounded(state, svc, limits.portal_cleanup_wait);
    } catch (const std::exception&) {
        root().error("Final cleanup raised: " + _sanitize_error(std::current_exception()));
    }
    _print(*state, "Finishing: Running secondary portal cleanup...");
    try {
        auto cleanup = svc.cleanup_agol;
        run_bounded("secondary portal cleanup", [state, cleanup] { cleanup(state); }, limits.secondary_cleanup_budget,
                    limits.secondary_cleanup_heartbeat, "abandon", [state] { state->register_log_thread(); });
    } catch (const std::exception&) {
        root().error("Secondary AGOL cleanup raised: " + _sanitize_error(std::current_exception()));
    }
    state->portal_cleanup_done.store(true);
}

void _rb_phase6_cleanup_and_finalize(const ConfigPtr& config, const StatePtr& state, const BackendPtr& storage_backend,
                                     StartTime start_time, LogRefs& log_refs) {
    const RunServices svc = run_services();
    // 1-3: announce, close the capability ledger, stop the sweeper (no sweep of its own).
    publish(*state, "Finishing");
    root().info("Entering cleanup and finalization phase.");
    _print(*state, "Finishing: Running cleanup and finalization...");
    release_free_memory();  // what the export passes freed, before the reports build their tables
    state->_capability_mutations_closed.store(true);
    svc.stop_capability_reset_sweeper(state, false);
    // 4-5: the portal, each wait bounded.
    _rb_reset_portal_settings(state);
    _rb_portal_cleanup(state);
    // From here a stop is seen between the steps and inside the long ones (the tag sweep, the
    // archive, the upload, retention): the run ends as a stopped run, and says how far it got.
    DeliveryProgress progress;
    try {
        stop_point(*state);
        // 6: the update check once more.
        std::optional<std::string> update_notice;
        try {
            update_notice = svc.check_for_update(state->session, config->version, true);
            if (update_notice && !update_notice->empty()) {
                _print(*state, *update_notice);
                root().info(*update_notice);
            }
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, "Post-backup update check failed");
        }
        // 7: the tag sweep.
        try {
            svc.tag_backed_up_items(state);
        } catch (const std::exception&) {
            root().error("Item tagging failed: " + _sanitize_error(std::current_exception()));
        }
        stop_point(*state);
        // 8: the results. The walk changes what the report reads, so it runs right before them.
        if (config->revalidate_zips) svc.validate_zips(state);
        svc.build_results(state, config, start_time);
        state->results_built.store(true);
        _rb_write_backup_standing(state);
        // 9: the notice heads every later copy of the report, not the first "Results.txt".
        if (update_notice && !update_notice->empty()) {
            try {
                auto lock = state->lock();
                state->results_log.insert(state->results_log.begin(), *update_notice + "\n\n");
            } catch (const std::exception&) {
                root().log_exception(logging::DEBUG, "Could not insert the update notice");
            }
        }
        // 10-17: delivery; each step decides whether it has work.
        stop_point(*state);
        progress.zip_started = config->zip_results;
        progress.archive = _rb_zip_backup(config, state, log_refs);
        const std::string& zipped_up = progress.archive;
        stop_point(*state);  // a stop as the archive was finished is one in the archive step
        if (state->current_phase.get() == std::optional<std::string>(kArchivePhase)) publish(*state, "Finishing");
        progress.upload_tried = true;
        _rb_upload_to_storage(config, state, storage_backend, log_refs, zipped_up);
        stop_point(*state);
        _rb_post_upload_cleanup(config, state, log_refs, zipped_up);
        progress.retention_done = true;
        _rb_delete_old_backups(config, state, log_refs);
        stop_point(*state);
        _rb_append_upload_warnings(config, state, zipped_up);
        _rb_append_cloud_location(state);
        _rb_finalize_upload_artifacts(config, state, storage_backend);
        stop_point(*state);
        _rb_send_email_notification(config, state);
    } catch (const CancelledInterrupt&) {
        _rb_report_phase6_stop(config, state, log_refs, progress);
        throw;
    }
    // 18: the export-method preferences.
    try {
        svc.save_preferences(state);
    } catch (const std::exception&) {
        root().debug("Could not save export preferences: " + _sanitize_error(std::current_exception()));
    }
    // 19: the log pipeline (perhaps already shut down by a step that removed the folder).
    std::optional<std::string> log_file;
    if (!state->dirName.empty()) log_file = (fs::path(state->dirName) / kLogFileName).string();
    _shutdown_logging(log_refs.listener, log_refs.file_handler, log_refs.logger, log_file, log_refs.queue_handler);
    log_refs.listener = nullptr;
    log_refs.queue_handler = nullptr;
    // 20
    publish(*state, "Complete");
}

}  // namespace vellumir::conductor
