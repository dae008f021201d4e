/*
 * Fits archive names to the path limits, records why a kept archive could not be verified, clears
 * an attempt's in-flight entries and reads definitions with one repeat. The fitting and clearing
 * helpers change lists and maps in the shared BackupState and take `threadLock` themselves around
 * those changes. The note helpers write a log line and, where something stayed unconfirmed, pass a
 * reason to `_set_not_verified`; they leave the archive where it is. A typical attempt fits its
 * path before writing and clears its entries when it ends.
 */
#include "harvest/feature_export/feature_export_shared.hpp"

#include "companions/files/path_utils.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/verification/verification.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace vellumir::harvest {

namespace {

constexpr double kDefinitionsRetryPauseS = 10;

constexpr std::string_view kExtendedPrefix = "\\\\?\\";

constexpr const char* kEmptyUnconfirmedReason =
    "the backup contains 0 records and the live service could not be read to confirm the service is empty";
constexpr const char* kAttachmentsUnconfirmedReason =
    "the exported attachment tables are empty and the live service could not be read to confirm the service has no "
    "attachments";

using detail::erase_first;

}  // namespace

FittedArchive fit_archive_path(BackupState& state, const PortalItem& item, const std::string& directory,
                               const std::string& built_name, const char* how) {
    auto [fit_dir, fit_name, adjusted] = ensure_path_fits(directory, built_name, item);
    if (adjusted) {
        // A given `how` wins. Without one the folder decides: a prefixed folder reads as "extended
        // path", any other as "shortened filename".
        const std::string way =
            how ? how : fit_dir.starts_with(kExtendedPrefix) ? "extended path" : "shortened filename";
        print_line(&state, "[NOTE] Path adjusted for " + item.title + " (" + item.type + ") - using " + way +
                               " to fit within limits.");
        logger().warning("Path adjusted for " + item.title + ": " + built_name + " -> " + fit_name);
        // Only a changed name is recorded. An archive that keeps its name but gets an extended
        // folder is announced above, yet adds nothing to `too_long`.
        if (fit_name != built_name) {
            // Held only for the two shared containers, after the console and log output. A repeat
            // attempt adds no second list entry, while the map takes the latest pair of built and
            // fitted names.
            std::lock_guard lock(state.threadLock);
            append_if_absent(state.too_long, item);
            state.too_long_names[item.id] = {built_name, fit_name};
        }
    }
    return {fit_dir, (std::filesystem::path(fit_dir) / fit_name).string()};
}

void note_empty_unconfirmed(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                            const std::string& item_id) {
    logger().warning(item.title + " (" + item_id +
                     "): FGDB has 0 rows and the live service count could not be confirmed. Backup kept, but "
                     "emptiness was not verified.");
    _set_not_verified(state, item.id, kEmptyUnconfirmedReason);
}

// Only the first reason is told, in the log and on the record; an empty list becomes "unknown
// reason".
void note_uncountable(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                      const std::string& item_id, const std::string& archive, const std::vector<std::string>& reasons) {
    const std::string reason = reasons.empty() ? "unknown reason" : reasons.front();
    logger().warning(item.title + " (" + item_id + "): FGDB content could not be verified (" + archive + "): " +
                     reason + ". Backup kept, but its contents were not confirmed.");
    _set_not_verified(state, item.id, "the File Geodatabase could not be read to count its records (" + reason + ")");
}

void note_empty_attachment_tables(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                  std::optional<bool> has_attachments) {
    // Tests whether there is an answer, not what it is: true and false both take this branch. A
    // caller that knows the service has attachments must handle that case before calling.
    if (has_attachments) {
        logger().info(item.title + ": attachment tables empty but service has no attachment data - OK");
        return;
    }
    logger().warning(item.title +
                     ": attachment tables are empty and the live service could not be read to confirm whether "
                     "attachments exist.");
    _set_not_verified(state, item.id, kAttachmentsUnconfirmedReason);
}

// All the removals happen under one lock, so other threads that take it never see the item half
// cleared. While the ladder holds the item, its status and timeout entries stay, but its list
// entries are still removed.
void end_in_flight(BackupState& state, std::vector<PortalItem>& route_list, const std::string& item_id) {
    std::lock_guard lock(state.threadLock);
    erase_first(route_list, item_id);
    erase_first(state.active_downloads, item_id);
    // The fallback-format ladder owns the item's live status while it runs it.
    if (contains_item(state.run_through_try_shp_csv, item_id)) return;
    state.api_status.erase(item_id);
    state.timeout_info.erase(item_id);
}

// Only an exception leads to the second call. A first call that returns, even with false or no
// value, has its answer passed on unchanged.
std::optional<bool> _get_definitions_with_retry(const StatePtr& state, const BackupConfig& config,
                                                const PortalItem& item, const std::string& item_id,
                                                const std::string& item_title, const std::string& item_url,
                                                const std::vector<std::string>& item_typeKeywords,
                                                const std::string& folder_for_path) {
    try {
        return route_definitions(state, config, item, item_id, item_title, item_url, item_typeKeywords,
                                 folder_for_path);
    } catch (const std::exception& e) {
        logger().warning("First attempt to get definitions for " + item_title + " failed: " + _sanitize_error(e));
    }
    // Blocks the calling thread, so no lock that other workers need should be held across this
    // function.
    sleep_for(kDefinitionsRetryPauseS);
    try {
        return route_definitions(state, config, item, item_id, item_title, item_url, item_typeKeywords,
                                 folder_for_path);
    } catch (const std::exception& e) {
        logger().warning("Retry to get definitions for " + item_title + " also failed: " + _sanitize_error(e));
    }
    return false;
}

}  // namespace vellumir::harvest
