#pragma once
// The services a run calls in the other subsystems, as one table of replaceable functions.
// Each entry is its subsystem's entry point; tests replace entries to drive a run down any path.
// Entries take the run state first, as the subsystems' own entry points do.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companions/runtime/synchronized.hpp"

namespace vellumir {
class BackupState;
class DependencyEdges;
class ItemIdIndex;
struct BackupConfig;
class StorageBackend;
class HttpSession;
class CsvWriter;
class InventoryFile;
struct Notice;
}  // namespace vellumir

namespace vellumir::conductor {

struct LogRefs;

using StatePtr = std::shared_ptr<BackupState>;
using ConfigPtr = std::shared_ptr<BackupConfig>;
using BackendPtr = std::shared_ptr<StorageBackend>;
// The run's start: a local calendar date and time to the microsecond.
using StartTime = std::chrono::system_clock::time_point;
// A crash-breadcrumb writer.
using Breadcrumb = std::function<void(const std::string&)>;

// What a capability sweep did.
struct SweepCounts {
    int attempted = 0;
    int restored = 0;
    int conflicts = 0;
    int failed = 0;
};

struct RunServices {
    // ---- Sign-in (phase 2) ----
    // Publishes "Authenticating", signs in, leaves the portal client in state.gis and the token in
    // state.global_token.
    std::function<void(const ConfigPtr&, const StatePtr&, const Breadcrumb&)> authenticate;

    // ---- Update notice ----
    std::function<std::optional<std::string>(const std::shared_ptr<HttpSession>&, const std::string& version, bool boxed)>
        check_for_update;

    // ---- Session utilities ----
    std::function<void()> start_progress_watchdog;

    // ---- Capability ledger and portal clean-up ----
    std::function<void(const StatePtr&)> start_capability_reset_sweeper;
    std::function<SweepCounts(const StatePtr&, bool final_sweep)> stop_capability_reset_sweeper;
    std::function<SweepCounts(const StatePtr&, bool force, const std::string& reason)> sweep_capability_resets;
    // Forced restoration of every recorded capability change (its own limit: 900 s).
    std::function<void(const StatePtr&)> final_sync_extract_reset;
    std::function<void(const StatePtr&)> reset_tile_settings;  // 300 s
    std::function<void(const StatePtr&)> final_cleanup;        // 600 s; never raises
    std::function<void(const StatePtr&)> cleanup_agol;         // 600 s; never raises
    // The headless disk-full exit: housekeeping, then exit_process(1).
    std::function<void(const StatePtr&)> handle_early_error;

    // ---- Run finalisation ----
    std::function<void(const StatePtr&)> pre_backup_cleanup;
    // Phase 6: from "Finishing" to "Complete", shutting the log down on its way.
    std::function<void(const ConfigPtr&, const StatePtr&, const BackendPtr&, StartTime, LogRefs&)> finalize;

    // ---- Item work ----
    std::function<void(const StatePtr&, const ConfigPtr&)> discover_items;
    // The inventory pair is shared: tasks and abandoned route workers may write rows after the
    // call has returned (a row after the file is closed fails with InventoryClosedError).
    std::function<void(const StatePtr&, const ConfigPtr&, const std::shared_ptr<CsvWriter>&,
                       const std::shared_ptr<InventoryFile>&)>
        run_export_loop;
    std::function<void(const StatePtr&, const ConfigPtr&, const std::shared_ptr<CsvWriter>&,
                       const std::shared_ptr<InventoryFile>&)>
        run_retry_passes;
    std::function<void(const StatePtr&, const ConfigPtr&)> run_degraded_supplement_pass;

    // ---- Run results ----
    // The results summary: console summary and every report section appended to results_log.
    std::function<void(const StatePtr&, const ConfigPtr&, StartTime)> build_results_summary;
    // Phase 6's results step: summary, inventory, "Results.txt", empty folders.
    std::function<void(const StatePtr&, const ConfigPtr&, StartTime)> build_results;
    // The end-of-run backup tag sweep (does nothing unless tagging is configured).
    std::function<void(const StatePtr&)> tag_backed_up_items;
    // The zip re-validation walk of the backup folder, run when `revalidate_zips` is set.
    std::function<void(const StatePtr&)> validate_zips;
    // The advisory about the computer the run ran on, or none.
    std::function<std::optional<std::string>()> host_advisory;
    // The dependency report: the index of items the dependency graph names outside this backup
    // (stored as state.external_item_index), and the report itself, answering the path it
    // wrote. Both do nothing until the dependency data exist. The index may be given the state's
    // own graph and id set: it reads them under threadLock.
    std::function<nlohmann::json(const StatePtr&, const DependencyEdges& edges, const ItemIdIndex& all_ids)>
        resolve_external_items;
    std::function<std::optional<std::string>(const StatePtr&, const std::string& folder)> write_dependency_report;

    // ---- Run finalisation: neighbours of phase 6 ----
    // The export-method preferences' save.
    std::function<void(const StatePtr&)> save_preferences;
    // The results e-mail of the notifications companion.
    std::function<void(const Notice&, const std::vector<std::string>& subject_tags)> send_email;

    // ---- Process ----
    // Ends the process at once, without exit handlers. Only a headless run's disk-full path calls it.
    std::function<void(int status)> exit_process;
};

// The table in force (a copy) and its replacement; set_run_services fills every empty entry with
// its default, so a caller may set only the entries it cares about.
RunServices run_services();
void set_run_services(RunServices services);
RunServices default_run_services();

// Installs a table for the lifetime of the guard (tests).
class ScopedRunServices {
public:
    explicit ScopedRunServices(RunServices services);
    ~ScopedRunServices();
    ScopedRunServices(const ScopedRunServices&) = delete;
    ScopedRunServices& operator=(const ScopedRunServices&) = delete;

private:
    RunServices previous_;
};


}  // namespace vellumir::conductor
