#pragma once
// The temporary export items a run's clean-ups could not delete from the portal: the clean-ups
// add and remove them, the later clean-ups of the run try them again, and the results report and
// the console summary name what is still listed. One list per run state, with a lock of its own;
// it goes with its run state.

#include <string>
#include <vector>

#include "companions/run/portal_item.hpp"

namespace vellumir {

class BackupState;

// Adds the item (once per id).
void note_temp_item_left(const BackupState& state, const PortalItem& item);
// Removes the item with this id, when listed.
void note_temp_item_deleted(const BackupState& state, const std::string& item_id);
// The listed items, in the order they were first added.
std::vector<PortalItem> temp_items_left(const BackupState& state);
// Drops the run's list; the run state's destructor calls it.
void forget_temp_items_left(const BackupState& state);

}  // namespace vellumir
