#pragma once
// Clean-up of a finished backup folder: empty folders, the single archive of a backup, removal
// of the local copy, and retention of older backups under the save path.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vellumir {

namespace logging {
class Logger;
}

// Removes every folder below `root` that holds nothing, deepest first, so that a folder left
// holding only empty folders goes too; `root` itself stays. Symbolic links are never followed
// (a link is content, so its folder is not empty). Answers the number of folders removed; a
// folder that cannot be listed or removed is left as it is.
std::size_t remove_empty_folders(const std::string& root);

// Packages `folder_path` into "<folder_path>.zip" beside it, the folder's name as the archive's
// top folder: "/" paths, UTF-8 names, empty folders kept, links skipped (never followed).
// Already-compressed kinds are stored, the rest deflated at level 6; zip64 where the sizes or the
// member count need it. The archive is written as "<name>.zip.tmp", re-opened and checked
// (members and sizes), synced, then renamed. Answers the archive's path, or empty when no archive
// was made (the folder is untouched either way). `logger` may be null (the root logger).
std::string create_zip_archive(const std::string& folder_path, logging::Logger* logger);
// The same, asking `stop` while it writes: a stop before every member is written removes what
// was written (the temporary archive and libzip's own temporary file) and raises the
// cancellation interrupt, the folder untouched. A stop after that lets the archive be finished.
// The folder is locked (flock) while its archive is written.
std::string create_zip_archive(const std::string& folder_path, logging::Logger* logger,
                               const std::function<bool()>& stop);

// Test seam: called with the temporary archive's path after it was written and before it is
// checked; null removes it.
void set_archive_written_hook(std::function<void(const std::string& temp_path)> hook);

// Removes the local backup folder and everything in it (links are removed, never followed).
// Raises std::filesystem::filesystem_error when something cannot be removed.
void cleanup_local_directory(const std::string& folder_path, logging::Logger* logger);

// How a backup's night ended, as the record inside the backup ("Backup_Status.json" in its
// folder, and so in its archive) says. A night is complete when it ended 0 or 3: every item was
// saved, some perhaps only in part, and nothing stopped the run after that.
inline constexpr const char* kBackupStatusFile = "Backup_Status.json";
struct BackupStanding {
    bool complete = false;
    int status = 0;           // the night's exit status as far as the items go (0, 2, 3)
    std::string stopped_during;  // the phase a stop came in; empty: none
};
// Writes the record into `folder` (replacing one there); raises std::system_error when it cannot.
void write_backup_standing(const std::string& folder, const BackupStanding& standing);
// The record of a backup folder or of an archive of one (whatever the archive is now called: the
// member "<its top folder>/Backup_Status.json"); none when there is none or it cannot be read.
std::optional<BackupStanding> read_backup_standing(const std::string& path);

struct RetentionOptions {
    bool dry_run = false;
    std::string filename_prefix = "Backup";  // run folders are "<prefix>_YYYY-MM-DD_HH-MM-SS"
    std::string current_backup;              // this run's folder name: never removed
    // The local time that ages are measured from; none: now on the replaceable clock.
    std::optional<std::chrono::system_clock::time_point> now;
    // Asked before each removal; true leaves the rest where they are.
    std::function<bool()> stop;
};

// Removes the backups directly under `save_path` (run folders and their ".zip" archives, named
// as RetentionOptions says) whose name's time is more than `days_to_delete` days old. The newest
// backup always stays, and so does the newest complete one (its record says so: a night of
// failed items or a stop never costs the last backup that holds everything); with
// `keep_monthly`, so does the oldest backup of every calendar month. Never follows a link and
// never removes anything else (a partial archive, "<name>.zip.tmp...", is no backup). Answers
// the number of entries removed (or, with dry_run, that would be). Raises
// std::filesystem::filesystem_error on a failed removal.
std::size_t delete_old_backups(const std::string& save_path, std::int64_t days_to_delete, bool keep_monthly,
                               logging::Logger* logger, const RetentionOptions& options = {});

// Removes the partial archives an earlier run left under `save_path` when it was ended while
// writing one ("<prefix>_YYYY-MM-DD_HH-MM-SS.zip.tmp" and libzip's "....zip.tmp.XXXXXX"), each
// with a log line. One whose backup folder a running process holds locked (create_zip_archive)
// stays; where the lock cannot be asked, only one older than `max_age_seconds` goes. Links and
// other names are never touched. Answers the number removed; never raises.
std::size_t remove_partial_archives(const std::string& save_path, const std::string& filename_prefix,
                                    logging::Logger* logger, double max_age_seconds = 86400.0);

}  // namespace vellumir
