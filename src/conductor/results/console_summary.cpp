// The end-of-run console summary: what the user must see first, what was exported, what went
// wrong, and a one-line verdict. It only prints; the log has the same facts line by line.

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "companions/run/feature_switches.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/ledgers/temp_items_left.hpp"
#include "companions/ledgers/tile_settings_left.hpp"
#include "companions/text/localization.hpp"
#include "companions/text/utf8.hpp"
#include "conductor/results/results.hpp"
#include "conductor/steps.hpp"
#include "tally/report.hpp"

namespace vellumir::conductor {

namespace {

// The limit includes the "...": a longer reason keeps 77 characters and gets three dots.
constexpr std::size_t kReasonWidth = 80;

std::string rule(char c) { return std::string(60, c); }

// Two blanks, the number right-aligned in four characters (never cut), then the label.
std::string count_line(std::int64_t n, const std::string& label) { return fmt::format("  {:>4}{}", n, label); }

// Texts in the order of their first appearance, each once.
std::vector<std::string> unique_in_order(const std::vector<std::string>& texts) {
    // A linear search instead of a set, because a set would lose the order: "b", "a", "b" gives
    // "b", "a". The cost grows with the square of the count, which suits short lists of warnings.
    std::vector<std::string> out;
    for (const auto& t : texts)
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    return out;
}

// A titled block of warnings between two rules of `bang`, each warning after an empty line.
void print_block(BackupState& state, char bang, const std::string& title, const std::vector<std::string>& texts) {
    const auto unique = unique_in_order(texts);
    // Without warnings not even the title or the rules are printed.
    if (unique.empty()) return;
    _print(state, rule(bang));
    _print(state, title);
    _print(state, rule(bang));
    for (const auto& t : unique) _print(state, "\n" + t);
    _print(state, rule('-'));
}

// The ids found in both sets. std::set_intersection relies on both being sorted the same way,
// which IdSet has to guarantee: "a", "b", "c" within "b", "d" gives "b".
IdSet only(const IdSet& ids, const IdSet& within) {
    IdSet out;
    std::set_intersection(ids.begin(), ids.end(), within.begin(), within.end(), std::inserter(out, out.end()));
    return out;
}

std::size_t count_of(const IdSet& ids, const IdSet& within) { return only(ids, within).size(); }

// The registry's view of the run, empty without a registry.
struct IssueSets {
    // Ids are kept instead of counts so that sets can be intersected. timed_out is no issue by
    // itself; it only adds a remark to the fallback lines.
    IdSet no_resources, no_attachments, features_dropped, layers_dropped, connection_failures, shp_only, csv_only,
        gpkg_only, count_mismatches, not_verified, timed_out;
    std::int64_t invalid = 0;
};

// The ids of `ids` the registry answers yes for: the flag sets are small, the run's successes
// are not, so the registry is asked per flagged id instead of for the set of its successes.
template <class Pred>
IdSet those(IdSet ids, Pred pred) {
    // Works on the by-value parameter, so the caller's set stays as it was.
    std::erase_if(ids, [&](const std::string& id) { return !pred(id); });
    return ids;
}

// Most flags count only for items that ended as successes, so one that was flagged and then failed
// appears under the failed items alone. Without a registry every set stays empty and invalid stays
// 0.
IssueSets issue_sets(const ItemRegistry* registry) {
    IssueSets s;
    if (!registry) return s;
    const auto succeeded = [&](const std::string& id) { return registry->is_success(id); };
    s.no_resources = those(registry->warning_ids("exported_without_resources"), succeeded);
    s.no_attachments = those(registry->warning_ids("exported_without_attachments"), succeeded);
    s.features_dropped = those(registry->warning_ids("exported_with_exceptions"), succeeded);
    s.layers_dropped = those(registry->warning_ids("exported_with_excluded_layers"), succeeded);
    // The opposite filter: a connection failure counts only if the item ended as failed, so one
    // that a later attempt rescued drops out.
    s.connection_failures =
        those(registry->warning_ids("conn_failure_warning"), [&](const std::string& id) { return registry->is_failed(id); });
    // The fallback sets are taken as recorded, with no question about the item's outcome.
    s.shp_only = registry->warning_ids("shp_only");
    s.csv_only = registry->warning_ids("csv_only");
    s.gpkg_only = registry->warning_ids("gpkg_only");
    s.invalid = static_cast<std::int64_t>(registry->skip_category_count(SkipCategory::INVALID));
    s.count_mismatches = those(registry->warning_ids("export_count_mismatch"), succeeded);
    s.not_verified = registry->unverified_success_ids();
    s.timed_out = registry->warning_ids("timed_out_during_export");
    return s;
}

// The failure reason the summary shows: the server's text when there is one, else the recorded
// reason; empty when neither is known.
std::string reason_of(BackupState& state, const std::string& id) {
    // Both tables are read under one lock and the text is returned as a copy, so the caller can
    // print it after the lock is gone.
    std::lock_guard lock(state.threadLock);
    // An empty server text counts as none and falls through to the recorded reason.
    if (auto it = state.server_errors.find(id); it != state.server_errors.end() && !it->second.empty()) return it->second;
    if (auto it = state.failure_reasons.find(id); it != state.failure_reasons.end()) return it->second;
    return {};
}

}  // namespace

// Prints from top to bottom and returns whether the ISSUES block had anything to show. Items or
// settings left on the portal and an early stop change the verdict line but not the return value.
bool _print_console_summary(BackupState& state, const std::string& start_formatted, const std::string& now_formatted,
                            const std::string& duration_str, const std::string& size_str, std::int64_t fs_count,
                            const IdSet& gpkg_ids, const IdSet& shp_ids, const IdSet& csv_ids,
                            std::int64_t webmap_count, std::int64_t webapp_count, std::int64_t form_count,
                            std::int64_t view_count, std::int64_t failed_count, const SortedIds& success_ids,
                            std::int64_t excluded_count, const std::vector<tally::ScopeLine>& scope) {
    std::string overlap;
    std::vector<std::string> cloud, discovery;
    {
        // Copied under the lock and printed after it is released, so threads that add warnings
        // never wait for console output.
        std::lock_guard lock(state.threadLock);
        overlap = state.overlap_warning;
        cloud = state.cloud_warnings;
        discovery = state.discovery_warnings;
    }

    // 1-4. Header and the warnings the user must see first.
    _print(state, "\n" + rule('='));
    _print(state, "BACKUP SUMMARY");
    _print(state, rule('='));
    if (!overlap.empty()) {
        _print(state, "WARNING: " + overlap);
        _print(state, rule('-'));
    }
    print_block(state, '!', "CLOUD STORAGE WARNINGS", cloud);
    print_block(state, '!', "DISCOVERY WARNINGS - ITEMS MAY BE MISSING", discovery);

    // 5. The host's advisory joins the report's advisories too.
    try {
        // The advisory is fetched before the lock is taken, so a slow host check does not hold up
        // other users of threadLock.
        if (const auto advisory = run_services().host_advisory(); advisory && !advisory->empty()) {
            std::lock_guard lock(state.threadLock);
            auto& list = state.discovery_advisories;
            // Added only if it is not there yet, so printing the summary twice does not list it
            // twice.
            if (std::find(list.begin(), list.end(), *advisory) == list.end()) list.push_back(*advisory);
        }
    } catch (const std::exception&) {
        // The host checks are a courtesy; the summary goes on without them.
    }

    // 6. Advisories.
    std::vector<std::string> advisories;
    {
        // Read after the host's advisory has been added; taken any earlier, the copy would lack
        // it.
        std::lock_guard lock(state.threadLock);
        advisories = unique_in_order(state.discovery_advisories);
    }
    // Does not use print_block: the title sits between plain '-' rules, as these are information
    // and not warnings.
    if (!advisories.empty()) {
        _print(state, rule('-'));
        _print(state, "Discovery advisories (informational)");
        _print(state, rule('-'));
        for (const auto& a : advisories) _print(state, "\n" + a);
        _print(state, rule('-'));
    }

    // 7-9. Times, size and what was exported.
    _print(state, "Start:    " + start_formatted);
    _print(state, "Finish:   " + now_formatted);
    _print(state, "Duration: " + duration_str);
    _print(state, "Size:     " + size_str);
    // What narrowed the run, beside its figures: a night that saved little says why.
    for (const auto& [label, text] : scope) _print(state, fmt::format("{:<10}{}", label + ":", text));
    _print(state, rule('-'));
    _print(state, "EXPORTED ITEMS:");

    // Not const, because its types are sorted again below.
    KindTables kinds = _kind_tables(state, success_ids);
    const auto empty_services = kinds.confirmed_empty_services;
    const std::pair<std::int64_t, const char*> exported[] = {
        {fs_count, " feature services"},
        {static_cast<std::int64_t>(gpkg_ids.size()), " feature services (GeoPackage fallback)"},
        {static_cast<std::int64_t>(shp_ids.size()), " feature services (shapefile fallback)"},
        {static_cast<std::int64_t>(csv_ids.size()), " feature services (CSV fallback)"},
        {webmap_count, " web maps"},
        {webapp_count, " web applications"},
        {form_count, " Survey123 forms"},
        {view_count, " hosted feature layer views (JSON config)"},
        {kinds.tracking_succeeded, " location tracking services"},
        {static_cast<std::int64_t>(empty_services), " empty feature services (schema only)"},
    };
    // Kinds with a count of zero get no line, so a small run shows only what it really exported.
    for (const auto& [n, label] : exported)
        if (n != 0) _print(state, count_line(n, label));
    // Ordered by items found, although the number printed is items saved: a type with 2 of 10
    // saved stands above one with 5 of 5. The stable sort leaves types with equal counts in the
    // order _kind_tables gave them.
    std::stable_sort(kinds.types.begin(), kinds.types.end(), [](const auto& a, const auto& b) { return a.items > b.items; });
    for (const auto& type : kinds.types)
        if (type.succeeded > 0) _print(state, count_line(type.succeeded, " " + pluralize_type(type.name)));

    // 10. Issues.
    const auto registry = state.item_registry;
    // With no registry all sets are empty, and has_issues then rests on failed_count alone.
    const IssueSets s = issue_sets(registry.get());
    // This one flag decides the ISSUES block, the verdict and the return value, so a new kind of
    // issue has to be added here as well as to the lines below. Exclusions, advisories and cloud
    // warnings are left out on purpose of the count.
    const bool has_issues = failed_count != 0 || !s.no_resources.empty() || !s.no_attachments.empty() ||
                            !s.features_dropped.empty() || !s.layers_dropped.empty() ||
                            !s.connection_failures.empty() || !s.shp_only.empty() || !s.csv_only.empty() ||
                            !s.gpkg_only.empty() || !s.count_mismatches.empty() || !s.not_verified.empty() ||
                            s.invalid != 0;
    if (has_issues) {
        _print(state, rule('-'));
        _print(state, "ISSUES:");
        // Adds how many of the ids also timed out: 5 shapefile-only items, 2 of them in timed_out,
        // give the line for 5 followed by "(2 due to timeout - ...)". With no overlap the line
        // stays plain.
        const auto with_timeouts = [&](const IdSet& ids, const char* label) {
            std::string line = count_line(static_cast<std::int64_t>(ids.size()), label);
            if (const auto n = count_of(ids, s.timed_out); n != 0)
                line += " (" + std::to_string(n) + " due to timeout - consider increasing timeout value)";
            return line;
        };
        if (failed_count != 0) _print(state, count_line(failed_count, " failed items"));
        if (!s.gpkg_only.empty()) _print(state, with_timeouts(s.gpkg_only, " GeoPackage-only exports (FGDB export failed)"));
        if (!s.shp_only.empty()) _print(state, with_timeouts(s.shp_only, " shapefile-only exports (FGDB export failed)"));
        if (!s.csv_only.empty()) _print(state, with_timeouts(s.csv_only, " CSV-only exports (FGDB export failed)"));
        // Nothing keeps an id out of two of these sets, so the lines can add up to more than the
        // number of items. The table holds pointers into s, which avoids copying the sets.
        const std::pair<const IdSet*, const char*> lines[] = {
            {&s.connection_failures, " connection failures"},
            {&s.features_dropped, " partial exports (some features missing)"},
            {&s.layers_dropped, " partial exports (whole layer dropped - see PARTIAL EXPORTS (layers excluded))"},
            {&s.no_attachments, " exported without attachments (server-side errors)"},
            {&s.no_resources, " exported without resources (JSON only, resource download failed)"},
            {&s.count_mismatches,
             " exports whose record counts differ from the live service (see RECORD COUNT MISMATCHES)"},
            {&s.not_verified, " exports whose contents could not be confirmed (see CONTENTS NOT VERIFIED)"},
        };
        for (const auto& [ids, label] : lines)
            if (!ids->empty()) _print(state, count_line(static_cast<std::int64_t>(ids->size()), label));
        if (s.invalid != 0) _print(state, count_line(s.invalid, " invalid items (not a backup error - see Results.txt)"));
    }

    // 11. Excluded or not reached.
    const bool stopped_early = state._cancelled.load() || state.disk_stop.load();
    // After an early stop the count may include items the run never came to, so the heading says
    // "not reached" and not just "excluded".
    if (excluded_count > 0) {
        _print(state, rule('-'));
        if (stopped_early)
            _print(state, "EXCLUDED OR NOT REACHED: " + std::to_string(excluded_count) +
                              " items (run stopped early - see Results.txt for details)");
        else
            _print(state, "EXCLUDED: " + std::to_string(excluded_count) + " items (see Results.txt for details)");
    }

    // 12. Failed items with their reasons.
    const std::vector<PortalItem> failed = registry ? registry->failed_items_with_obj() : std::vector<PortalItem>{};
    if (!failed.empty()) {
        _print(state, rule('-'));
        _print(state, "FAILED ITEMS:");
        for (const auto& item : failed) {
            // Guarded item by item, so one with unusable raw data costs only its own entry and the
            // list goes on.
            try {
                // A missing key and a value that is not a string both throw, which leads to the
                // placeholder line below.
                const auto attr = [&](const char* key) {
                    auto it = item.raw.find(key);
                    if (it == item.raw.end() || !it->is_string())
                        throw std::runtime_error(std::string("item has no ") + key);
                    return it->get<std::string>();
                };
                // Type and title are both read before anything is printed, so if either is missing
                // only the placeholder appears. A missing id is noticed later: the heading is
                // already out and the placeholder follows it.
                _print(state, "  [" + attr("type") + "] " + attr("title"));
                const std::string id = attr("id");
                _print(state, "    ID: " + id);
                std::string reason = reason_of(state, id);
                if (!reason.empty()) {
                    // Measured in characters, not bytes. A reason of 80 is shown whole; one of 100
                    // becomes 77 plus "...", again 80.
                    if (utf8::length(reason) > kReasonWidth) reason = utf8::prefix(reason, kReasonWidth - 3) + "...";
                    _print(state, "    Reason: " + reason);
                }
            } catch (const std::exception&) {
                _print(state, "  <item details unavailable>");
            }
        }
    }

    // Temporary export items the run's clean-ups could not delete from the portal.
    const std::vector<PortalItem> left = temp_items_left(state);
    if (!left.empty()) {
        _print(state, rule('-'));
        _print(state, "TEMPORARY ITEMS LEFT ON THE PORTAL:");
        for (const auto& item : left) {
            _print(state, "  " + item.title);
            _print(state, "    ID: " + item.id);
        }
        _print(state, "  " + std::string(tally::kTempItemsLeftAdvice));
    }
    // Items an export answer named that the clean-up could not confirm as its own: not deleted, and
    // never under the advice to delete the items above.
    const std::vector<PortalItem> unconfirmed = temp_items_unconfirmed(state);
    // Kept apart from the list above because the advice differs: these need checking first, and
    // each line says why the item was not confirmed.
    if (!unconfirmed.empty()) {
        _print(state, rule('-'));
        _print(state, "ITEMS NOT CONFIRMED AS TEMPORARY (NOT DELETED):");
        for (const auto& item : unconfirmed)
            _print(state, "  ID: " + item.id.str() +
                                 tally::temp_item_unconfirmed_note(temp_item_unconfirmed_why(state, item.id.str())));
        _print(state, "  " + std::string(tally::kTempItemsUnconfirmedAdvice));
    }
    // Tile export settings the run raised and could not put back.
    const std::vector<TileSettingsLeft> tiles_left = tile_settings_left(state);
    if (!tiles_left.empty()) {
        _print(state, rule('-'));
        _print(state, "TILE SETTINGS LEFT ON THE PORTAL:");
        for (const auto& service : tiles_left) {
            // A service without a title is still identified by its ID line.
            if (!service.title.empty()) _print(state, "  " + service.title);
            _print(state, "    ID: " + service.id);
            // The value shown is the one to restore by hand, setting by setting.
            for (const auto& [setting, value] : service.settings)
                _print(state, "    " + setting + ": put back to " + value);
        }
        _print(state, "  " + std::string(tally::kTileSettingsLeftAdvice));
    }
    // A run that leaves something changed on the portal, or an item to check, is no full success,
    // whatever its items did.
    const bool left_on_portal = !left.empty() || !unconfirmed.empty() || !tiles_left.empty();

    // 13. Verdict.
    if (stopped_early) {
        // The stop is tested first, so a stopped run cannot claim success, even if everything it
        // reached went well. If both flags are set, low disk space is named as the cause.
        _print(state, rule('-'));
        _print(state, std::string("Backup stopped before completion (") +
                          (state.disk_stop.load() ? "low disk space" : "cancelled") +
                          ") - the counts above cover only the items reached. See Results.txt.");
    } else if (!has_issues && !left_on_portal) {
        _print(state, rule('-'));
        // Needs both a run without issues and a portal with nothing left to restore or check.
        _print(state, "All items exported successfully!");
    } else if (failed.empty()) {
        // Also reached when the only trouble is something left on the portal. With failed items
        // listed above, no verdict line is printed.
        _print(state, rule('-'));
        _print(state, "All items exported with warnings (see above).");
    }

    // 14. Footer.
    _print(state, rule('='));
    _print(state, "See Results.txt for full details.");
    _print(state, std::string("Support: ") + std::string(PRODUCT_LINKS.support_email));
    _print(state, rule('=') + "\n");
    return has_issues;
}

}  // namespace vellumir::conductor
