#pragma once
// The low-disk guard the export loop and the retry passes ask before they start more work.

namespace vellumir {

class BackupState;
struct BackupConfig;

// The stop reason the guard records when it is the first to stop the run.
inline constexpr const char* kLowDiskStopReason = "free space on the backup drive fell below 1.0 GB";

// True once the run has a low-disk stop, or when the drive of the backup folder has less than
// DISK_STOP_FLOOR_BYTES free; the latter sets the stop (and, when none is recorded yet, the
// stop reason). Either way the run's cancel flag is set too. A drive that cannot be measured is
// no reason to stop.
bool disk_should_stop(BackupState& state, const BackupConfig& config);

}  // namespace vellumir
