// The filters and folder preparation that the pipeline calls after its search.

#include "discovery/filters_detail.hpp"

namespace vellumir::discovery::detail {

// Binds the slots of the filter table to the functions that do the work, so the pipeline reaches
// the filters through the table. Slot and function share a name except for _filter_exact_tag,
// which runs exact_tag_items.
FilterServices built_filter_services() {
    FilterServices f;
    f._apply_owner_filter = &_apply_owner_filter;
    f._include_by_tags = &_include_by_tags;
    f._filter_exact_tag = &exact_tag_items;
    f._warn_about_unmatched_tags = &_warn_about_unmatched_tags;
    f._resolve_category_member_ids = &_resolve_category_member_ids;
    f._include_by_categories = &_include_by_categories;
    f._filter_only_authoritative = &_filter_only_authoritative;
    f._filter_items = &_filter_items;
    f._categorize_items = &_categorize_items;
    f._print_summary = &_print_summary;
    f._apply_incremental_filter = &_apply_incremental_filter;
    // Passes the state on explicitly, so the nullptr default that _report_auto_excluded declares
    // does not come into play for calls through the table.
    f._report_auto_excluded = [](const Items& items, const BackupConfig& config, const StatePtr& state) {
        _report_auto_excluded(items, config, state);
    };
    f._create_directory_structure = &_create_directory_structure;
    f._build_webmap_dependencies = &_build_webmap_dependencies;
    f._exclude_group_items = &_exclude_group_items;
    return f;
}

}  // namespace vellumir::discovery::detail
