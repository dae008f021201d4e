// Pass 11: the last attempt at a full File Geodatabase for every feature service still without
// an outcome: one more Item Export, then the corrupt-feature isolation, then, for a service
// whose export met a missing attachment blob, an export without attachments.

#include "retry/passes/passes_detail.hpp"

#include "courier/courier.hpp"

#include "auth/auth.hpp"
#include "auth/token.hpp"
#include "companions/item/item_types.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/work_pool.hpp"
#include "harvest/routes.hpp"
#include "harvest/shared/trace.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

namespace vellumir::retry {

namespace {

using logging::root;

// What one worker of the pass needs; owned by the worker, so nothing of the driver's stack is used.
struct Pass11Work {
    StatePtr state;
    ConfigPtr config;
    std::shared_ptr<CsvWriter> csv_writer;
    std::shared_ptr<InventoryFile> csv_file;
    std::shared_ptr<const std::set<std::string>> export_tried_ids;
};

std::size_t processed_so_far(const BackupState& state) {
    return state.item_registry ? state.item_registry->pipeline_processed_count() : 0;
}

// The pass runs while anything is left: fewer items processed than discovered, or the progress
// counter not past the last item.
bool items_left(const BackupState& state) {
    const auto count = static_cast<std::size_t>(std::max(0, state.item_count.load()));
    return processed_so_far(state) < count || state.item_no.load() < state.item_count.load() + 1;
}

// A failed row is written at the end of the run by the inventory backstop; the outcome stands.
void write_row(const Pass11Work& w, const PortalItem& item, const std::string& result) {
    try {
        if (w.csv_writer && w.csv_file)
            write_to_inv(*w.state, item, item.id, result, *w.csv_writer, *w.csv_file);
        else if (w.csv_writer)
            write_to_inv(*w.state, item, item.id, result, *w.csv_writer);
    } catch (const std::exception& e) {
        root().warning("Could not write inventory for " + item.title + ": " + harvest::_sanitize_error(e));
    }
}

bool on_blob_list(BackupState& state, const std::string& id) {
    std::lock_guard lock(state.threadLock);
    return contains_item(state.blob_error_items, id);
}

void _process_pass10(const Pass11Work& w, const PortalItem& item) {
    auto& st = *w.state;
    const std::string& id = item.id;
    if (!w.export_tried_ids->contains(id) && !is_processed(st, id)) {
        SemaphorePermit permit(*st.semaphore);
        root().info("Trying export_fs for " + item.title);
        const std::string folder = get_folder_for_path(st, *w.config, item);
        const auto result = harvest::export_fs(w.state, w.config, item, folder, 5);
        if (result && !result->empty()) {
            if (mentions_timeout(result)) set_warning(st, id, "timed_out_during_export");
            write_row(w, item, *result);
        }
    }
    if (is_processed(st, id)) return;
    {
        std::lock_guard lock(st.threadLock);
        if (st.early_pass_11_fbf_done.contains(id)) return;
    }
    const std::string folder = get_folder_for_path(st, *w.config, item);
    root().info("Pass 11: " + item.title + " not resolved after export_fs. Running find_bad_features.");
    _find_bad_features(w.state, w.config, item, folder);  // takes its own permit
    if (is_success(st, id)) write_row(w, item, courier::isolation_result(st, id));
    // By id: a copy of the item read again later is still the same service.
    if (on_blob_list(st, id) && !is_processed(st, id)) {
        SemaphorePermit permit(*st.semaphore);
        _retry_without_attachments(w.state, w.config, item, folder, w.csv_writer, w.csv_file);
    }
}

}  // namespace

bool RetryContext::_pass_11_final_export_attempt() {
    auto& st = *state;
    set_phase(st, "Retry Pass 11: Final export attempt");
    auth::reinstantiate_gis(state);
    auth::create_token(state, "Pass 11 final export");

    std::set<std::string> downloading;
    auto tried = std::make_shared<std::set<std::string>>();
    {
        std::lock_guard lock(st.threadLock);
        for (const auto& i : st.active_downloads) downloading.insert(i.id);
        *tried = st.export_fs_tried;
    }
    const std::vector<PortalItem>& items = st.items;  // as discovery left it
    root().info("RETRY_PASS_11: processed=" + std::to_string(processed_so_far(st)) +
                ", item_count=" + std::to_string(st.item_count.load()) + ", export_fs_tried=" + std::to_string(tried->size()));
    root().info("RTR EFS CALLED");

    if (items_left(st)) {
        if (!st.semaphore) throw std::logic_error("the run has no export semaphore");
        const Pass11Work work{state, config, csv_writer, csv_file, tried};
        WorkPool pool(static_cast<int>(std::max<std::int64_t>(1, config->thread_count)), [s = state] { s->register_log_thread(); }, "retry-pass-11");
        // Workers already submitted always run to their end, also when the loop stops on an error.
        struct CloseOnExit {
            WorkPool& pool;
            ~CloseOnExit() { pool.close(); }
        } close_on_exit{pool};
        for (const auto& item : items) {
            if (_cancelled()) break;
            if (!same_item_type(item.type, "Feature Service") || downloading.contains(item.id) || is_processed(st, item.id)) continue;
            _submit_with_tracking(pool, state, item, [work, item] { _process_pass10(work, item); });
        }
    }
    if (_cancelled()) {
        _log_reconciliation(st);
        return true;
    }
    return false;
}

}  // namespace vellumir::retry
