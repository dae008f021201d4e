#pragma once
// Item utilities shared by discovery and the export routes: the run's dependency graph.

#include <memory>
#include <string>
#include <vector>

namespace vellumir {

class BackupState;

// Records that `item_id` depends on each id of `targets` in the run's dependency graph
// (BackupState::dependency_edges, one {"source", "target"} object per edge), under threadLock.
// Empty ids are left out and a target named twice in one call gives one edge; edges of earlier
// calls are not looked up, so a second attempt at an item may record its edges again.
void add_dependency_edges(const std::shared_ptr<BackupState>& state, const std::string& item_id,
                          const std::vector<std::string>& targets);

}  // namespace vellumir
