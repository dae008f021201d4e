// Report writing the orchestrator needs itself: the atomic text writer and the partial report
// of a cancelled or stopped run.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "companions/run/item_registry.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/run/state.hpp"
#include "conductor/steps.hpp"

namespace vellumir::conductor {

namespace fs = std::filesystem;
using logging::root;

// Writes to a temporary file beside the target and renames it over the target, so a reader finds
// either the old text or the whole new one. The temporary name is fixed, so a path must have one
// writer at a time. Failures are thrown to the caller.
void _atomic_write_text(const fs::path& path, const std::string& text) {
    const fs::path tmp = to_extended_path(path.string() + ".tmp");
    const fs::path target = to_extended_path(path.string());
    try {
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmp.string());
        std::size_t done = 0;
        int err = 0;
        while (done < text.size()) {
            // write may take less than it was given. If 4096 of 10000 bytes go out, the next round
            // starts at offset 4096 with 5904 left. An interrupted call is simply repeated.
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // The data must reach the disk before the rename; otherwise a crash could leave the
        // target's name on an incomplete file.
        if (err == 0 && ::fsync(fd) != 0) err = errno;
        // The descriptor is closed even after a failed write, and the first error is the one
        // reported.
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) throw std::system_error(err, std::generic_category(), "cannot write " + tmp.string());
        fs::rename(tmp, target);
    } catch (...) {
        // The half-written file must not linger beside the target; the caller learns the cause.
        try {
            std::error_code ec;
            if (fs::exists(tmp, ec)) fs::remove(tmp);
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, fmt::format("Could not remove the temp file for {}", path.string()));
        }
        // Raises the original exception again; a failure of the cleanup was caught inside and does
        // not replace it.
        throw;
    }
}

namespace {

std::string cancellation_banner(const BackupState& state, const std::string& phase) {
    const std::string rule(70, '!');
    std::string head, sentence;
    if (state.disk_stop.load()) {
        std::string reason = state.disk_stop_reason.get();
        if (reason.empty()) reason = "the drive ran low on space";
        head = "PARTIAL BACKUP - STOPPED (LOW DISK SPACE)";
        sentence = fmt::format("The backup stopped during the \"{}\" phase because {}.", phase, reason);
    } else {
        head = "PARTIAL BACKUP - CANCELLED";
        sentence = fmt::format("The backup was cancelled during the \"{}\" phase.", phase);
    }
    std::string counts;
    if (const auto& reg = state.item_registry) {
        // With 120 known and 95 processed ids, 25 are not finished. The sizes are unsigned and
        // come from separate calls, so the comparison keeps the difference from wrapping round.
        // Without a registry the counts line is left out.
        const std::size_t all = reg->all_ids().size();
        const std::size_t processed = reg->processed_ids().size();
        counts = fmt::format("Completed: {}  Failed: {}  Skipped: {}  Not finished: {}\n", reg->success_count(),
                             reg->failed_count(), reg->skipped_count(), all > processed ? all - processed : 0);
    }
    return fmt::format("{}\n{}\n{}\n{}This report lists only what finished before the stop.\n{}\n\n", rule, head, sentence,
                       counts, rule);
}

}  // namespace

void _write_cancellation_results(const StatePtr& state, const ConfigPtr& config, std::optional<StartTime> start_time) {
    if (!state || state->dirName.empty()) return;
    if (state->_cancellation_results_written.load()) return;
    try {
        // The phase noted at cancellation wins, then the current one, and "startup" stands in when
        // neither is set.
        std::string phase = state->_cancelled_phase.get().value_or("");
        if (phase.empty()) phase = state->current_phase.get().value_or("");
        if (phase.empty()) phase = "startup";
        const std::string banner = cancellation_banner(*state, phase);
        {
            std::lock_guard lock(state->threadLock);
            // Goes in front before the summary is built, so that the banner opens Results.txt.
            state->results_log.insert(state->results_log.begin(), banner);
        }
        if (!start_time) {
            // The state holds seconds since the system clock's epoch as a double; zero or less
            // counts as unset, and the present time is used.
            if (state->start_time > 0)
                start_time = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::duration<double>(state->start_time)));
            else
                start_time = std::chrono::system_clock::now();
        }
        run_services().build_results_summary(state, config, start_time);
    } catch (const std::exception& e) {
        root().error("Cancellation results summary failed: " + _sanitize_error(e.what()));
    }
    // A try block of its own, so that a failed summary still leaves a file with the banner and
    // whatever had been logged.
    try {
        std::string text;
        {
            // The text is joined under the lock but written after its release, so a slow disk does
            // not hold up other threads.
            std::lock_guard lock(state->threadLock);
            for (const auto& chunk : state->results_log) text += chunk;
        }
        _atomic_write_text(fs::path(state->dirName) / "Results.txt", text);
    } catch (const std::exception& e) {
        root().error("Results.txt could not be written on cancel: " + _sanitize_error(e.what()));
    }
    // Set even when both steps failed: a later call returns at once and does not add a second
    // banner.
    state->_cancellation_results_written.store(true);
}

}  // namespace vellumir::conductor
