#pragma once
// What the two feature-service routes (replica creation and Item Export) share: one archive name
// fitted the same way, one clean-up of an attempt's in-flight entries, and the words recorded
// for an exported File Geodatabase archive found wanting.

#include "companions/run/state.hpp"

#include <string>
#include <vector>

namespace vellumir::harvest {

inline constexpr const char* kEmptyArchiveReason =
    "Server returned FGDB with 0 rows despite reporting export success (service has features; server-side export bug)";
inline constexpr const char* kMissingAttachmentsReason =
    "FGDB has attachment tables but they contain 0 rows. The service has attachment data that did not export. This "
    "can be caused by disabling editor tracking on a sync-enabled service.";
// Kept, but not verified: an empty archive whose service could not be read.
inline constexpr const char* kEmptyUnconfirmedReason =
    "the backup contains 0 records and the live service could not be read to confirm the service is empty";
// Kept, but not verified: empty attachment tables whose service could not be read.
inline constexpr const char* kAttachmentsUnconfirmedReason =
    "the exported attachment tables are empty and the live service could not be read to confirm the service has no "
    "attachments";

// Kept, but not verified: an archive whose records could not be counted, for `why`.
inline std::string uncountable_archive_reason(const std::string& why) {
    return "the File Geodatabase could not be read to count its records (" + why + ")";
}

// The archive's path: `built_name` in `directory`, fitted to the path limits. A fitted name is
// announced on the console (`how` says how it was fitted) and recorded in too_long.
std::string fit_archive_path(BackupState& state, const PortalItem& item, const std::string& directory,
                             const std::string& built_name, const char* how);

// Ends an attempt's in-flight entries for the item: its route's list, the active downloads and,
// unless the fallback-format ladder owns it, the item's live status. Takes threadLock.
void end_in_flight(BackupState& state, std::vector<PortalItem>& route_list, const std::string& item_id);

}  // namespace vellumir::harvest
