#pragma once
// courier and retry call each other. retry links courier; courier reaches the few retry
// functions it needs through this table, which retry fills when a run starts. An empty entry
// means retry has not registered, and the caller treats the step as unavailable.

#include "companions/item/portal_item.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vellumir {
class BackupState;
struct BackupConfig;
class CsvWriter;
class InventoryFile;
}  // namespace vellumir

namespace vellumir::courier {

struct RetryHooks {
    // The corrupt-feature isolation of a feature service; takes a semaphore permit itself, so it
    // is never called with one held. Records a degraded success when it saves the service.
    std::function<void(const std::shared_ptr<BackupState>&, const std::shared_ptr<const BackupConfig>&, const PortalItem&,
                       const std::string& folder_for_path)>
        find_bad_features;
    // The replica export without attachments; on success records the degraded success and writes
    // the item's row itself, and answers true. Its callers hold a semaphore permit.
    std::function<bool(const std::shared_ptr<BackupState>&, const std::shared_ptr<const BackupConfig>&, const PortalItem&,
                       const std::string& folder_for_path, const std::shared_ptr<CsvWriter>&,
                       const std::shared_ptr<InventoryFile>&)>
        retry_without_attachments;
};

void set_retry_hooks(RetryHooks hooks);
RetryHooks retry_hooks();

}  // namespace vellumir::courier
