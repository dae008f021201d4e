#pragma once
// The item pipeline and the first export pass: process_item carries one portal item from set-up
// through the exclusion rules, the optional refresh and the protect option to its export route
// and turns the route's answer into the item's inventory row; run_export_loop sends every
// discovered item through it on a pool of workers and retries queued items early while the pool
// has room.
//
// Tasks and abandoned route workers outlive the loop, so everything they touch is held by
// shared pointer: the run state, the configuration and the inventory writer pair.

#include "companions/item/portal_item.hpp"
#include "companions/runtime/logging.hpp"

#include <memory>
#include <vector>

namespace vellumir {
class BackupState;
struct BackupConfig;
class CsvWriter;
class InventoryFile;
}  // namespace vellumir

namespace vellumir::courier {

using StatePtr = std::shared_ptr<BackupState>;
using ConfigPtr = std::shared_ptr<const BackupConfig>;
using CsvWriterPtr = std::shared_ptr<CsvWriter>;
using CsvFilePtr = std::shared_ptr<InventoryFile>;
// The items of excluded groups; null when there is no list (which differs from an empty one).
using GroupItems = std::shared_ptr<const std::vector<PortalItem>>;

// The courier deliverable's logger ("vellumir.courier"); its records reach the run's log through
// the root logger.
logging::Logger& logger();

// Runs one item attempt (`turn` 1 on the first pass, 2 for an item from right_back_through) on
// the calling thread, holding one permit of the run's semaphore for the whole item. Every
// ordinary error of a stage is handled inside (queued for a retry, or the run stopped for a full
// disk); nothing is returned.
void process_item(const StatePtr& state, const ConfigPtr& config, PortalItem item, int turn,
                  const CsvWriterPtr& csv_writer, const CsvFilePtr& csv_file, const GroupItems& group_items_to_exclude = nullptr);

// The Result of an item saved by the corrupt-feature isolation: "Success", or "Success (" with
// what was left out, from the flags on the item's record and the state's exclusion tables.
std::string isolation_result(BackupState& state, const std::string& item_id);

// The first export pass over state->items. Returns when every task has ended, or at once after a
// cancellation or a low-disk stop; raises MemoryCircuitBreakerTripped when the memory breaker
// trips. Without a group list the run state's list applies.
void run_export_loop(const StatePtr& state, const ConfigPtr& config, const CsvWriterPtr& csv_writer,
                     const CsvFilePtr& csv_file, GroupItems group_items_to_exclude = nullptr);

}  // namespace vellumir::courier
