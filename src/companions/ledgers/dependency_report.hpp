#pragma once
// The dependency report of a run with dependency mapping: "dependencies.html" in the backup
// folder, which lists what each item uses and what uses it, and the index of the items the
// dependency graph names outside this backup that the report draws on.

#include "companions/item/item_id_index.hpp"
#include "companions/ledgers/dependency_edges.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vellumir {

class BackupState;

inline constexpr const char* kDependencyReportName = "dependencies.html";

// The ids that `edges` (the run's dependency graph) names and that are neither in `all_ids` nor
// among the state's items, each looked up in the portal when the run has a connection: id ->
// {"status": "found", "title", "type", "owner"}, {"status": "not found"} when the portal says it
// does not exist or may not be seen, or {"status": "unknown"} when it could not be asked. A failed
// lookup is logged and ends the lookups (the portal is likely down); it never fails the run. A
// cancelled run asks no more. `edges` and `all_ids` are read under the state's threadLock, so they
// may be the state's own `dependency_edges` and `all_item_ids`, read in place; the lock is let go
// before the portal is asked, and the caller must not hold it.
nlohmann::json resolve_external_items(const std::shared_ptr<BackupState>& state, const DependencyEdges& edges,
                                      const ItemIdIndex& all_ids);

// Writes the report for the state's dependency graph, items and external index into `folder` (a
// temporary file, written as the page is made, moved over "dependencies.html") and answers its
// path, or nothing, writing nothing, when the graph has no edges. A failed write throws.
std::optional<std::string> write_dependency_report(const std::shared_ptr<BackupState>& state, const std::string& folder);

}  // namespace vellumir
