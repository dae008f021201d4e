#include "host/exit_status.hpp"

#include <optional>
#include <string>

#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"

namespace vellumir::host {

int finished_run_status(BackupState& state, int stop_signal) {
    if (state.disk_stop.load()) return kRunFailed;
    if (stop_signal != 0 && state.current_phase.get() == std::optional<std::string>("Cancelling")) return 128 + stop_signal;
    // A backup that never reached its destination must not pass for a delivered one, however
    // its items went.
    {
        auto lock = state.lock();
        if (!state.failed_uploads.empty()) return kNotDelivered;
    }
    // A scheduler must never read a backup with failed items, or with items saved only in part,
    // as a complete one.
    if (const auto& registry = state.item_registry) {
        if (registry->failed_count() > 0) return kItemsNotSaved;
        if (registry->degraded_success_count() > 0 || !registry->unverified_success_ids().empty()) return kItemsSavedInPart;
    }
    return 0;
}

}  // namespace vellumir::host
