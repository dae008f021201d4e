// The sections about how items ended: failures, partial exports, successes with a caveat,
// fallback formats and archives that failed validation.

#include "companions/run/token_routing.hpp"
#include "companions/ledgers/temp_items_left.hpp"
#include "companions/ledgers/tile_settings_left.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"
#include "tally/detail.hpp"
#include "tally/report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace vellumir::tally {

using namespace detail;

namespace {

// ---- FAILED ITEMS ----

constexpr std::string_view kRedirectHint =
    "  >> The server returned a JSON/HTML redirect instead of\n"
    "     the expected data file. See Full_Log.log for details.\n";
constexpr std::string_view kFgdbHint =
    "  >> File Geodatabase items: ArcGIS sometimes returns\n"
    "     an HTML page with a JavaScript redirect to cloud\n"
    "     storage instead of the actual file. A browser\n"
    "     executes the JavaScript and downloads the file,\n"
    "     but the REST API receives only the HTML page.\n"
    "     These items may be downloadable from the item page.\n";
constexpr std::string_view kPermissionsHint =
    "  >> The server returned a permissions error (HTTP 403).\n"
    "     Check that these items can be accessed.\n";
constexpr std::string_view kAccessHint = "  >> Check that these items exist and you have access.\n";
constexpr std::string_view kCorruptHint =
    "  >> Item data may be corrupted. Check these items in\n"
    "     your portal.\n";

// Items the portal kept refusing (HTTP 429 or 503) after every retry share one group, however
// long each was asked to wait.
constexpr std::string_view kRateLimitGroup = "Refused by the portal's rate limit (HTTP 429 or 503) on every attempt";
constexpr std::string_view kRateLimitHint =
    "  >> The portal kept asking the backup to slow down. Every request\n"
    "     waited as long as the portal asked (at most 300 s) before it\n"
    "     was tried again. Lower thread_count or run the backup at a\n"
    "     quieter time; see Full_Log.log for each wait.\n";

// Looks the id up with find, so an item without a recorded reason gives false and no empty entry
// is added to the map. The lock lasts only for this call, so a later read of the same reason is a
// separate step.
bool refused_by_rate_limit(BackupState& state, const std::string& id) {
    std::lock_guard lock(state.threadLock);
    const auto it = state.failure_reasons.find(id);
    return it != state.failure_reasons.end() && is_refusal_text(it->second);
}

// The search is case-sensitive, so it works as a keyword test only because emit_hints lowers the
// text first and every needle is written in lower case. Keep new needles in lower case too.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

// The hint chunks for a failure reason: the first matching rule decides.
void emit_hints(BackupState& state, const std::string& reason, const std::vector<const PortalItem*>& items) {
    // Only the keyword rules use the lowered text. The rate-limit rule compares the reason as
    // passed in, which the caller has already put through sanitize_for_log, so it matches only
    // while that function leaves the text of kRateLimitGroup unchanged.
    const auto lower = pyfmt::py_lower(reason);
    if (reason == kRateLimitGroup) {
        emit(state, std::string(kRateLimitHint));
    } else if (contains_any(lower, {"json instead of", "json only"})) {
        emit(state, std::string(kRedirectHint));
        // One File Geodatabase in the group is enough to add the second hint, and it is added once
        // however many there are. An item with no type attribute simply does not match.
        if (std::any_of(items.begin(), items.end(),
                        [](const PortalItem* i) { return attr(*i, "type") == "File Geodatabase"; }))
            emit(state, std::string(kFgdbHint));
    } else if (contains_any(lower, {"permission", "403"})) {
        // This rule stands before the download and access rule because refusals often mention
        // both. A reason like "Download failed: 403" gets the permissions hint here and never
        // reaches the more general one.
        emit(state, std::string(kPermissionsHint));
    } else if (contains_any(lower, {"download", "access"})) {
        // A reason that says both "download" and "corrupt" stops here, so the corruption hint is
        // given only when none of the earlier keywords occur.
        emit(state, std::string(kAccessHint));
    } else if (contains_any(lower, {"corrupt"})) {
        emit(state, std::string(kCorruptHint));
    }
}

// ---- Success-with-warning sections ----

struct WarningSection {
    // Selects the section's items through _warning_items_sorted and is never printed, so it has to
    // match the flag under which the warning was recorded.
    std::string_view flag;
    std::string_view title;
    std::string_view explanation;  // lines and the closing empty line
    // Read only by emit_plain_warning_section. The count mismatch and unverified sections pass
    // their own literal to _results_item_line, so changing this field for those two changes
    // nothing in the report.
    bool include_type;
};

constexpr WarningSection kAttachments{
    "exported_without_attachments", "EXPORTED WITHOUT ATTACHMENTS",
    "The following items were exported without attachments due to a\n"
    "server-side error. The feature data is complete but\n"
    "photo/file attachments could not be included. See Full_Log.log\n"
    "for the full error response.\n\n",
    false};
constexpr WarningSection kResources{
    "exported_without_resources", "EXPORTED WITHOUT RESOURCES",
    "The following items were exported as JSON only. Item resources\n"
    "(embedded media, secondary config files, etc.) could not be downloaded.\n"
    "See Full_Log.log for details.\n\n",
    true};
constexpr WarningSection kCountMismatch{
    "export_count_mismatch", "RECORD COUNT MISMATCHES",
    "ArcGIS Online/Portal reported each of these exports as completed;\n"
    "Vellumir's own verification found the record counts\n"
    "below differ from what the live service reported (each mismatch\n"
    "was confirmed with a second count before being listed). A small\n"
    "difference is normal if the data was edited while the backup ran.\n"
    "A large shortfall may mean the server's export was incomplete; a\n"
    "large excess may mean duplicated rows. Check the items below and\n"
    "re-run the backup for them if the counts look wrong.\n\n",
    false};
constexpr WarningSection kUnverified{
    "export_not_verified", "CONTENTS NOT VERIFIED",
    "These items were downloaded, but their completeness could not be\n"
    "confirmed. Each entry states what could not be checked. The file\n"
    "was kept and is most likely fine - it simply was not verified.\n"
    "If any of these matter to you, open the file and confirm its\n"
    "contents.\n\n",
    false};
constexpr WarningSection kConnection{
    "conn_failure_warning", "CONNECTION FAILURES",
    "The following items failed due to network connectivity issues\n"
    "during export. This is typically a transient problem.\n\n",
    true};

// Caps how many layer counts are printed for one item; the layers beyond it are only counted in
// the tail of that line.
constexpr std::size_t kMaxLayerCounts = 12;
// Completes the sentence that starts with "Not confirmed because ", so it has to stay a lower-case
// clause without a closing full stop.
constexpr std::string_view kDefaultNotVerifiedReason =
    "the backup file or the live service could not be read to verify record counts";

// Kept apart from the item loop so that sections which print extra lines under each item can share
// the header and still write their own body.
void emit_warning_header(BackupState& state, const WarningSection& section) {
    emit_banner(state, std::string(section.title));
    emit(state, std::string(section.explanation));
}

// Keeps the items whose id is in the set.
std::vector<PortalItem> only_ids(std::vector<PortalItem> items, const ItemRegistry::IdSet& ids) {
    // Works on the caller's by-value copy and erases in place, which keeps the remaining items in
    // their sorted order. An item without an id cannot be matched against the set and is dropped
    // as well.
    std::erase_if(items, [&](const PortalItem& item) {
        const auto id = attr(item, "id");
        return !id || !ids.contains(*id);
    });
    return items;
}

// A plain list of item lines under the section's banner and explanation.
void emit_plain_warning_section(BackupState& state, const WarningSection& section,
                                const std::vector<PortalItem>& items) {
    // The test comes before the header, so a section with no items leaves no banner behind.
    // Callers that filter their list can therefore pass the result on without a check of their
    // own.
    if (items.empty()) return;
    emit_warning_header(state, section);
    for (const auto& item : items) emit(state, _results_item_line(item, "  ", "", section.include_type));
    emit(state, "\n");
}

// ---- Partial exports ----

constexpr std::string_view kFeaturesExplanation =
    "The following items were exported successfully, but some features had\n"
    "to be excluded from the File Geodatabase (named with a PARTIAL_ prefix)\n"
    "because they are corrupt or malformed in the source data. To try to\n"
    "catch that data, a full copy of the service was also attempted in\n"
    "GeoPackage (then Shapefile) and saved in a Supplements subfolder with a\n"
    "SUPPLEMENT_ prefix. That supplement is a best-effort data copy in\n"
    "another format - it omits attachments, is not restore-standard, and may\n"
    "still omit data the service itself cannot export. See Full_Log.log for\n"
    "details.\n\n";
// The closing sentence points the reader to an export error "below"; that is the line
// _append_results_excluded_layers writes under an item when a server error is stored for it.
constexpr std::string_view kLayersExplanation =
    "The following items exported, but one or more whole layers failed on\n"
    "the server and had to be dropped from the File Geodatabase (named with\n"
    "a PARTIAL_ prefix) so the rest of the service could export. To try to\n"
    "catch the dropped layer, a full copy of the service was also attempted\n"
    "in GeoPackage (then Shapefile) and saved in a Supplements subfolder with\n"
    "a SUPPLEMENT_ prefix. That supplement is a best-effort data copy in\n"
    "another format - it omits attachments, is not restore-standard, and may\n"
    "still omit the same layer if the service cannot export it at all. Fix\n"
    "the layer on the source service (see the export error below), then\n"
    "re-run.\n\n";

// Title, id and owner lines of a partial-export block.
std::string emit_item_head(BackupState& state, const PortalItem& item) {
    // The owner is optional and its line is left out when missing or empty, while title and id are
    // fetched as required. The title line is written before the id is read, so a failure on the id
    // leaves the title in the report, followed by the fallback line from guarded_block.
    const auto owner = attr(item, "owner");
    emit(state, "  " + required(item, "title") + "\n");
    const auto id = required(item, "id");
    emit(state, "    ID: " + id + "\n");
    if (owner && !owner->empty()) emit(state, "    Owner: " + *owner + "\n");
    // Handed back so that the calling section can use the same id as the key for its lookups of
    // features, layers, errors and supplement status.
    return id;
}

// One item's block under the guard the partial-export sections share: an item whose block
// cannot be rendered keeps what was written and ends with the fallback line and an empty line.
template <class Body>
void guarded_block(BackupState& state, const PortalItem& item, Body&& body) {
    // The body writes straight to the report, so nothing is rolled back when it throws. Only the
    // two exception types below are absorbed, which lets the loop go on to the next item; anything
    // else leaves the section.
    try {
        body();
    } catch (const ItemAttributeError&) {
        emit(state, fallback_line(item) + "\n");
    } catch (const nlohmann::json::type_error&) {
        emit(state, fallback_line(item) + "\n");
    }
}

// ---- Fallback family ----

struct FallbackGroup {
    // The flag picks the items and the label becomes the heading, as in "GeoPackage-only (3
    // items):".
    std::string_view flag;
    std::string_view label;
};
// The order of this table is the order in which the groups are printed.
// _append_results_fallback_exports builds one list per entry and pairs them by index.
constexpr FallbackGroup kFallbackGroups[] = {
    {"gpkg_only", "GeoPackage"},
    {"shp_only", "Shapefile"},
    {"csv_only", "CSV"},
};

}  // namespace

// Collects the failed items by reason, sorts the groups by size and prints each with its hints and
// its items in title order. The total in the first line is failed_count as the caller gives it,
// while the group sizes come from the registry's items, so the caller has to keep the two in step.
void _append_results_failed_items(BackupState& state, std::int64_t failed_count) {
    const auto registry = state.item_registry;
    // Without a registry the list is empty and the section is skipped, just as when nothing
    // failed.
    const auto items = registry ? registry->failed_items_with_obj() : std::vector<PortalItem>{};
    if (items.empty()) return;

    emit_banner(state, "FAILED ITEMS");
    emit(state, std::to_string(failed_count) + " item(s) could not be exported.\n");

    // Groups by reason text in order of first appearance; items without a reason apart. The groups
    // point into `items`, which outlives them.
    using Group = std::vector<const PortalItem*>;
    // The vector holds the order and the map finds a group by its reason. The map stores positions
    // instead of pointers because the vector may move its elements as it grows.
    std::vector<std::pair<std::string, Group>> groups;
    std::map<std::string, std::size_t> group_of;
    Group unknown;
    for (const auto& item : items) {
        const std::string id = required(item, "id");
        // The rate-limit test has to come first: it replaces the stored text with the shared group
        // name, and without it texts that differ only in the wait would each open a group.
        const auto reason = refused_by_rate_limit(state, id) ? std::string(kRateLimitGroup) : failure_reason_of(state, id);
        if (reason.empty()) {
            unknown.push_back(&item);
            continue;
        }
        // The position offered is the one a new group would take. For reasons A, B, A the map gets
        // A at 0 and B at 1; the third emplace inserts nothing and returns the entry for A, so the
        // item joins group 0.
        auto [it, fresh] = group_of.emplace(reason, groups.size());
        if (fresh) groups.emplace_back(reason, Group{});
        groups[it->second].second.push_back(&item);
    }
    // Largest group first, and the stable sort keeps groups of equal size in order of first
    // appearance: sizes A 1, B 3, C 1 print as B, A, C. The positions in group_of no longer apply
    // after this, so the map must not be used from here on.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });

    auto emit_lines = [&](const Group& group) {
        const auto by_title = stable_sorted_by(group, [](const PortalItem* item) { return title_key(*item); });
        for (const auto* item : by_title) emit(state, _results_item_line(*item, "    "));
    };
    for (const auto& [stored_reason, group] : groups) {
        // Cleaning happens only at print time and grouping uses the stored text, so two reasons
        // that differ before cleaning keep separate groups even if they print alike.
        const auto reason = sanitize_for_log(stored_reason);
        emit(state, "\n  " + reason + " (" + std::to_string(group.size()) + " items):\n");
        emit_hints(state, reason, group);
        emit_lines(group);
    }
    // Items without a reason come last whatever their number, because they were kept out of the
    // sort, and they get no hints since there is no text to match.
    if (!unknown.empty()) {
        emit(state, "\n  Unknown reason (" + std::to_string(unknown.size()) + " items):\n");
        emit_lines(unknown);
    }
    emit(state, "\n");
}

// Like the other sections, it writes nothing at all when its list is empty, so the order of calls
// decides the report's layout without leaving gaps.
void _append_results_token_withheld(BackupState& state) {
    const auto hosts = withheld_hosts_with_causes(state);
    if (hosts.empty()) return;
    emit_banner(state, "TOKEN WITHHELD FROM THESE HOSTS");
    emit(state, std::string(kTokenWithheldExplanation) + "\n");
    for (const auto& host : hosts) emit(state, "  " + sanitize_for_log(host) + "\n");
    emit(state, "\n");
}

void _append_results_temp_items_left(BackupState& state) {
    const auto items = temp_items_left(state);
    if (items.empty()) return;
    emit_banner(state, "TEMPORARY ITEMS LEFT ON THE PORTAL");
    // The number is taken from the same list that is printed below, so the count and the lines
    // agree.
    emit(state, std::to_string(items.size()) +
                    " temporary export item(s) this backup made on the portal could not be deleted:\n");
    for (const auto& item : items) emit(state, _results_item_line(item));
    emit(state, std::string(kTempItemsLeftAdvice) + "\n\n");
}

void _append_results_temp_items_unconfirmed(BackupState& state) {
    const auto items = temp_items_unconfirmed(state);
    if (items.empty()) return;
    emit_banner(state, "ITEMS NOT CONFIRMED AS TEMPORARY (NOT DELETED)");
    emit(state, std::to_string(items.size()) +
                    " item(s) named as this backup's temporary export items could not be confirmed on the portal:\n");
    // The cause is looked up for each item by its id and turned into a note on the same line, so
    // two items in this list can carry different explanations.
    for (const auto& item : items) emit(state, "  ID: " + item.id.str() + temp_item_unconfirmed_note(temp_item_unconfirmed_why(state, item.id.str())) + "\n");
    emit(state, std::string(kTempItemsUnconfirmedAdvice) + "\n\n");
}

void _append_results_tile_settings_left(BackupState& state) {
    const auto services = tile_settings_left(state);
    if (services.empty()) return;
    emit_banner(state, "TILE SETTINGS LEFT ON THE PORTAL");
    emit(state, std::to_string(services.size()) +
                    " tile service(s) whose export settings this backup raised could not be put back:\n");
    for (const auto& service : services) {
        // The title brings its own trailing space, so a service without one has no stray gap: "
        // Roads (ID: 7)" with a title, "  (ID: 7)" without.
        emit(state, "  " + (service.title.empty() ? std::string() : service.title + " ") + "(ID: " + service.id + ")\n");
        // Gives one line per setting with the value it should return to, so that someone can
        // restore the service by hand.
        for (const auto& [setting, value] : service.settings)
            emit(state, "    " + setting + ": put back to " + value + "\n");
    }
    emit(state, std::string(kTileSettingsLeftAdvice) + "\n\n");
}

void _append_results_partial_exports(BackupState& state) {
    const auto items = _warning_items_sorted(state, "exported_with_exceptions", true);
    if (items.empty()) return;
    emit_banner(state, "PARTIAL EXPORTS (some features excluded)");
    emit(state, std::string(kFeaturesExplanation));
    for (const auto& item : items) {
        guarded_block(state, item, [&] {
            const auto id = emit_item_head(state, item);
            // An item with no stored features still gets its head and supplement status; only the
            // layer lines are left out.
            if (const auto entry = lookup(state, state.corrupt_features, id)) {
                // The stored value is JSON and is expected to map each layer to a list of feature
                // ids. Any other shape is turned into the exception that guarded_block absorbs, so
                // one bad entry costs only its own block.
                if (!entry->is_object())
                    throw ItemAttributeError("excluded features of " + id + " are not a layer mapping");
                for (const auto& [layer, features] : entry->items()) {
                    // The conversion throws a type_error if the value is not an array or holds
                    // something other than numbers, and guarded_block catches that too. Layers
                    // already printed stay in the report. The ids are sorted as numbers, so 30, 4,
                    // 12 prints as 4, 12, 30.
                    auto ids = features.get<std::vector<std::int64_t>>();
                    std::sort(ids.begin(), ids.end());
                    emit(state, fmt::format("    Layer {}: excluded feature IDs: {}\n", layer, fmt::join(ids, ", ")));
                }
            }
            // Comes after the layer lines, so an item whose features cannot be read ends with the
            // fallback line and shows no supplement status.
            _append_supplement_status(state, id);
            emit(state, "\n");
        });
    }
}

void _append_results_excluded_layers(BackupState& state) {
    const auto items = _warning_items_sorted(state, "exported_with_excluded_layers", true);
    if (items.empty()) return;
    emit_banner(state, "PARTIAL EXPORTS (layers excluded)");
    emit(state, std::string(kLayersExplanation));
    for (const auto& item : items) {
        guarded_block(state, item, [&] {
            const auto id = emit_item_head(state, item);
            // An empty list is treated like a missing one, so the label never appears with nothing
            // after it. Names are printed in the order they are stored.
            if (const auto layers = lookup(state, state.excluded_layers, id); layers && !layers->empty()) {
                emit(state, fmt::format("    Excluded layer(s): {}\n", fmt::join(*layers, ", ")));
            }
            // The text comes from the server, so it goes through sanitize_for_log before it enters
            // the report, as the other server messages here do.
            if (const auto error = lookup(state, state.server_errors, id); error && !error->empty())
                emit(state, "    Export error: " + sanitize_for_log(*error) + "\n");
            _append_supplement_status(state, id);
            emit(state, "\n");
        });
    }
}

void _append_results_attachment_warnings(BackupState& state) {
    // The flag is read from the same constant that supplies the title and explanation, so the
    // items selected and the text above them cannot drift apart.
    emit_plain_warning_section(state, kAttachments, _warning_items_sorted(state, kAttachments.flag, true));
}

void _append_results_resource_warnings(BackupState& state) {
    emit_plain_warning_section(state, kResources, _warning_items_sorted(state, kResources.flag, true));
}

void _append_results_count_mismatch_warnings(BackupState& state) {
    const auto items = _warning_items_sorted(state, kCountMismatch.flag, true);
    if (items.empty()) return;
    emit_warning_header(state, kCountMismatch);
    for (const auto& item : items) {
        emit(state, _results_item_line(item, "  ", "", false));
        // This loop has no guarded_block around it, so a missing id becomes an empty one instead
        // of being fetched as required.
        const auto id = attr(item, "id").value_or("");
        if (const auto layers = lookup(state, state.count_mismatch_layers, id); layers && !layers->empty()) {
            std::vector<std::string> texts;
            for (const auto& [layer, count] : *layers) {
                if (texts.size() == kMaxLayerCounts) break;
                // A layer whose count is not known is still listed, with the text of kNone in
                // place of a number.
                texts.push_back("id " + std::to_string(layer) + ": " +
                                (count ? std::to_string(*count) : std::string(pyfmt::kNone)));
            }
            std::string tail;
            // With 15 layers the loop above stops after 12 and the tail reads ", and 3 more"; with
            // exactly 12 there is no tail. The comparison also keeps the unsigned subtraction from
            // wrapping round.
            if (layers->size() > kMaxLayerCounts)
                tail = ", and " + std::to_string(layers->size() - kMaxLayerCounts) + " more (see Full_Log.log)";
            emit(state, fmt::format("    Live count per layer/table: {}{}\n", fmt::join(texts, ", "), tail));
        }
        if (const auto detail = lookup(state, state.count_mismatch_detail, id)) {
            // The stored pair holds the service's count first and the backup's second. Swapping
            // them would turn missing records into duplicates in the report.
            const auto [service, backup] = *detail;
            const std::string counts =
                "    Service: " + std::to_string(service) + " records | Backup: " + std::to_string(backup) + " records";
            // The larger number is always the one subtracted from, so the difference is never
            // negative: service 100 and backup 120 gives "Extra: 20", service 100 and backup 90
            // gives "Missing: 10".
            if (backup > service)
                emit(state, counts + " | Extra: " + std::to_string(backup - service) + " (possible duplication)\n");
            else
                emit(state, counts + " | Missing: " + std::to_string(service - backup) + "\n");
        }
    }
    emit(state, "\n");
}

void _append_results_unverified_warnings(BackupState& state) {
    const auto registry = state.item_registry;
    auto items = _warning_items_sorted(state, kUnverified.flag, true);
    // The flag alone is not enough: an item is listed only if the registry also counts it among
    // its unverified successes. This has to run before the empty test, or a list filtered down to
    // nothing would still print its header.
    if (registry) items = only_ids(std::move(items), registry->unverified_success_ids());
    if (items.empty()) return;
    emit_warning_header(state, kUnverified);
    for (const auto& item : items) {
        emit(state, _results_item_line(item, "  ", "", false));
        // A check's verdict and a server token's note are two causes: each keeps its own line.
        std::vector<std::string> reasons;
        if (registry)
            if (const auto record = registry->get(attr(item, "id").value_or("")))
                for (const auto& noted : {record->not_verified_reason(), record->token_note()}) {
                    // Texts are compared after cleaning, so two causes that read the same in the
                    // report give one line. A text that is empty once cleaned is dropped too.
                    auto reason = noted.empty() ? std::string() : sanitize_for_log(noted);
                    if (!reason.empty() && std::find(reasons.begin(), reasons.end(), reason) == reasons.end())
                        reasons.push_back(std::move(reason));
                }
        // Guarantees at least one line per item, which covers a missing registry, an item without
        // a record and a record with neither text filled in.
        if (reasons.empty()) reasons.emplace_back(kDefaultNotVerifiedReason);
        for (const auto& reason : reasons) emit(state, "    Not confirmed because " + reason + "\n");
    }
    emit(state, "\n");
}

void _append_results_connection_failures(BackupState& state) {
    const auto registry = state.item_registry;
    auto items = _warning_items_sorted(state, kConnection.flag, false);
    // Narrows the flagged items to those the registry still counts as failed, so an item that met
    // a connection error but is not in the failed set is not reported as lost.
    if (registry) items = only_ids(std::move(items), registry->failed_ids());
    emit_plain_warning_section(state, kConnection, items);
}

void _append_results_bad_zips(BackupState& state) {
    // This notice is independent of the list below: it is printed even when no bad archive was
    // found, since a check that stopped early cannot vouch for the rest.
    if (state.zip_validation_incomplete.load()) {
        emit_banner(state, "WARNING: ZIP VALIDATION INCOMPLETE");
        emit(state,
             "Some backed-up zip files could not be verified before the validation step timed out (this can happen "
             "on a very large backup over a slow network location). The backup data is on disk, but its integrity "
             "was not fully checked. Re-run validation, or open the backup folder on faster/local storage to confirm "
             "the archives.\n\n");
    }
    // A local copy, so it can be moved into the sort below without disturbing the list in the
    // state.
    auto bad = snapshot(state, state.bad_zips);
    if (bad.empty()) return;
    emit_banner(state, "WARNINGS");
    emit(state, "The following zip files failed the validity check.\n\n");
    // Sorting on the lowered label puts "a.zip" before "B.zip", where a plain comparison would put
    // capitals first.
    const auto sorted = stable_sorted_by(std::move(bad), [](const BadZip& z) { return pyfmt::py_lower(z.label); });
    for (const auto& zip : sorted) {
        emit(state, "  " + zip.label + "\n");
        if (zip.detail && !zip.detail->empty())
            emit(state, "    Server response: " + sanitize_for_log(*zip.detail) + "\n");
    }
    emit(state, "\n");
}

void _append_results_timed_out(BackupState& state) {
    const auto timed_out = _warning_items_sorted(state, "timed_out_during_export");
    if (timed_out.empty()) return;
    // A timed-out item was selected, so the registry exists.
    const auto registry = state.item_registry;
    const auto gpkg = registry->warning_ids("gpkg_only");
    const auto csv = registry->warning_ids("csv_only");
    const auto shp = registry->warning_ids("shp_only");

    // The format is held as a view of a string literal, which lives as long as the program, so
    // nothing has to own it.
    std::vector<std::pair<PortalItem, std::string_view>> kept;
    for (const auto& item : timed_out) {
        const auto id = required(item, "id");
        // The order of these tests settles the label when an item carries several flags: one
        // marked both gpkg_only and csv_only is listed once, as GeoPackage. A timed-out item with
        // none of the three flags is left out, because the text below says a smaller format was
        // exported.
        if (gpkg.contains(id))
            kept.emplace_back(item, "GeoPackage");
        else if (shp.contains(id))
            kept.emplace_back(item, "Shapefile");
        else if (csv.contains(id))
            kept.emplace_back(item, "CSV");
    }
    // A second test is needed because every timed-out item may have been left out above. All ids
    // are read before the banner, so a failure on one leaves no half-written section.
    if (kept.empty()) return;

    emit_banner(state, "TIMED OUT DURING FGDB EXPORT");
    emit(state, std::to_string(kept.size()) +
                    " item(s) timed out during File Geodatabase export\n"
                    "and were exported in a smaller format (GeoPackage, Shapefile, or CSV) instead.\n"
                    "Increasing the timeout value may allow FGDB export to succeed.\n\n");
    for (const auto& [item, format] : kept)
        emit(state, _results_item_line(item, "  ", " [exported as " + std::string(format) + "]"));
    emit(state, "\n");
}

void _append_results_fallback_exports(BackupState& state) {
    // One list per entry of kFallbackGroups, in the same order; the printing loop relies on this
    // when it uses one index for both. An item carrying two flags appears under both groups.
    std::vector<std::vector<PortalItem>> lists;
    for (const auto& group : kFallbackGroups) lists.push_back(_warning_items_sorted(state, group.flag));
    if (std::all_of(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); })) return;

    // Reading the registry without a null test relies on the return above: at least one list has
    // items, and those were selected through the registry.
    const auto timed_out = state.item_registry->warning_ids("timed_out_during_export");
    bool any_timed_out = false;
    // All groups are scanned before anything is printed, because the explanation of the [TIMEOUT]
    // mark stands above the first group and should appear only if some item will carry it.
    for (const auto& list : lists)
        for (const auto& item : list) any_timed_out = any_timed_out || timed_out.contains(required(item, "id"));

    emit_banner(state, "FALLBACK EXPORTS");
    emit(state,
         "File Geodatabase export failed for these items, so they were\n"
         "exported in a fallback format instead. A fallback file is a data\n"
         "copy, not a full backup: it does not include attachments, Esri\n"
         "domains, subtypes, or relationship classes, and the restore\n"
         "procedures assume a File Geodatabase. Treat these items as\n"
         "incompletely backed up. The export error for each one is listed\n"
         "below. Resolve it on the source service and re-run to get a full\n"
         "export.\n");
    if (any_timed_out)
        emit(state,
             "Items marked [TIMEOUT] failed due to timeout - consider\n"
             "increasing the timeout value in your backup configuration.\n");
    emit(state, "\n");

    for (std::size_t g = 0; g < lists.size(); ++g) {
        if (lists[g].empty()) continue;
        emit(state, std::string(kFallbackGroups[g].label) + "-only (" + std::to_string(lists[g].size()) + " items):\n");
        for (const auto& item : lists[g]) {
            const auto id = required(item, "id");
            emit(state, _results_item_line(item, "  ", timed_out.contains(id) ? " [TIMEOUT]" : "", false));
            if (const auto error = lookup(state, state.server_errors, id); error && !error->empty())
                emit(state, "      FGDB export error: " + sanitize_for_log(*error) + "\n");
        }
    }
    emit(state, "\n");
}

void _append_results_upgraded_after_fallback(BackupState& state) {
    // The order of the lists gives both the print order and the label that wins when an item is in
    // more than one of them.
    const std::pair<const std::vector<PortalItem>*, std::string_view> lists[] = {
        {&state.exported_after_gpkg, "GeoPackage"},
        {&state.exported_after_shp, "Shapefile"},
        {&state.exported_after_csv, "CSV"},
    };
    std::vector<std::pair<PortalItem, std::string_view>> taken;
    std::set<std::string> seen;
    for (const auto& [list, label] : lists) {
        for (const auto& item : snapshot(state, *list)) {
            const auto id = attr(item, "id");
            // The tests run left to right, so the id is only dereferenced and recorded once it is
            // known to exist. An item in both the GeoPackage and CSV lists is taken from the first
            // and skipped in the second, so its initial format reads GeoPackage. Items without an
            // id cannot be checked for repeats and are skipped.
            if (!id || id->empty() || !seen.insert(*id).second) continue;
            taken.emplace_back(item, label);
        }
    }
    if (taken.empty()) return;

    // The count is taken after repeats are removed, so it matches the number of entries printed
    // below.
    emit_banner(state, "UPGRADED AFTER FALLBACK (" + std::to_string(taken.size()) + ")");
    emit(state,
         "These items first exported in a fallback format, then a retry\n"
         "completed the full File Geodatabase. The FGDB is the kept file;\n"
         "the earlier fallback file was replaced.\n\n");
    for (const auto& [item, label] : taken) {
        emit(state, _results_item_line(item, "  ", "", false));
        emit(state, "    Initial format: " + std::string(label) + "\n");
    }
    emit(state, "\n");
}

}  // namespace vellumir::tally
