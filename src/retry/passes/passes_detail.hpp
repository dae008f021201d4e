#pragma once
// The per-call context of the retry passes and what the passes share. Internal to the retry
// deliverable and its tests.

#include "retry/passes/passes.hpp"
#include "retry/retry.hpp"

#include "companions/item/portal_item.hpp"
#include "companions/run/state.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellumir::retry {

// One call of run_retry_passes: the four arguments, the host's cancel hook read once, and the
// finalisation's at-most-once flag. The passes are its members; each answers true only when it
// found the run stopped (after writing the reconciliation log), false otherwise.
class RetryContext {
public:
    RetryContext(StatePtr state, ConfigPtr config, std::shared_ptr<CsvWriter> csv_writer,
                 std::shared_ptr<InventoryFile> csv_file);

    // The state's _cancelled flag, then the low-disk guard, then the host's hook. Errors propagate.
    bool _cancelled() const;

    bool _pass_1_right_back_through();
    bool _pass_2_static_json_retry();
    bool _pass_3_tracking_services();
    bool _pass_4_export_feature_services();
    bool _pass_5_replica_crossover();
    bool _pass_6_temp_fgdb_downloads();
    bool _pass_7_hanging_exports();
    bool _pass_8_permission_errors();
    bool _pass_9_permission_fresh_token();
    bool _pass_10_final_export_sweep();
    bool _between_pass_10_and_11();
    bool _pass_11_final_export_attempt();
    bool _pass_12_shp_csv_fallback();

    void _finalize();
    void _safe_finalize(const std::optional<std::string>& reason = std::nullopt);

    const StatePtr state;
    const ConfigPtr config;
    const std::shared_ptr<CsvWriter> csv_writer;
    const std::shared_ptr<InventoryFile> csv_file;
    const std::function<bool()> _cancel;
    bool finalize_ran = false;
};

// ---- What the passes share (passes_shared.cpp) ----

// A whole copy of one of the state's queues, taken under threadLock.
std::vector<PortalItem> snapshot(BackupState& state, std::vector<PortalItem> BackupState::*queue);
std::vector<PortalItem> snapshot(BackupState& state, ItemQueue BackupState::*queue);
// "RETRY_PASS_{n}: {queue} has {count} items" on the root log.
void log_queue_size(int pass, const std::string& queue, std::size_t count);
// One "RETRY_PASS_{n}_ENTRY" trace line per queued entry.
void trace_entries(int pass, const std::vector<PortalItem>& items);
// "[HH:MM:SS] [!] {title} ({type}) {what}. (item {item_no} of {item_count})", flushed, on the
// run's console; `what` is redacted by the caller.
void print_failure_line(const BackupState& state, const PortalItem& item, const std::string& what);
// Sets current_phase.
void set_phase(BackupState& state, const std::string& phase);
// "Cancellation detected after Pass {n}. Skipping remaining passes.", the reconciliation log,
// and true: what passes 1, 2 and 3 answer when the run stopped.
bool stop_after_pass(BackupState& state, int pass);
// True when the route's answer holds "timeout" in any letter case.
bool mentions_timeout(const std::optional<std::string>& answer);
// A pool pass's record of a route's answer for one item: nothing for no text; a time-out sets the
// item's warning (its row comes later); any other text becomes its inventory row. A row that
// cannot be written is a warning: the outcome stands.
void record_answer(BackupState& state, const PortalItem& item, const std::optional<std::string>& result,
                   const std::shared_ptr<CsvWriter>& csv_writer, const std::shared_ptr<InventoryFile>& csv_file);
// A pool a pass closes however it is left, so that no job outlives its pass.
struct PassPool {
    PassPool(int workers, const char* thread_name) : pool(workers, {}, thread_name) {}
    ~PassPool() { pool.close(); }
    PassPool(const PassPool&) = delete;
    PassPool& operator=(const PassPool&) = delete;
    WorkPool pool;
};

// ---- The driver (driver.cpp) ----

// The guarded steps in order: passes 1 to 10, the bridge, passes 11 and 12. The driver adds its
// own de-duplication of the cross-route queues and its stop test between the third and fourth.
inline constexpr std::size_t kPassCount = 13;
using PassTable = std::vector<std::function<bool(RetryContext&)>>;
PassTable default_passes();
// run_retry_passes over the given passes (tests stand passes in); a table of any other length
// than kPassCount is refused with std::invalid_argument before anything runs.
void run_retry_passes_with(const StatePtr& state, const ConfigPtr& config, const std::shared_ptr<CsvWriter>& csv_writer,
                           const std::shared_ptr<InventoryFile>& csv_file, const PassTable& passes);

// ---- Before the passes (token_comeback.cpp) ----

// For every item noted in token_skips whose server proves itself now (waiting for its next try
// where one is to come): a saved item has the steps that went without the token done again in
// place (its data kept as saved); an item not saved goes back onto right_back_through, undone as
// if its server had not withheld anything (harvest::_reopen_for_token). Answers how many it put
// back. Stops at a cancellation.
std::size_t _put_back_items_a_token_came_for(const StatePtr& state, const ConfigPtr& config);

// ---- Pass 6 ----

// How long pass 6 waits for its portal search before it leaves the search to finish alone
// (120 s); tests shorten it.
void set_temp_fgdb_search_limit(double seconds);
double temp_fgdb_search_limit();

}  // namespace vellumir::retry
