// A worker that meets a full disk stops the whole run, as the export loop's free-space guard
// would, instead of failing one item while the others fill the drive to the last byte.

#include "harvest/shared/detail.hpp"
#include "harvest/outcomes/outcomes.hpp"

#include "companions/run/state.hpp"
#include "companions/runtime/logging.hpp"

#include <fmt/format.h>

#include <system_error>

namespace vellumir::harvest {
namespace {

// A "no space left" text is trusted only when the backup drive itself is nearly full: it may be
// the portal server's own message about its own disk.
void confirm_local_disk_full(const std::shared_ptr<BackupState>& state, std::string_view text, std::string_view where) {
    if (detail::ascii_lower(text).find("no space left") == std::string::npos) return;
    std::uint64_t free_bytes;
    try {
        free_bytes = free_disk_bytes(disk_probe_path(*state));
    } catch (const std::exception&) {
        _flag_disk_full(state, where);
        return;
    }
    if (free_bytes < 2 * DISK_STOP_FLOOR_BYTES) {
        _flag_disk_full(state, where);
        return;
    }
    logging::root().warning(fmt::format(
        "'No space left' text during {}, but the local backup drive has {:.1f} GB free; treating it as a server-side "
        "error and continuing.",
        where, static_cast<double>(free_bytes) / 1073741824.0));
}

}  // namespace

void _flag_disk_full(const std::shared_ptr<BackupState>& state, std::string_view where) {
    logging::root().critical(fmt::format("Disk full during {}. Stopping the backup.", where));
    state->disk_stop = true;
    state->disk_stop_reason.with([&](std::string& reason) {
        if (reason.empty()) reason = fmt::format("the disk filled during {}", where);
    });
    state->_cancelled = true;
}

void _flag_disk_full_if_enospc(const std::shared_ptr<BackupState>& state, const std::exception& err,
                               std::string_view where) noexcept {
    try {
        const auto* os_error = dynamic_cast<const std::system_error*>(&err);
        if (os_error && os_error->code() == std::errc::no_space_on_device) {
            _flag_disk_full(state, where);
            return;
        }
        confirm_local_disk_full(state, err.what(), where);
    } catch (const std::exception&) {
        logging::root().log_exception(logging::DEBUG, "ENOSPC detection failed");
    }
}

void _flag_disk_full_if_enospc(const std::shared_ptr<BackupState>& state, std::string_view err_text,
                               std::string_view where) noexcept {
    try {
        confirm_local_disk_full(state, err_text, where);
    } catch (const std::exception&) {
        logging::root().log_exception(logging::DEBUG, "ENOSPC detection failed");
    }
}

}  // namespace vellumir::harvest
