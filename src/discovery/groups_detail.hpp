#pragma once
// Group and folder discovery, for the pipeline's strategy table, the discovery filters (which
// reuse the title choice of group resolution) and the tests: group resolution and the group
// filter's validation, the group search, folder filter validation and the folder search, the
// group-sort mapping and the items shared with the account's groups.

#include "discovery/scan_detail.hpp"

#include "companions/net/portal_client.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vellumir::discovery::detail {

// ---- Group resolution ----

// The group whose title equals `group_str`, both trimmed and lower-cased, among `results` in
// search order; the first when several share the title, disclosed (with a state) as a discovery
// warning naming `context`, a log warning and a console line.
std::optional<PortalGroup> _exact_title_group(const std::vector<PortalGroup>& results, const std::string& group_str,
                                              const StatePtr& state = nullptr,
                                              const std::string& context = "group filter");
// One group filter entry as a group: by id when it has an id's shape, else (or when that finds
// nothing) by exact title among the organization's groups. Six attempts with pauses; no group
// after that. Raises CancelledInterrupt("Cancelled during group resolution") once the run is
// cancelled.
std::optional<PortalGroup> _resolve_group(const StatePtr& state, const std::string& group_str);

// Rewrites config.groups to the entries that resolve (comma entries split when only their parts
// do), warning about each entry dropped or reinterpreted; ConfigurationError when none is left.
void _validate_group_filter(const StatePtr& state, BackupConfig& config);
// The items of the group filter's groups; item_group_dict gets each item's first group folder.
Items _search_by_group(const StatePtr& state, BackupConfig& config);

// ---- Folders ----

// Rewrites a non-empty config.folders against the folders of `user_list`, with the same
// comma-split rescue; never raises, never ends the run.
void _validate_folder_filter(const StatePtr& state, BackupConfig& config, const std::vector<PortalUser>& user_list);
// The items of the filtered folders (filter mode) or of a regular scan (sort-only mode), with
// item_folder_dict mapping each item to its folder ("Root" outside every folder, sort-only).
Items _search_by_folders(const StatePtr& state, BackupConfig& config);

// ---- Group sort and group-shared items ----

// The items of a regular scan, each mapped in item_group_dict to the first organization group
// that lists it.
Items _search_for_group_sort(const StatePtr& state, const BackupConfig& config);
// The items shared with the signed-in account's groups that `owned_items` lacks; published to
// group_shared_items under the run's lock.
Items _discover_group_shared_items(const StatePtr& state, const BackupConfig& config, const Items& owned_items);

// ---- Shared pieces of these searches ----

// The item list the sorts file into folders: the deep scan, else the tag-primary, the
// category-primary or the quick scan, as the configuration asks.
Items base_scan(const StatePtr& state, const BackupConfig& config);
// The portal connection the run holds now; raises when there is none.
std::shared_ptr<PortalClient> current_portal(const StatePtr& state);
// A filter entry split at every comma, parts trimmed, empty parts dropped.
std::vector<std::string> comma_parts(const std::string& entry);
// The texts joined by `separator`.
std::string join_texts(const std::vector<std::string>& parts, const std::string& separator);
// Each text in its quoted form ('Rodes'), joined by ", ".
std::string quoted_list(const std::vector<std::string>& parts);
// The first five names joined by ", ", then "..." when there are more.
std::string first_five(const std::vector<std::string>& names);
// Removes the run's backup folder only when it is empty (a folder holding files stays); answers
// the error's text when it could not be removed.
std::optional<std::string> remove_empty_backup_folder(const StatePtr& state);

}  // namespace vellumir::discovery::detail
