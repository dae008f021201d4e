#pragma once
// The Item Export route: a hosted feature service backed up as the File Geodatabase the portal's
// Export Item operation makes of it. The values one call shares between its steps, the steps in
// the order the route runs them, and the route itself. A step ends the route early with
// EarlyReturn (export_library.hpp); the items it cannot export this way go to the replica route
// through send_to_replica.

#include "companions/item/portal_item.hpp"
#include "companions/runtime/timeout.hpp"
#include "harvest/shared/export_library.hpp"
#include "harvest/routes.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellumir::download {
class DownloadTargetLock;
}

namespace vellumir::harvest {

// The values one call shares between its steps; only the route body fills them, except the
// temporary export item's id, which the submission writes back.
struct ItemExportContext {
    StatePtr state;
    ConfigPtr config;
    PortalItem item;
    std::string folder_for_path;
    int turn = 1;
    std::shared_ptr<const CancelToken> cancel_event;

    std::string item_id;
    std::int64_t item_size = 1;
    std::string item_title;  // made safe for file names before the steps run
    std::string item_name;
    std::string item_owner;
    std::string item_type;
    std::string item_url;
    std::vector<std::string> item_typeKeywords;
    nlohmann::json item_spatialReference;
    std::optional<bool> hasattach;
    // The temporary export item the portal made for this call; none until the submission names
    // one. An unexpected error deletes it.
    std::optional<std::string> outer_export_id;
};

// Takes the item out of export_f_in_process and active_downloads (one occurrence each) and,
// unless the fallback-format ladder runs it, drops its api_status and timeout_info entries.
void _cleanup_fs_in_process(const ItemExportContext& ctx);

// ---- The steps, in the order the route runs them ----

struct ExportPaths {
    std::string temp_export_title;  // the temporary export item's title
    std::string download_path;      // the item's export folder
    std::string temp_name;          // the archive named after the temporary title
};

// Fixes the attempt's paths. An archive already complete at the temporary name records the
// success and ends the route with "Already complete" (none when the recorder refused it); a file
// still growing there is watched until three 15 s checks show no change.
ExportPaths _build_paths_and_check_existing(ItemExportContext& ctx);

// Views backed up by their definition, location-tracking services deferred, referenced and
// confirmed-empty services skipped: each ends the route; any other item returns.
void _pre_export_checks(ItemExportContext& ctx);

struct SubmittedExport {
    nlohmann::ordered_json response_json;
    std::string export_id;  // empty when the reply named no usable one
    std::string job_id;
    std::string portal_base_url;
};

// Posts Export Item for the owner's content (five attempts 20 s apart, one forced token
// renewal on HTTP 403 and one on a refusal in the body). Every reply without a usable job id
// hands the item to the replica route; an item the portal no longer has is failed for good.
SubmittedExport _submit_export_request(ItemExportContext& ctx, const std::string& temp_export_title);

// Follows the export job until it reports "completed" (any letter case). A failed or hung job,
// or one whose status cannot be read, hands the item on; a cancellation ends the attempt.
void _poll_export_status(ItemExportContext& ctx, const std::string& export_id, const std::string& job_id,
                         const std::string& portal_base_url);

// The exported archive on disk, with the lock of its path still held: the caller keeps it until
// the item's outcome is recorded or the archive deleted.
struct ExportDownload {
    std::string dl_result;  // "completed", "cancelled" or another word of the download engine
    std::string save_path;
    std::shared_ptr<download::DownloadTargetLock> target_lock;
};

// Downloads the temporary export item's data into "<title>_<id>.zip" (fitted to the path
// limits) in `download_path`. Every answer but a finished or cancelled download ends the route.
ExportDownload _download_result(ItemExportContext& ctx, const std::string& export_id,
                                const std::string& portal_base_url, const std::string& download_path);

// Deletes the temporary export item, judges the archive (rows, attachments, the live service)
// and records the item's outcome: "Success", none (the download did not complete), or an ending
// through EarlyReturn.
RouteAnswer _validate_and_finalize(ItemExportContext& ctx, const std::string& dl_result, const std::string& save_path,
                                   const std::string& export_id, const std::string& download_path);

// The six steps in order; an EarlyReturn of any of them becomes the answer.
RouteAnswer _fgdb(ItemExportContext& ctx);

// ---- The route ----

// The route (the route table's default entry). With no cancel event given it uses the one of
// the route worker it runs on.
RouteAnswer export_fs_route(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                            const std::string& folder_for_path, int turn,
                            std::shared_ptr<const CancelToken> cancel_event = nullptr);

// The cancel event of the route worker running on this thread (set by the route's time-limit
// binding, whose table entry has no room for it); none on any other thread.
std::shared_ptr<const CancelToken> current_route_cancel_event();

// The route's wait before the in-place retry after a lost connection, in seconds; settable for tests.
double item_export_reconnect_wait();
void set_item_export_reconnect_wait(double seconds);

}  // namespace vellumir::harvest
