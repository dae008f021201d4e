// Delivery of the finished backup: its archive, the hand-over to the storage backend, the removal
// of the local copy and the retention of older backups.

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "companions/files/cleanup.hpp"
#include "companions/files/cloud_transfer.hpp"
#include "companions/files/storage_backend.hpp"
#include "companions/run/config.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/logging.hpp"
#include "conductor/delivery/delivery.hpp"
#include "conductor/results/results.hpp"
#include "conductor/steps.hpp"

namespace vellumir::conductor {

namespace fs = std::filesystem;
using logging::root;

namespace {

// The match is exact and lowercase, so a label from _storage_label such as "S3" would not pass.
// Any type other than these two takes the quiet path in the upload step: no console banner and no
// cloud_upload_success.
bool is_cloud(const std::string& storage_type) { return storage_type == "azure" || storage_type == "s3"; }


// No folder name yet means there is no log path, so the shutdown is told nullopt instead of a bare
// file name relative to the working directory.
std::optional<std::string> log_file_of(const BackupState& state) {
    if (state.dirName.empty()) return std::nullopt;
    return (fs::path(state.dirName) / kLogFileName).string();
}

// Closes "Full_Log.log" before its folder goes; the references are cleared so that no second
// shutdown follows.
void shut_logging_down(BackupState& state, LogRefs& log_refs) {
    _shutdown_logging(log_refs.listener, log_refs.file_handler, log_refs.logger, log_file_of(state),
                      log_refs.queue_handler);
    log_refs.listener = nullptr;
    log_refs.file_handler = nullptr;
    log_refs.queue_handler = nullptr;
    // The state keeps its own references to the handler and the logger; they are cleared together
    // with those in log_refs so that nothing reaches a closed log through the state.
    state.file_handler = nullptr;
    state.logger = nullptr;
}

void append_chunk(BackupState& state, std::string chunk) {
    auto lock = state.lock();
    state.results_log.push_back(std::move(chunk));
}

}  // namespace

// With sent 3 and total 5 this reads "3 of 5 files sent, 2 not sent"; a total of 1 drops the
// plural "s". Both counts are unsigned, so sent must not exceed total or the difference wraps
// around.
std::string upload_count_text(const BackupState& state) {
    const std::size_t sent = state.upload_files_sent, total = state.upload_files_total;
    return fmt::format("{} of {} file{} sent, {} not sent", sent, total, total == 1 ? "" : "s", total - sent);
}

// Joins the parts that are present with "; " and puts a space and brackets around them, so callers
// can append the result directly: " (store; 3 of 5 files sent, 2 not sent; last error: timeout)".
// With no parts it stays empty and adds nothing to the line.
std::string destination_text(const BackupState& state, const std::string& answer) {
    std::string text = state.upload_destination;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    if (state.upload_files_total > 0) add(upload_count_text(state));
    // The answer of a partial upload counts files; what the store said comes here.
    if (!state.upload_last_error.empty() && answer.find(state.upload_last_error) == std::string::npos)
        add("last error: " + state.upload_last_error);
    return text.empty() ? text : " (" + text + ")";
}

// A trailing separator leaves the path without a file name, so "/data/run1/" is first stepped up
// to "/data/run1" and then gives "run1". The upload and the retention both take the backup's name
// from here.
std::string _backup_name_of(const std::string& dir_name) {
    fs::path path(dir_name);
    if (!path.has_filename()) path = path.parent_path();
    return path.filename().string();
}

std::string _storage_label(std::string storage_type) {
    // The lambda takes unsigned char because std::toupper is undefined for negative char values.
    // The argument is a copy, so the caller's storage type keeps the spelling is_cloud compares
    // with.
    std::transform(storage_type.begin(), storage_type.end(), storage_type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return storage_type;
}

// ---- Archive ----

std::string _rb_zip_backup(const ConfigPtr& config, const StatePtr& state, LogRefs& log_refs) {
    // Answers the archive's path, or an empty string when the folder itself is to be delivered.
    // The flag is cleared first and raised again only where an archive was wanted but not made:
    // too little room, or an empty answer from create_zip_archive.
    state->zip_upload_as_folder.store(false);
    if (!config->zip_results) return {};
    // Tested before the disk space, so a stopped run ends as a stop and is not reported as a
    // skipped zip step.
    if (_check_cancelled(*state)) throw CancelledInterrupt();
    const std::string reason = zip_headroom_short(state->dirName, disk_floor_bytes(*config));
    if (!reason.empty()) {
        const std::string message =
            "Skipping the zip step: " + reason + ". The backup folder is intact and will be used as-is.";
        root().warning(message);
        _print(*state, "[!] " + message);
        {
            // The notice goes to the front so that it heads the report. The lock covers the insert
            // alone and is released before _write_results_txt runs.
            auto lock = state->lock();
            state->results_log.insert(state->results_log.begin(), "\n***" + message + "\n\n");
        }
        // stop_notes reads this flag and then says nothing about the archive, since the notice
        // above has told it already.
        state->zip_skipped_low_disk.store(true);
        state->zip_upload_as_folder.store(true);
        try {
            // A failed refresh is only a debug line: the notice is already in results_log, and the
            // folder can still be delivered.
            _write_results_txt(*state);
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, "Could not refresh Results.txt after zip skip");
        }
        return {};
    }
    // Packing a large backup takes an hour or more: the step is a phase of its own, and a stop
    // during it leaves the folder as the backup (create_zip_archive removes what it wrote).
    state->current_phase.set(std::string(kArchivePhase));
    state->update_scheduled_status(std::string(kArchivePhase));
    _print(*state, "Finishing: Creating the backup archive...");
    std::string archive = create_zip_archive(state->dirName, log_refs.logger, stop_test_of(state));
    if (archive.empty()) state->zip_upload_as_folder.store(true);
    return archive;
}

// Records in the backup folder how the run stands at this moment, and can be called again:
// _rb_report_phase6_stop does so after a stop.
void _rb_write_backup_standing(const StatePtr& state) {
    std::error_code ec;
    if (state->dirName.empty() || !fs::is_directory(state->dirName, ec)) return;
    BackupStanding standing;
    // What the exit status will say of the items, if nothing stops the run before its end.
    if (const auto registry = state->item_registry) {
        // A failed item outweighs degraded or unverified ones: 1 failed and 4 degraded give status
        // 2, while 0 failed and 4 degraded give status 3. Without a registry the default status
        // stands.
        if (registry->failed_count() > 0) {
            standing.status = 2;
        } else if (registry->degraded_success_count() > 0 || !registry->unverified_success_ids().empty()) {
            standing.status = 3;
        }
    }
    // Degraded items still leave the backup complete; only status 2 does not. The stop test below
    // comes second so that it can overrule this, whatever the items say.
    standing.complete = standing.status != 2;
    if (_check_cancelled(*state)) {
        standing.complete = false;
        standing.stopped_during = state->current_phase.get().value_or("Finishing");
    }
    try {
        write_backup_standing(state->dirName, standing);
    } catch (const std::exception&) {
        root().warning("Could not record how this backup ended: " + _sanitize_error(std::current_exception()));
    }
}

void _rb_post_upload_cleanup(const ConfigPtr& config, const StatePtr& state, LogRefs& log_refs,
                             const std::string& zipped_up) {
    // Without an archive the folder is the only local copy of the backup, so it has to stay.
    if (!config->zip_results || zipped_up.empty()) return;
    if (state->cloud_upload_success.load() && config->delete_local) return;  // the upload step removed it
    shut_logging_down(*state, log_refs);
    // The root logger is passed because shut_logging_down has just cleared log_refs.logger.
    cleanup_local_directory(state->dirName, &root());
}

// ---- Upload ----

void _rb_upload_to_storage(const ConfigPtr& config, const StatePtr& state, const BackendPtr& storage_backend,
                           LogRefs& log_refs, const std::string& zipped_up) {
    // Hands the archive, or the folder when there is none, to the backend. The outcome is left in
    // the state rather than returned: failed_uploads for a delivery that failed,
    // cloud_upload_success for one that arrived, and the later cleanup and retention steps decide
    // by these.
    const std::string backup_name = _backup_name_of(state->dirName);
    const bool cloud = is_cloud(config->storage_type);
    const std::string kind = _storage_label(config->storage_type);
    if (cloud) {
        const std::string phase = config->storage_type == "s3" ? "Uploading to S3" : "Uploading to Azure Blob Storage";
        state->current_phase.set(phase);
        state->update_scheduled_status(phase);
        _print(*state, "\n" + std::string(50, '='));
        _print(*state, "UPLOADING TO " + kind);
        _print(*state, std::string(50, '='));
    }
    auto record_failure = [&](const std::string& redacted) {
        auto lock = state->lock();
        state->failed_uploads.push_back(redacted);
    };
    try {
        const bool zip_mode = !zipped_up.empty();
        const std::string local_path = zip_mode ? zipped_up : state->dirName;
        if (!zip_mode && cloud && config->zip_results) state->zip_upload_as_folder.store(true);
        // An archive upload never lets the backend delete files itself.
        const bool delete_local = config->delete_local && !zip_mode;
        UploadOptions options;
        options.zip_mode = zip_mode;
        options.delete_local = delete_local;
        options.cancel_check = stop_test_of(state);
        // Each retry and failed file on the console as it happens, and kept for the warning
        // beside an archive, whose folder (and log) goes after the upload.
        options.on_line = [weak = std::weak_ptr<BackupState>(state)](const std::string& line) {
            // The callback holds the state only weakly, so a backend that keeps it does not keep
            // the state alive; a line that comes after the state is gone is dropped.
            const auto held = weak.lock();
            if (!held) return;
            _print(*held, line);
            auto lock = held->lock();
            held->upload_log.push_back(line);
        };
        // Fetched before the upload so that the failure lines, also the one in the catch block,
        // can name the destination.
        state->upload_destination = _sanitize_error(storage_backend->describe_destination());
        const std::string answer = storage_backend->upload(local_path, backup_name, options);
        // Copied before the answer is judged, since the stop and failure messages below quote the
        // counts. If upload throws, these lines are not reached and the state keeps the values it
        // had.
        state->upload_files_sent = storage_backend->last_upload_counts.sent;
        state->upload_files_total = storage_backend->last_upload_counts.total;
        // The last real reason wins and files that were merely not tried are passed over:
        // "timeout", "access denied", "not sent: stopped" leaves "access denied".
        for (const auto& [file, reason] : storage_backend->last_upload_failures)
            if (!reason.starts_with("not sent:")) state->upload_last_error = _sanitize_error(reason);
        if (answer != "success") {
            const std::string redacted = _sanitize_error(answer);
            root().error("Storage upload returned: " + redacted);
            // Recorded before the test for a stop, so a stopped upload also counts as undelivered.
            record_failure(redacted);
            if (answer == cloud::kUploadCancelled) {
                // The run was stopped: the upload ends as a stop, not as a failed delivery.
                if (cloud)
                    _print(*state, "[STOPPED] Upload to " + kind + " stopped" +
                                       (state->upload_files_total > 0 ? ": " + upload_count_text(*state) : "") +
                                       "; the backup was not delivered");
                throw CancelledInterrupt();
            }
            if (cloud) {
                _print(*state, "[FAILED] Upload to " + kind + " failed: " + redacted + destination_text(*state, redacted));
                if (delete_local)
                    _print(*state, "Successfully uploaded files were deleted. Only failed files remain in:\n  " +
                                       state->dirName);
            }
            // Leaving here skips the success flag and cleanup_local, so the local copy is not
            // cleared after a failed delivery.
            return;
        }
        if (!cloud) return;
        _print(*state, "[OK] Upload to " + kind + " complete");
        state->cloud_upload_success.store(true);
        const std::string location = _sanitize_error(storage_backend->get_backup_location(backup_name));
        if (!location.empty()) {
            state->cloud_backup_location = location;
            _print(*state, "Backup location: " + location);
        }
        if (config->delete_local) {
            shut_logging_down(*state, log_refs);
            // This has its own try block because the backup has already arrived: in the outer
            // catch, a failed cleanup would be recorded as a failed upload. It goes into
            // cleanup_error and the report instead.
            try {
                storage_backend->cleanup_local(state->dirName, zipped_up, true);
                _print(*state, "[OK] Local backup files deleted");
            } catch (const std::exception&) {
                const std::string message = "Could not delete local files: " + _sanitize_error(std::current_exception());
                _print(*state, "[WARNING] " + message);
                state->cleanup_error = message;
                append_chunk(*state, "\n" + std::string(70, '=') + "\n");
                append_chunk(*state, "WARNING: " + message + "\n");
                append_chunk(*state, "The backup folder was not deleted: " + state->dirName + "\n");
            }
        }
    } catch (const std::exception&) {
        const std::string redacted = _sanitize_error(std::current_exception());
        root().error("Storage upload failed: " + redacted);
        record_failure(redacted);
        if (cloud) _print(*state, "[FAILED] Upload to " + kind + " failed: " + redacted + destination_text(*state, redacted));
    }
}

// ---- Retention ----

void _rb_delete_old_backups(const ConfigPtr& config, const StatePtr& state, LogRefs& log_refs) {
    // Old backups are deleted only after a series of checks, and the first one that fails tells
    // its reason and ends the step. Retention that is switched off, by 0 or fewer days, or storage
    // other than "local" ends it without a word.
    if (config->days_to_delete <= 0) return;
    if (config->storage_type != "local") return;
    // A skip or a failure is told on the console, in the log and in the report (so the e-mail
    // tells it too).
    auto tell = [&](const std::string& line, bool error) {
        if (error) {
            // The text after the first ": " is kept, so "Old backup cleanup failed: disk error" is
            // logged as "Old backup deletion failed: disk error". A line passed with error set
            // must therefore contain ": ".
            root().error("Old backup deletion failed: " + line.substr(line.find(": ") + 2));
        } else {
            root().warning(line);
        }
        _print(*state, "\n*** " + line);
        append_chunk(*state, "\n*** " + line + "\n");
        std::error_code ec;
        // The folder may already have given way to its archive; the note then stays in results_log
        // and no Results.txt is written.
        if (state->dirName.empty() || !fs::is_directory(state->dirName, ec)) return;
        try {
            _write_results_txt(*state);
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, "Could not update Results.txt with the retention note");
        }
    };
    // A night that did not end complete never costs the nights before it. A stop (a signal, a low
    // disk) reaches this step only when it came while the run was finishing: the line says whether
    // the backup was whole by then. The breaker is raised by the first pass alone, so the later
    // passes may have run on after it tripped.
    if (_check_cancelled(*state)) {
        // Low disk space is tested first, so it is named as the cause even when the results had
        // been built.
        tell(state->disk_stop.load()
                 ? "Retention skipped: the backup was stopped for low disk space before it finished, so old backups "
                   "were kept."
             : state->results_built.load()
                 ? "Retention skipped: the run was stopped after the backup was complete, so old backups were kept."
                 : "Retention skipped: the backup was cancelled before it finished, so old backups were kept.",
             false);
        return;
    }
    if (const auto breaker = state->mem_circuit_breaker; breaker && breaker->tripped()) {
        tell("Retention skipped: the run ended with a failure (the memory circuit breaker tripped), so old backups "
             "were kept.",
             false);
        return;
    }
    bool undelivered;
    {
        // The answer is copied out and the lock released before tell() runs, because tell() takes
        // the state's lock itself through append_chunk.
        auto lock = state->lock();
        undelivered = !state->failed_uploads.empty();
    }
    if (undelivered) {
        tell("Retention skipped: the backup could not be delivered, so old backups were kept.", false);
        return;
    }
    const auto registry = state->item_registry;
    // A missing registry counts as 0 items: without proof of a good backup nothing old is deleted.
    if (!registry || registry->success_count() == 0) {
        tell("Retention skipped: this run backed up 0 items, so old backups were kept (they may be the only good "
             "copies).",
             false);
        return;
    }
    // One fully successful item is enough to go on; 5 successes that are all degraded are not.
    if (registry->fully_successful_count() == 0) {
        tell("Retention skipped: every item in this run was backed up in a degraded state (for example a fallback "
             "format or missing attachments), so old backups were kept (they may hold the only full-fidelity "
             "copies).",
             false);
        return;
    }
    try {
        RetentionOptions options;
        options.dry_run = config->cleanup_dry_run;
        options.filename_prefix = config->filename_prefix;
        options.current_backup = _backup_name_of(state->dirName);
        options.stop = stop_test_of(state);
        delete_old_backups(config->save_path, config->days_to_delete, config->keep_monthly, log_refs.logger, options);
    } catch (const std::exception&) {
        tell("Old backup cleanup failed: " + _sanitize_error(std::current_exception()), true);
    }
}

// ---- A stop during phase 6 ----

namespace {

// What the stop left, line by line, for the report's head and the console.
std::vector<std::string> stop_notes(const BackupConfig& config, const BackupState& state,
                                    const DeliveryProgress& progress) {
    std::vector<std::string> lines;
    lines.push_back("The run had finished its items before the stop: the backup folder holds everything it saved.");
    // A zip step skipped for low disk space is left out here, as its own notice already stands in
    // the report.
    if (config.zip_results && !state.zip_skipped_low_disk.load()) {
        std::error_code ec;
        if (!progress.archive.empty() && fs::is_regular_file(progress.archive, ec)) {
            lines.push_back("Its archive was finished before the stop and is kept beside it: " + progress.archive);
        } else if (progress.zip_started) {
            lines.push_back("It was not archived: what the archive step had written was removed.");
        } else {
            lines.push_back("It was not archived.");
        }
    }
    if (is_cloud(config.storage_type)) {
        const std::string kind = _storage_label(config.storage_type);
        // Success is tested before upload_tried, since a stop can also come after the backup has
        // arrived, and it must then not be called undelivered.
        if (state.cloud_upload_success.load()) {
            lines.push_back("It was delivered to " + kind + " before the stop.");
        } else if (progress.upload_tried) {
            const std::string counts = state.upload_files_total > 0 ? " (" + upload_count_text(state) + ")" : "";
            lines.push_back("The upload to " + kind + " was stopped" + counts + ": the backup was not delivered.");
            if (config.delete_local && progress.archive.empty())
                lines.push_back("The files that arrived were deleted from the folder (delete_local); it holds the "
                                "files not sent.");
        } else {
            lines.push_back("It was not uploaded to " + kind + ": the backup was not delivered.");
        }
    }
    return lines;
}

}  // namespace

// Tells a stop that came during the finishing steps. If the results had not been built, no banner
// is written here and only the retention step is considered.
void _rb_report_phase6_stop(const ConfigPtr& config, const StatePtr& state, LogRefs& log_refs,
                            const DeliveryProgress& progress) {
    try {
        if (state->results_built.load()) {
            // The report was complete already: the stop heads it, and nothing is built twice.
            const auto phase = state->current_phase.get();
            const auto notes = stop_notes(*config, *state, progress);
            std::string banner = _cancellation_banner(*state, phase);
            banner.pop_back();  // the blank line that ends it comes after the notes
            for (const auto& line : notes) {
                banner += line + "\n";
                _print(*state, line);
                root().warning(line);
            }
            banner += "\n";
            {
                auto lock = state->lock();
                state->results_log.insert(state->results_log.begin(), banner);
            }
            std::error_code ec;
            if (!state->dirName.empty() && fs::is_directory(state->dirName, ec)) {
                // Written again because the stop changes the verdict: a folder recorded as
                // complete is now marked incomplete, with the phase that was interrupted.
                _rb_write_backup_standing(state);
                try {
                    _write_results_txt(*state);
                } catch (const std::exception&) {
                    root().warning("Could not write the stop into Results.txt: " +
                                   _sanitize_error(std::current_exception()));
                }
            }
            // Set even when Results.txt could not be written, as the banner is in results_log by
            // then.
            state->_cancellation_results_written.store(true);
        }
        // While the stop is still in force this call deletes nothing: the check for a cancelled
        // run only tells that old backups were kept. retention_done prevents a second pass when
        // the step has already run.
        if (!progress.retention_done) _rb_delete_old_backups(config, state, log_refs);
    } catch (const std::exception&) {
        root().error("Could not report the stop: " + _sanitize_error(std::current_exception()));
    }
}

}  // namespace vellumir::conductor
