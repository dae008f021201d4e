#pragma once
// The exit status of a run that returned: what a scheduler reads of the night's backup.

namespace vellumir {
class BackupState;
}

namespace vellumir::host {

// A failure, and a run stopped because the backup drive ran low.
inline constexpr int kRunFailed = 1;
// A run that ended with items not backed up.
inline constexpr int kItemsNotSaved = 2;
// Every item saved, some only in part or in a lesser form.
inline constexpr int kItemsSavedInPart = 3;
// The backup was not delivered: its upload failed or was only partly done. What was saved is on
// the local disk, not at the destination.
inline constexpr int kNotDelivered = 4;

// The status of a run that `run_backup` returned from (one that raised ends with 1).
// `stop_signal` is the first stop signal the process received, or 0. In order: a low-disk stop
// 1; a stop by a signal 128 + the signal; an undelivered backup 4, since none of it is where it
// was to be, whatever its items; items not saved 2; items saved in part 3; otherwise 0.
int finished_run_status(BackupState& state, int stop_signal);

}  // namespace vellumir::host
