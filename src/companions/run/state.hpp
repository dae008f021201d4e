#pragma once
// The run state: one object per run, shared as std::shared_ptr<BackupState> by every thread of
// the run (abandoned workers included). A freshly made state works everywhere: every field has
// a safe default.
//
// Locking rules:
// - Lists, sets and tables (the routing queues, the in-flight lists, the outcome tables, the
//   report lists) are changed in place and only while `threadLock` is held; read them under it
//   too. The helpers append_if_absent / contains_item / remove_item expect the caller to hold it.
// - Flags and counters are atomics.
// - Values replaced while other threads read them (token, portal client, phase text, ...) sit in
//   a Synchronized<T>.
// - Plain fields are the copies phase 1 and sign-in write on the run's own thread before any
//   worker that reads them exists.

#include "companions/run/config.hpp"
#include "companions/run/item_queue.hpp"
#include "companions/ledgers/dependency_edges.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/item/item_id_index.hpp"
#include "companions/item/portal_item.hpp"
#include "companions/item/record_text.hpp"
#include "companions/run/service_url_index.hpp"
#include "companions/runtime/synchronized.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vellumir {

class PortalClient;
class HttpSession;
class TokenRouter;
class CancelToken;
class ItemRegistry;
class WorkPool;
// The signed-in account's role and privilege facts; defined with the account-capability reader.
struct AccountCapabilities;

// A counting semaphore that refuses to be released more often than it was acquired.
class BoundedSemaphore {
public:
    explicit BoundedSemaphore(int permits);
    BoundedSemaphore(const BoundedSemaphore&) = delete;
    BoundedSemaphore& operator=(const BoundedSemaphore&) = delete;

    void acquire();
    bool try_acquire();
    // Waits up to `seconds` on the replaceable clock, in slices of at most one second.
    bool try_acquire_for(double seconds);
    // Throws std::logic_error when every permit is already free.
    void release();

    int max_permits() const noexcept { return max_; }
    int available() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int max_;
    int free_;
};

// Releases one permit on destruction. Counts the permits each thread holds, so that a step that
// takes a permit itself can refuse a caller already holding one (with one permit it would wait
// forever).
class SemaphorePermit {
public:
    explicit SemaphorePermit(BoundedSemaphore& sem) : sem_(&sem) {
        sem.acquire();
        ++held(sem_);
    }
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit() {
        if (sem_) {
            --held(sem_);
            sem_->release();
        }
    }

    // Permits of `sem` that the calling thread holds through SemaphorePermit.
    static int held_by_this_thread(const BoundedSemaphore& sem) { return held(&sem); }

private:
    static int& held(const BoundedSemaphore* sem);  // the calling thread's count
    BoundedSemaphore* sem_;
};

// What a headless (scheduled) run tells the host about its progress.
class StatusWriter {
public:
    virtual ~StatusWriter() = default;
    virtual void set_backup_dir(const std::string& dir_name, const std::string& storage_type) = 0;
    virtual void set_username(const std::string& label) = 0;
    virtual void update(const std::optional<std::string>& phase, const std::optional<std::string>& current_item,
                        const std::optional<std::string>& current_item_type) = 0;

    // The status record the host reads; a long discovery pass writes its progress text here
    // directly when set_scan_progress refuses it.
    struct Status {
        Synchronized<std::string> scan_progress;
    };
    Status status;
    // The progress of a long discovery pass ("Scanning items 3/40"), "" once it has finished.
    virtual void set_scan_progress(const std::string& text) { status.scan_progress.set(text); }
};

// The memory manager's circuit breaker as the download and export steps use it.
class MemoryCircuitBreaker {
public:
    virtual ~MemoryCircuitBreaker() = default;
    virtual void note_pressure() = 0;   // one more wait under memory pressure
    virtual void note_progress() = 0;   // work went forward
    virtual bool tripped() const = 0;   // the breaker has decided to end the run
    // Raises MemoryCircuitBreakerTripped once tripped() answers true.
    void raise_if_tripped() const;
};

// A background thread of the run that the final clean-up waits for within a limit and then
// abandons. It owns what its function captured; destroying the holder never blocks.
class RunThread {
public:
    static std::shared_ptr<RunThread> start(std::string name, std::function<void()> fn);
    ~RunThread();
    RunThread(const RunThread&) = delete;
    RunThread& operator=(const RunThread&) = delete;

    bool finished() const;
    // True until the thread has been joined.
    bool joinable() const { return thread_.joinable(); }
    // Waits up to `seconds` (replaceable clock, slices of at most 0.05 s); true when the thread
    // has ended and was joined.
    bool join_for(double seconds);

private:
    RunThread() = default;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

// The live time budget of an item in export.
struct TimeoutInfo {
    double start = 0.0;          // wall-clock seconds
    std::int64_t limit = 7200;   // seconds
};

// Live row counts of a service's layers, in the order they were counted: layer id -> rows, or
// nothing for a layer whose count could not be read.
using LayerCounts = std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>;

// The OAuth token record: the client's answer with "client_id" added.
using TokenRecord = nlohmann::json;

// The host's standard-output hooks (optional).
using StdoutCallback = std::function<void(const std::string&)>;
using StdoutHandle = std::uint64_t;

inline constexpr int kBigDownloadSlots = 2;

// A supplemental full copy saved beside a degraded export: its format's display name
// ("GeoPackage", "Shapefile") and its file name in the type folder's "Supplements" folder.
struct SupplementFile {
    std::string format;
    std::string filename;
};

// An archive that failed the end-of-run zip re-validation: its path, the label the report shows
// and, when there was one, the server's response text.
struct BadZip {
    std::string path;
    std::string label;
    std::optional<std::string> detail;
};

class BackupState {
public:
    BackupState();
    ~BackupState();
    BackupState(const BackupState&) = delete;
    BackupState& operator=(const BackupState&) = delete;

    // ---- Operations ----
    // Forwards to the status writer when there is one (headless runs).
    void update_scheduled_status(const std::optional<std::string>& phase = std::nullopt,
                                 const std::optional<std::string>& current_item = std::nullopt,
                                 const std::optional<std::string>& current_item_type = std::nullopt);
    // Routes the calling thread's log records to this run until the thread ends (then its route
    // and its entry in log_thread_ids go); a no-op until logging is set up.
    void register_log_thread();
    // The run's stop test: true once `_cancelled` or `disk_stop` is set or the host's
    // cancel_check answers true (a throwing check counts as no). Whatever hands a stop test to
    // code outside the run (a storage backend, a writer) hands this one (`stop_test_of`).
    bool is_cancelled() const;
    // The progress counter after the increment.
    int increment_item_no();
    void add_item_by_type(const std::string& item_type, RecordText item_id);
    // The per-item export budget: timeout_limit, or 7200 s when phase 1 has not set it.
    std::int64_t timeout_limit_or_default() const;
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(threadLock); }
    // Sets scan_progress and hands the text to the status writer, falling back to the writer's
    // status record when set_scan_progress refuses it. False when both ways failed (the caller
    // logs that its own way); never raises for the writer.
    bool set_scan_progress(const std::string& text);

    // ---- Locks ----
    std::mutex threadLock;
    std::shared_ptr<BoundedSemaphore> semaphore;               // made in phase 1 (thread_count permits)
    std::shared_ptr<BoundedSemaphore> big_download_semaphore;  // optional; kBigDownloadSlots permits
    std::recursive_mutex capability_ledger_lock;               // guards the two settings ledgers below

    // ---- Host hooks (set before the run starts) ----
    // A host's own stop request, beside the signals' `_cancelled`; read through is_cancelled().
    std::function<bool()> cancel_check;
    std::function<void()> _emergency_finalize;
    std::string _breadcrumb_path;
    StdoutCallback _stdout_callback;
    std::function<std::optional<StdoutHandle>(StdoutCallback)> _register_stdout;
    std::function<void(StdoutHandle)> _unregister_stdout;
    std::shared_ptr<StatusWriter> status_writer;  // null for an interactive run

    // ---- Flags ----
    std::atomic<bool> _cancelled{false};
    // While true no export route may start a temporary capability change: closed until sign-in
    // has opened the capability ledger, and closed again when the run ends.
    std::atomic<bool> _capability_mutations_closed{true};
    // The phase a cancellation interrupted, and whether its partial report was written.
    Synchronized<std::optional<std::string>> _cancelled_phase;
    std::atomic<bool> _cancellation_results_written{false};
    std::atomic<bool> disk_stop{false};
    Synchronized<std::string> disk_stop_reason;
    std::atomic<bool> conn_problem{false};
    std::atomic<bool> zip_validation_incomplete{false};
    std::atomic<bool> no_items_warning{false};
    Synchronized<std::string> no_items_message;

    // ---- Phase and progress ----
    Synchronized<std::optional<std::string>> current_phase;
    Synchronized<std::string> scan_progress;
    // The position the next item's lines show ("exported (1 of 12)" for the first): one more than
    // the items with a recorded outcome, so item_count + 1 once every item has one.
    std::atomic<int> item_no{1};
    std::atomic<int> item_count{0};
    std::atomic<int> total_item_count{0};
    std::atomic<int> incremental_undetermined_count{0};

    // ---- Sign-in (replaced while the run goes on) ----
    std::shared_ptr<HttpSession> session;
    Synchronized<std::shared_ptr<PortalClient>> gis;
    Synchronized<std::string> global_token;
    // Which token goes to which address, the run's server tokens and the hosts refused one
    // (companions/net/token_router.hpp). Synchronised inside.
    const std::shared_ptr<TokenRouter> token_router;
    Synchronized<std::string> token;
    Synchronized<std::string> refresh_token;
    Synchronized<TokenRecord> init_token;
    std::atomic<double> expires_at{0.0};                 // seconds since the epoch
    std::atomic<std::int64_t> token_expires_epoch_ms{0};
    Synchronized<std::string> auth_error;
    Synchronized<std::string> server_version;
    std::shared_ptr<const AccountCapabilities> account_capabilities;
    std::optional<bool> can_view_all_org_items;
    Synchronized<std::string> scope_demotion_warning;
    std::shared_ptr<RunThread> _refresh_thread;
    std::shared_ptr<const BackupConfig> _config;  // for persisting a rotated refresh token
    std::map<std::string, std::string> proxy_dict;
    std::string org_id;

    // ---- Copies of the configuration (phase 1) ----
    std::string username;
    Secret password;
    std::string portal_url;
    std::string org_name;
    bool is_agol = true;
    bool verbose = false;
    std::string version;
    bool tag_backup_items = false;
    bool backup_hflv_data = false;
    bool zip_results = false;
    bool nonadmin_version = false;
    bool include_group_shared = false;
    bool incremental_capable = false;
    bool delete_local = false;
    std::string sort_option;
    std::string item_types;
    bool full_scan = false;
    std::string get_sd = "no";
    std::string protect_items;  // "Protect", "Unprotect" or anything else: leave items as they are
    std::vector<std::string> exclude_types;        // lower-cased, stripped
    std::optional<std::int64_t> timeout_limit;     // seconds; see timeout_limit_or_default()
    bool get_dependencies = false;
    std::vector<std::string> emailList;
    Secret from_email_original;
    Secret from_pass_original;
    std::string smtp_server;
    std::int64_t smtp_port = 587;
    Secret smtp_username;
    Secret smtp_password;
    std::string cleanup_time;                      // whole seconds since the epoch, as text
    double start_time = 0.0;
    std::string dirName;
    std::vector<std::string> replace_list;         // characters the title sanitiser replaces

    // ---- Antivirus probe ----
    std::string _av_base_dir;
    bool _av_local = false;
    bool _av_network_share = false;
    std::shared_ptr<RunThread> _av_thread;
    Synchronized<nlohmann::json> _av_status;       // null until the probe has measured

    // ---- Logging ----
    std::shared_ptr<logging::Logger> logger;
    std::shared_ptr<logging::Handler> file_handler;
    Synchronized<std::shared_ptr<logging::Handler>> _queue_handler;
    Synchronized<std::shared_ptr<logging::ThreadRouter>> _routing_handler;
    // The routed threads still running. Shared: a thread that ends after the run state is gone
    // must find out safely that there is nothing left to update.
    const std::shared_ptr<Synchronized<std::set<std::uint64_t>>> log_thread_ids =
        std::make_shared<Synchronized<std::set<std::uint64_t>>>();

    // ---- Services ----
    std::shared_ptr<ItemRegistry> item_registry;
    std::shared_ptr<MemoryCircuitBreaker> mem_circuit_breaker;

    // ---- Export loop: its worker pool while the first pass runs, else null ----
    Synchronized<std::shared_ptr<WorkPool>> _executor;

    // ---- Discovery results ----
    // Written by discovery alone; nothing changes it once the export starts, so later phases read
    // it in place (a copy of every item is the largest block a large run makes).
    std::vector<PortalItem> items;
    // The feature services, and the hosted views backed up as their definitions: only counted by
    // id at the run's end, so their ids alone, viewed in the items' records (an item kept here
    // was 128 bytes, and every feature service is listed at discovery and again at its export).
    std::vector<RecordText> fs_items;
    std::vector<RecordText> view_items;
    std::vector<PortalItem> form_items;
    std::vector<PortalItem> group_shared_items;
    std::map<std::string, std::string> group_shared_item_groups;  // item id -> group title
    std::map<std::string, std::string> item_group_dict;           // item id -> group folder name
    std::map<std::string, std::string> item_folder_dict;          // item id -> portal folder name
    std::vector<std::string> deep_scan_failed_owners;
    ItemIdIndex all_item_ids;
    ServiceUrlIndex service_url_index;                            // service URL key -> item id
    // The ids service_url_index names, sorted, so that a web scene's layers ask whether a text is
    // one of them without reading the whole index: made when first asked, made again once the
    // index is replaced (whoever replaces it resets this; an index of another size is noticed).
    struct ServiceUrlIds {
        std::vector<RecordText> ids;
        std::size_t index_size = 0;
        bool made = false;
    } service_url_ids;
    DependencyEdges dependency_edges;                             // item -> the items it uses, in recorded order
    std::vector<PortalItem> group_items_to_exclude;
    double discovery_start_time = 0.0;
    std::vector<std::string> tpk_titles;
    std::vector<std::string> vtpk_titles;
    std::map<std::string, std::vector<RecordText>> items_by_type;  // item type -> item ids

    // ---- Discovery: dependency data (threadLock; a timed-out mapping step may still write) ----
    // Service id -> ids of the web maps using it, viewing the items' records (the discovered
    // ones'; a map queried for the mapping alone has a block of its own for its id).
    std::map<RecordText, std::vector<RecordText>, std::less<>> fs_map_dict;
    // Web map/scene id -> the layer URL keys and item ids it names, in one block a map: a string
    // of its own for each was most of what a large run keeps of its maps.
    std::map<RecordText, RecordTexts, std::less<>> webmap_layer_lists;
    std::set<std::string> dep_scrape_failures;                           // ids whose /data could not be read

    // ---- Item JSON route: the maps and layers each exported item uses (each map has its own lock;
    //      export workers write them concurrently, one entry per item) ----
    Synchronized<std::map<std::string, std::string>> webapp_map_dict;                // app id -> id or list text
    Synchronized<std::map<RecordText, RecordTexts, std::less<>>> webmap_id_dict;     // map/scene id -> layer item ids
    // Map/scene id -> the list text of its webmap_id_dict entry, made when read: kept beside the
    // ids, the same ids were held twice.
    class LayerListTexts {
    public:
        explicit LayerListTexts(const Synchronized<std::map<RecordText, RecordTexts, std::less<>>>& ids) : ids_(ids) {}
        std::map<std::string, std::string> get() const;

    private:
        const Synchronized<std::map<RecordText, RecordTexts, std::less<>>>& ids_;
    };
    const LayerListTexts webmap_layer_dict{webmap_id_dict};

    // ---- Discovery: the organization's user enumeration (discovery thread only) ----
    // The raw user records of the last complete enumeration, system accounts included, as the
    // portal sent them; "users.json" is rewritten from them.
    std::vector<nlohmann::ordered_json> complete_user_dicts;

    // ---- Routing queues (threadLock) ----
    std::vector<PortalItem> right_back_through;
    ItemQueue retry_items;  // each success asks it whether the item waits there
    std::vector<PortalItem> send_to_item_export;
    std::vector<PortalItem> send_to_replica;
    std::vector<PortalItem> permission_retry_items;
    std::vector<PortalItem> tracking_services;
    std::vector<PortalItem> blob_error_items;
    std::set<std::string> oom_error_items;
    std::vector<PortalItem> send_to_find_bad_features;
    std::vector<PortalItem> send_to_shp_csv;
    std::set<std::string> early_pass_1_done;
    std::set<std::string> early_pass_2_done;
    std::set<std::string> early_pass_11_fbf_done;
    std::set<std::string> early_pass_12_done;
    std::set<std::string> early_retry_in_flight;  // ids with an early-retry task not yet ended

    // ---- Retry support: queues that nothing fills today; the retry passes and the
    //      reconciliation log still read them (threadLock) ----
    std::vector<PortalItem> last_try;            // deprecated: must stay empty
    std::vector<PortalItem> permissions_errors;  // read by the permission retries only

    // ---- In-flight lists and live tables (threadLock) ----
    std::vector<PortalItem> export_f_in_process;
    std::vector<PortalItem> replica_in_process;
    std::vector<PortalItem> active_downloads;
    std::vector<PortalItem> run_through_export;
    std::vector<PortalItem> run_through_try_shp_csv;
    std::vector<PortalItem> in_dl_func;
    std::set<std::string> export_fs_tried;
    // Item Export: ids of the items already sent to the replica route because the account may
    // not export a service it does not own (under threadLock).
    std::set<std::string> _nonowner_exportfs_routed;
    std::map<std::string, std::string> api_status;          // item id -> status text
    std::map<std::string, std::string> last_replica_status; // item id -> replica job status
    std::map<std::string, TimeoutInfo> timeout_info;        // item id -> budget
    std::set<std::string> tile_poll_timeout_retried;

    // ---- Outcomes (threadLock) ----
    std::map<std::string, std::string> failure_reasons;     // last write wins
    std::map<std::string, std::string> server_errors;       // first informative text wins
    // Items a passing refusal (HTTP 429 or 503) left undone: the last refusal, when the portal may
    // be asked for the item again (monotonic seconds on the run's clock), and how often the item
    // was handed on to a later attempt for one.
    struct RefusalNote {
        int status = 0;
        std::optional<double> asked;
        double not_before = 0;
        int handed = 0;
    };
    std::map<std::string, RefusalNote> passing_refusals;
    // Items whose service host the run sent no token to, with the reason the report names
    // ("token withheld from <host>: ..."): never a plain success, and the reason of their failure.
    std::map<std::string, std::string> token_withheld_items;
    // Of those, the items a step skipped only because their server's token check was still
    // undecided: the address that went without, and the files not saved for it. They go back
    // through the retry passes once that server proves itself.
    struct TokenSkip {
        std::string url;
        std::vector<std::string> not_saved;
    };
    std::map<std::string, TokenSkip> token_skips;
    // Items whose definitions a server refused the token it was sent for, on every try: the
    // reason the report names ("token refused by <host>: ...") and the files not saved for it.
    struct TokenRefusal {
        std::string reason;
        std::vector<std::string> not_saved;
    };
    std::map<std::string, TokenRefusal> token_refusals;
    GrowingIdSet ids_inventoried;  // ids of items' records, shared
    std::set<std::string> _inline_tagged_ids;
    std::vector<PortalItem> too_long;
    std::map<std::string, std::pair<std::string, std::string>> too_long_names;  // id -> (before, after)
    std::vector<PortalItem> unpublished;
    std::vector<PortalItem> same_name;
    // Ids of the web maps and apps listed at their export, viewing the items' records: only
    // counted by id (a text of its own was 80 bytes an entry).
    std::vector<RecordText> webmap_items;
    std::vector<RecordText> webapp_items;
    std::set<std::string> confirmed_empty_services;
    // item id -> layer id (as text) -> bad feature ids; the layers in the order the isolation
    // found them, which the report keeps.
    std::map<std::string, nlohmann::ordered_json> corrupt_features;
    std::map<std::string, std::vector<int>> excluded_layers;         // item id -> layer ids, ascending
    std::vector<PortalItem> temp_backup_artifacts;
    // Temporary export items whose inline deletion failed (id, owner, title and type are used).
    std::vector<PortalItem> failed_deletes;

    // ---- Results report inputs (threadLock): filled by the record-count check, the fallback
    //      upgrade, the degraded supplements and the zip re-validation; read by the report ----
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> count_mismatch_detail;  // id -> (live, backup)
    // id -> layer or table id -> live record count (none: the layer could not be counted)
    std::map<std::string, std::map<std::int64_t, std::optional<std::int64_t>>> count_mismatch_layers;
    std::vector<PortalItem> exported_after_gpkg;  // fallback copies later replaced by a full export
    std::vector<PortalItem> exported_after_shp;
    std::vector<PortalItem> exported_after_csv;
    std::map<std::string, SupplementFile> supplement_files;  // item id -> saved supplement
    // ---- Degraded supplements: the supplement pass's commit gate. Null until a pass ran (no
    //      gate: commits go ahead unlocked); `_supplement_commit_open` is read and written only
    //      under the lock it names, which never nests with threadLock. ----
    Synchronized<std::shared_ptr<std::mutex>> _supplement_commit_lock;
    bool _supplement_commit_open = false;
    std::vector<BadZip> bad_zips;
    std::string overlap_warning;  // set by the host before the run; empty: none

    // ---- Outcome records and export verification (threadLock) ----
    // Items backed up only as GeoPackage, shapefile or CSV: lists of items despite the names, one
    // entry per item, appended by the fallback route.
    std::vector<PortalItem> gpkg_count;
    std::vector<PortalItem> shp_count;
    std::vector<PortalItem> csv_count;
    // Ids whose saved archive already failed the success recorder's check once.
    std::set<std::string> zip_revalidation_failed;
    // Relationship type names this portal accepts, joined by ","; empty until probed.
    Synchronized<std::string> _relationship_types_supported;

    // ---- Item detail files: the relationship graph (threadLock) ----
    // Item id -> ids it relates to, and "<item id>|<related id>" -> relationship type name. Present
    // on a fresh state; the relationships file only adds to them, and leaves them alone when absent.
    std::optional<std::map<std::string, std::set<std::string>>> relationship_edges{std::in_place};
    std::optional<std::map<std::string, std::string>> relationship_edge_types{std::in_place};

    // ---- Run results and inventory (threadLock): what the inventory's backstop rows read and the
    //      dependency report leaves ----
    std::vector<PortalItem> err_400;          // items that met a server error
    std::vector<PortalItem> json_storymaps;   // items saved as JSON only, without their resources
    nlohmann::json external_item_index;       // items the dependency graph names outside this backup

    // ---- Capability ledgers (capability_ledger_lock) ----
    nlohmann::json reset_capabilities_dict = nlohmann::json::object();
    nlohmann::json reset_tile_settings_dict = nlohmann::json::object();
    // Capability records ever added per item: a change whose record came (and perhaps went) while
    // another attempt read the service makes that attempt's "before" state stale.
    std::map<std::string, std::uint64_t> _capability_records_added;

    // ---- Capability-reset sweeper and its warnings (export) ----
    Synchronized<std::shared_ptr<RunThread>> _capability_sweep_thread;
    Synchronized<std::shared_ptr<CancelToken>> _capability_sweep_stop;  // the sweeper's stop event
    std::set<std::string> _capability_reset_warning_items;              // threadLock

    // ---- Reports (threadLock) ----
    std::vector<std::string> results_log;
    std::vector<std::string> discovery_warnings;
    std::vector<std::string> discovery_advisories;
    std::vector<std::string> cloud_warnings;
    // What may keep the next run from signing in (a refresh token not kept, a refused renewal, a
    // token about to lapse): on the console as it happens and at the head of Results.txt.
    std::vector<std::string> sign_in_warnings;
    double _export_window_start = 0.0;
    double _export_window_end = 0.0;

    // ---- Delivery (run finalisation): written by the zip and upload steps of phase 6, read by
    // the upload report and the results e-mail. Phase 6 runs on one thread; the list is still
    // changed under threadLock like every list on the state.
    std::vector<std::string> failed_uploads;  // redacted failure texts
    std::atomic<bool> cloud_upload_success{false};
    std::string cloud_backup_location;
    std::string cleanup_error;
    std::atomic<bool> zip_upload_as_folder{false};
    std::atomic<bool> zip_skipped_low_disk{false};
    // Set once phase 6 has built the full report: a stop after it finds a complete backup.
    std::atomic<bool> results_built{false};
    // Set once phase 6 has removed this run's temporary items from the portal.
    std::atomic<bool> portal_cleanup_done{false};
    // The upload's own lines (retries, failed files, its end), redacted, in order (threadLock).
    std::vector<std::string> upload_log;
    // The destination as a failure names it, and how many files of the backup reached it.
    std::string upload_destination;
    std::string upload_last_error;  // the last failed file's last error, redacted
    std::size_t upload_files_sent = 0;
    std::size_t upload_files_total = 0;
};

// The run's stop test for code that may outlive the call it was handed to: it holds the state
// weakly and answers false once the state is gone.
std::function<bool()> stop_test_of(const std::shared_ptr<BackupState>& state);

// ---- The run's backup folder (run/backup_folder.cpp) ----
// Throws UnsafePathError when `path` does not lie inside the run's backup folder. A state
// without a backup folder (the engines used on their own) has nothing to hold the path to.
void require_inside_backup(const BackupState& state, const std::string& path);

// The folder an item's files go to: the run's backup folder, then `folder_for_path` (the
// caller's filing folder; "/" separates its levels), then `type_override` or else the item's
// type folder (`type_folder_name`), then `subfolder`. Every component passes
// safe_path_component and empty ones are left out, so the result always lies inside the backup
// folder. The folder is not created. Throws std::runtime_error when the run has no backup folder
// yet.
std::string build_export_path(const BackupState& state, const BackupConfig& config, const PortalItem& item,
                              std::string_view folder_for_path = {}, std::string_view type_override = {},
                              std::string_view subfolder = {});

// The folder, relative to the backup folder, under which the item's type folder lies, as the
// run's sort option files items: "" (by type), "<owner>" (owner-item type), "<group>" (group-item
// type, the item's group folder when discovery found one) or "<owner>/<portal folder>" (portal
// folder mode, "Root" for an item outside every listed folder). Every part is a safe component.
std::string get_folder_for_path(const BackupState& state, const BackupConfig& config, const PortalItem& item);

// ---- Low disk space ----
// The free-space floor of the low-disk guard. A worker's "no space left" text without an
// operating-system error counts as a local disk-full only below twice this.
inline constexpr std::uint64_t DISK_STOP_FLOOR_BYTES = 1ULL << 30;

// Free bytes on the drive that holds `path`; throws std::filesystem::filesystem_error when the
// drive cannot be measured. Tests replace the probe; set_free_space_probe(nullptr) restores
// the real one (std::filesystem::space).
using FreeSpaceProbe = std::function<std::uint64_t(const std::string& path)>;
std::uint64_t free_disk_bytes(const std::string& path);
void set_free_space_probe(FreeSpaceProbe probe);
// The folder whose drive a run measures: its backup folder, "." when that is not set yet.
std::string disk_probe_path(const BackupState& state);

// The free space a run keeps on the backup's drive: the low-disk guard's floor.
std::uint64_t disk_floor_bytes(const BackupConfig& config);
// Why the drive of `folder_path` cannot take an archive of the folder (its size plus 1 %) while
// keeping `floor_bytes` free, as a phrase without a final full stop; empty when there is room.
std::string zip_headroom_short(const std::string& folder_path, std::uint64_t floor_bytes);

// Queue helpers; the caller holds threadLock.
bool contains_item(const std::vector<PortalItem>& list, std::string_view item_id);
bool contains_item(const std::vector<RecordText>& ids, std::string_view item_id);
// Appends unless an entry with the same id is there; true when appended.
bool append_if_absent(std::vector<PortalItem>& list, const PortalItem& item);
// Removes every entry with the id; answers how many were removed.
std::size_t remove_item(std::vector<PortalItem>& list, std::string_view item_id);
// Removes the first entry with the id (two overlapping attempts each remove their own); true when found.
bool remove_one_item(std::vector<PortalItem>& list, std::string_view item_id);

}  // namespace vellumir
