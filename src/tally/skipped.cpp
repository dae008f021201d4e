// The sections of items kept out of the backup (skipped by rule, excluded by the user's filters,
// unsupported), the shortened-path warning and the footer.

#include "companions/run/categories.hpp"
#include "companions/run/feature_switches.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"
#include "tally/detail.hpp"
#include "tally/report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

namespace vellumir::tally {

using namespace detail;

namespace {

// Emits one chunk per item, each built under the item guard: an item whose line cannot be built
// (a missing or malformed value of any kind) is listed by the fallback line, and nothing is logged.
template <class Line>
void emit_guarded_lines(BackupState& state, const std::vector<PortalItem>& items, Line&& line) {
    for (const auto& item : items) {
        std::string chunk;
        try {
            chunk = line(item);
        } catch (const std::exception&) {
            chunk = fallback_line(item);
        }
        emit(state, std::move(chunk));
    }
}

// ---- Skipped-item tier sections ----

enum class LineForm { TitleId, TitleTypeId, TitleLabelId };

struct TierSection {
    SkipCategory category;
    std::string_view title;
    std::string_view explanation;  // its lines and the closing empty line
    LineForm form;
};

constexpr TierSection kEmptyServices{SkipCategory::EMPTY_SERVICE, "EMPTY FEATURE SERVICES",
                                     "These services contain 0 features and were excluded per your\n"
                                     "settings (no file is kept for them). This is not a backup failure.\n\n",
                                     LineForm::TitleId};
constexpr TierSection kReferenceServices{SkipCategory::REFERENCED_SERVICE, "REFERENCED SERVICES",
                                         "These are views or registered layers that reference data hosted\n"
                                         "elsewhere (an ArcGIS Server service or another portal). Item JSON\n"
                                         "and relationships were backed up; the underlying data cannot be\n"
                                         "exported by this tool.\n\n",
                                         LineForm::TitleLabelId};
constexpr TierSection kServiceDefinitions{SkipCategory::SD_FILE, "SERVICE DEFINITIONS",
                                          "Service Definition items were excluded. To include them, check\n"
                                          "'Back up service definition (.sd) files' in the backup options.\n\n",
                                          LineForm::TitleId};
constexpr TierSection kNonExportable{SkipCategory::NON_EXPORTABLE, "NON-EXPORTABLE ITEMS",
                                     "These item types cannot be exported by this tool, by their nature.\n\n",
                                     LineForm::TitleTypeId};
constexpr TierSection kInvalid{SkipCategory::INVALID, "INVALID ITEMS",
                               "These items appear to be corrupted - they return export metadata\n"
                               "instead of downloadable data. They likely cannot be downloaded from\n"
                               "the browser either. This is not a backup error.\n\n",
                               LineForm::TitleTypeId};
constexpr TierSection kNoFile{SkipCategory::NO_FILE, "NO ASSOCIATED FILE",
                              "These items have no downloadable file. This is expected for some\n"
                              "item types (Code Attachments, Web Maps without downloads, etc.) and\n"
                              "is not an error.\n\n",
                              LineForm::TitleTypeId};
constexpr TierSection kEmptyForms{SkipCategory::EMPTY_FORM, "UNPUBLISHED SURVEY123 FORMS",
                                  "These Survey123 forms have not been published and cannot be exported.\n\n",
                                  LineForm::TitleId};
constexpr TierSection kEmptyItems{SkipCategory::EMPTY_ITEM, "EMPTY ITEMS",
                                  "These items have a file size of 0 kb and contain no data.\n\n",
                                  LineForm::TitleTypeId};
constexpr TierSection kBaConfigs{SkipCategory::BA_CONFIG, "BUSINESS ANALYST CONFIGURATIONS",
                                 "ArcGIS Business Analyst configuration items that contain no\n"
                                 "independently exportable data.\n\n",
                                 LineForm::TitleId};
constexpr TierSection kTooManyTiles{SkipCategory::TOO_MANY_TILES, "TILE COUNT OVER LIMIT",
                                   "These tile packages exceed the 500,000-tile platform export limit.\n\n",
                                   LineForm::TitleTypeId};
constexpr TierSection kNonexistent{SkipCategory::NONEXISTENT, "NONEXISTENT/DELETED ITEMS",
                                   "These items appear to no longer exist in the portal.\n\n",
                                   LineForm::TitleTypeId};
constexpr TierSection kOfflineRelics{SkipCategory::OFFLINE_RELIC, "OFFLINE DATA COLLECTION RELICS",
                                     "Temporary data packages created by ArcGIS Field Maps for offline\n"
                                     "use. They do not contain independent data, so they were filtered\n"
                                     "at discovery and not submitted to the export pipeline.\n\n",
                                     LineForm::TitleId};

// "View" for a view, "Registered" for a service that is not hosted, else the item's type.
std::string service_label(const PortalItem& item) {
    const auto keywords = text_list(item, "typeKeywords");
    auto has = [&](std::string_view k) { return std::find(keywords.begin(), keywords.end(), k) != keywords.end(); };
    if (has("View Service")) return "View";
    if (!has("Hosted Service")) return "Registered";
    return required(item, "type");
}

std::string tier_line(const PortalItem& item, LineForm form) {
    const auto title = required(item, "title");
    std::string bracket;
    if (form == LineForm::TitleTypeId) bracket = " [" + required(item, "type") + "]";
    if (form == LineForm::TitleLabelId) bracket = " [" + service_label(item) + "]";
    return "  " + title + bracket + " (ID: " + required(item, "id") + ")\n";
}

void append_tier_section(BackupState& state, const TierSection& section) {
    const auto items = _skip_items_sorted(state, section.category);
    if (items.empty()) return;
    emit_banner(state, std::string(section.title) + " (" + std::to_string(items.size()) + ")");
    emit(state, std::string(section.explanation));
    emit_guarded_lines(state, items, [&](const PortalItem& item) { return tier_line(item, section.form); });
    emit(state, "\n");
}

// ---- Excluded, other skipped and unsupported ----

// "  title [type]<note> (ID: id)\n": the plain item line with an optional note after the type.
std::string plain_line(const PortalItem& item, const std::string& note = "") {
    return "  " + required(item, "title") + " [" + required(item, "type") + "]" + note + " (ID: " +
           required(item, "id") + ")\n";
}

std::string note_of(std::string_view label, const std::vector<std::string>& matched) {
    return matched.empty() ? std::string() : fmt::format(" ({}: {})", label, fmt::join(matched, ", "));
}

std::vector<std::string> list_or_empty(const std::optional<std::vector<std::string>>& value) {
    return value.value_or(std::vector<std::string>{});
}

constexpr std::string_view kDeprecatedExplanation =
    "Items flagged with content status 'deprecated' on the\n"
    "portal. Skipped because the 'Skip deprecated items'\n"
    "option was enabled.\n\n";
constexpr std::string_view kNotAuthoritativeExplanation =
    "Items not flagged 'org_authoritative' or\n"
    "'public_authoritative' on the portal. Filtered at\n"
    "discovery because the 'Only authoritative items' option\n"
    "was enabled.\n\n";

}  // namespace

void _append_results_empty_services(BackupState& state) { append_tier_section(state, kEmptyServices); }
void _append_results_reference_services(BackupState& state) { append_tier_section(state, kReferenceServices); }
void _append_results_service_definitions(BackupState& state) { append_tier_section(state, kServiceDefinitions); }
void _append_results_non_exportable(BackupState& state) { append_tier_section(state, kNonExportable); }
void _append_results_invalid_items(BackupState& state) { append_tier_section(state, kInvalid); }
void _append_results_no_file_items(BackupState& state) { append_tier_section(state, kNoFile); }
void _append_results_empty_forms(BackupState& state) { append_tier_section(state, kEmptyForms); }
void _append_results_empty_items(BackupState& state) { append_tier_section(state, kEmptyItems); }
void _append_results_ba_configs(BackupState& state) { append_tier_section(state, kBaConfigs); }
void _append_results_too_many_tiles(BackupState& state) { append_tier_section(state, kTooManyTiles); }
void _append_results_nonexistent(BackupState& state) { append_tier_section(state, kNonexistent); }
void _append_results_offline_relics(BackupState& state) { append_tier_section(state, kOfflineRelics); }

void _append_results_excluded_by_filter(BackupState& state, const BackupConfig& config) {
    const auto by_type = _skip_items_sorted(state, SkipCategory::EXCLUDED_TYPE);
    const auto by_id = _skip_items_sorted(state, SkipCategory::EXCLUDED_ID);
    const auto by_group = _skip_items_sorted(state, SkipCategory::EXCLUDED_GROUP);
    const auto by_tag = _skip_items_sorted(state, SkipCategory::EXCLUDED_TAG);
    const auto by_category = _skip_items_sorted(state, SkipCategory::EXCLUDED_CATEGORY);
    const auto deprecated = _skip_items_sorted(state, SkipCategory::DEPRECATED);
    const auto not_authoritative = _skip_items_sorted(state, SkipCategory::NOT_AUTHORITATIVE);
    const auto total = by_type.size() + by_id.size() + by_group.size() + by_tag.size() + by_category.size() +
                       deprecated.size() + not_authoritative.size();
    if (total == 0) return;

    emit_banner(state, "EXCLUDED BY USER FILTER (" + std::to_string(total) + ")");
    auto sub_heading = [&](const std::string& heading, std::size_t n, const std::string& after = ":") {
        return "\n" + heading + " (" + std::to_string(n) + ")" + after;
    };

    if (!by_type.empty()) {
        std::set<std::string> types;  // plain character order: capitals first
        for (const auto& item : by_type) types.insert(attr(item, "type").value_or("Unknown"));
        emit(state, sub_heading("Excluded item types", by_type.size(), fmt::format(": {}", fmt::join(types, ", "))) +
                        "\n\n");
        emit_guarded_lines(state, by_type, [](const PortalItem& item) { return plain_line(item); });
    }

    if (!by_id.empty()) {
        emit(state, sub_heading("Excluded by item ID", by_id.size()) + "\n\n");
        emit_guarded_lines(state, by_id, [](const PortalItem& item) { return plain_line(item); });
    }
    if (!by_group.empty()) {
        emit(state, sub_heading("Excluded by group", by_group.size()) + "\n\n");
        emit_guarded_lines(state, by_group, [](const PortalItem& item) { return plain_line(item); });
    }
    if (!by_tag.empty()) {
        emit(state, sub_heading("Excluded by tag", by_tag.size()) + "\n\n");
        std::set<std::string> excluded;
        for (const auto& tag : list_or_empty(config.exclude_tags)) excluded.insert(pyfmt::py_lower(tag));
        emit_guarded_lines(state, by_tag, [&](const PortalItem& item) {
            std::vector<std::string> matched;
            for (const auto& tag : text_list(item, "tags"))
                if (excluded.contains(pyfmt::py_lower(tag))) matched.push_back(tag);
            return plain_line(item, note_of("tag", matched));
        });
    }
    if (!by_category.empty()) {
        emit(state, sub_heading("Excluded by category", by_category.size()) + "\n\n");
        std::set<std::string> excluded;
        for (const auto& category : list_or_empty(config.exclude_categories))
            if (!category.empty()) excluded.insert(pyfmt::py_lower(normalize_category_input(category)));
        emit_guarded_lines(state, by_category, [&](const PortalItem& item) {
            std::vector<std::string> matched;
            for (const auto& category : text_list(item, "categories"))
                if (excluded.contains(pyfmt::py_lower(normalize_category_input(category)))) matched.push_back(category);
            return plain_line(item, note_of("category", matched));
        });
    }
    if (!deprecated.empty()) {
        emit(state, sub_heading("Deprecated items", deprecated.size()) + "\n");
        emit(state, std::string(kDeprecatedExplanation));
        emit_guarded_lines(state, deprecated, [](const PortalItem& item) { return plain_line(item); });
    }
    if (!not_authoritative.empty()) {
        emit(state, sub_heading("Not authoritative", not_authoritative.size()) + "\n");
        emit(state, std::string(kNotAuthoritativeExplanation));
        emit_guarded_lines(state, not_authoritative, [](const PortalItem& item) { return plain_line(item); });
    }
    emit(state, "\n");
}

void _append_results_other_skipped(BackupState& state) {
    const auto items = _skip_items_sorted(state, SkipCategory::SKIPPED_OTHER);
    if (items.empty()) return;
    emit_banner(state, "OTHER SKIPPED ITEMS (" + std::to_string(items.size()) + ")");
    emit_guarded_lines(state, items, [&](const PortalItem& item) {
        const auto title = required(item, "title");
        const auto type = attr(item, "type").value_or("Unknown");
        const auto id = required(item, "id");
        const auto reason = failure_reason_of(state, id);
        const std::string suffix = reason.empty() ? "" : " - " + sanitize_for_log(reason);
        return "  " + title + " [" + type + "]" + suffix + "\n    ID: " + id + "\n";
    });
    emit(state, "\n");
}

void _append_results_unsupported_types(BackupState& state) {
    const auto items = _skip_items_sorted(state, SkipCategory::UNSUPPORTED_TYPE);
    if (items.empty()) return;
    emit_banner(state, "UNSUPPORTED ITEM TYPES (" + std::to_string(items.size()) + ")");
    emit(state,
         "Note: 'Application' and 'API Key' items are developer credentials\n"
         "(OAuth/API registrations), not web apps. Your web apps (Dashboards,\n"
         "StoryMaps, Web Apps, etc.) are backed up under their specific item\n"
         "types.\n\n");
    emit_guarded_lines(state, items, [](const PortalItem& item) {
        auto label = required(item, "type");
        if (label == "Application" || label == "API Key") label += " (developer credential)";
        return "  " + required(item, "title") + " [" + label + "] (ID: " + required(item, "id") + ")\n";
    });
    emit(state, "\n");
}

void _append_results_path_warnings(BackupState& state) {
    const auto shortened = snapshot(state, state.too_long);
    if (shortened.empty()) return;
    emit_banner(state, "WARNING: PATH LENGTH ADJUSTMENTS");
    emit(state, std::to_string(shortened.size()) +
                    " item(s) were backed up successfully but had filenames shortened to fit the file "
                    "system's limits (255 bytes a name, 4095 a path).\n"
                    "The backed-up data is complete. To avoid shortened names:\n"
                    "  - Use a shorter backup path (e.g., /srv/backups)\n"
                    "  - Shorten long item titles in the portal\n"
                    "  - If using Owner-Folder-Item Type sort, try Item Type Only\n\n");
    for (const auto& item : shortened) {
        const auto head = "  " + attr(item, "title").value_or("") + " (" + attr(item, "type").value_or("") + ")\n";
        if (const auto names = lookup(state, state.too_long_names, attr(item, "id").value_or("")))
            emit(state, head + "    Original: " + names->first + "\n    Saved as: " + names->second + "\n");
        else
            emit(state, head);
    }
}

void _append_results_footer(BackupState& state) {
    emit(state, rule(kReportRule));
    emit(state, "RESOURCES\n");
    emit(state, rule(kReportRule));
    emit(state, "Zip files: " + std::string(kZipToolAdvice) + " opens them\n");
    emit(state, "User Guide: " + std::string(PRODUCT_LINKS.user_guide) + "\n");
    emit(state, "Support: " + std::string(PRODUCT_LINKS.support_email) + "\n");
    emit(state, rule(kReportRule));
}

}  // namespace vellumir::tally
