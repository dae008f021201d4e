// The discovery phase: option copies, the organization records, one search strategy chosen from
// the filters and the sort option, the filters that follow it, de-duplication, the counts and
// the no-items stop, the incremental window, publication and pre-registration, and the notes
// printed before the export starts. Also the two replaceable tables it calls through.

#include "discovery/discover.hpp"
#include "discovery/filters_detail.hpp"
#include "discovery/scan_detail.hpp"
#include "discovery/groups_detail.hpp"

#include "companions/runtime/errors.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/runtime/clock.hpp"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <stdexcept>

namespace vellumir::discovery {

namespace detail {

namespace {

constexpr const char* kNoItems = "No items match your filter parameters. Check your entries and try again.";
constexpr const char* kGroupSharedSkipped =
    "Group-shared items: skipped. This account can view all content in the organization, so items shared through "
    "its groups are already included by the organization-wide scan.";

std::mutex& tables_mutex() {
    static auto* m = new std::mutex;  // never destroyed: abandoned workers may outlive main
    return *m;
}
SearchStrategies& strategies_slot() {
    static auto* s = new SearchStrategies(default_search_strategies());
    return *s;
}
FilterServices& filters_slot() {
    static auto* f = new FilterServices(default_filter_services());
    return *f;
}

template <class F>
void fill(F& entry, const F& fallback) {
    if (!entry) entry = fallback;
}

}  // namespace

bool _should_scan_groups(const StatePtr& state, const BackupConfig& config) {
    if (config.nonadmin_version) return true;
    return state->can_view_all_org_items != std::optional<bool>(true);
}

SearchStrategies default_search_strategies() {
    SearchStrategies s;
    s._search_by_group = [](const StatePtr& state, BackupConfig& config) { return _search_by_group(state, config); };
    s._search_by_tags_primary = [](const StatePtr& state, BackupConfig& config) {
        return _search_by_tags_primary(state, config);
    };
    s._search_by_categories_primary = [](const StatePtr& state, BackupConfig& config) {
        return _search_by_categories_primary(state, config);
    };
    s._search_by_folders = [](const StatePtr& state, BackupConfig& config) { return _search_by_folders(state, config); };
    s._search_for_group_sort = [](const StatePtr& state, BackupConfig& config) {
        return _search_for_group_sort(state, config);
    };
    s._search_default = [](const StatePtr& state, BackupConfig& config) { return _search_default(state, config); };
    s._discover_group_shared_items = [](const StatePtr& state, BackupConfig& config, const Items& owned) {
        return _discover_group_shared_items(state, config, owned);
    };
    return s;
}

FilterServices default_filter_services() { return built_filter_services(); }

SearchStrategies search_strategies() {
    std::lock_guard lock(tables_mutex());
    return strategies_slot();
}

FilterServices filter_services() {
    std::lock_guard lock(tables_mutex());
    return filters_slot();
}

void set_search_strategies(SearchStrategies s) {
    const SearchStrategies d = default_search_strategies();
    fill(s._search_by_group, d._search_by_group);
    fill(s._search_by_tags_primary, d._search_by_tags_primary);
    fill(s._search_by_categories_primary, d._search_by_categories_primary);
    fill(s._search_by_folders, d._search_by_folders);
    fill(s._search_for_group_sort, d._search_for_group_sort);
    fill(s._search_default, d._search_default);
    fill(s._discover_group_shared_items, d._discover_group_shared_items);
    std::lock_guard lock(tables_mutex());
    strategies_slot() = std::move(s);
}

void set_filter_services(FilterServices f) {
    const FilterServices d = default_filter_services();
    fill(f._apply_owner_filter, d._apply_owner_filter);
    fill(f._include_by_tags, d._include_by_tags);
    fill(f._filter_exact_tag, d._filter_exact_tag);
    fill(f._warn_about_unmatched_tags, d._warn_about_unmatched_tags);
    fill(f._resolve_category_member_ids, d._resolve_category_member_ids);
    fill(f._include_by_categories, d._include_by_categories);
    fill(f._filter_only_authoritative, d._filter_only_authoritative);
    fill(f._filter_items, d._filter_items);
    fill(f._categorize_items, d._categorize_items);
    fill(f._print_summary, d._print_summary);
    fill(f._apply_incremental_filter, d._apply_incremental_filter);
    fill(f._report_auto_excluded, d._report_auto_excluded);
    fill(f._create_directory_structure, d._create_directory_structure);
    fill(f._build_webmap_dependencies, d._build_webmap_dependencies);
    fill(f._exclude_group_items, d._exclude_group_items);
    std::lock_guard lock(tables_mutex());
    filters_slot() = std::move(f);
}

ScopedDiscoveryTables::ScopedDiscoveryTables(SearchStrategies strategies, FilterServices filters)
    : previous_strategies_(search_strategies()), previous_filters_(filter_services()) {
    set_search_strategies(std::move(strategies));
    set_filter_services(std::move(filters));
}

ScopedDiscoveryTables::~ScopedDiscoveryTables() {
    set_search_strategies(std::move(previous_strategies_));
    set_filter_services(std::move(previous_filters_));
}

namespace {

// Step 4: the first row whose condition holds.
Items dispatch_search(const StatePtr& state, BackupConfig& config, const SearchStrategies& s) {
    const std::string sort = lower(config.sort_option);
    const bool folder_sort = sort == "owner-folder-item type";
    const bool group_sort = sort == "group-item type";
    const bool groups = !config.groups.empty();
    const bool folders = !config.folders.empty();
    const bool tags = !config.tags.empty();
    const bool plain = !folder_sort && !group_sort && config.owner_filter.empty() && !config.full_scan;
    if (groups && !folder_sort) return s._search_by_group(state, config);
    if (tags && !groups && !folders && plain) return s._search_by_tags_primary(state, config);
    if (!config.categories.empty() && !tags && !groups && !folders && plain)
        return s._search_by_categories_primary(state, config);
    if (folders || folder_sort) return s._search_by_folders(state, config);
    if (group_sort) return s._search_for_group_sort(state, config);
    return s._search_default(state, config);
}

void print_relic_note(const StatePtr& state) {
    if (!state->item_registry) return;
    const auto relics = state->item_registry->items_in_skip_category(SkipCategory::OFFLINE_RELIC);
    if (relics.empty()) return;
    print_console(state, fmt::format("\nNOTE: {} items excluded (offline field collection relics):", relics.size()));
    for (const auto& entry : relics) {
        try {
            print_console(state, fmt::format("  - {} [{}] (ID: {})", entry.title, entry.type, entry.id));
        } catch (const std::exception&) {
            print_console(state, fmt::format("  - [ID: {}] (unable to format item)", entry.id.empty() ? "unknown" : entry.id));
        }
    }
}

}  // namespace

}  // namespace detail

void discover_items(const std::shared_ptr<BackupState>& state, BackupConfig& config) {
    using namespace detail;
    auto& log = module_logger();
    const SearchStrategies strategies = search_strategies();
    const FilterServices filters = filter_services();

    // 1. Option copies.
    state->sort_option = config.sort_option;
    state->item_types = config.item_types;
    state->full_scan = config.full_scan;
    state->get_sd = config.get_sd;
    state->protect_items = config.protect_items;
    std::vector<std::string> exclude_types;
    for (const auto& t : config.exclude_types) exclude_types.push_back(strip(lower(t)));
    state->exclude_types = std::move(exclude_types);
    if (!std::isfinite(config.timeout_minutes))
        throw std::invalid_argument("timeout_minutes cannot be converted to a whole number of minutes");
    state->timeout_limit = static_cast<std::int64_t>(std::trunc(config.timeout_minutes)) * 60;

    // 2. The start of the whole-discovery budget.
    state->discovery_start_time = wall_now();

    // 3. The organization's own records.
    Items items;
    _export_org_metadata(state, config);

    // 4. One search strategy. A scan cut short by the user answers what it had: it must end as a
    // cancellation, never in the owner filter's no-items stop.
    items = dispatch_search(state, config, strategies);
    if (_is_cancelled(state)) throw CancelledInterrupt("Cancelled by user");

    // 5. Owner filter.
    if (!config.owner_filter.empty()) items = filters._apply_owner_filter(state, config, std::move(items));

    // 6. Items shared with the account's groups.
    if (config.include_group_shared) {
        if (_should_scan_groups(state, config)) {
            auto shared = strategies._discover_group_shared_items(state, config, items);
            for (auto& item : shared) items.push_back(std::move(item));
        } else {
            print_console(state, std::string("[i] ") + kGroupSharedSkipped);
            log.info(kGroupSharedSkipped);
        }
    }

    // 7-9. Tag, category and authoritative-only rules.
    if (!config.tags.empty()) items = filters._include_by_tags(std::move(items), config.tags);
    if (!config.categories.empty()) {
        auto member_ids = filters._resolve_category_member_ids(state, config, items);
        items = filters._include_by_categories(std::move(items), config.categories, member_ids);
    }
    if (config.only_authoritative) items = filters._filter_only_authoritative(std::move(items), state);

    // 10. A cancelled scan never reaches the counts or the no-items stop.
    if (_is_cancelled(state)) throw CancelledInterrupt("Cancelled by user");

    // 11-13. De-duplication, final filter, categorisation.
    items = unique_by_id(std::move(items));
    items = filters._filter_items(state, std::move(items), config);
    filters._categorize_items(state, items, config);

    // 14. Counts.
    const auto n = static_cast<int>(items.size());
    state->item_count.store(n);
    state->total_item_count.store(n);
    state->update_scheduled_status();
    _check_memory_pressure(state, "post-discovery", n);

    // 15. Summary or no items.
    if (n == 0) {
        print_console(state, std::string("\n") + kNoItems);
        log.warning(kNoItems);
        throw NoItemsWarning(kNoItems);
    }
    filters._print_summary(state, items, config);

    // 16-17. The pre-window snapshot and the incremental window. The snapshot is kept apart only
    // when the window narrows the list and the tag checks will read it.
    std::optional<Items> snapshot;
    if (config.incremental_days != 0 && state->incremental_capable) {
        const bool tag_checks = !config.tags.empty() || (config.exclude_tags && !config.exclude_tags->empty());
        if (tag_checks) snapshot = items;
        items = filters._apply_incremental_filter(state, config, std::move(items));
        state->item_count.store(static_cast<int>(items.size()));
    }

    // 18-19. Auto-excluded report and the folder tree.
    filters._report_auto_excluded(items, config, state);
    filters._create_directory_structure(state, config, items);

    // 20. Publish. The list is final here and kept to the end of the run: the room the filters left
    // behind (up to as much again as the list) goes back first.
    items.shrink_to_fit();
    {
        auto lock = state->lock();
        state->items = std::move(items);
    }
    const Items& published = state->items;  // only this thread writes it until the export starts

    // 21. Pre-registration.
    if (state->item_registry) {
        std::size_t registered = 0;
        for (const auto& item : published) {
            try {
                state->item_registry->register_item(item);
                ++registered;
            } catch (const std::exception&) {
                log.log_exception(logging::DEBUG, "Could not pre-register item for tracking");
            }
        }
        log.info(fmt::format("Registered {} of {} discovered items for tracking.", registered, published.size()));
    }

    // 22. Configured tags that matched nothing, judged before the incremental window.
    const Items& before_window = snapshot ? *snapshot : published;
    if (!config.tags.empty()) filters._warn_about_unmatched_tags(state, before_window, config.tags, "TAG", false);
    if (config.exclude_tags && !config.exclude_tags->empty())
        filters._warn_about_unmatched_tags(state, before_window, *config.exclude_tags, "EXCLUDE TAG", true);
    snapshot.reset();

    // 23. Dependency data.
    if (config.get_dependencies) {
        state->current_phase.set(std::string("Building dependency data"));
        state->update_scheduled_status(std::string("Building dependency data"));
        filters._build_webmap_dependencies(state, config);
    }

    // 24. Group exclusions.
    auto excluded = filters._exclude_group_items(state, config);
    excluded.shrink_to_fit();  // final here and kept to the end of the run
    {
        auto lock = state->lock();
        state->group_items_to_exclude = std::move(excluded);
    }

    // 25. Offline relics the standard filters recorded.
    print_relic_note(state);

    // 26. The export phase starts.
    log.info("Starting item exports");
    print_console(state, "Starting item exports...");
}

}  // namespace vellumir::discovery
