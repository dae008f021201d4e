#pragma once
// What the run orchestration uses of the export deliverable at the edges of a run: the
// capability-reset sweeper and its sweeps, the final restores of capabilities and tile settings,
// and the removal of temporary export items from the portal.

#include <memory>
#include <optional>
#include <string>

#include "companions/runtime/timeout.hpp"
#include "export/capabilities.hpp"

namespace vellumir {
class RunThread;
}

namespace vellumir::export_ {

// What one sweep did.
struct SweepSummary {
    int attempted = 0;  // restores started
    int restored = 0;   // records confirmed back to their original state
    int conflicts = 0;  // records left in an administrator's state
    int failed = 0;     // everything else that went wrong
    bool operator==(const SweepSummary&) const = default;
};

// Restores the recorded capability changes. A periodic sweep (force false) skips records whose
// lease runs (unless due), records claimed by another restore and conflicts; a forced sweep takes
// every record, waits for in-flight changes, restores under way on other threads and unsettled
// outcomes, and heads state->results_log with a warning naming every item it could not restore
// (once per item and run) and what it found for each: a conflict, a failure, or still pending.
// `reason` names the sweep in the log ("periodic", "final", "disk-full").
SweepSummary sweep_capability_resets(const StatePtr& state, bool force = false, const std::string& reason = "periodic");

// Starts the run's sweeper thread ("capability-reset-sweeper"), which sweeps every interval
// (CAPABILITY_SWEEP_INTERVAL_SECONDS when none or zero) until it is stopped; answers the running
// one when there is one.
std::shared_ptr<RunThread> start_capability_reset_sweeper(const StatePtr& state,
                                                          std::optional<double> interval_seconds = std::nullopt);

// Stops the sweeper (joined for at most 300 s); with final_sweep, then runs a forced sweep when
// the ledger holds records. Answers that sweep's summary, or zeros.
SweepSummary stop_capability_reset_sweeper(const StatePtr& state, bool final_sweep = true);

// A forced sweep ("final") over `reset_capabilities_dict`, which becomes the state's ledger when
// it is another object. Limited to 900 s: then the caller gets "timeout" (timed_out()) while the
// sweep goes on, and the warning for the items still recorded is put in the report at once.
TimedResult<SweepSummary> final_sync_extract_reset(const StatePtr& state,
                                                   const nlohmann::json& reset_capabilities_dict);

// Restores every entry of state->reset_tile_settings_dict (entries stay; the settings put back
// are cleared in them) and logs "Tile settings reset: <n> succeeded, <m> failed". Limited to 300 s.
TimedResult<void> reset_tile_settings(const StatePtr& state);

// Deletes this run's temporary export items still on the portal (three attempts each) and prints
// its progress. Limited to 600 s; errors are logged, except a clean-up stamp that is not a whole
// number, which is raised.
TimedResult<void> final_cleanup(const StatePtr& state);

// The secondary clean-up: temporary export items tagged with this run's stamp, and those of
// earlier runs (tag or title stamp) older than three days. Limited to 600 s; never raises.
TimedResult<void> cleanup_agol(const StatePtr& state);

}  // namespace vellumir::export_
