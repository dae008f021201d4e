// Phases 2 to 5: sign-in, discovery, the first export pass and the retry passes. Each phase
// announces itself and checks for cancellation once its neighbour has returned.

#include <fmt/format.h>

#include "companions/runtime/clock.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/allocator.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/run/portal_diagnostics.hpp"
#include "companions/ledgers/export_preferences.hpp"
#include "companions/run/feature_switches.hpp"
#include "companions/run/state.hpp"
#include "conductor/steps.hpp"

namespace vellumir::conductor {

using logging::root;

namespace {

// Sets the phase for the run and for the scheduled status in one go. Phases 4 and 5 make the two
// calls themselves, with a console line between them.
void publish_phase(BackupState& state, const std::string& phase) {
    state.current_phase.set(phase);
    state.update_scheduled_status(phase);
}

}  // namespace

void _rb_phase2_authenticate(const ConfigPtr& config, const StatePtr& state, const Breadcrumb& bc) {
    run_services().authenticate(config, state, bc);
}

// Preferences and filter warnings come before discovery starts. The diagnostics come last and are
// optional: their failure does not undo a finished discovery.
void _rb_phase3_discover_items(const ConfigPtr& config, const StatePtr& state) {
    load_preferences(*state);
    _warn_about_filter_inputs(state, *config);
    publish_phase(*state, "Discovering items");
    _print(*state, "Starting item discovery...");
    root().info("Starting item discovery phase.");
    run_services().discover_items(state, config);
    // Discovery can return normally although a cancel was requested, so the flag is read again
    // before its result is used.
    if (_check_cancelled(*state)) {
        root().info("Cancellation detected after discovery phase.");
        throw CancelledInterrupt("Cancelled by user");
    }
    // Probes need the switch turned on and a portal that is not ArcGIS Online; otherwise the phase
    // is complete here.
    if (!PORTAL_DIAGNOSTIC.load() || state->is_agol) return;
    // Only the current phase changes; the scheduled status stays at "Discovering items".
    state->current_phase.set(std::string("Portal Diagnostics"));
    _print(*state, "");
    _print(*state, "Running Portal diagnostic probes...");
    root().info("Portal diagnostic mode enabled - running probes");
    try {
        run_portal_diagnostics(*state, *config);
    } catch (const std::exception& e) {
        // Sanitized once, so that log and console show the same cleaned text.
        const std::string text = _sanitize_error(e.what());
        root().error("Portal diagnostic failed: " + text);
        _print(*state, "Portal diagnostic error: " + text);
    }
}

// On a normal return the inventory file is still open, and the caller must hand the pair to
// _rb_phase5_retry, which closes it. If the loop throws or a cancel is seen after it, the file is
// closed here.
std::pair<std::shared_ptr<CsvWriter>, std::shared_ptr<InventoryFile>> _rb_phase4_export_loop(const ConfigPtr& config,
                                                                                           const StatePtr& state) {
    state->current_phase.set(std::string("Exporting items"));
    _print(*state, fmt::format("Found {} items to export", state->item_count.load()));
    state->update_scheduled_status(std::string("Exporting items"));
    root().info("Starting export loop phase.");
    release_free_memory();  // what discovery's dependency mapping freed
    // Phase 5 sets the matching end, so the window covers the first pass and the retries. A
    // monotonic clock keeps it right when the system time is changed.
    state->_export_window_start = monotonic_now();
    auto [csv_writer, csv_file] = setup_inventory_csv(*state, state->dirName);
    // Checked before the try block, whose handlers call csv_file->close() without a null test.
    if (!csv_writer || !csv_file) throw std::runtime_error("setup_inventory_csv did not answer a writer and its file");
    try {
        run_services().run_export_loop(state, config, csv_writer, csv_file);
    } catch (...) {
        // Whatever the loop raised (a cancellation included) leaves with the file closed.
        try {
            csv_file->close();
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, "Inventory CSV close failed after an export-loop error");
        }
        // Rethrows the loop's own exception; the inner catch keeps a failing close from taking its
        // place.
        throw;
    }
    // Covers a loop that stopped early without throwing. The file is closed before the throw,
    // since no pair reaches the caller.
    if (_check_cancelled(*state)) {
        root().info("Cancellation detected after export loop.");
        try {
            csv_file->close();
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, "Inventory CSV close failed during cancel");
        }
        throw CancelledInterrupt("Cancelled by user");
    }
    return {csv_writer, csv_file};
}

void _rb_phase5_retry(const ConfigPtr& config, const StatePtr& state, const std::shared_ptr<CsvWriter>& csv_writer,
                      const std::shared_ptr<InventoryFile>& csv_file) {
    state->current_phase.set(std::string("Retrying failed items"));
    _print(*state, "Starting retry passes...");
    state->update_scheduled_status(std::string("Retrying failed items"));
    root().info("Starting retry phase.");
    release_free_memory();  // what the first pass freed
    // Shared by the normal and the throwing exit. The window ends before the close, so writing out
    // the file is not counted, and a failed close is only logged.
    auto clean_up = [&] {
        state->_export_window_end = monotonic_now();
        try {
            csv_file->close();
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, "Inventory CSV close failed after retry phase");
        }
    };
    try {
        const RunServices svc = run_services();
        svc.run_retry_passes(state, config, csv_writer, csv_file);
        // The supplement pass is skipped after a cancel. Its failure is swallowed, while one from
        // the retry passes goes to the outer handler and leaves the phase.
        if (!_check_cancelled(*state)) {
            try {
                svc.run_degraded_supplement_pass(state, config);
            } catch (const std::exception&) {
                root().log_exception(logging::DEBUG, "Degraded supplement pass raised");
            }
        }
    } catch (...) {
        clean_up();
        throw;
    }
    clean_up();
    // Tested only after clean_up, so a cancelled run also leaves with its window ended and its
    // file closed.
    if (_check_cancelled(*state)) {
        root().info("Cancellation detected after retry phase.");
        throw CancelledInterrupt("Cancelled by user");
    }
}

}  // namespace vellumir::conductor
