#pragma once
// Retry support: what the retry passes and the export loop's early retries share. Tracked
// submission of retry jobs to a pool, queue de-duplication and the pass guard; the replica error
// parsers and the object-id field lookup; the corrupt-feature isolation and the attachment-free
// retries; the cancellation of this run's lingering time-limited workers and the wait for
// downloads still writing; and the end-of-run registry checks and reconciliation log.

#include "companions/run/item_registry.hpp"
#include "companions/item/portal_item.hpp"
#include "companions/runtime/work_pool.hpp"
#include "companions/runtime/logging.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vellumir {
class BackupState;
struct BackupConfig;
class CsvWriter;
class InventoryFile;
}  // namespace vellumir

namespace vellumir::retry {

using StatePtr = std::shared_ptr<BackupState>;
using ConfigPtr = std::shared_ptr<const BackupConfig>;

// The retry deliverable's logger ("vellumir.retry"), for bookkeeping faults at DEBUG.
logging::Logger& logger();

// ---- Tracked submission, de-duplication, counts and the pass guard ----

// Submits `func` to `executor` so that the worker logs to this run, routes its console output
// through the host's hooks for the job's length, logs a failing job with its item ("Retry worker
// failed for ...") and leaves the error on the future. While the job runs its future sits on the
// item's registry record. Never waits for the job.
PoolFuture _submit_with_tracking(WorkPool& executor, const StatePtr& state, const PortalItem& item,
                                 std::function<void()> func);

// One entry per id, at the place of its first occurrence, holding its last object.
std::vector<PortalItem> _deduplicate(const std::vector<PortalItem>& item_list);
// De-duplicates send_to_item_export and send_to_replica in place, each on its own, under threadLock.
void _dedupe_crossroute_queues(BackupState& state);
// Distinct ids the registry holds as processed, skipped or failed, with the web map, web app and
// tracking-service lists.
std::size_t _finished_count(BackupState& state);
// False (and logged) once the registry's processed count or the finished count reaches item_count.
bool _items_remaining(BackupState& state);
// Runs one pass; an ordinary error becomes a warning, a console notice and false. The
// cancellation interrupt and the exit request pass through. The notice goes to `state`'s console.
bool _run_pass_safe(const std::function<bool()>& pass_fn, const std::string& pass_name,
                    const BackupState* state = nullptr);

// ---- Replica error parsing and the object-id field ----

// Layer id -> feature ids, the layers in the order they were first named.
using BadFeatures = std::vector<std::pair<std::int64_t, std::set<std::int64_t>>>;
// Adds one id; true when it was new.
bool add_bad_feature(BadFeatures& table, std::int64_t layer_id, std::int64_t feature_id);
std::size_t bad_feature_total(const BadFeatures& table);
// "{0: {12, 40}, 3: {7}}".
std::string bad_features_text(const BadFeatures& table);

// The details of a failed replica job: a text, a list of texts and tables, or (failed-layer parser
// only) an error table with "message" and "details". Null or empty: nothing found.
BadFeatures _parse_error_for_bad_features(const nlohmann::json& error_details);
std::set<std::int64_t> _parse_error_for_failed_layer(const nlohmann::json& error_details);

// A layer's object-id field name from `<item_url>/<layer_id>?f=json`, cached for the process
// while lookups succeed; "OBJECTID" (logged, not cached) when the layer cannot be read.
std::string _get_object_id_field(const BackupState& state, const std::string& item_url, const std::string& layer_id);
std::string _get_object_id_field(const BackupState& state, const std::string& item_url, std::int64_t layer_id);

// The lookup's time-outs in seconds (connect 10, read 60); tests shorten them.
struct LookupTimeouts {
    double connect = 10.0;
    double read = 60.0;
};
void set_lookup_timeouts(LookupTimeouts timeouts);
LookupTimeouts lookup_timeouts();

// ---- Corrupt-feature isolation and the attachment-free retries ----

// The corrupt-feature isolation of one feature service. Takes one semaphore permit itself: a
// call from a thread that holds one raises std::logic_error (with one permit it would wait
// forever). Records a (possibly degraded) success, or puts the item on blob_error_items, or
// leaves the item unresolved for its caller.
void _find_bad_features(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                        const std::string& folder_for_path);
// True when the details report a missing attachment blob.
bool _is_blob_error(const nlohmann::json& error_details);
// One replica export without attachments; on success records a degraded success and writes the
// item's row. Callers hold a permit.
bool _retry_without_attachments(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                const std::string& folder_for_path, const std::shared_ptr<CsvWriter>& csv_writer,
                                const std::shared_ptr<InventoryFile>& csv_file);
// The attachment-free export for an unresolved feature service that met an out-of-memory error.
bool _oom_no_attachment_fallback(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                 const std::shared_ptr<CsvWriter>& csv_writer,
                                 const std::shared_ptr<InventoryFile>& csv_file);

// The scan's limit of exports.
inline constexpr int kMaxScanAttempts = 15;

// ---- Lingering workers and the active-download wait ----

// Signals this run's live time-limited workers to stop, joins each for up to `join_timeout`
// seconds and unregisters those that ended (and dead ones). Answers how many were stopped.
int _cancel_lingering_timeout_tasks(const BackupState& state, double join_timeout = 10.0);

// Registry records whose retry job is still running (its future set and not ready).
class DownloadTracker {
public:
    explicit DownloadTracker(std::shared_ptr<ItemRegistry> registry);
    int active_download_count() const;
    struct WaitResult {
        int completed = 0;
        int timed_out = 0;
    };
    // Waits on the replaceable clock until the jobs running now have ended, the limit passed or
    // `cancel_check` answered true.
    WaitResult wait_for_active_downloads(double timeout_seconds = 600,
                                         const std::function<bool()>& cancel_check = {}) const;

private:
    std::vector<ItemFuture> running() const;
    std::shared_ptr<ItemRegistry> registry_;
};

// Waits until no download of this run is still writing: tracked jobs first, then the size of
// the backup folder until it stops changing. current_phase is the caller's again on return.
void _check_for_active_dl(BackupState& state);

// ---- End-of-run checks ----

// Checks that the registry accounts for every item exactly once; log lines only, never raises
// an ordinary error.
void _validate_registry_invariants_module(const BackupState& state);
void _validate_registry_invariants(const RegistryQueries* registry, std::int64_t item_count);
// Counts, queue lengths and one trace line per item not yet processed.
void _log_reconciliation(BackupState& state);

}  // namespace vellumir::retry
