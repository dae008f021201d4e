#pragma once
// Discovery's filters after the search, for its sibling files and tests: the owner, tag,
// category and authoritative-only filters, the final de-duplicating pass, the summary and the
// note on items processing will skip, the incremental window with the hosted services' last
// edit dates, the folder tree, the dependency data and the group exclusions.

#include "discovery/scan_detail.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellumir::discovery::detail {

// ---- Progress of long passes ----

// Publishes a pass's progress text on the state and its status writer; logs `failure_debug` at
// DEBUG when the writer refused it both ways.
void publish_scan_progress(const StatePtr& state, const std::string& text, const std::string& failure_debug);

// The portal's full item under the discovery time limit, the portal client read afresh; none
// when the portal has no such item or the limit passed.
std::optional<PortalItem> fetch_item(const StatePtr& state, const std::string& id, const std::string& description);

// Frees a dropped item at once, leaving its slot empty. Filters that keep their survivors in
// place free each dropped item so, while its blocks are still in the cache and merge back whole;
// moving a survivor over it instead passes its texts' buffers on from slot to slot, freed only
// at the end, apart from the rest of the item.
inline void release_dropped(PortalItem& item) { const PortalItem dropped = std::move(item); }

// ---- Owner filter ----

// The items whose owner the owner filter lets through; raises NoItemsWarning when nothing is
// left and no group-shared discovery follows.
Items _apply_owner_filter(const StatePtr& state, const BackupConfig& config, Items items);

// ---- Final pass and categorisation ----

// Without empty entries and temporary export items, the first item of each id.
Items _filter_items(const StatePtr& state, Items items, const BackupConfig& config);
// Appends the feature services to state->fs_items, except in an incremental run.
void _categorize_items(const StatePtr& state, const Items& items, const BackupConfig& config);

// ---- Summary and auto-exclusion note ----

// The item types counted as web apps in the summary.
const std::vector<std::string>& webapp_types();
void _print_summary(const StatePtr& state, const Items& items, const BackupConfig& config);
// Prints through the state's console hook when given one, else to standard output.
void _report_auto_excluded(const Items& items, const BackupConfig& config, const StatePtr& state = nullptr);

// ---- Tags ----

Items _include_by_tags(Items items, const std::vector<std::string>& tag_list);
Items _exclude_by_tags(Items items, const std::vector<std::string>& exclude_list);
void _warn_about_unmatched_tags(const StatePtr& state, const Items& items, const std::vector<std::string>& tag_list,
                                const std::string& label, bool advisory = false);

// ---- Categories ----

std::vector<std::string> _item_categories(const PortalItem& item);
// Ids of the items in the configured categories, from one portal search per category; none when
// a search failed (the include filter then reads each item's own categories).
std::optional<std::set<std::string>> _resolve_category_member_ids(const StatePtr& state, const BackupConfig& config,
                                                                  const Items& items = {});
Items _include_by_categories(Items items, const std::vector<std::string>& category_list,
                             const std::optional<std::set<std::string>>& member_ids = std::nullopt);
Items _exclude_by_categories(Items items, const std::vector<std::string>& exclude_list);

// ---- Authoritative-only and the per-item exclusions ----

// How often a long pass logs its heartbeat line, in seconds of wall-clock time.
inline constexpr double kHeartbeatSeconds = 60.0;
Items _filter_only_authoritative(Items items, const StatePtr& state = nullptr);
Items _exclude_by_types(Items items, const std::vector<std::string>& exclude_types);
Items _exclude_by_ids(Items items, const std::vector<std::string>& exclude_ids);

// ---- Incremental window and the last-edit date of hosted services ----

struct LastEditFinding {
    PortalItem item;
    std::optional<std::string> url;
    std::vector<std::int64_t> layer_ids;
    std::optional<std::int64_t> last_edit;  // epoch milliseconds
    bool partial = false;
    bool no_layers = false;
};
// Whether an item is a search-result record that the portal can replace by its full item. Our
// items always carry their whole record, so only a test marks one as a wrapper.
bool is_search_result_wrapper(const PortalItem& item);
LastEditFinding _determine_last_edit(const StatePtr& state, const PortalItem& item, const std::string& url);
void _describe_layer_dates(const StatePtr& state, const PortalItem& item, const std::string& url,
                           const std::vector<std::int64_t>& layer_ids);
Items _apply_incremental_filter(const StatePtr& state, const BackupConfig& config, Items items);

// ---- Folder tree ----

inline constexpr std::size_t kMaxBackupPathChars = 32000;
// The type folders (by owner first with "owner-item type") the export fills with these items,
// each once, in the order of their first item; none in folder mode. An item whose folder cannot be
// named (an owner without a name) is logged at DEBUG and left out.
std::vector<std::filesystem::path> _type_folders(const StatePtr& state, const BackupConfig& config, const Items& items);
// Stops the run when one of the type folders would be too long; makes none of them: the routes
// do, when they save an item there.
void _create_directory_structure(const StatePtr& state, const BackupConfig& config, const Items& items);

// ---- Dependency data and group exclusions ----

// Seconds the dependency mapping may take before discovery goes on without it; settable for tests.
double& dependency_time_limit();
void _build_webmap_dependencies(const StatePtr& state, const BackupConfig& config);
// The items of the exclude_groups groups, each fetched afresh (the listed record when the fetch
// gives nothing), group by group in listing order; not de-duplicated. A group that cannot be
// found is reported and skipped; an error of a group's content listing is raised.
Items _exclude_group_items(const StatePtr& state, const BackupConfig& config);

// The real filters in the pipeline's table.
FilterServices built_filter_services();

}  // namespace vellumir::discovery::detail
