#include "companions/ledgers/disk_guard.hpp"

#include <exception>

#include "companions/run/state.hpp"

namespace vellumir {

bool disk_should_stop(BackupState& state, const BackupConfig& /*config*/) {
    if (!state.disk_stop.load()) {
        std::uint64_t free_bytes = 0;
        try {
            free_bytes = free_disk_bytes(disk_probe_path(state));
        } catch (const std::exception&) {
            return false;
        }
        if (free_bytes >= DISK_STOP_FLOOR_BYTES) return false;
        state.disk_stop.store(true);
        state.disk_stop_reason.with([](std::string& reason) {
            if (reason.empty()) reason = kLowDiskStopReason;
        });
    }
    // A low-disk stop ends the run as a cancellation does: no retry pass or delivery after it.
    // Set after the stop and its reason, so whoever sees the cancel flag sees why.
    state._cancelled.store(true);
    return true;
}

}  // namespace vellumir
