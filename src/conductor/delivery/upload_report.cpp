// What the report, the status file beside a cloud backup and the results e-mail say about the
// delivery.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "companions/files/storage_backend.hpp"
#include "companions/notify/notifications.hpp"
#include "companions/run/config.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/redact.hpp"
#include "conductor/delivery/delivery.hpp"
#include "conductor/results/results.hpp"
#include "conductor/steps.hpp"

namespace vellumir::conductor {

namespace fs = std::filesystem;
using logging::root;

namespace {

// The list is copied under the state lock, so callers can scan it, format it and talk to the
// storage backend without holding the lock. An empty copy is read as "no upload failure recorded".
std::vector<std::string> failed_uploads_of(BackupState& state) {
    auto lock = state.lock();
    return state.failed_uploads;
}

// A snapshot: a chunk appended after the copy is absent from what the caller sends. The warning
// and the cloud location must therefore be in results_log before the re-upload and the e-mail take
// theirs.
std::vector<std::string> results_chunks(BackupState& state) {
    auto lock = state.lock();
    return state.results_log;
}

// Nothing is put between the chunks, so each must bring its own line breaks, as the warning block
// and the location line do.
std::string joined(const std::vector<std::string>& chunks) {
    std::string text;
    for (const auto& c : chunks) text += c;
    return text;
}

// The error_code overload answers false instead of throwing when the path cannot be examined, so
// an unreachable drive counts as a folder that is not there.
bool folder_exists(const std::string& dir) {
    std::error_code ec;
    return !dir.empty() && fs::is_directory(dir, ec);
}

}  // namespace

// Both marks are needed. "Failed to upload 3 of 43 files to the store" is partial; "Failed to
// upload City.zip" has no " files " in it and counts as a full failure.
bool _is_partial_upload_report(const std::string& text) {
    return text.starts_with("Failed to upload ") && text.find(" files ") != std::string::npos;
}

// stem() drops only the last extension, so "/b/City.v2.zip" gives "/b/City.v2_Upload_Warning.txt",
// in the archive's own directory.
std::string _upload_warning_file_of(const std::string& archive) {
    fs::path path(archive);
    const std::string stem = path.stem().string();
    return (path.parent_path() / (stem + "_Upload_Warning.txt")).string();
}

namespace {

// The warning block; `saved_at` is where the backup now lies on the local disk.
std::string upload_warning_block(const BackupConfig& config, const BackupState& state,
                                 const std::vector<std::string>& failures, bool only_failed_files_left,
                                 const std::string& saved_at) {
    // One partial text is enough for the partial heading, even when other failures stand beside
    // it; every text is still listed further down.
    const bool partial = std::any_of(failures.begin(), failures.end(), _is_partial_upload_report);
    const std::string bang(70, '!');
    std::string block = "\n" + bang + "\n";
    block += std::string("WARNING: ") + (partial ? "PARTIAL UPLOAD - some files failed" : "CLOUD UPLOAD FAILED") + "\n";
    block += bang + "\n";
    block += "Storage type: " + _storage_label(config.storage_type) + "\n";
    // Where it could not reach, and how far it got: a store's answer alone does not say.
    if (!state.upload_destination.empty()) block += "Destination: " + state.upload_destination + "\n";
    if (state.upload_files_total > 0) block += "Files: " + upload_count_text(state) + "\n";
    // The last error is added only when no failure text already contains it word for word. With
    // "timed out" as the last error and "Failed to upload City.zip: timed out" in the list, the
    // line is left out.
    if (!state.upload_last_error.empty() &&
        std::none_of(failures.begin(), failures.end(),
                     [&](const std::string& f) { return f.find(state.upload_last_error) != std::string::npos; }))
        block += "Last error: " + state.upload_last_error + "\n";
    for (const auto& text : failures) {
        // Texts with this opening already read as a full statement and get a paragraph of their
        // own; the others are given an "Error: " label.
        if (text.starts_with("Failed to upload ")) {
            block += "\n" + text + "\n";
        } else {
            block += "Error: " + text + "\n";
        }
    }
    // The caller decides which wording applies. The warning beside an archive passes false,
    // because the archive is a whole copy and not a remainder of failed files.
    if (only_failed_files_left) {
        block += "\nSuccessfully uploaded files were deleted locally.\nOnly the failed files remain in:\n";
    } else {
        block += "\nThe backup was saved locally to:\n";
    }
    block += "  " + saved_at + "\n\n";
    return block;
}

// The archive's own Results.txt was packed before the upload, and the folder is removed once the
// upload has been tried: the warning is written beside the archive, where whoever looks for the
// backup finds it. It names the archive, the one local copy.
void write_warning_beside_archive(const BackupConfig& config, BackupState& state,
                                  const std::vector<std::string>& failures, const std::string& archive) {
    const std::string path = _upload_warning_file_of(archive);
    try {
        // The upload's own lines went to the folder's log, which was packed before them and goes
        // with the folder: they are kept here.
        std::vector<std::string> lines;
        {
            // The lock covers only the copy; sanitising the lines and writing the file happen
            // after it is released.
            auto lock = state.lock();
            lines = state.upload_log;
        }
        std::string text = upload_warning_block(config, state, failures, false, archive);
        // Without log lines the heading is dropped too, and the file ends with the warning block.
        if (!lines.empty()) {
            text += "The upload's log:\n";
            for (const auto& line : lines) text += "  " + sanitize_for_log(line) + "\n";
            text += "\n";
        }
        _atomic_write_text(path, text);
        root().info("Upload warning written beside the archive: " + path);
    } catch (const std::exception&) {
        root().warning("Could not write the upload warning beside the archive: " +
                       _sanitize_error(std::current_exception()));
    }
}

}  // namespace

// Adds the block to results_log first and then rewrites Results.txt from the state, so it has to
// run before _rb_finalize_upload_artifacts and _rb_send_email_notification for them to carry the
// warning. Nothing guards against a second call, which would append the block again.
void _rb_append_upload_warnings(const ConfigPtr& config, const StatePtr& state, const std::string& zipped_up) {
    const auto failures = failed_uploads_of(*state);
    if (failures.empty()) return;
    // All three conditions must hold. With delete_local and zip_results both on but no archive
    // made, zipped_up is empty and this is still false, so the block says the backup was saved
    // locally.
    const bool only_failed_files_left = config->delete_local && !config->zip_results && zipped_up.empty();
    const std::string block = upload_warning_block(*config, *state, failures, only_failed_files_left, state->dirName);
    {
        // The inner scope ends the lock before _write_results_txt is called on the same state, so
        // it is not held across file work.
        auto lock = state->lock();
        state->results_log.push_back(block);
    }
    // If the rewrite fails the block is still in results_log, so the e-mail and the re-uploaded
    // Results.txt show it all the same.
    try {
        _write_results_txt(*state);
    } catch (const std::exception&) {
        root().warning("Could not update Results.txt with upload failure: " + _sanitize_error(std::current_exception()));
    }
    if (!zipped_up.empty()) write_warning_beside_archive(*config, *state, failures, zipped_up);
}

void _rb_append_cloud_location(const StatePtr& state) {
    const std::string location = state->cloud_backup_location;
    if (location.empty()) return;
    {
        auto lock = state->lock();
        state->results_log.push_back("\nBackup location: " + location + "\n");
    }
    try {
        // The chunk is added in either case, but the file is rewritten only while the folder
        // exists: the local clean-up may already have removed it.
        if (folder_exists(state->dirName)) _write_results_txt(*state);
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG, "Could not re-write Results.txt with cloud location");
    }
}

// Per-file details take precedence over the general failure texts. With two entries in
// failed_detail and one recorded failure, the result reads "PARTIAL (2 file(s) failed after
// retries)" and the general text is not printed.
std::string _build_upload_status_text(BackupState& state, const BackupConfig& config, const FailedFiles& failed_detail) {
    const auto failures = failed_uploads_of(state);
    const std::string& type = config.storage_type;
    // Only the setting that belongs to the storage type is used: for "azure" with no container set
    // the "?" stays, even when an S3 bucket is configured.
    std::string container = "?";
    if (type == "azure" && !config.azure_container.empty()) container = config.azure_container;
    if (type == "s3" && !config.s3_bucket.empty()) container = config.s3_bucket;
    const std::string name = state.dirName.empty() ? "?" : _backup_name_of(state.dirName);
    const std::string cloud_path = state.cloud_backup_location.empty() ? "(unknown)" : state.cloud_backup_location;
    const std::string equals(70, '='), dashes(70, '-');

    std::string text = equals + "\nUPLOAD STATUS\n" + equals + "\n\n";
    if (!failed_detail.empty()) {
        // Labels are padded to 15 columns so the values line up: "Result:" has 7 characters and is
        // followed by 8 spaces.
        text += fmt::format("{:<15}PARTIAL ({} file(s) failed after retries)\n", "Result:", failed_detail.size());
    } else if (!failures.empty()) {
        text += fmt::format("{:<15}FAILED\n", "Result:");
    } else {
        text += fmt::format("{:<15}SUCCESS\n", "Result:");
    }
    text += fmt::format("{:<15}{}\n", "Storage:", _storage_label(type));
    text += fmt::format("{:<15}{}\n", "Container:", container);
    text += fmt::format("{:<15}{}\n", "Backup name:", name);
    text += fmt::format("{:<15}{}\n", "Cloud path:", cloud_path);
    text += "\n";
    if (!failed_detail.empty()) {
        text += dashes + "\n" + fmt::format("FAILED FILES ({})\n", failed_detail.size()) + dashes + "\n";
        text += "These files exhausted the storage backend's retry budget\n";
        text += "(Azure: up to 8 attempts per file; S3: up to 10).\n";
        text += "Local copies (if preserved) can be uploaded manually.\n\n";
        for (const auto& [file, error] : failed_detail) text += "  " + file + "\n    Error: " + error + "\n\n";
    } else if (!failures.empty()) {
        text += dashes + "\nUPLOAD ERROR\n" + dashes + "\n";
        for (const auto& f : failures) text += f + "\n";
        text += "\n";
    }
    // Sanitising the finished text once covers the names, paths and errors alike, and the cloud
    // and local copies are then the same string.
    return sanitize_for_log(text);
}

// Refreshes Results.txt at the destination, then adds Upload_Status.txt there and in the local
// folder. Each step has its own guard, so a failed Results.txt does not hold back the status file.
void _rb_finalize_upload_artifacts(const ConfigPtr& config, const StatePtr& state, const BackendPtr& storage_backend) {
    try {
        if (config->storage_type != "azure" && config->storage_type != "s3") return;
        // With zip_results on, only a run whose zip_upload_as_folder flag is set goes on, since a
        // single archive leaves no folder at the destination to put these files in.
        if (config->zip_results && !state->zip_upload_as_folder.load()) return;  // went up as one archive
        if (state->dirName.empty()) return;
        const std::string name = _backup_name_of(state->dirName);
        if (name.empty()) return;
        if (!storage_backend || !storage_backend->offers_text_blobs()) {
            root().debug("storage backend has no upload_text_blob; skipping finalize");
            return;
        }
        FailedFiles failed_detail;
        for (const auto& [file, error] : storage_backend->last_upload_failures)
            failed_detail.emplace_back(_sanitize_error(file), _sanitize_error(error));
        try {
            // The text comes from memory and not from the disk, so it includes chunks added since
            // the folder was sent and does not need the local folder.
            if (storage_backend->upload_text_blob(joined(results_chunks(*state)), name, "Results.txt"))
                root().info("Re-uploaded Results.txt with final upload status");
        } catch (const std::exception&) {
            root().warning("Results.txt re-upload raised: " + _sanitize_error(std::current_exception()));
        }
        std::string status;
        try {
            status = _build_upload_status_text(*state, *config, failed_detail);
            if (storage_backend->upload_text_blob(status, name, "Upload_Status.txt"))
                root().info("Uploaded Upload_Status.txt to cloud");
        } catch (const std::exception&) {
            root().warning("Upload_Status.txt finalize raised: " + _sanitize_error(std::current_exception()));
            // An exception ends the work here, before the local copy. An upload that merely
            // answers false does not: the local file is still written.
            return;
        }
        if (folder_exists(state->dirName)) {
            try {
                // Binary mode keeps the line breaks as they are on Windows, and trunc replaces a
                // file left by an earlier write.
                std::ofstream out(fs::path(state->dirName) / "Upload_Status.txt", std::ios::binary | std::ios::trunc);
                out << status;
                out.flush();
                // A stream does not throw by default when a write fails. The flush pushes the
                // buffered text out first, so that a full disk shows up in this check.
                if (!out) throw std::runtime_error("write failed");
            } catch (const std::exception&) {
                root().debug("Could not write local Upload_Status.txt: " + _sanitize_error(std::current_exception()));
            }
        }
    } catch (const std::exception&) {
        // Logging could itself throw; this inner guard keeps that from leaving a function that
        // promises not to raise.
        try {
            root().log_exception(logging::DEBUG, "Upload_Status.txt finalize outer guard tripped");
        } catch (const std::exception&) {
        }
    }
}

void _rb_send_email_notification(const ConfigPtr& config, const StatePtr& state) {
    if (config->email_list.empty()) return;
    try {
        const auto chunks = results_chunks(*state);
        std::vector<std::string> tags;
        // Only the first three chunks are searched, so the phrase further down the report sets no
        // tag. The minimum keeps the end iterator inside a shorter log: one chunk gives a head of
        // 1.
        const std::size_t head = std::min<std::size_t>(3, chunks.size());
        if (std::any_of(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(head),
                        [](const std::string& c) { return c.find("UPDATE AVAILABLE") != std::string::npos; }))
            tags.push_back("UPDATE AVAILABLE");
        try {
            if (const auto registry = state->item_registry) {
                // Failed items outrank degraded ones, so at most one of the two tags is set.
                // Trouble with the registry costs the tag, not the e-mail.
                if (registry->failed_count() != 0) {
                    tags.push_back("REVIEW");
                } else if (registry->degraded_success_count() != 0) {
                    tags.push_back("REVIEW RECOMMENDED");
                }
            }
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, "Outcome subject tag failed");
        }
        const auto failures = failed_uploads_of(*state);
        if (!failures.empty())
            tags.push_back(std::any_of(failures.begin(), failures.end(), _is_partial_upload_report) ? "PARTIAL UPLOAD"
                                                                                                      : "UPLOAD FAILED");
        std::string dir_name = state->dirName;
        // The folder is left out of the notice when a cloud location is known, or when the upload
        // succeeded and the local copy was deleted without an error. A recorded cleanup_error
        // keeps it in, as the folder may still be there.
        if (!state->cloud_backup_location.empty()) {
            dir_name.clear();
        } else if (state->cloud_upload_success.load() && config->delete_local && state->cleanup_error.empty()) {
            dir_name.clear();
        }
        Notice notice;
        notice.msg = joined(chunks);
        notice.to_emails = config->email_list;
        notice.from_email = config->from_email;
        notice.from_pass = config->from_pass;
        notice.org_name = config->org_name;
        notice.dir_name = dir_name;
        notice.smtp_server = config->smtp_server;
        notice.smtp_port = config->smtp_port;
        notice.smtp_username = config->smtp_username;
        notice.smtp_password = config->smtp_password;
        run_services().send_email(notice, tags);
    } catch (const std::exception&) {
        const std::string redacted = _sanitize_error(std::current_exception());
        // The failure is told in the log and on the console and goes no further, so a mail problem
        // does not turn a finished run into a failed one.
        root().error("Email notification failed: " + redacted);
        _print(*state, "\n*** Email notification failed: " + redacted);
    }
}

}  // namespace vellumir::conductor
