#pragma once
// The discovery deliverable's item scans, for its sibling files, the discovery filters and the
// tests: the search strategies and their helpers, the owner filter's grammar and owner lists,
// the standard filters, and the two replaceable tables through which the pipeline reaches the
// search strategies and the filters and folder preparation that follow the search.

#include "discovery/portal_access_detail.hpp"

#include "companions/item/portal_item.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumir::discovery::detail {

// A discovery list: portal items in discovery order. Lists are handed on by value and moved, so
// a stage never holds a second copy of a large list.
using Items = std::vector<PortalItem>;

// ---- Small shared pieces ----

// `field:"value"` with "\" and '"' escaped by a backslash: the portal takes only double quotes
// as phrase delimiters, so a value holding quotes or apostrophes stays one phrase.
std::string search_term(std::string_view field, std::string_view value);
// The owner term of a user name: its double quotes removed, then quoted as search_term does.
std::string owner_term(std::string_view username);

// Appends to discovery_warnings / discovery_advisories under the run's lock (abandoned timed-call
// workers append too). The text is redacted first.
void add_discovery_warning(const StatePtr& state, const std::string& text);

// Lower-cased as str.lower() does (full Unicode), and white-space trim.
std::string lower(std::string_view text);
std::string strip(std::string_view text);
// The parts with `sep` between them.
std::string join(const std::vector<std::string>& parts, const std::string& sep);

// One item per id, at the position of the id's first occurrence, holding the last item seen with
// that id.
Items unique_by_id(Items items);

// The item's field from the record it was built from (`name`, `categories`, the content status),
// null when absent.
nlohmann::json raw_field(const PortalItem& item, const char* key);

// ---- Standard filters ----

inline constexpr std::string_view kTempMarker = "_TEMP_FOR_BACKUP_";

// The items that pass the temporary-item, offline-relic and item-type rules, in their order;
// relics are registered as skipped (OFFLINE_RELIC) when the run has a registry.
Items _apply_standard_filters(const StatePtr& state, const BackupConfig& config, Items item_list);
bool _is_offline_relic(const PortalItem& item);
// Registers a relic in the run's item registry as skipped (OFFLINE_RELIC); a registry failure is
// logged at debug level naming `subject`, and otherwise ignored.
void record_relic_skip(const StatePtr& state, const PortalItem& item, const std::string& subject);
bool _should_include_item(const PortalItem& item, const std::string& item_types, const std::set<std::string>& skip_ids);
// The items whose tags hold `tag`, compared in lower case.
Items exact_tag_items(Items items, const std::string& tag);

// ---- Owner filter and owner lists ----

struct OwnerLists {
    std::vector<std::string> includes;
    std::vector<std::string> excludes;
};
OwnerLists _owner_filter_lists(const BackupConfig& config);
// The owner clause of the included owners; "" when none is included.
std::string _owner_search_clause(const BackupConfig& config);
// The owners to scan: the named ones without any enumeration, else every user less the excluded.
std::vector<Owner> _owners_for_filter_or_full_scan(const StatePtr& state, const BackupConfig& config);
std::optional<PortalUser> _resolve_owner_for_folder_mode(const StatePtr& state, const BackupConfig& config,
                                                         const Owner& owner);
// Rewrites "users.json" from a complete enumeration when the run is organization-wide and
// unfiltered; never fails.
void _maybe_supplement_users_json(const StatePtr& state, const BackupConfig& config);
// One sentence telling why `owner` contributed no items.
std::string _diagnose_empty_owner(const StatePtr& state, const std::string& owner);

// ---- Scans ----

// The most results one content search asks for: the portal's per-query cap.
inline constexpr int kMaxItems = 10000;

Items _search_default(const StatePtr& state, const BackupConfig& config);
Items _quick_scan(const StatePtr& state, const BackupConfig& config);
Items _deep_scan(const StatePtr& state, const BackupConfig& config);
// A search result as the deep scan keeps it until its items are made: only the fields the
// supplements and the wrapping read (anything but an object as it is), packed in one block. The
// scan holds one for every item it finds and makes the items beside them; kept parsed, they were
// a large run's peak memory. A fresh block, not the parsed page's own nodes, so the kept records
// are not scattered among the freed pages.
ItemJson scanned_record(const RawRecord& result);
// One owner's items appended to `all_items` page by page, as `scanned_record` keeps them; false
// when the owner was given up.
bool _scan_owner_items(const StatePtr& state, const Owner& owner, std::vector<ItemJson>& all_items);
// One organization-wide search paged straight from the REST API, each result as
// `scanned_record` keeps it; raises when a page fails.
std::vector<ItemJson> _supplemental_content_search_via_rest(const StatePtr& state, const std::string& query,
                                                            int max_items = 10000);
// The deep scan's supplements on its scanned record list: the organization-wide sweep or the
// per-category supplement, and the cap report.
void supplement_deep_scan(const StatePtr& state, const BackupConfig& config, std::vector<ItemJson>& records,
                          std::size_t per_owner_count);
// One scanned record as an item (the fields the rest of discovery reads); none when dropped.
std::optional<PortalItem> _safe_wrap(const StatePtr& state, const ItemJson& record);

struct CategoryItems {
    Items items;
    std::vector<std::string> incomplete_owners;  // ["all owners"] when no subdivision was possible
};
CategoryItems _search_category_items(const StatePtr& state, const std::string& cat_canonical,
                                     const std::vector<std::string>& owners, int cap = 10000);
Items _search_by_categories_primary(const StatePtr& state, const BackupConfig& config);
Items _search_by_tags_primary(const StatePtr& state, const BackupConfig& config);

bool _should_scan_groups(const StatePtr& state, const BackupConfig& config);

// ---- The search strategies, replaceable ----
// Rows of the search dispatch and the group-shared stage. Each strategy answers items that have
// passed the standard filters; the group and folder searches may rewrite their filter setting.
struct SearchStrategies {
    using Strategy = std::function<Items(const StatePtr&, BackupConfig&)>;
    Strategy _search_by_group;
    Strategy _search_by_tags_primary;
    Strategy _search_by_categories_primary;
    Strategy _search_by_folders;
    Strategy _search_for_group_sort;
    Strategy _search_default;
    // Further items shared with the account's groups, none of them already in the list.
    std::function<Items(const StatePtr&, BackupConfig&, const Items&)> _discover_group_shared_items;
};
SearchStrategies search_strategies();
void set_search_strategies(SearchStrategies strategies);  // empty entries take their default
SearchStrategies default_search_strategies();

// ---- The filters and folder preparation that follow the search, replaceable ----
// The defaults are the discovery filters.
struct FilterServices {
    std::function<Items(const StatePtr&, const BackupConfig&, Items)> _apply_owner_filter;
    std::function<Items(Items, const std::vector<std::string>&)> _include_by_tags;
    std::function<Items(Items, const std::string&)> _filter_exact_tag;
    std::function<void(const StatePtr&, const Items&, const std::vector<std::string>&, const std::string& label,
                       bool advisory)>
        _warn_about_unmatched_tags;
    std::function<std::optional<std::set<std::string>>(const StatePtr&, const BackupConfig&, const Items&)>
        _resolve_category_member_ids;
    std::function<Items(Items, const std::vector<std::string>&, const std::optional<std::set<std::string>>&)>
        _include_by_categories;
    std::function<Items(Items, const StatePtr&)> _filter_only_authoritative;
    std::function<Items(const StatePtr&, Items, const BackupConfig&)> _filter_items;
    std::function<void(const StatePtr&, const Items&, const BackupConfig&)> _categorize_items;
    std::function<void(const StatePtr&, const Items&, const BackupConfig&)> _print_summary;
    std::function<Items(const StatePtr&, const BackupConfig&, Items)> _apply_incremental_filter;
    std::function<void(const Items&, const BackupConfig&, const StatePtr&)> _report_auto_excluded;
    std::function<void(const StatePtr&, const BackupConfig&, const Items&)> _create_directory_structure;
    std::function<void(const StatePtr&, const BackupConfig&)> _build_webmap_dependencies;
    std::function<Items(const StatePtr&, const BackupConfig&)> _exclude_group_items;
};
FilterServices filter_services();
void set_filter_services(FilterServices services);  // empty entries take their default
FilterServices default_filter_services();

// Installs replacement tables for the lifetime of the guard (tests).
class ScopedDiscoveryTables {
public:
    ScopedDiscoveryTables(SearchStrategies strategies, FilterServices filters);
    ~ScopedDiscoveryTables();
    ScopedDiscoveryTables(const ScopedDiscoveryTables&) = delete;
    ScopedDiscoveryTables& operator=(const ScopedDiscoveryTables&) = delete;

private:
    SearchStrategies previous_strategies_;
    FilterServices previous_filters_;
};

}  // namespace vellumir::discovery::detail
