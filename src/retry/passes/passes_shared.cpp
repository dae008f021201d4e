// What the retry passes share: queue snapshots, queue and entry lines, the console failure line,
// the phase and the stop answer.

#include "retry/passes/passes_detail.hpp"

#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "companions/runtime/logging.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"

#include <algorithm>
#include <cctype>

namespace vellumir::retry {

// The copy is made while the guard still holds threadLock, so a pass can loop over the result with
// the lock free while its routes change the queue. What is queued afterwards shows up only in a
// later snapshot.
std::vector<PortalItem> snapshot(BackupState& state, std::vector<PortalItem> BackupState::*queue) {
    std::lock_guard lock(state.threadLock);
    return state.*queue;
}

// Works the same way for an ItemQueue, taking its entries from items(); the returned vector is
// built before the guard lets go.
std::vector<PortalItem> snapshot(BackupState& state, ItemQueue BackupState::*queue) {
    std::lock_guard lock(state.threadLock);
    return (state.*queue).items();
}

void log_queue_size(int pass, const std::string& queue, std::size_t count) {
    logging::root().info("RETRY_PASS_" + std::to_string(pass) + ": " + queue + " has " + std::to_string(count) +
                         " items");
}

void trace_entries(int pass, const std::vector<PortalItem>& items) {
    const std::string event = "RETRY_PASS_" + std::to_string(pass) + "_ENTRY";
    for (const auto& item : items) harvest::_trace(logging::root(), item, event);
}

void print_failure_line(const BackupState& state, const PortalItem& item, const std::string& what) {
    print_line(&state, "[" + local_time_text("%H:%M:%S") + "] [!] " + item.title + " (" + item.type + ") " + what +
                           ". (item " + std::to_string(state.item_no.load()) + " of " +
                           std::to_string(state.item_count.load()) + ")");
}

void set_phase(BackupState& state, const std::string& phase) { state.current_phase.set(phase); }

bool stop_after_pass(BackupState& state, int pass) {
    logging::root().info("Cancellation detected after Pass " + std::to_string(pass) + ". Skipping remaining passes.");
    _log_reconciliation(state);
    // The answer is fixed so that a pass can log and leave in one return statement, as pass 1
    // does.
    return true;
}

bool mentions_timeout(const std::optional<std::string>& answer) {
    if (!answer) return false;
    std::string lower(*answer);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("timeout") != std::string::npos;
}

void record_answer(BackupState& state, const PortalItem& item, const std::optional<std::string>& result,
                   const std::shared_ptr<CsvWriter>& csv_writer, const std::shared_ptr<InventoryFile>& csv_file) {
    if (!result || result->empty()) return;
    try {
        // The time-out test comes first: "Read Timeout" sets the warning and writes no row, while
        // "Success" goes to the inventory.
        if (mentions_timeout(result))
            set_warning(state, item.id, "timed_out_during_export");
        else
            write_to_inv(state, item, item.id, *result, *csv_writer, *csv_file);
    } catch (const std::exception& e) {
        // Caught here, an error while recording one item does not reach the caller. An empty title
        // is logged as "?".
        logging::root().warning("Could not write inventory for " + (item.title.empty() ? std::string("?") : item.title.str()) +
                                ": " + harvest::_sanitize_error(e));
    }
}

}  // namespace vellumir::retry
