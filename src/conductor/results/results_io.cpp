// "Results.txt": the atomic text writer, the one writer of the report from results_log, and the
// partial report of a cancelled or stopped run.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "companions/files/cleanup.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/timeout.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/run/state.hpp"
#include "conductor/results/results.hpp"
#include "conductor/steps.hpp"

namespace vellumir::conductor {

namespace fs = std::filesystem;
using logging::root;

namespace {
constexpr std::size_t kWriteChunk = 256 << 10;
}  // namespace

AtomicTextWriter::AtomicTextWriter(const fs::path& path)
    : path_(path), tmp_(to_extended_path(path.string() + ".tmp")), target_(to_extended_path(path.string())) {
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmp_.string());
}

AtomicTextWriter::~AtomicTextWriter() {
    if (committed_) return;
    if (fd_ >= 0) ::close(fd_);
    // The half-written file must not linger beside the target; the caller learns the cause.
    std::error_code ec;
    if (fs::exists(tmp_, ec) && !fs::remove(tmp_, ec) && ec)
        root().debug(fmt::format("Could not remove the temp file for {}: {}", path_.string(), ec.message()));
}

// The buffer never grows past one chunk: appending past it doubled its capacity, held until the
// file was done, at the end of a large run's peak; a text of a chunk or more goes straight out.
void AtomicTextWriter::write(std::string_view text) {
    if (buffer_.size() + text.size() > kWriteChunk) flush();
    if (text.size() >= kWriteChunk) {
        write_out(text);
        return;
    }
    if (buffer_.capacity() < kWriteChunk) buffer_.reserve(kWriteChunk);
    buffer_.append(text);
}

void AtomicTextWriter::write_out(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot write " + tmp_.string());
        }
        done += static_cast<std::size_t>(n);
    }
}

void AtomicTextWriter::flush() {
    write_out(buffer_);
    buffer_.clear();
}

void AtomicTextWriter::commit() {
    flush();
    int err = ::fsync(fd_) != 0 ? errno : 0;
    if (::close(fd_) != 0 && err == 0) err = errno;
    fd_ = -1;
    if (err != 0) throw std::system_error(err, std::generic_category(), "cannot write " + tmp_.string());
    fs::rename(tmp_, target_);
    committed_ = true;
}

void _atomic_write_text(const fs::path& path, const std::string& text) {
    AtomicTextWriter out(path);
    out.write(text);
    out.commit();
}

namespace {
Synchronized<ResultsLimits>& limits_holder() {
    static auto* limits = new Synchronized<ResultsLimits>();  // reached by abandoned workers too
    return *limits;
}
}  // namespace

ResultsLimits results_limits() { return limits_holder().get(); }
void set_results_limits(ResultsLimits limits) { limits_holder().set(limits); }

void _write_results_txt(BackupState& state) {
    std::string dir;
    {
        std::lock_guard lock(state.threadLock);
        dir = state.dirName;
    }
    AtomicTextWriter out(fs::path(dir) / "Results.txt");
    {
        // Written chunk by chunk rather than joined: the report of a large run is large.
        std::lock_guard lock(state.threadLock);
        for (const auto& chunk : state.results_log) out.write(chunk);
    }
    out.commit();
}

std::string _cancellation_banner(const BackupState& state, const std::optional<std::string>& cancelled_phase) {
    const std::string phase = cancelled_phase && !cancelled_phase->empty() ? *cancelled_phase : "startup";
    const std::int64_t discovered = state.item_count.load();
    std::int64_t succeeded = 0, excluded = 0;
    if (const auto registry = state.item_registry) {
        succeeded = static_cast<std::int64_t>(registry->success_count());
        // Items discovery itself left out are not among the discovered ones.
        const auto outside = registry->skip_category_count(SkipCategory::NOT_AUTHORITATIVE) +
                             registry->skip_category_count(SkipCategory::OFFLINE_RELIC);
        excluded = std::max<std::int64_t>(
            static_cast<std::int64_t>(registry->skipped_count()) - static_cast<std::int64_t>(outside), 0);
    }
    // An excluded item is no backup the stop cost: a complete run would not have saved it either.
    const std::int64_t not_backed_up = std::max<std::int64_t>(discovered - succeeded - excluded, 0);

    std::string title, sentence, advice;
    if (state.disk_stop.load()) {
        std::string reason = state.disk_stop_reason.get();
        if (reason.empty()) reason = "the drive ran low on space";
        title = "PARTIAL BACKUP - STOPPED (LOW DISK SPACE)";
        sentence = "This backup was STOPPED during \"" + phase + "\" because " + reason + ".";
        advice = "Free up space (or use a drive with more room) and re-run the backup.";
    } else {
        title = "PARTIAL BACKUP - CANCELLED";
        sentence = "This backup was CANCELLED during \"" + phase + "\" before it finished.";
        advice = "Re-run the backup to capture the items that were not backed up.";
    }
    const std::string rule(70, '!');
    return rule + "\n" + title + "\n" + rule + "\n" + sentence + "\n" +
           "The totals below cover only what finished before it stopped.\n" +
           "Items discovered: " + std::to_string(discovered) + "\n" +
           (excluded > 0 ? "Excluded (by the settings, or nothing to back up): " + std::to_string(excluded) + "\n"
                         : std::string()) +
           "Not backed up (failed, or not reached before the stop): " + std::to_string(not_backed_up) + "\n" + advice +
           "\n\n";
}

namespace {

// The run's workers that are on an item: the export loop's tasks and the routes' time-limited
// workers, each in the table of live workers under the run's folder with the item's id.
std::size_t workers_on_items(const BackupState& state) {
    auto& table = get_running_tasks();
    std::size_t n = 0;
    for (const auto& key : table.snapshot_keys(state.dirName + ":")) {
        const auto entry = table.entry(key);
        if (entry && entry->alive() && !entry->item_id().empty()) ++n;
    }
    return n;
}

}  // namespace

bool _wait_for_workers_on_items(const BackupState& state, double seconds) {
    if (state.dirName.empty()) return true;
    const std::size_t running = workers_on_items(state);
    if (running == 0) return true;
    const std::string line =
        fmt::format("Waiting for {} item(s) still being backed up before finishing the inventory...", running);
    root().info(line);
    _print(state, line);
    if (wait_until([&] { return workers_on_items(state) == 0; }, seconds)) return true;
    root().warning(fmt::format("{} worker(s) still on an item after {:g} s; the inventory is finished without them",
                               workers_on_items(state), seconds));
    return false;
}

void _write_cancellation_results(const StatePtr& state, const ConfigPtr& config, std::optional<StartTime> start_time) {
    if (!state || state->dirName.empty()) return;
    if (state->_cancellation_results_written.load()) return;
    // A stop lets the workers on an item run out, and one may still save its item: the report and
    // the inventory are made once they ended, so that neither contradicts the folder.
    const bool workers_ended = _wait_for_workers_on_items(*state, results_limits().stopped_workers_wait);
    std::optional<std::string> phase = state->_cancelled_phase.get();
    if (!phase) phase = state->current_phase.get();
    try {
        const std::string banner = _cancellation_banner(*state, phase);
        {
            std::lock_guard lock(state->threadLock);
            state->results_log.insert(state->results_log.begin(), banner);
        }
        try {
            run_services().build_results_summary(state, config, start_time.value_or(run_start_of(*state)));
        } catch (const std::exception& e) {
            note_incomplete_report(*state, _sanitize_error(e.what()));
            throw;
        }
    } catch (const std::exception& e) {
        root().error("Cancellation results summary failed: " + _sanitize_error(e.what()));
    }
    // The items the run reached, and those it did not, in the finished inventory: a stopped run
    // leaves no temporary one behind.
    try {
        if (config) _finalize_inventory(state, *config, InventoryFinish::AfterStop);
    } catch (const std::exception& e) {
        root().error("Inventory could not be finished on cancel: " + _sanitize_error(e.what()));
    }
    try {
        _write_results_txt(*state);
    } catch (const std::exception& e) {
        root().error("Results.txt could not be written on cancel: " + _sanitize_error(e.what()));
    }
    // A folder an export made for an item it then did not save stays empty: the stopped run
    // leaves none behind, as a finished one does not. A worker still on an item may yet write
    // into its folder, so then the folders are left as they are.
    if (workers_ended) {
        try {
            remove_empty_folders(state->dirName);
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, "remove_empty_folders failed on cancel");
        }
    }
    state->_cancellation_results_written.store(true);
}

StartTime run_start_of(const BackupState& state) {
    if (state.start_time <= 0) return wall_clock_now();
    return StartTime(std::chrono::duration_cast<StartTime::duration>(std::chrono::duration<double>(state.start_time)));
}

StartTime wall_clock_now() {
    return StartTime(std::chrono::duration_cast<StartTime::duration>(std::chrono::duration<double>(wall_now())));
}

void note_incomplete_report(BackupState& state, const std::string& redacted_error) {
    std::lock_guard lock(state.threadLock);
    if (state.results_log.empty()) return;
    state.results_log.push_back("\nWARNING: This report is incomplete: building the results summary failed (" +
                                redacted_error + "). See Full_Log.log.\n");
}

}  // namespace vellumir::conductor
