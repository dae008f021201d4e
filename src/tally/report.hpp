#pragma once
// The results report: the section writers of "Results.txt" and the operations they share.
//
// Every writer takes the run state first, reads the item registry and the state's tables, and
// appends its section to `state.results_log`, one chunk per append, each chunk ending in "\n";
// it changes nothing else. A section with nothing to report appends nothing. The results builder
// calls the writers once each, in the order of report_writers(). A writer catches only the
// errors its section tolerates (an item whose line cannot be built is listed by a fallback line);
// any other error reaches the caller, and the chunks appended before it stay.
//
// Locking: the writers take `threadLock` for each read of a state table and each append, never
// around a registry query, so abandoned workers that still record outcomes cannot race them.

#include "companions/run/config.hpp"
#include "companions/run/item_state.hpp"
#include "companions/item/portal_item.hpp"
#include "companions/run/state.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumir::tally {

// (key, count) pairs in the order the results builder added them.
using Counts = std::vector<std::pair<std::string, std::int64_t>>;

// ---- Shared operations ----

// One item line ending in "\n": prefix, title, " [type]" (when include_type), " (", "Owner: o, "
// (when the item has an owner), "ID: id", ")", suffix. An item whose title, type or id is missing
// gives prefix + "<item details unavailable> (ID: <id or ?>)\n" instead.
std::string _results_item_line(const PortalItem& item, std::string_view prefix = "  ", std::string_view suffix = "",
                               bool include_type = true);
// The items the registry records as skipped with the category, by lower-cased title (untitled
// first, ties in registry order); empty without a registry.
std::vector<PortalItem> _skip_items_sorted(const BackupState& state, SkipCategory skip_cat);
// The items whose record carries the warning flag (only the successes with success_only), sorted
// as above; empty without a registry.
std::vector<PortalItem> _warning_items_sorted(const BackupState& state, std::string_view flag_name,
                                              bool success_only = false);
// The supplement status line of one item, for the two partial-export sections.
void _append_supplement_status(BackupState& state, const std::string& item_id);

// ---- The run's scope ----

// One line of what narrowed the run, as the report's header and the console summary (and the
// short report of a run that found nothing) show it: a label ("Scope", "Filters") and its text.
struct ScopeLine {
    std::string label;
    std::string text;
};
// What kept the run from backing up the whole organization, so that a night that saved little
// says why: a run limited to the account's own items, with the role that limited it (or
// nonadmin_version, set by hand); and the filters that matched no item: each of `tags` that no
// discovered item carries, or, when discovery kept no item at all, the filters it applied, which
// together matched none. Empty for an organization-wide run whose filters all matched.
std::vector<ScopeLine> _run_scope_lines(BackupState& state, const BackupConfig& config);

// ---- Section writers, in report order ----

void _append_results_header(BackupState& state, const BackupConfig& config, const std::string& start_formatted,
                            const std::string& now_formatted, const std::string& duration_str,
                            const std::string& size_str);
void _append_results_summary_counts(BackupState& state, std::int64_t success_count, std::int64_t failed_count,
                                    std::int64_t excluded_count, const Counts& excl_counts,
                                    const BackupConfig& config);
void _append_results_items_by_type(BackupState& state, const Counts& type_counts, std::int64_t success_count);
void _append_results_failed_items(BackupState& state, std::int64_t failed_count);
// Every host the run sent no token to at any time (the token router's host history), each once,
// with how it stands at the end: the cause, or when a server token came for it later; the items
// whose services there refused a read without it, and could not be done again, name the same
// reason among the failures and the contents not verified.
void _append_results_token_withheld(BackupState& state);
inline constexpr std::string_view kTokenWithheldExplanation =
    "The portal token was not sent to these hosts, nor a server token the portal issued, for a while or "
    "for the whole run: each is named with the cause its requests still went without a token for at the "
    "end, or with the time a server token came for it later. Their services were read without a token "
    "meanwhile; an item whose service refused that names the cause above, unless it was done again "
    "once the token came.";
// This run's temporary export items its clean-ups could not delete (`temp_items_left`), each named
// with its title and id, and what the administrator can do about them.
void _append_results_temp_items_left(BackupState& state);
// What to do about such items; the console summary says the same.
inline constexpr std::string_view kTempItemsLeftAdvice =
    "They hold a copy of your data and use portal storage. Delete them in the portal's content "
    "(search for the IDs above), or leave them to a later backup, which removes them once they are "
    "three days old.";
// The items an export answer named as this run's temporary items that the end-of-run clean-up
// could not confirm on the portal, and so did not delete (`temp_items_unconfirmed`). Each is named
// by its id only: the title recorded for it is what the export asked for, not what the portal
// holds, and the failed lookup showed none.
void _append_results_temp_items_unconfirmed(BackupState& state);
// What each such item's line says after its id (why it was not confirmed; `why` empty: its lookup
// failed), and what to do about them; the console summary says the same.
inline std::string temp_item_unconfirmed_note(const std::string& why) {
    return " - no title shown (" + (why.empty() ? std::string("the portal lookup failed") : why) +
           "); check this item before deleting it";
}
inline constexpr std::string_view kTempItemsUnconfirmedAdvice =
    "An export's answer named each of them as the temporary item it made, but the portal did not "
    "confirm it, so this backup left them alone: one may be an item of your own. Find each by its ID "
    "in the portal's content and check it before deleting it.";
// The tile services whose export settings this run raised and could not put back
// (`tile_settings_left`), each named with its title and id and the settings with the values to
// put back, and what the administrator can do about them.
void _append_results_tile_settings_left(BackupState& state);
// What to do about such settings; the console summary says the same.
inline constexpr std::string_view kTileSettingsLeftAdvice =
    "The portal refused to put them back, so more tiles can be exported from these services than "
    "before the backup. Set each setting above back to its value in the service's settings on the "
    "portal; a later backup does not do it.";
void _append_results_bad_zips(BackupState& state);
void _append_results_connection_failures(BackupState& state);
void _append_results_timed_out(BackupState& state);
void _append_results_fallback_exports(BackupState& state);
void _append_results_upgraded_after_fallback(BackupState& state);
void _append_results_partial_exports(BackupState& state);
void _append_results_excluded_layers(BackupState& state);
void _append_results_attachment_warnings(BackupState& state);
void _append_results_resource_warnings(BackupState& state);
void _append_results_count_mismatch_warnings(BackupState& state);
void _append_results_unverified_warnings(BackupState& state);
void _append_results_empty_services(BackupState& state);
void _append_results_reference_services(BackupState& state);
void _append_results_service_definitions(BackupState& state);
void _append_results_non_exportable(BackupState& state);
void _append_results_invalid_items(BackupState& state);
void _append_results_no_file_items(BackupState& state);
void _append_results_empty_forms(BackupState& state);
void _append_results_empty_items(BackupState& state);
void _append_results_ba_configs(BackupState& state);
void _append_results_too_many_tiles(BackupState& state);
void _append_results_nonexistent(BackupState& state);
void _append_results_excluded_by_filter(BackupState& state, const BackupConfig& config);
void _append_results_offline_relics(BackupState& state);
void _append_results_other_skipped(BackupState& state);
void _append_results_unsupported_types(BackupState& state);
void _append_results_path_warnings(BackupState& state);
void _append_results_footer(BackupState& state);

// ---- The writers as the results builder calls them ----

// What the results builder computes once and hands to the writers that take more than the state.
struct ReportFigures {
    std::string start_formatted;
    std::string now_formatted;
    std::string duration_str;
    std::string size_str;
    std::int64_t success_count = 0;
    std::int64_t failed_count = 0;
    std::int64_t excluded_count = 0;  // item_count - success_count - failed_count, not clamped
    Counts excl_counts;               // short exclusion keys and "subcategory_total"
    Counts type_counts;               // item-type name -> successes
};

struct ReportWriter {
    std::string_view name;  // "_append_results_header", ...
    void (*write)(BackupState& state, const BackupConfig& config, const ReportFigures& figures);
};

// The 32 writers in report order, each passing on the arguments its section takes.
std::span<const ReportWriter> report_writers();

}  // namespace vellumir::tally
