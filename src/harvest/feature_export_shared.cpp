/*
 * Fits an archive name to the path limits before an attempt writes it, and clears the item's
 * in-flight entries when the attempt ends. Both functions change the shared BackupState and take
 * `threadLock` themselves around those changes.
 */
#include "harvest/feature_export_shared.hpp"

#include "companions/files/path_utils.hpp"
#include "companions/runtime/console.hpp"
#include "harvest/trace.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace vellumir::harvest {

namespace {

// One occurrence only: two attempts at one item each registered it once.
void erase_first(std::vector<PortalItem>& list, const std::string& id) {
    // An id that is not in the list is no error: nothing is erased.
    auto it = std::ranges::find_if(list, [&](const PortalItem& i) { return i.id == id; });
    if (it != list.end()) list.erase(it);
}

}  // namespace

// `how` is joined into the console text as it stands, so it must not be null whenever the path may
// need adjusting.
std::string fit_archive_path(BackupState& state, const PortalItem& item, const std::string& directory,
                             const std::string& built_name, const char* how) {
    auto [fit_dir, fit_name, adjusted] = ensure_path_fits(directory, built_name, item);
    if (adjusted) {
        print_line(&state, "[NOTE] Path adjusted for " + item.title + " (" + item.type + ") - using " + how +
                               " to fit within limits.");
        logger().warning("Path adjusted for " + item.title + ": " + built_name + " -> " + fit_name);
        // A fit that changes only the folder is announced but not recorded, since `too_long_names`
        // pairs a built name with a different fitted one.
        if (fit_name != built_name) {
            std::lock_guard lock(state.threadLock);
            append_if_absent(state.too_long, item);
            state.too_long_names[item.id] = {built_name, fit_name};
        }
    }
    return (std::filesystem::path(fit_dir) / fit_name).string();
}

void end_in_flight(BackupState& state, std::vector<PortalItem>& route_list, const std::string& item_id) {
    std::lock_guard lock(state.threadLock);
    erase_first(route_list, item_id);
    erase_first(state.active_downloads, item_id);
    // The fallback-format ladder owns the item's live status while it runs it.
    if (contains_item(state.run_through_try_shp_csv, item_id)) return;
    state.api_status.erase(item_id);
    state.timeout_info.erase(item_id);
}

}  // namespace vellumir::harvest
