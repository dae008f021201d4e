// The header, the SUMMARY block and ITEMS BY TYPE: written on every build of the report.

#include "companions/run/account_capabilities.hpp"
#include "companions/run/feature_switches.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/localization.hpp"
#include "companions/text/pyfmt.hpp"
#include "tally/detail.hpp"
#include "tally/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace vellumir::tally {

using namespace detail;

namespace {

// A warning list with repeated texts dropped, first occurrences kept in place.
std::vector<std::string> unique_in_order(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& t : texts)
        if (seen.insert(t).second) out.push_back(t);
    return out;
}

// Writes nothing at all for an empty list, so callers can pass their lists without checking them
// first. Each chunk is appended under its own lock, and the texts arrive as copies, so the block
// needs no lock of its own while it is being put together.
void emit_warning_block(BackupState& state, char rule_char, const std::string& title,
                        const std::vector<std::string>& texts) {
    const auto entries = unique_in_order(texts);
    if (entries.empty()) return;
    emit(state, rule(rule_char));
    emit(state, title + "\n");
    emit(state, rule(rule_char));
    for (const auto& entry : entries) emit(state, "\n" + entry + "\n");
    emit(state, "\n");
}

void emit_owner_list(BackupState& state, const std::vector<std::string>& owners) {
    for (const auto& owner : owners) emit(state, "  - " + owner + "\n");
    emit(state, "\n");
}

// Splits the owners whose scan failed into two blocks: those with no successful item in this
// backup, and those for whom at least one item was saved another way. The first gets the alarm
// rule, the second the milder section rule, and a block without owners is left out.
void emit_failed_owners(BackupState& state) {
    const auto failed = snapshot(state, state.deep_scan_failed_owners);
    if (failed.empty()) return;

    // An owner counts as captured when any of their items ended as a success. The list is walked
    // under the lock instead of copied whole (the registry never takes that lock).
    std::set<std::string> captured;
    {
        std::lock_guard lock(state.threadLock);
        for (const auto& item : state.items) {
            const auto id = attr(item, "id");
            const auto owner = attr(item, "owner");
            // A missing or empty id or owner is ruled out before the registry question, so an item
            // with incomplete attributes cannot mark an owner as captured. Owner names are
            // compared exactly as written, letter case included.
            if (id && !id->empty() && owner && !owner->empty() && is_success(state, *id)) captured.insert(*owner);
        }
    }
    std::vector<std::string> missing, partial;
    // The conditional picks the list that receives the owner, and both lists keep the order of the
    // failed owners. With u1, u2 and u3 failed and only u2 captured, missing holds u1 and u3 and
    // partial holds u2.
    for (const auto& owner : failed) (captured.contains(owner) ? partial : missing).push_back(owner);

    if (!missing.empty()) {
        emit(state, rule(kAlarmRule));
        emit(state, "USERS NOT BACKED UP (per-user scan failed after retries)\n");
        emit(state, rule(kAlarmRule));
        emit(state, "\n" + std::to_string(missing.size()) +
                        " user(s) could not be reached and no items owned by them were captured by any fallback "
                        "search. Re-run the backup or investigate portal access for these accounts.\n\n");
        emit_owner_list(state, missing);
    }
    if (!partial.empty()) {
        emit(state, rule(kSectionRule));
        emit(state, "USERS WITH POSSIBLY INCOMPLETE COVERAGE\n");
        emit(state, rule(kSectionRule));
        emit(state, "\nThe per-user scan failed for " + std::to_string(partial.size()) +
                        " user(s), so full coverage of their content could not be confirmed. Some items owned by "
                        "them WERE captured by a fallback search and are in this backup, but there may be more that "
                        "were missed. Re-run the backup to be sure.\n\n");
        emit_owner_list(state, partial);
    }
}

// A key that is absent reads as zero, the same as one counted zero times, so callers can ask for
// any kind without checking that it was counted. The first entry with the key decides.
std::int64_t count_of(const Counts& counts, std::string_view key) {
    for (const auto& [k, v] : counts)
        if (k == key) return v;
    return 0;
}

// The incremental window as the user set it: whole days without a fraction.
std::string days_text(double days) {
    // 7.0 prints as "7", while 0.5 goes to the general float formatting. The finite test comes
    // first because infinity equals its own truncation, and the upper bound keeps the cast within
    // the range of a 64-bit integer.
    if (std::isfinite(days) && days == std::trunc(days) && std::fabs(days) < 1e15)
        return std::to_string(static_cast<std::int64_t>(days));
    return pyfmt::py_float(days);
}

// One row of the exclusion list in the summary: the key to look up in the caller's counts and the
// label to print beside the number.
struct Breakdown {
    std::string_view key;
    std::string_view label;
};
// Rows are printed in this order, and a row whose count is zero or absent is left out. The
// uncategorized figure is worked out from "subcategory_total" and not from these rows, so a kind
// that is included in that total but has no row here would appear nowhere in the list.
constexpr Breakdown kBreakdown[] = {
    {"type_excl", "User-excluded item types"},
    {"id_excl", "User-excluded item IDs"},
    {"group_excl", "User-excluded groups"},
    {"tag_excl", "User-excluded tags"},
    {"cat_excl", "User-excluded categories"},
    {"deprecated", "Deprecated items"},
    {"ref", "Reference-only items"},
    {"sd", "Service definitions"},
    {"nonexist", "Nonexistent/deleted items"},
    {"no_file", "No associated file"},
    {"invalid", "Invalid items"},
    {"ba", "BA configurations"},
    {"unsup", "Unsupported item types"},
    {"nonexp", "Non-exportable"},
    {"empty_svc", "Empty feature services"},
    {"empty_form", "Unpublished Survey123 forms"},
    {"too_many_tiles", "Tile count over limit"},
    {"empty_item", "Empty items (0 kb)"},
    {"skip", "Other skipped items"},
};

// Ties a registry warning flag to the line printed for it. The text follows directly after a
// right-aligned number, so it brings its own leading blanks and its own line break.
struct Degradation {
    std::string_view flag;
    std::string_view text;
};
// The flags must match those the registry records, since a flag it does not know yields no line.
// Each text points the reader to a report section by its title, so a retitled section needs its
// text changed here too.
constexpr Degradation kDegradations[] = {
    {"gpkg_only", "  exported as GeoPackage instead of File Geodatabase   (see FALLBACK EXPORTS)\n"},
    {"shp_only", "  exported as Shapefile instead of File Geodatabase   (see FALLBACK EXPORTS)\n"},
    {"csv_only", "  exported as CSV instead of File Geodatabase   (see FALLBACK EXPORTS)\n"},
    {"exported_with_exceptions",
     "  exported with corrupt features excluded   (see PARTIAL EXPORTS (some features excluded))\n"},
    {"exported_with_excluded_layers",
     "  exported with whole layer(s) excluded   (see PARTIAL EXPORTS (layers excluded))\n"},
    {"exported_without_attachments", "  exported without attachments   (see EXPORTED WITHOUT ATTACHMENTS)\n"},
    {"exported_without_resources", "  exported without resources/media   (see EXPORTED WITHOUT RESOURCES)\n"},
    {"export_count_mismatch",
     "  exported with record counts differing from the live service   (see RECORD COUNT MISMATCHES)\n"},
};

// The text without the white space around it.
std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    // A text of nothing but blanks has to leave here, because the length below is worked out from
    // valid positions. For "  ab " the first is 2 and the last is 3, which gives a length of 2.
    // Only these ASCII blanks are cut, not other Unicode spaces.
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// "name 'a', 'b'" for a filter setting's entries; empty when it has none.
std::string named_entries(std::string_view name, const std::vector<std::string>& entries) {
    std::string out;
    for (const auto& entry : entries) {
        const auto text = trimmed(entry);
        if (text.empty()) continue;
        // The still empty result marks the first usable entry, which brings the filter's name with
        // it; later ones bring only a comma. The name "tags" with the entries "a", " " and "b"
        // gives: tags 'a', 'b'.
        out += (out.empty() ? std::string(name) + " '" : std::string(", '")) + text + "'";
    }
    return out;
}

// The scope sign-in left the run with: empty for an organization-wide run.
std::string account_scope(const BackupState& state, const BackupConfig& config) {
    // Either flag is enough: the configuration can ask for a non-admin run, or the run state can
    // carry the flag while the configuration does not.
    if (!config.nonadmin_version && !state.nonadmin_version) return {};
    const auto caps = state.account_capabilities;
    if (!caps)  // set by hand: the role was never read
        return "a non-admin run (nonadmin_version): what " + config.username +
               " can see without the privileges of an organization-wide backup";
    std::string text = "only the items owned by " + config.username;
    if (config.include_group_shared) text += " and the items shared with its groups";
    // The raw role is preferred and the API role is used only when there is no raw one. A raw role
    // that is present but empty still wins, and the line then says "unknown".
    const std::string role = caps->raw_role.value_or(caps->api_role.value_or(""));
    text += " (role " + (role.empty() ? std::string("unknown") : role);
    text += caps->privileges_verified ? ", which lacks the privileges of an organization-wide backup)"
                                      : "; its organization-wide privileges could not be verified)";
    return text;
}

}  // namespace

// The account's scope comes first when there is one. The filters are then judged in one of two
// ways: if discovery kept items, each configured tag is checked against them; if it kept none, all
// the filters that were set are named together in a single line.
std::vector<ScopeLine> _run_scope_lines(BackupState& state, const BackupConfig& config) {
    std::vector<ScopeLine> lines;
    if (auto scope = account_scope(state, config); !scope.empty()) lines.push_back({"Scope", std::move(scope)});

    // Each configured tag, judged against the items discovery kept, as its include rule compares
    // them (letter case aside).
    std::vector<std::pair<std::string, std::string>> tags;  // (as configured, lower-cased)
    for (const auto& entry : config.tags) {
        auto text = trimmed(entry);
        if (text.empty()) continue;
        auto key = pyfmt::py_lower(text);
        // Tags that differ only in letter case or in surrounding blanks are judged once, under the
        // spelling that came first: "Roads" and " roads" give one entry, shown as "Roads". Without
        // this the same tag could be reported twice, and the size comparison below would never be
        // met.
        if (std::none_of(tags.begin(), tags.end(), [&](const auto& t) { return t.second == key; }))
            tags.emplace_back(std::move(text), std::move(key));
    }
    std::set<std::string> carried;
    bool discovered = false;
    {
        std::lock_guard lock(state.threadLock);
        discovered = !state.items.empty();
        for (const auto& item : state.items) {
            // Only configured keys enter the set, so equal sizes mean that every tag has been
            // found and the remaining items need not be read. With no tags configured both sizes
            // are zero and the walk ends at the first item, which keeps the lock short.
            if (carried.size() == tags.size()) break;
            for (const auto& tag : item.tags) {
                const auto key = pyfmt::py_lower(tag);
                if (std::any_of(tags.begin(), tags.end(), [&](const auto& t) { return t.second == key; }))
                    carried.insert(key);
            }
        }
    }
    if (discovered) {
        for (const auto& [text, key] : tags)
            if (!carried.contains(key)) lines.push_back({"Filters", "tag '" + text + "' matched no item in this backup"});
        // With items present, only tags get a verdict; the other filters are not judged one by
        // one.
        return lines;
    }

    // Discovery kept nothing before any incremental window: its filters together matched no item.
    // (A window that left nothing has a message of its own, and a stopped discovery no verdict.)
    if (!state.no_items_warning.load() || state.item_count.load() != 0) return lines;
    // A demoted run's owner filter is its scope, named above.
    const auto caps = state.account_capabilities;
    // Needs the capabilities to be known. When non-admin mode was set by hand and no role was
    // read, the run does not count as demoted, and the owner filter is still named among the
    // filters.
    const bool demoted = caps && !caps->can_run_org_backup && (config.nonadmin_version || state.nonadmin_version);
    std::vector<std::string> parts;
    if (!demoted) parts.push_back(named_entries("owner_filter", {config.owner_filter}));
    parts.push_back(named_entries("tags", config.tags));
    parts.push_back(named_entries("categories", config.categories));
    parts.push_back(named_entries("groups", config.groups));
    parts.push_back(named_entries("folders", config.folders));
    // A filter that was not set, or holds only blanks, came back as an empty text. Dropping these
    // keeps the joined sentence free of stray words: a tag "a" and a folder "x" give "no item
    // matched tags 'a' and folders 'x'". Nothing is added when no filter remains.
    std::erase(parts, std::string());
    if (!parts.empty()) {
        std::string text = "no item matched " + parts.front();
        for (std::size_t i = 1; i < parts.size(); ++i) text += " and " + parts[i];
        lines.push_back({"Filters", std::move(text)});
    }
    return lines;
}

// Warnings come before the run's own details, so a reader meets them first. Every list is read as
// a copy under the lock and written after the lock is released.
void _append_results_header(BackupState& state, const BackupConfig& config, const std::string& start_formatted,
                            const std::string& now_formatted, const std::string& duration_str,
                            const std::string& size_str) {
    emit(state, rule(kReportRule));
    emit(state, "BACKUP RESULTS\n");
    emit(state, rule(kReportRule) + "\n");

    if (const auto overlap = snapshot(state, state.overlap_warning); !overlap.empty())
        emit(state, "WARNING: " + overlap + "\n\n");
    emit_warning_block(state, kAlarmRule, "SIGN-IN WARNINGS - THE NEXT RUN MAY NOT SIGN IN",
                       snapshot(state, state.sign_in_warnings));
    emit_warning_block(state, kAlarmRule, "CLOUD STORAGE WARNINGS", snapshot(state, state.cloud_warnings));
    emit_warning_block(state, kAlarmRule, "DISCOVERY WARNINGS - ITEMS MAY BE MISSING",
                       snapshot(state, state.discovery_warnings));
    emit_warning_block(state, kSectionRule, "Discovery advisories (informational)",
                       snapshot(state, state.discovery_advisories));
    emit_failed_owners(state);

    emit(state, spell("Organization") + ": " + config.org_name + "\n");
    emit(state, "Start Time:   " + start_formatted + "\n");
    emit(state, "Finish Time:  " + now_formatted + "\n");
    emit(state, "Duration:     " + duration_str + "\n");
    emit(state, "Total Size:   " + size_str + "\n");
    std::string version = "Version:      " + std::string(APP_VERSION);
    // The pointer is loaded once, so the test and the text use the same value even if it is
    // replaced meanwhile. A null or empty build leaves only the version.
    if (const char* build = APP_BUILD.load(); build != nullptr && *build != '\0')
        version += " (build " + std::string(build) + ")";
    emit(state, version + "\n");
    // Padding the label to 14 characters puts the text in the same column as the fixed lines
    // above: "Scope:" has 6 characters and gets 8 blanks, as "Version:" has 8 and gets 6.
    for (const auto& [label, text] : _run_scope_lines(state, config)) emit(state, ljust(label + ":", 14) + text + "\n");
    emit(state, "\n");
}

void _append_results_summary_counts(BackupState& state, std::int64_t success_count, std::int64_t failed_count,
                                    std::int64_t excluded_count, const Counts& excl_counts,
                                    const BackupConfig& config) {
    const auto registry = state.item_registry;
    // Without a registry the caller's success count stands as the full-fidelity figure, and the
    // degraded and unverified lines do not appear.
    std::int64_t full = success_count, degraded = 0, unverified = 0;
    if (registry) {
        full = static_cast<std::int64_t>(registry->fully_successful_count());
        degraded = static_cast<std::int64_t>(registry->degraded_success_count());
        unverified = static_cast<std::int64_t>(registry->unverified_success_ids().size());
        // Unverified items have a line of their own, so they are taken out of the full-fidelity
        // figure: 90 fully successful with 4 unverified prints 86 and 4. The lower limit keeps the
        // figure from going negative when the unverified outnumber the full ones.
        full = std::max<std::int64_t>(full - unverified, 0);
    }
    const std::int64_t item_count = state.item_count.load();

    emit_banner(state, "SUMMARY");
    emit(state, "Total items discovered:    " + std::to_string(item_count) + "\n");
    emit(state, "Successfully exported:     " + std::to_string(full) + "   (at full fidelity)\n");
    if (unverified != 0)
        emit(state, "Contents not confirmed:    " + std::to_string(unverified) + "   (see CONTENTS NOT VERIFIED)\n");
    if (degraded != 0) {  // only a registry counts degraded successes
        emit(state, "Exported in a degraded state: " + std::to_string(degraded) + "\n");
        // One item may carry several kinds: the sizes need not add up to the degraded count. The
        // registry is asked about each flagged id: a set of every success would be the largest
        // thing a large run's end holds.
        for (const auto& kind : kDegradations) {
            const auto flagged = registry->warning_ids(kind.flag);
            // A flag can belong to an item that did not end as a success, so only successful ids
            // are counted. Five flagged ids of which two failed print as 3.
            const auto n = std::count_if(flagged.begin(), flagged.end(),
                                         [&](const std::string& id) { return registry->is_success(id); });
            if (n != 0) emit(state, fmt::format("    {:>4}{}", n, kind.text));
        }
    }
    emit(state, "Failed:                    " + std::to_string(failed_count) + "\n");

    // Items the run never reached when it stopped early: pending or still in progress.
    std::int64_t unresolved = 0;
    if (registry) {
        try {
            unresolved = static_cast<std::int64_t>(registry->pending_ids().size() + registry->in_progress_ids().size());
        } catch (const std::exception&) {
            // A failing registry query must not cost the report its summary. With zero here, the
            // items that were not reached simply stay in the excluded figure.
            unresolved = 0;
        }
    }
    // The caller's excluded count includes the unresolved items, so they are carved out of it and
    // can never exceed it. With 30 excluded, 8 pending and 2 in progress, 20 print as excluded and
    // 10 as not backed up; with only 6 excluded, the figures are 0 and 6.
    unresolved = std::min(unresolved, std::max<std::int64_t>(excluded_count, 0));
    const std::int64_t excluded = excluded_count - unresolved;
    emit(state, "Excluded:                  " + std::to_string(excluded) + "\n");

    // The kinds of exclusion stand right under the excluded count, before what a stop left.
    if (excluded > 0) {
        for (const auto& row : kBreakdown) {
            const auto value = count_of(excl_counts, row.key);
            // The padding to 29 characters leaves room for the longest label, 28 with its colon,
            // so the numbers line up on the right.
            if (value != 0) emit(state, fmt::format("  - {}{:>5}\n", ljust(std::string(row.label) + ":", 29), value));
        }
        // With 20 excluded and a subcategory total of 17, the remaining 3 are printed and logged.
        // A missing total counts as zero and makes all 20 uncategorized; a total above the
        // excluded count gives a negative rest, which is not printed.
        const std::int64_t uncategorized = excluded - count_of(excl_counts, "subcategory_total");
        if (uncategorized > 0) {
            emit(state, fmt::format("  - Uncategorized:               {:>5}\n", uncategorized));
            logging::root().warning("Results reconciliation: " + std::to_string(uncategorized) +
                                    " excluded item(s) not in any named sub-category");
        }
    }
    if (unresolved != 0)
        emit(state, "NOT BACKED UP:             " + std::to_string(unresolved) +
                        "   (the run stopped before these items were exported)\n");

    std::size_t not_authoritative = 0, relics = 0;
    if (registry) {
        not_authoritative = registry->skip_category_count(SkipCategory::NOT_AUTHORITATIVE);
        relics = registry->skip_category_count(SkipCategory::OFFLINE_RELIC);
    }
    if (not_authoritative != 0)
        emit(state, "Skipped during discovery:  " + std::to_string(not_authoritative) + " (not authoritative)\n");
    if (relics != 0)
        emit(state, "Skipped during discovery:  " + std::to_string(relics) + " (offline data collection relics)\n");

    const std::int64_t undetermined = state.incremental_undetermined_count.load();
    // Needs both a configured window and at least one item without a known edit date. Such items
    // were kept, so they are part of the item count: of 50 items with 8 undetermined, the note
    // says that 42 matched the window.
    if (config.incremental_days != 0 && undetermined > 0) {
        emit(state, "\nINCREMENTAL FILTER NOTE:\n  " + std::to_string(item_count - undetermined) +
                        " item(s) matched the " + days_text(config.incremental_days) + "-day incremental window.\n  " +
                        std::to_string(undetermined) +
                        " item(s) were included because their last edit date could not be\n  determined from the "
                        "ArcGIS API. These items may not have been\n  modified recently. See Full_Log.log for "
                        "details.\n");
    }
    emit(state, "\n");

    // The registry is read afresh, and its own failure count decides, not the caller's.
    if (const auto reg = state.item_registry;
        reg && (reg->failed_count() > 0 || !reg->warning_ids("gpkg_only").empty() ||
                !reg->warning_ids("shp_only").empty() || !reg->warning_ids("csv_only").empty())) {
        // The failure count is not narrowed to feature services here, so a failed item of another
        // type is enough to bring up this note. Without failures, one warning for a GeoPackage,
        // Shapefile or CSV export does the same.
        emit(state,
             "Note: Feature Services that fail to export to File Geodatabase\n"
             "are retried with multiple methods. Persistent failures are usually\n"
             "caused by issues with the source item on ArcGIS Online or Portal\n"
             "(corrupt geometry, broken services, server-side errors). See the\n"
             "sections below for details.\n\n");
    }
}

void _append_results_items_by_type(BackupState& state, const Counts& type_counts, std::int64_t success_count) {
    emit_banner(state, "ITEMS BY TYPE");
    Counts sorted = type_counts;
    // Sorts a copy by falling count. The stable sort leaves types with equal counts in the
    // caller's order, so the same input gives the same listing each time.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::int64_t total = 0;
    for (const auto& [type_name, count] : sorted) {
        // The two leading blanks are inside the padded 36 characters here, while the total line
        // writes them apart and pads to 34, so both numbers end in the same column.
        emit(state, fmt::format("{}{:>6}\n", ljust("  " + pluralize_type(type_name) + ":", 36), count));
        total += count;
    }
    emit(state, fmt::format("  {}{:>6}\n", ljust("Total:", 34), total));
    // The type counts and the success count come from the caller separately and need not agree.
    // With 100 successes, a total of 97 reports 3 items without a type, and a total of 103 reports
    // 3 counted under more than one. Equal figures add no note.
    if (total < success_count)
        emit(state, "  (Note: " + std::to_string(success_count - total) + " item(s) not categorized by type)\n");
    else if (total > success_count)
        emit(state, "  (Note: " + std::to_string(total - success_count) +
                        " item(s) appear in more than one type category)\n");
    emit(state, "\n");
}

}  // namespace vellumir::tally
