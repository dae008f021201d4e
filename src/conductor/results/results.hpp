#pragma once
// The end of a run: the results summary and console summary, "Results.txt", the finished
// inventory (also per owner), the backup tag sweep, the backup's size, the partial report of a
// stopped run and the re-validation of the backup's zip archives. Everything runs on the run's
// own thread except the size walkers and the short-lived threads of the time-limited calls.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "companions/run/item_registry.hpp"
#include "conductor/services.hpp"
#include "tally/report.hpp"

namespace vellumir {
class ItemRegistry;
}

namespace vellumir::conductor {

using IdSet = RegistryQueries::IdSet;

// Time limits of the results steps; tests shorten them.
struct ResultsLimits {
    double size_walk_budget = 1800;     // the whole backup-size walk
    double size_walk_heartbeat = 30;
    double probe_thread_wait = 3;       // the disk-speed probe, before its advisory
    double tag_fetch_limit = 60;        // one portal fetch of the tag sweep
    double zip_walk_budget = 1800;      // the zip re-validation walk
    double zip_walk_heartbeat = 30;
    // After a stop: the workers still on an item, before the report and the inventory are made.
    double stopped_workers_wait = 600;
};
ResultsLimits results_limits();
void set_results_limits(ResultsLimits limits);

// The current local date and time, from the replaceable clock.
StartTime wall_clock_now();
// The run's start as phase 1 noted it (now when it has not).
StartTime run_start_of(const BackupState& state);
// Appends the incomplete-report warning after a failed summary, when the report holds chunks.
void note_incomplete_report(BackupState& state, const std::string& redacted_error);

// What the summaries count by kind, counted under the run's lock against the run's successes.
struct KindTables {
    std::int64_t tracking_succeeded = 0;  // location tracking services among the successes
    std::size_t confirmed_empty_services = 0;
    struct Type {
        std::string name;
        std::size_t items = 0;       // discovered items of the type
        std::int64_t succeeded = 0;  // of them, successes
    };
    std::vector<Type> types;  // in type-name order
};
KindTables _kind_tables(BackupState& state, const SortedIds& success_ids);

// ---- "Results.txt" ----
// Writes the joined results_log to "Results.txt" in the backup folder, atomically.
void _write_results_txt(BackupState& state);

// ---- Results summary ----
// "1h 2m 5s" when there are hours, else "0m 59s": whole seconds from start to now.
std::string _format_duration(StartTime start, StartTime now);
// "0.0 MB", "999.99 MB", "1.0 GB": decimal units, two decimals, ties to even.
std::string _format_size(std::uint64_t bytes);
// The excluded counts by short key, in report order, then "subcategory_total".
tally::Counts _compute_excluded_counts(const BackupState& state);
tally::Counts _build_type_counts(BackupState& state, const SortedIds& success_ids, std::int64_t fs_count,
                                 const IdSet& gpkg_ids, const IdSet& shp_ids, const IdSet& csv_ids,
                                 std::int64_t webmap_count, std::int64_t webapp_count, std::int64_t form_count,
                                 std::int64_t view_count);
// The run's figures, the advisories, the console summary and every report section, in order.
void _build_results_summary(const StatePtr& state, const ConfigPtr& config, StartTime start_time);
// Prints the end-of-run console summary, with the run's scope lines under its figures (see
// tally::_run_scope_lines); answers whether the run had issues.
bool _print_console_summary(BackupState& state, const std::string& start_formatted, const std::string& now_formatted,
                            const std::string& duration_str, const std::string& size_str, std::int64_t fs_count,
                            const IdSet& gpkg_ids, const IdSet& shp_ids, const IdSet& csv_ids,
                            std::int64_t webmap_count, std::int64_t webapp_count, std::int64_t form_count,
                            std::int64_t view_count, std::int64_t failed_count, const SortedIds& success_ids,
                            std::int64_t excluded_count, const std::vector<tally::ScopeLine>& scope = {});
// Phase 6's results step: summary (or the short summary), inventory, "Results.txt", empty folders.
void _rb_build_results(const StatePtr& state, const ConfigPtr& config, StartTime start_time);

// ---- Inventory ----
struct InventoryTable {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;  // each exactly as long as the header
};
// Reads an inventory file leniently (see inventory_final.cpp); raises the operating system's
// error when the file cannot be read. Portal cells come back without the leading ' that kept them
// from starting a formula.
InventoryTable _read_inventory_rows(const std::filesystem::path& path);
// How the inventory is finished: at the end of a run, or after the run was stopped. Either way
// every discovered item gets its row. After a stop, an item with no outcome at all is no failure
// of its own: one the run never started is kNotReachedResult, one it had started is
// kUnderWayResult; a row that a late success or skip overtook takes that outcome; and no
// dependency report is made (it would ask the portal about the items outside the backup).
enum class InventoryFinish { EndOfRun, AfterStop };
inline constexpr std::string_view kNotReachedResult = "Not backed up (the backup was stopped before this item)";
inline constexpr std::string_view kUnderWayResult =
    "Not backed up (the backup was stopped while this item was being backed up)";
// Appends a row for every discovered item that has none in the temporary inventory.
void _write_missing_inventory_records(BackupState& state, const BackupConfig& config,
                                      const std::filesystem::path& temp_csv,
                                      InventoryFinish finish = InventoryFinish::EndOfRun);
// The Result of a registry success, naming its degradations; "Success" when it cannot tell.
std::string _qualified_success_result(BackupState& state, const ItemRegistry* reg, const std::string& item_id);
// "temp_do_not_open.csv" into "Inventory.csv" (and per owner); raises only a full disk.
void _finalize_inventory(const StatePtr& state, const BackupConfig& config,
                         InventoryFinish finish = InventoryFinish::EndOfRun);
// One "Inventory.csv" per owner folder below `output_root`; never raises. Its console lines go to
// the run's console when one is given.
void _split_inventory_by_owner(const std::filesystem::path& input_csv, const std::filesystem::path& output_root,
                               const BackupState* console = nullptr);

// ---- Backup tags ----
void _tag_backed_up_items(const StatePtr& state);

// ---- Backup size ----
std::uint64_t _subtree_size_bytes(const std::filesystem::path& root);
std::uint64_t _dir_size_bytes(const std::filesystem::path& root, int max_workers = 8);
// The same with the per-subtree walk supplied (tests watch the walkers through it).
std::uint64_t _dir_size_bytes_with(const std::filesystem::path& root, int max_workers,
                                   const std::function<std::uint64_t(const std::filesystem::path&)>& subtree);

// ---- Partial report of a stopped run ----
std::string _cancellation_banner(const BackupState& state, const std::optional<std::string>& cancelled_phase);
// Waits, up to `seconds` on the replaceable clock, until no worker of the run is on an item any
// more (the export loop's tasks and the routes' time-limited workers, which a stop does not wait
// for); answers whether none is left.
bool _wait_for_workers_on_items(const BackupState& state, double seconds);

// ---- Zip re-validation ----
// The walk; a deadline on the monotonic clock, none (or 0) for no limit.
void _validate_zip_files(const StatePtr& state, std::optional<double> deadline = std::nullopt);
// Phase 6's step: the walk within its budget, every error reported and swallowed.
void _rb_validate_zips(const StatePtr& state);

}  // namespace vellumir::conductor
