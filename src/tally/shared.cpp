// The report's layout rules, item lines, item selection and writer order.

#include "companions/run/token_routing.hpp"
#include "companions/text/pyfmt.hpp"
#include "tally/detail.hpp"
#include "tally/report.hpp"

#include <algorithm>
#include <array>

namespace vellumir::tally {

namespace detail {

std::optional<std::string> attr(const PortalItem& item, std::string_view key) {
    if (!item.raw.is_object()) return std::nullopt;
    auto it = item.raw.find(key);
    if (it == item.raw.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string required(const PortalItem& item, std::string_view key) {
    auto value = attr(item, key);
    if (!value) throw ItemAttributeError("item has no " + std::string(key));
    return *value;
}

std::string id_or_unknown(const PortalItem& item) { return attr(item, "id").value_or("?"); }

std::vector<std::string> text_list(const PortalItem& item, std::string_view key) {
    std::vector<std::string> out;
    if (!item.raw.is_object()) return out;
    auto it = item.raw.find(key);
    if (it == item.raw.end() || it->is_null()) return out;
    if (!it->is_array()) throw ItemAttributeError("item's " + std::string(key) + " is not a list");
    for (const auto& v : *it) {
        if (!v.is_string()) throw ItemAttributeError("item's " + std::string(key) + " holds a value that is not text");
        out.push_back(v.get<std::string>());
    }
    return out;
}

std::string fallback_line(const PortalItem& item, std::string_view prefix) {
    return std::string(prefix) + "<item details unavailable> (ID: " + id_or_unknown(item) + ")\n";
}

std::string rule(char c) { return std::string(70, c) + "\n"; }

void emit(BackupState& state, std::string chunk) {
    std::lock_guard lock(state.threadLock);
    state.results_log.push_back(std::move(chunk));
}

void emit_banner(BackupState& state, const std::string& title) {
    emit(state, rule(kSectionRule));
    emit(state, title + "\n");
    emit(state, rule(kSectionRule));
}

std::string failure_reason_of(BackupState& state, std::string_view id) {
    std::string reason;
    {
        std::lock_guard lock(state.threadLock);
        if (auto it = state.server_errors.find(std::string(id)); it != state.server_errors.end() && !it->second.empty())
            reason = it->second;
        else if (auto at = state.failure_reasons.find(std::string(id)); at != state.failure_reasons.end())
            reason = at->second;
    }
    // A withheld token's cause as the run holds it at the end, wherever the reason was kept.
    return current_withheld_reason(state, std::move(reason));
}

std::string title_key(const PortalItem& item) { return pyfmt::py_lower(attr(item, "title").value_or("")); }

std::vector<PortalItem> sorted_by_title(std::vector<PortalItem> items) {
    return stable_sorted_by(std::move(items), title_key);
}

std::string ljust(const std::string& text, std::size_t width) {
    const auto chars = static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    return chars >= width ? text : text + std::string(width - chars, ' ');
}

}  // namespace detail

using namespace detail;

std::string _results_item_line(const PortalItem& item, std::string_view prefix, std::string_view suffix,
                               bool include_type) {
    try {
        const auto owner = attr(item, "owner");
        const std::string type_part = include_type ? " [" + required(item, "type") + "]" : "";
        const std::string owner_part = owner && !owner->empty() ? "Owner: " + *owner + ", " : "";
        return std::string(prefix) + required(item, "title") + type_part + " (" + owner_part + "ID: " +
               required(item, "id") + ")" + std::string(suffix) + "\n";
    } catch (const ItemAttributeError&) {
        return fallback_line(item, prefix);
    }
}

std::vector<PortalItem> _skip_items_sorted(const BackupState& state, SkipCategory skip_cat) {
    const auto registry = state.item_registry;
    if (!registry) return {};
    return sorted_by_title(registry->items_in_skip_category(skip_cat));
}

std::vector<PortalItem> _warning_items_sorted(const BackupState& state, std::string_view flag_name, bool success_only) {
    const auto registry = state.item_registry;
    if (!registry) return {};
    auto items = registry->items_with_warning(flag_name);
    // The registry is asked about each flagged item: a set of every success, built to filter a
    // few items, was among the largest things the results held on a large run.
    if (success_only)
        std::erase_if(items, [&](const PortalItem& item) {
            const auto id = attr(item, "id");
            return !id || !registry->is_success(*id);
        });
    return sorted_by_title(std::move(items));
}

void _append_supplement_status(BackupState& state, const std::string& item_id) {
    const auto record = lookup(state, state.supplement_files, item_id);
    if (record && !(record->format.empty() && record->filename.empty())) {
        const std::string format = record->format.empty() ? "GeoPackage" : record->format;
        emit(state, "    Full " + format + " supplement saved: Supplements/" + record->filename +
                        " (another format; data copy, not restore-standard; may still omit data the service "
                        "cannot export)\n");
    } else {
        emit(state,
             "    No supplemental copy was saved; only the partial File Geodatabase is available for this item.\n");
    }
}

namespace {

using Figures = ReportFigures;

template <void (*Writer)(BackupState&)>
void state_only(BackupState& state, const BackupConfig&, const Figures&) {
    Writer(state);
}

constexpr std::array<ReportWriter, 36> kWriters{{
    {"_append_results_header",
     [](BackupState& s, const BackupConfig& c, const Figures& f) {
         _append_results_header(s, c, f.start_formatted, f.now_formatted, f.duration_str, f.size_str);
     }},
    {"_append_results_summary_counts",
     [](BackupState& s, const BackupConfig& c, const Figures& f) {
         _append_results_summary_counts(s, f.success_count, f.failed_count, f.excluded_count, f.excl_counts, c);
     }},
    {"_append_results_items_by_type",
     [](BackupState& s, const BackupConfig&, const Figures& f) {
         _append_results_items_by_type(s, f.type_counts, f.success_count);
     }},
    {"_append_results_failed_items",
     [](BackupState& s, const BackupConfig&, const Figures& f) { _append_results_failed_items(s, f.failed_count); }},
    {"_append_results_token_withheld", state_only<_append_results_token_withheld>},
    {"_append_results_temp_items_left", state_only<_append_results_temp_items_left>},
    {"_append_results_temp_items_unconfirmed", state_only<_append_results_temp_items_unconfirmed>},
    {"_append_results_tile_settings_left", state_only<_append_results_tile_settings_left>},
    {"_append_results_bad_zips", state_only<_append_results_bad_zips>},
    {"_append_results_connection_failures", state_only<_append_results_connection_failures>},
    {"_append_results_timed_out", state_only<_append_results_timed_out>},
    {"_append_results_fallback_exports", state_only<_append_results_fallback_exports>},
    {"_append_results_upgraded_after_fallback", state_only<_append_results_upgraded_after_fallback>},
    {"_append_results_partial_exports", state_only<_append_results_partial_exports>},
    {"_append_results_excluded_layers", state_only<_append_results_excluded_layers>},
    {"_append_results_attachment_warnings", state_only<_append_results_attachment_warnings>},
    {"_append_results_resource_warnings", state_only<_append_results_resource_warnings>},
    {"_append_results_count_mismatch_warnings", state_only<_append_results_count_mismatch_warnings>},
    {"_append_results_unverified_warnings", state_only<_append_results_unverified_warnings>},
    {"_append_results_empty_services", state_only<_append_results_empty_services>},
    {"_append_results_reference_services", state_only<_append_results_reference_services>},
    {"_append_results_service_definitions", state_only<_append_results_service_definitions>},
    {"_append_results_non_exportable", state_only<_append_results_non_exportable>},
    {"_append_results_invalid_items", state_only<_append_results_invalid_items>},
    {"_append_results_no_file_items", state_only<_append_results_no_file_items>},
    {"_append_results_empty_forms", state_only<_append_results_empty_forms>},
    {"_append_results_empty_items", state_only<_append_results_empty_items>},
    {"_append_results_ba_configs", state_only<_append_results_ba_configs>},
    {"_append_results_too_many_tiles", state_only<_append_results_too_many_tiles>},
    {"_append_results_nonexistent", state_only<_append_results_nonexistent>},
    {"_append_results_excluded_by_filter",
     [](BackupState& s, const BackupConfig& c, const Figures&) { _append_results_excluded_by_filter(s, c); }},
    {"_append_results_offline_relics", state_only<_append_results_offline_relics>},
    {"_append_results_other_skipped", state_only<_append_results_other_skipped>},
    {"_append_results_unsupported_types", state_only<_append_results_unsupported_types>},
    {"_append_results_path_warnings", state_only<_append_results_path_warnings>},
    {"_append_results_footer", state_only<_append_results_footer>},
}};

}  // namespace

std::span<const ReportWriter> report_writers() { return kWriters; }

}  // namespace vellumir::tally
