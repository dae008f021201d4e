// Pass 12: the last export attempt of the run. Every item still without an outcome gets one
// final try (an attachment-free File Geodatabase after an out-of-memory error, otherwise the
// GeoPackage/Shapefile/CSV fallback or the item's own route), then the items whose downloads
// were still in flight are drained once those downloads settle.

#include "retry/passes/passes_detail.hpp"

#include "auth/auth.hpp"
#include "auth/token.hpp"
#include "companions/item/item_types.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/item_state.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/logging.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/routes.hpp"
#include "harvest/shared/trace.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellumir::retry {

namespace {

using logging::root;

constexpr const char* kFinalAttemptReason = "The final GeoPackage/Shapefile/CSV attempt could not be completed";

// Without a registry the count is 0, so any positive item_count still reads as work left.
std::size_t processed_count(const BackupState& state) {
    return state.item_registry ? state.item_registry->pipeline_processed_count() : 0;
}

// Either test alone keeps the pass going. With item_count 10, ten processed items and item_no 10
// still mean work, since 10 is less than 11; only item_no 11 ends it. The clamp to 0 comes before
// the cast because a negative count would turn into a huge unsigned number.
bool work_left(const BackupState& state) {
    const auto count = static_cast<std::size_t>(std::max(0, state.item_count.load()));
    return processed_count(state) < count || state.item_no.load() < state.item_count.load() + 1;
}

bool early_done(BackupState& state, const std::string& id) {
    std::lock_guard lock(state.threadLock);
    return state.early_pass_12_done.contains(id);
}

std::string replica_status(BackupState& state, const std::string& id) {
    std::lock_guard lock(state.threadLock);
    auto it = state.last_replica_status.find(id);
    return it == state.last_replica_status.end() ? "n/a" : it->second;
}

void log_attempt_line(BackupState& state, const PortalItem& item, bool drain) {
    if (same_item_type(item.type, "Feature Service")) {
        logger().info("Pass 12 fallback (SHP/CSV/GeoPackage) for " + item.title + " (" + item.id + ")" +
                      (drain ? " from active-download drain" : ": unresolved after passes 1-11") +
                      "; last replica status=" + replica_status(state, item.id));
    } else {
        logger().info("Pass 12 final attempt for " + item.title + " (" + (item.type.empty() ? "?" : item.type) + ", " +
                      item.id + ")" + (drain ? " from active-download drain." : ": unresolved after passes 1-11."));
    }
}

}  // namespace

// Returns false on every path, also after cancellation, so a caller cannot read a stopped run from
// the result. A missing semaphore is the one condition it raises itself, as a logic_error before
// any item is tried.
bool RetryContext::_pass_12_shp_csv_fallback() {
    auto& st = *state;
    set_phase(st, "Retry Pass 12: SHP/CSV fallback");
    auth::reinstantiate_gis(state);
    auth::create_token(state, "Pass 12 SHP/CSV fallback");
    root().info("RETRY_PASS_12: processed=" + std::to_string(processed_count(st)) +
                ", item_count=" + std::to_string(st.item_count.load()));
    if (!st.semaphore) throw std::logic_error("the run has no export semaphore");

    // One permit per attempt; an ordinary error leaves the item to the finalisation with a reason.
    auto final_attempt = [&](const PortalItem& item, const char* error_prefix) {
        // Held across both routes below, so the out-of-memory retry and the ordinary fallback of
        // one item share a single permit, given back on return or exception.
        SemaphorePermit permit(*st.semaphore);
        try {
            // True ends the attempt here; only when this route declines the item does the ordinary
            // fallback run.
            if (_oom_no_attachment_fallback(state, config, item, csv_writer, csv_file)) return;
            const auto result = harvest::try_shp_or_csv(state, config, item, csv_writer, csv_file);
            // Only a timeout answer is acted on here, as a warning; other answers are not examined
            // further in this pass.
            if (result && !result->empty() && mentions_timeout(result)) set_warning(st, item.id, "timed_out_during_export");
        } catch (const std::exception& e) {
            const std::string name = item.title.empty() ? item.id : item.title;
            root().log_exception(logging::ERROR, error_prefix + name + ": " + harvest::_sanitize_error(e));
            // The stored reason is the fixed sentence, while the sanitised exception text goes to
            // the log alone.
            harvest::_store_failure_reason(state, item.id, kFinalAttemptReason);
        }
    };

    if (work_left(st)) {
        ItemRegistry::IdSet skip;
        {
            std::lock_guard lock(st.threadLock);
            // Items still downloading are kept out of the main walk because the drain further down
            // handles them.
            for (const auto& i : st.active_downloads) skip.insert(i.id);
        }
        const std::vector<PortalItem>& items = st.items;  // as discovery left it
        if (st.item_registry) {
            skip.merge(st.item_registry->failed_ids());
            for (const auto& record : st.item_registry->by_skip_category(SkipCategory::TOO_MANY_TILES))
                skip.insert(record->item_id());
        }
        for (const auto& item : items) {
            if (_cancelled()) break;
            if (skip.contains(item.id)) continue;
            // Asked afresh for each item, since outcomes can arrive while earlier attempts run and
            // the skip set was filled only once.
            if (is_processed(st, item.id) || early_done(st, item.id)) continue;
            log_attempt_line(st, item, false);
            final_attempt(item, "Pass 12 fallback failed for ");
        }
    }

    // Measured again after the walk: if every item is now counted and item_no has passed the end,
    // the drain is not needed.
    if (!work_left(st)) return false;
    try {
        // Gets a second try if it throws. A second failure is only logged, and the drain then
        // works with the list as it stands.
        _check_for_active_dl(st);
    } catch (const std::exception&) {
        try {
            _check_for_active_dl(st);
        } catch (const std::exception&) {
            logger().log_exception(logging::DEBUG,
                                   "_check_for_active_dl failed twice in a row; continuing with whatever "
                                   "state.active_downloads contains.");
        }
    }
    // A copy is walked because the loop removes entries from the live list as it goes.
    const auto drain = snapshot(st, &BackupState::active_downloads);
    for (const auto& entry : drain) {
        // Entries not yet reached stay in active_downloads when the run is cancelled.
        if (_cancelled()) return false;
        bool removed = false;
        {
            std::lock_guard lock(st.threadLock);
            // Removal comes before the outcome check, so an item that was resolved meanwhile also
            // leaves the list. An entry that is already gone is only noted, and its attempt still
            // goes ahead if it has no outcome.
            removed = remove_one_item(st.active_downloads, entry.id);
        }
        if (!removed) logger().debug("state.active_downloads.remove failed; item may have been removed concurrently.");
        if (is_processed(st, entry.id) || early_done(st, entry.id)) continue;
        log_attempt_line(st, entry, true);
        final_attempt(entry, "Pass 12 drain fallback failed for ");
    }
    return false;
}

}  // namespace vellumir::retry
