#pragma once
// Phase 6 of a run: the portal restores and clean-ups, then the delivery of the backup (archive,
// upload, local clean-up, retention), the upload report and the results e-mail. Every step runs
// on the run's own thread; only the portal clean-ups start threads, which they may abandon.

#include <string>
#include <utility>
#include <vector>

#include "conductor/log_pipeline.hpp"
#include "conductor/services.hpp"

namespace vellumir::conductor {

// The last component of the backup folder's path: the backup's name at the destination.
std::string _backup_name_of(const std::string& dir_name);
// The storage type as the console and the report show it ("S3", "AZURE").
std::string _storage_label(std::string storage_type);

// ---- Portal restores and clean-ups ----
// The forced final capability restore (a second try when it raises), then the tile settings.
void _rb_reset_portal_settings(const StatePtr& state);
// This run's temporary items (a thread waited for), then the bounded secondary clean-up.
void _rb_portal_cleanup(const StatePtr& state);

// ---- Delivery ----
// The phase the zip step announces while it writes the archive.
inline constexpr const char* kArchivePhase = "Creating the backup archive";
// The archive's path, or empty when packaging is off, skipped for low disk or made nothing.
// Raises the cancellation interrupt for a stop before or while it writes (nothing half-made
// stays); after a stop that came once every member was written the archive is answered.
std::string _rb_zip_backup(const ConfigPtr& config, const StatePtr& state, LogRefs& log_refs);
// Records in the backup folder how its night ends as far as its items go (kBackupStatusFile),
// before the folder is packed; a stop recorded since makes it incomplete. Never raises.
void _rb_write_backup_standing(const StatePtr& state);
// "3 of 43 files sent, 40 not sent", from the last upload.
std::string upload_count_text(const BackupState& state);
// " (<destination>; <counts>; last error: <text>)" for the failure line of `answer`, each part
// only when known (the last error only when the answer does not hold it); empty when none is.
std::string destination_text(const BackupState& state, const std::string& answer);
void _rb_upload_to_storage(const ConfigPtr& config, const StatePtr& state, const BackendPtr& storage_backend,
                           LogRefs& log_refs, const std::string& zipped_up);
void _rb_post_upload_cleanup(const ConfigPtr& config, const StatePtr& state, LogRefs& log_refs,
                             const std::string& zipped_up);
void _rb_delete_old_backups(const ConfigPtr& config, const StatePtr& state, LogRefs& log_refs);

// What phase 6 had delivered when a stop came.
struct DeliveryProgress {
    bool zip_started = false;
    std::string archive;     // the archive the zip step answered, if any
    bool upload_tried = false;
    bool retention_done = false;
};
// A stop during phase 6: heads the report with the stop, the phase it came in and what it left
// (the folder, the archive, the files sent), records the backup as incomplete, and gives
// retention's skip line. The caller raises the cancellation interrupt on. Never raises.
void _rb_report_phase6_stop(const ConfigPtr& config, const StatePtr& state, LogRefs& log_refs,
                            const DeliveryProgress& progress);

// ---- Upload report and e-mail ----
// A failure text that reports some files of a folder upload failing while the others arrived.
bool _is_partial_upload_report(const std::string& text);
// Appends the upload warning to the report and rewrites Results.txt; after an archive upload
// also writes it beside the archive (`_upload_warning_file_of`), as the archive's own report
// cannot carry it.
void _rb_append_upload_warnings(const ConfigPtr& config, const StatePtr& state, const std::string& zipped_up);
// The file beside an archive that holds its upload warning: "<folder>_Upload_Warning.txt" for
// "<folder>.zip".
std::string _upload_warning_file_of(const std::string& archive);
void _rb_append_cloud_location(const StatePtr& state);
using FailedFiles = std::vector<std::pair<std::string, std::string>>;
std::string _build_upload_status_text(BackupState& state, const BackupConfig& config,
                                      const FailedFiles& failed_detail);
// Never raises.
void _rb_finalize_upload_artifacts(const ConfigPtr& config, const StatePtr& state, const BackendPtr& storage_backend);
void _rb_send_email_notification(const ConfigPtr& config, const StatePtr& state);

}  // namespace vellumir::conductor
