// Before the last retry passes: stop this run's abandoned time-limited workers, and wait until
// no download of this run is still writing into the backup folder.

#include "retry/retry.hpp"

#include "companions/files/path_utils.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "companions/runtime/timeout.hpp"
#include "companions/text/redact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace vellumir::retry {

namespace {

namespace fs = std::filesystem;

using logging::root;

// Caps only the wait on futures. The folder-growth check that may follow has its own budget, so
// the two waits can add up.
constexpr double kTrackerWaitSeconds = 600;
constexpr double kSampleSeconds = 10;
// Equal samples needed in a row; a change starts the count again. With a baseline of 500 and
// samples 500, 500, 510, 510, 510, 510 the count runs 1, 2, 0, 1, 2, 3, and the wait ends at the
// sixth sample.
constexpr int kStableNeeded = 3;
constexpr std::int64_t kMinWaitBudget = 600;
constexpr double kBytesPerMb = 1048576.0;

// A zero wait polls without blocking. The future must be valid, since waiting on one without
// shared state is undefined behaviour; running() tests that before it calls this.
bool ready(const ItemFuture& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// Writers append logs and reports beside the downloads all the time; those never count.
bool excluded_name(const std::string& name) {
    for (const char* suffix : {".log", ".csv", ".txt"})
        if (name.ends_with(suffix)) return true;
    return false;
}

// The total size of the files under the backup folder. Folders that cannot be listed go to
// `errors`; a file whose size cannot be read (it vanished meanwhile) is left out. Symbolic
// links are neither followed nor counted: a download never writes through one.
std::uint64_t measure_dir(const BackupState& state, std::vector<std::string>& errors) {
    const fs::path root_dir = to_extended_path(state.dirName);
    std::uint64_t total = 0;
    // An explicit stack replaces recursion, so deep folder trees do not use up the call stack. The
    // visiting order does not matter for a sum.
    std::vector<fs::path> pending{root_dir};
    while (!pending.empty()) {
        // The path is moved out before pop_back, which destroys the element.
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
            errors.push_back(dir.string() + ": " + ec.message());
            continue;
        }
        // The error_code overloads keep a folder that changes during the walk from throwing. A
        // failed increment turns the iterator into the end iterator, so the loop stops there and
        // the files already added stay in the total.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const auto status = it->symlink_status(ec);
            if (ec) continue;
            if (fs::is_directory(status)) {
                pending.push_back(it->path());
                continue;
            }
            if (!fs::is_regular_file(status) || excluded_name(it->path().filename().string())) continue;
            std::error_code size_ec;
            const auto size = fs::file_size(it->path(), size_ec);
            if (size_ec) {
                logger().debug("Could not getsize for " + it->path().string() + "; skipping in total (" + size_ec.message() + ")");
                continue;
            }
            total += size;
        }
        // Only a failed increment can still be seen here: an error from symlink_status is
        // overwritten by the increment that follows it.
        if (ec) errors.push_back(dir.string() + ": " + ec.message());
    }
    return total;
}

}  // namespace

// Asks each live worker of this run to stop, then waits for it, one after the other. The timeout
// applies per worker, so four that do not react can take four times join_timeout. The result
// counts only workers that ended after the request; one still running stays in the table and is
// just logged.
int _cancel_lingering_timeout_tasks(const BackupState& state, double join_timeout) {
    auto& table = get_running_tasks();
    // The colon closes the folder name, so a run in "backup1" does not match the keys of a run in
    // "backup10".
    const std::string prefix = state.dirName + ":";
    int count = 0;
    for (const auto& key : table.snapshot_keys(prefix)) {
        if (!key.starts_with(prefix)) continue;
        const auto entry = table.entry(key);
        if (!entry) continue;  // ended meanwhile
        // A worker that had already ended is dropped from the table without being counted as
        // cancelled.
        if (!entry->alive()) {
            table.remove_if_same(key, entry);
            continue;
        }
        // Caught per worker, so one failure costs a warning and the loop goes on to the next key.
        try {
            entry->cancel();
            if (!entry->join_for(join_timeout)) {
                root().info("Lingering thread still running after cancel request: " + key);
                continue;
            }
            table.remove_if_same(key, entry);
            ++count;
            root().info("Cancelled lingering thread: " + key);
        } catch (const std::exception& e) {
            root().warning("Could not cancel lingering thread: " + key + ". Exception: " + sanitize_for_log(e.what()));
        }
    }
    return count;
}

DownloadTracker::DownloadTracker(std::shared_ptr<ItemRegistry> registry) : registry_(std::move(registry)) {}

// Without a registry the list is empty, which callers see as no active downloads.
std::vector<ItemFuture> DownloadTracker::running() const {
    std::vector<ItemFuture> out;
    if (!registry_) return out;
    for (const auto& record : registry_->records())
        if (auto f = record->future(); f && f->valid() && !ready(*f)) out.push_back(*f);
    return out;
}

int DownloadTracker::active_download_count() const { return static_cast<int>(running().size()); }

// Works on the futures running at entry; downloads started later are not waited for. It returns
// when all are ready, at the timeout or on cancellation. Whatever is not ready by then counts as
// timed_out, also after a cancellation: five futures with three ready give completed 3 and
// timed_out 2.
DownloadTracker::WaitResult DownloadTracker::wait_for_active_downloads(double timeout_seconds,
                                                                       const std::function<bool()>& cancel_check) const {
    const auto futures = running();
    auto cancelled = [&] {
        try {
            return cancel_check && cancel_check();
        } catch (const std::exception&) {
            return false;  // a failing check counts as no
        }
    };
    wait_until([&] { return cancelled() || std::all_of(futures.begin(), futures.end(), ready); }, timeout_seconds);
    WaitResult result;
    for (const auto& f : futures) ++(ready(f) ? result.completed : result.timed_out);
    return result;
}

// Waits in two stages: first on the registry's futures, then, if active_downloads still has
// entries, on the size of the backup folder. Reaching either time limit is logged and is no error,
// so the caller simply continues.
void _check_for_active_dl(BackupState& state) {
    const auto cancel_check = state.cancel_check;
    const auto kept_phase = state.current_phase.get();
    // Puts the phase text back on every way out, early returns and exceptions included. It refers
    // to kept_phase, which is declared earlier and so outlives it.
    struct RestorePhase {
        BackupState& state;
        const std::optional<std::string>& phase;
        ~RestorePhase() {
            if (phase) state.current_phase.set(phase);
        }
    } restore{state, kept_phase};
    // Unlike the tracker's test, this one lets an exception from cancel_check leave the function;
    // check_twice catches it and runs the whole check once more.
    auto cancelled = [&] { return state._cancelled.load() || (cancel_check && cancel_check()); };
    auto set_phase = [&](const std::string& text) { state.current_phase.set(std::optional<std::string>(text)); };

    if (state.item_registry) {
        const DownloadTracker tracker(state.item_registry);
        const int n = tracker.active_download_count();
        if (n > 0) {
            if (cancelled()) {
                root().info("Skipping active download wait - cancelled");
                return;
            }
            set_phase("Waiting for " + std::to_string(n) + " active download(s)");
            print_line(&state, "[" + local_time_text("%H:%M:%S") + "] Waiting for " + std::to_string(n) +
                                   " active downloads to complete");
            root().info("Waiting for " + std::to_string(n) + " active downloads (futures-based)");
            const auto result = tracker.wait_for_active_downloads(kTrackerWaitSeconds, cancel_check);
            root().info("Download wait complete: " + std::to_string(result.completed) +
                        " completed, timed_out=" + std::to_string(result.timed_out));
        } else {
            root().info("No active futures detected (futures-based check)");
        }
    }

    std::size_t in_flight = 0;
    {
        // The lock covers only the reading of the size, not the slow folder walks. The number is
        // not read again: the loop below ends on a stable size, the time cap or cancellation, not
        // when active_downloads empties.
        std::lock_guard lock(state.threadLock);
        in_flight = state.active_downloads.size();
    }
    if (in_flight == 0) {
        root().info("No items in active_downloads - skipping disk check");
        return;
    }
    if (cancelled()) return;
    root().info("Checking disk for daemon writes (" + std::to_string(in_flight) + " item(s) still in active_downloads)");

    std::vector<std::string> measure_errors;
    int stable_count = 0;
    std::uint64_t last_size = measure_dir(state, measure_errors);
    bool growth_announced = false;
    if (!measure_errors.empty())
        root().warning(std::to_string(measure_errors.size()) +
                       " directory/directories under the backup folder could not be read while measuring growth, so a "
                       "download writing there would not register as growth: " +
                       sanitize_for_log(measure_errors.front()));
    // An unset limit or one of 300 gives 600 seconds, while 1800 stays 1800.
    const std::int64_t budget = std::max<std::int64_t>(state.timeout_limit.value_or(0), kMinWaitBudget);
    const double wait_started = monotonic_now();
    for (;;) {
        if (cancelled()) {
            root().info("Active download wait interrupted by cancellation");
            break;
        }
        // Tested before each sleep, so the wait can overrun the budget by one sample: a round
        // begun at 595 of 600 seconds still sleeps and measures.
        const double waited = monotonic_now() - wait_started;
        if (waited >= static_cast<double>(budget)) {
            root().warning(fmt::format("Stopped waiting on backup-folder growth after {:.0f} minutes ({:.0f}-minute cap). "
                                       "The folder was still changing, so either a download is unusually slow or "
                                       "something outside the Vellumir is writing there. Continuing; any item still in "
                                       "flight is handled by the retry passes.",
                                       waited / 60, static_cast<double>(budget) / 60));
            break;
        }
        sleep_for(kSampleSeconds);
        const std::uint64_t current_size = measure_dir(state, measure_errors);
        // Any difference counts as activity, also a smaller total, for example when a temporary
        // file is deleted.
        if (current_size != last_size) {
            // Both sizes become doubles before the subtraction, because unsigned values would wrap
            // when the folder shrinks. From 52428800 to 41943040 bytes gives -10.0.
            const double delta_mb = (static_cast<double>(current_size) - static_cast<double>(last_size)) / kBytesPerMb;
            stable_count = 0;
            last_size = current_size;
            if (!growth_announced) {
                root().info("Backup folder still growing - a download (likely a @timeout daemon) is still writing. "
                            "Waiting for it to finish before continuing.");
                growth_announced = true;
            }
            set_phase(fmt::format("Active download in progress (+{:.1f} MB / 10s)", delta_mb));
            print_line(&state, fmt::format("[{}] Active download in progress (+{:.1f} MB in last 10s)",
                                           local_time_text("%H:%M:%S"), delta_mb));
        } else if (++stable_count >= kStableNeeded) {
            root().info("No file growth for " + std::to_string(kStableNeeded * 10) + "s. Downloads appear complete.");
            break;
        }
    }
}

}  // namespace vellumir::retry
