// The export loop's early retries: the static and item-JSON retry, the two feature-service
// routes handing a service to each other, the corrupt-feature isolation and the fallback formats.

#include <fmt/format.h>

#include "auth/token.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/run/config.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/item/item_types.hpp"
#include "companions/run/state.hpp"
#include "companions/run/console.hpp"
#include "companions/text/pyfmt.hpp"
#include "courier/detail.hpp"
#include "courier/retry_hooks.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/routes.hpp"
#include "harvest/shared/trace.hpp"

namespace vellumir::courier::detail {

using logging::root;
using harvest::_sanitize_error;

namespace {

void write_loop_row(const LoopContext& ctx, const PortalItem& item, const std::string& result) {
    detail::write_row(ctx.state, item, result, ctx.csv_writer, ctx.csv_file);
}

// The text is lowercased first, so "Timeout" and "TIMEOUT" match too. The word must appear
// unbroken: "timed out" does not match.
bool contains_timeout(const std::string& text) { return pyfmt::py_lower(text).find("timeout") != std::string::npos; }

// The whole message goes through the sanitizer before the cut, so it never has to recognise
// something that the cut has split.
std::string redacted_200(const std::exception& e) { return first_chars(_sanitize_error(e), 200); }

// Refreshes the token before an early step as its retry pass would; a failure leaves the token as it is.
void refresh_token(const LoopContext& ctx, const char* source, const char* failure_prefix) {
    try {
        auth::create_token(ctx.state, source);
    } catch (const std::exception& e) {
        root().warning(failure_prefix + redacted_200(e));
    }
}

// The item in the replica route's in-flight list with a live status while a step runs, and out
// of both however the step is left.
class InFlight {
public:
    // The list entry and the status are set under one lock, so another holder of threadLock does
    // not see the one without the other.
    InFlight(const StatePtr& state, const PortalItem& item, const char* status) : state_(state), item_id_(item.id) {
        std::lock_guard lock(state_->threadLock);
        append_if_absent(state_->replica_in_process, item);
        state_->api_status[item_id_] = status;
    }
    ~InFlight() {
        std::lock_guard lock(state_->threadLock);
        remove_item(state_->replica_in_process, item_id_);
        state_->api_status.erase(item_id_);
    }
    // A copy's destructor would take the item off the list and erase its status while the original
    // step was still running.
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    StatePtr state_;
    // An own copy of the id, so the destructor needs nothing from the item passed in.
    std::string item_id_;
};

// One attempt of the attachment-free replica export under a permit, when retry offers it.
void retry_without_attachments(const LoopContext& ctx, const PortalItem& item, const std::string& folder,
                               const char* failure_prefix) {
    // With no hook set, the function returns before it waits for a permit.
    const auto hook = retry_hooks().retry_without_attachments;
    if (!hook) return;
    SemaphorePermit permit(*ctx.state->semaphore);
    try {
        hook(ctx.state, ctx.config, item, folder, ctx.csv_writer, ctx.csv_file);
    } catch (const std::exception& e) {
        // The failure stops here, so the caller goes on and asks is_processed whether the item
        // still needs another route.
        root().warning(failure_prefix + item.title + ": " + redacted_200(e));
    }
}

// The frame both feature-service retries share; `replica` picks the replica route (turn 4),
// else Item Export (turn 3).
void early_feature_service_retry(const LoopContext& ctx, const PortalItem& item, bool replica) {
    const auto& state = ctx.state;
    if (is_processed(*state, item.id)) return;
    {
        // The permit lives in this block alone and is given back before the escalation check at
        // the end, which needs none.
        SemaphorePermit permit(*state->semaphore);
        // Starts as an empty string; an empty or unset result means that no row is written below.
        std::optional<std::string> result = std::string();
        const std::string folder_for_path = get_folder_for_path(*state, *ctx.config, item);
        try {
            if (replica) {
                result = harvest::create_replica(state, ctx.config, item, folder_for_path, 4);
            } else if (std::find(item.typeKeywords.begin(), item.typeKeywords.end(), "Hosted Service") !=
                       item.typeKeywords.end()) {
                result = harvest::export_fs(state, ctx.config, item, folder_for_path, 3);
            } else {
                // A service without the "Hosted Service" keyword gets no data export on this
                // route: its description and thumbnail are saved and it is marked skipped. This
                // text is not empty, so it also becomes the item's row.
                result = "Non-hosted service (metadata saved)";
                const std::string safe_title = sanitize_title(item.title, state->replace_list);
                // The description and the thumbnail have a try block each, so a failure of one
                // stops neither the other nor the skip mark below.
                try {
                    harvest::route_item_description(state, *ctx.config, item, item.id, safe_title, folder_for_path);
                } catch (const std::exception& e) {
                    root().warning("Could not save description for " + item.title + ": " + _sanitize_error(e));
                }
                try {
                    harvest::route_thumbnail(state, *ctx.config, item, folder_for_path);
                } catch (const std::exception&) {
                    root().log_exception(logging::DEBUG,
                                         fmt::format("Thumbnail download failed for non-hosted service {}; metadata still saved.",
                                                     item.id.empty() ? "?" : item.id));
                }
                print_line(state.get(), stamp() + " [REF] " + item.title + " (" + item.type +
                                            ") - non-hosted service (metadata saved)." + position(*state));
                harvest::_mark_item_skipped(state, item, *result,
                                            {.skip_category = SkipCategory::REFERENCED_SERVICE, .add_to_skipped_list = false});
            }
        } catch (const std::exception& e) {
            print_line(state.get(), stamp() + " [!] " + item.title + " (" + item.type +
                                        (replica ? ") failed during early replica retry." : ") failed during early export retry.") +
                                        position(*state));
            // The failure text takes the place of the result and goes through the same row and
            // timeout checks as a normal outcome.
            result = total_fail(*state, item, e.what(),
                                replica ? "[early_retry send_to_replica]" : "[early_retry send_to_item_export]");
        }
        // Success is marked here for the replica route alone, and on the exact text: a longer one
        // such as "Success (partial)" would not match.
        if (replica && result && *result == "Success") harvest::_mark_item_success(state, item);
        try {
            // Three cases: an empty or unset result does nothing, a text with "timeout" sets a
            // warning on the item and writes no row, and other text becomes the row.
            if (!result || result->empty()) {
            } else if (contains_timeout(*result)) {
                set_warning(*state, item.id, "timed_out_during_export");
            } else {
                write_loop_row(ctx, item, *result);
            }
        } catch (const std::exception& e) {
            // A failed row write is logged and swallowed, so the escalation check below still
            // runs.
            root().debug((replica ? "Early retry replica inventory write failed: " : "Early retry export_fs inventory write failed: ") +
                         _sanitize_error(e));
        }
    }
    // Called whatever the outcome was; the function itself turns away items that are already
    // processed.
    _escalate_to_find_bad_features(ctx, item);
}

}  // namespace

// Picks the download by looking the item's type up in two sets, the static one first. A type in
// neither leaves the result unset, so no row is written and the item is not marked. Unlike the
// other early steps, it takes no semaphore permit itself.
void _early_retry_static_json(const LoopContext& ctx, const PortalItem& item) {
    const auto& state = ctx.state;
    if (is_processed(*state, item.id)) return;
    try {
        const std::string folder_for_path = get_folder_for_path(*state, *ctx.config, item);
        std::optional<std::string> result;
        if (ItemTypes::download_with_static.contains(item.type)) {
            result = harvest::download_static(state, ctx.config, item, folder_for_path, 2);
        } else if (ItemTypes::download_SM_EXP.contains(item.type)) {
            result = harvest::download_json_with_resources(state, ctx.config, item, folder_for_path, 2);
        }
        if (result && !result->empty()) write_loop_row(ctx, item, *result);
    } catch (const std::exception& e) {
        root().log_exception(logging::ERROR, "Early retry failed for " + item.title + " (" + item.type + ")");
        print_line(state.get(), stamp() + " [!] " + item.title + " (" + item.type + ") failed during early retry.");
        harvest::_mark_item_failed(state, item, "Exception in early retry: " + first_chars(_sanitize_error(e), 100),
                                   {.is_final = true});
        write_loop_row(ctx, item, "Backup error");
    }
}

// Queues an unprocessed Feature Service for isolation once it is in both export_fs_tried and
// run_through_export; with one of the two missing, nothing changes. The export loop's queue
// snapshot later hands the item to _early_retry_find_bad_features. While the task that called this
// is still in early_retry_in_flight, the snapshot leaves the item in the queue.
void _escalate_to_find_bad_features(const LoopContext& ctx, const PortalItem& item) {
    auto& state = *ctx.state;
    if (!same_item_type(item.type, "Feature Service")) return;
    if (is_processed(state, item.id)) return;
    bool escalated = false;
    {
        // Both lookups and the append share one lock, so the records cannot change between the
        // check and the queueing.
        std::lock_guard lock(state.threadLock);
        if (!state.export_fs_tried.contains(item.id) || !contains_item(state.run_through_export, item.id)) return;
        escalated = append_if_absent(state.send_to_find_bad_features, item);
    }
    // Logged after the lock is released, and just when the item was newly added, so a repeated
    // call does not log it again.
    if (escalated) root().info("ESCALATE: " + item.title + " routed to find_bad_features after exhausting cross-routing");
}

void _early_retry_export_fs(const LoopContext& ctx, const PortalItem& item) { early_feature_service_retry(ctx, item, false); }

void _early_retry_replica(const LoopContext& ctx, const PortalItem& item) { early_feature_service_retry(ctx, item, true); }

// Works down a ladder and asks is_processed before each further step: isolation, an attempt
// without attachments after a blob error, the same after an out-of-memory error, then the SHP/CSV
// queue. It holds no permit itself, because retry_without_attachments takes one; holding another
// here could leave tasks waiting for each other's permits.
void _early_retry_find_bad_features(const LoopContext& ctx, const PortalItem& item) {
    const auto& state = ctx.state;
    if (is_processed(*state, item.id)) return;
    refresh_token(ctx, "early FBF", "Early FBF token refresh failed: ");
    // Stays in place until the function returns, so the live status also covers the attempts
    // without attachments.
    InFlight in_flight(state, item, "Excluding bad features");
    const std::string folder_for_path = get_folder_for_path(*state, *ctx.config, item);
    // Without a hook the isolation is skipped, and an item still unprocessed moves on to the later
    // steps.
    if (const auto isolate = retry_hooks().find_bad_features) {
        try {
            isolate(state, ctx.config, item, folder_for_path);
        } catch (const std::exception& e) {
            root().warning("Early FBF: " + item.title + " raised: " + redacted_200(e));
        }
    }
    // The outcome is read from the state, since the hook's return value is not used; this also
    // finds a success recorded before a late exception.
    if (is_success(*state, item.id)) {
        try {
            write_loop_row(ctx, item, isolation_result(*state, item.id));
        } catch (const std::exception& e) {
            root().warning("Early FBF inventory write failed for " + item.title + ": " + _sanitize_error(e));
        }
    }
    bool blob = false;
    {
        // The flag is copied under the lock and used after it, so threadLock is not held during a
        // long export attempt.
        std::lock_guard lock(state->threadLock);
        blob = contains_item(state->blob_error_items, item.id);
    }
    if (blob && !is_processed(*state, item.id))
        retry_without_attachments(ctx, item, folder_for_path, "Early FBF blob retry failed for ");
    bool oom = false;
    {
        // Read after the blob attempt, so an out-of-memory mark added during that attempt counts
        // too.
        std::lock_guard lock(state->threadLock);
        oom = state->oom_error_items.contains(item.id);
    }
    if (oom && !is_processed(*state, item.id))
        retry_without_attachments(ctx, item, folder_for_path, "Early FBF OOM no-attachments retry failed for ");
    if (!is_processed(*state, item.id)) {
        bool escalated = false;
        {
            std::lock_guard lock(state->threadLock);
            // _early_retry_shp_csv picks the item up from this queue once a later snapshot claims
            // it.
            escalated = append_if_absent(state->send_to_shp_csv, item);
        }
        if (escalated) root().info("ESCALATE: " + item.title + " routed to SHP/CSV after FBF");
    }
}

void _early_retry_shp_csv(const LoopContext& ctx, const PortalItem& item) {
    const auto& state = ctx.state;
    if (is_processed(*state, item.id)) return;
    refresh_token(ctx, "early SHP/CSV", "Early SHP/CSV token refresh failed: ");
    InFlight in_flight(state, item, "GeoPackage/SHP/CSV fallback");
    // Declared after in_flight, so the item already shows its status while it waits for a permit,
    // and the permit is released first on the way out.
    SemaphorePermit permit(*state->semaphore);
    std::optional<std::string> result;
    try {
        result = harvest::try_shp_or_csv(state, ctx.config, item, ctx.csv_writer, ctx.csv_file);
    } catch (const std::exception& e) {
        root().warning("Early SHP/CSV: " + item.title + " raised: " + redacted_200(e));
        // On an exception the row is written here and the function returns, so the timeout check
        // at the end applies to normal returns alone.
        const std::string failed = total_fail(*state, item, e.what(), "[early_retry send_to_shp_csv]");
        try {
            write_loop_row(ctx, item, failed);
        } catch (const std::exception& w) {
            root().debug("Early SHP/CSV inventory write failed: " + _sanitize_error(w));
        }
        return;
    }
    // The result is searched for a timeout and nothing else; this path writes no row itself, as
    // the writer and file were handed to try_shp_or_csv.
    if (result && !result->empty() && contains_timeout(*result)) set_warning(*state, item.id, "timed_out_during_export");
}

}  // namespace vellumir::courier::detail

namespace vellumir::courier {

// Builds the row text for an isolated item from two flags on its record. With 2 corrupt ids in one
// layer, 1 in another, and layers 1 and 4 left out, it gives "Success (3 corrupt feature(s)
// excluded; layer(s) 1, 4 excluded)". It takes threadLock itself, so call it without holding that
// lock.
std::string isolation_result(BackupState& state, const std::string& item_id) {
    // With no registry or no record both parts are skipped and the text is plain "Success".
    const auto record = state.item_registry ? state.item_registry->get(item_id) : nullptr;
    std::vector<std::string> parts;
    if (record && record->exported_with_exceptions.load()) {
        std::size_t count = 0;
        {
            std::lock_guard lock(state.threadLock);
            // Adds up the ids over the item's layers; a layer value that is neither array nor
            // object adds nothing. With the flag set but no entry found, the text reports 0.
            if (const auto it = state.corrupt_features.find(item_id); it != state.corrupt_features.end() && it->second.is_object())
                for (const auto& [layer, ids] : it->second.items())
                    if (ids.is_array() || ids.is_object()) count += ids.size();
        }
        parts.push_back(std::to_string(count) + " corrupt feature(s) excluded");
    }
    if (record && record->exported_with_excluded_layers.load()) {
        std::vector<int> layers;
        {
            std::lock_guard lock(state.threadLock);
            // The list is copied under the lock, and the text is built from the copy afterwards.
            if (const auto it = state.excluded_layers.find(item_id); it != state.excluded_layers.end()) layers = it->second;
        }
        // The flag can be set with no layer numbers stored; the text then says so in general
        // terms.
        if (layers.empty()) {
            parts.push_back("whole layer(s) excluded");
        } else {
            std::string list;
            for (int layer : layers) list += (list.empty() ? "" : ", ") + std::to_string(layer);
            parts.push_back("layer(s) " + list + " excluded");
        }
    }
    if (parts.empty()) return "Success";
    std::string joined;
    // The separator goes in front of each part but the first, so a single part has no "; ".
    for (const auto& p : parts) joined += (joined.empty() ? "" : "; ") + p;
    return "Success (" + joined + ")";
}

}  // namespace vellumir::courier
