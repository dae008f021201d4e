#pragma once
// What the two feature-service routes (replica creation and Item Export) share: one archive name
// fitted the same way, one clean-up of an attempt's in-flight entries, the words recorded for an
// exported File Geodatabase archive found wanting, and the definitions read with one retry.

#include "companions/run/state.hpp"
#include "harvest/routes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellumir::harvest {

// Every export job, replica or Item Export, is given up past the larger of this and twice the
// route's time budget.
inline constexpr double REPLICA_ABSOLUTE_POLL_CAP_SECONDS = 14400;

inline constexpr const char* kEmptyArchiveReason =
    "Server returned FGDB with 0 rows despite reporting export success (service has features; server-side export bug)";
inline constexpr const char* kMissingAttachmentsReason =
    "FGDB has attachment tables but they contain 0 rows. The service has attachment data that did not export. This "
    "can be caused by disabling editor tracking on a sync-enabled service.";

// An archive kept, but not verified, each noted in the log and on the item's record: empty while
// its service could not be read; its records not countable (`reasons` from the count, first
// one told); empty attachment tables while the service could not be read (`has_attachments`
// none), else noted as sound.
void note_empty_unconfirmed(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                            const std::string& item_id);
void note_uncountable(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                      const std::string& item_id, const std::string& archive, const std::vector<std::string>& reasons);
void note_empty_attachment_tables(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                  std::optional<bool> has_attachments);

// Where an archive is written: `built_name` in `directory`, fitted to the path limits. A fitted
// name is announced on the console (`how` says how it was fitted; none: by the folder it got)
// and recorded in too_long.
struct FittedArchive {
    std::string directory;
    std::string path;
};
FittedArchive fit_archive_path(BackupState& state, const PortalItem& item, const std::string& directory,
                               const std::string& built_name, const char* how);

// Ends an attempt's in-flight entries for the item: its route's list, the active downloads and,
// unless the fallback-format ladder owns it, the item's live status. Takes threadLock.
void end_in_flight(BackupState& state, std::vector<PortalItem>& route_list, const std::string& item_id);

// _get_definitions, once more after 10 s when it raises; false when the second call raises too.
// Never raises an ordinary error.
std::optional<bool> _get_definitions_with_retry(const StatePtr& state, const BackupConfig& config,
                                                const PortalItem& item, const std::string& item_id,
                                                const std::string& item_title, const std::string& item_url,
                                                const std::vector<std::string>& item_typeKeywords,
                                                const std::string& folder_for_path);

}  // namespace vellumir::harvest
