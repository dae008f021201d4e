// Routing by item type, and the choice between Item Export and replica creation for feature
// services.

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/net/session.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/run/config.hpp"
#include "companions/ledgers/export_preferences.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/item/item_types.hpp"
#include "companions/run/state.hpp"
#include "companions/run/console.hpp"
#include "companions/text/pyfmt.hpp"
#include "courier/detail.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/routes.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/verification/verification.hpp"

namespace vellumir::courier::detail {

using logging::root;
using harvest::_sanitize_error;

namespace {

// Portal for ArcGIS: an item of this size or more goes to replica creation.
constexpr std::int64_t kItemExportSizeLimit = 8'000'000'000;

// Only for trace lines. A missing answer prints as "None", which keeps it apart from an empty
// string, the answer of a route that ended without an export.
std::string answer_text(const std::optional<std::string>& answer) { return answer ? *answer : "None"; }

// The token as a query parameter: the one the run's token router gives `url`, if any.
std::string token_query(const BackupState& state, const std::string& url) {
    // The result starts with "&", so `url` must already carry a query string; the callers end
    // theirs in "?f=pjson" or "?f=json". With no token for the address nothing is appended and the
    // request goes out as it stands.
    const auto token = token_for_url(state, url);
    if (token.empty()) return {};
    return "&token=" + url_encode(token);
}

// Throws when there is no session, and lets errors of the request and of the JSON parsing pass
// through. Both callers catch them: item_size falls back to a default and the capabilities probe
// sends the item to retry.
nlohmann::json fetch_json(const BackupState& state, const std::string& url, double read_timeout) {
    if (!state.session) throw std::runtime_error("the run has no HTTP session");
    HttpRequest req;
    req.url = url + token_query(state, url);
    req.connect_timeout = 10;
    req.read_timeout = read_timeout;
    // The predicate reads the run's cancel flag at the time it is called, so a cancellation that
    // comes after the request was started is still seen.
    return request_past_refusals(*state.session, req, [&state] { return state.is_cancelled(); }).json();
}

// A numeric, non-negative size in the item's record.
std::optional<std::int64_t> recorded_size(const nlohmann::json& record) {
    // A record that is not an object takes the same way out as one without the field: no size,
    // which makes item_size go on to its next source.
    const auto it = record.is_object() ? record.find("size") : record.end();
    if (it == record.end()) return std::nullopt;
    return json_integer(*it, 0);
}

// Tries the record already in hand first, and asks the portal only when that has no usable size.
// If the answer has none either, or the request fails, the size is 1. That is below
// kItemExportSizeLimit, so an item of unknown size on Portal for ArcGIS goes to Item Export.
std::int64_t item_size(const BackupState& state, const PortalItem& item) {
    if (auto size = recorded_size(item.raw)) return *size;
    try {
        // For ArcGIS Online the base comes from the configured online endpoints, not from the
        // portal address of the run.
        const std::string base = state.is_agol ? auth::online_endpoints().portal_base_url : state.portal_url;
        const auto answer = fetch_json(state, base + "/sharing/rest/content/items/" + url_encode(item.id) + "?f=pjson", 60);
        return recorded_size(answer).value_or(1);
    } catch (const std::exception&) {
        return 1;
    }
}

// Whole keywords are compared, case included: "hosted service" would not match "Hosted Service".
bool has_keyword(const PortalItem& item, std::string_view keyword) {
    return std::find(item.typeKeywords.begin(), item.typeKeywords.end(), keyword) != item.typeKeywords.end();
}

// The side files of an item that is not exported: description and thumbnail.
void save_reference_files(const StatePtr& state, const ConfigPtr& config, const PortalItem& item) {
    // Description and thumbnail each have their own try block, so a description that fails does
    // not stop the thumbnail from being tried. Neither failure leaves this function, and the
    // caller goes on to record the item as skipped.
    const std::string safe_title = sanitize_title(item.title, state->replace_list);
    const std::string folder = get_folder_for_path(*state, *config, item);
    try {
        harvest::route_item_description(state, *config, item, item.id, safe_title, folder);
    } catch (const std::exception& e) {
        root().warning("Could not save description for " + item.title + ": " + _sanitize_error(e));
    }
    try {
        harvest::route_thumbnail(state, *config, item, folder);
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG, fmt::format("Thumbnail download failed for referenced {}; item is otherwise saved.",
                                                         item.id.empty() ? "?" : item.id));
    }
}

}  // namespace

// Sends the item to the first route whose type test matches and hands back that route's answer.
// Types without a route are recorded here as skipped, with a row of their own, and answer an empty
// string. That differs from nullopt, which _route_feature_service gives for an item it has queued
// for another try.
std::optional<std::string> _process_item_type_routing(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                                      int turn, const CsvWriterPtr& csv_writer, const CsvFilePtr& csv_file,
                                                      const std::string& folder_for_path) {
    trace(item, "ROUTING", "turn=" + std::to_string(turn));
    const std::string& type = item.type;
    if (same_item_type(type, "Feature Service"))
        return _route_feature_service(state, config, item, turn, csv_writer, csv_file, folder_for_path);
    // The order of these tests decides: a type listed in more than one of the sets takes the first
    // route that matches.
    if (ItemTypes::download_with_static.contains(type)) return harvest::download_static(state, config, item, folder_for_path, 1);
    if (ItemTypes::download_SM_EXP.contains(type))
        return harvest::download_json_with_resources(state, config, item, folder_for_path, 1);
    if (ItemTypes::export_TILES.contains(type)) return harvest::export_tiles(state, config, item, folder_for_path);

    std::string result;
    // Only the reference types below change this category; developer credentials and types outside
    // the backup both keep UNSUPPORTED_TYPE.
    SkipCategory category = SkipCategory::UNSUPPORTED_TYPE;
    if (ItemTypes::reftypes.contains(type)) {
        result = "Reference-only item type (description saved)";
        category = SkipCategory::REFERENCED_SERVICE;
        save_reference_files(state, config, item);
        print_line(state.get(), stamp() + " [REF] " + item.title + " (" + type + ") - reference-only (description saved)." +
                                    position(*state));
        root().info(item.title + " (" + type + ") - reference-only, description saved." + position(*state));
    } else if (same_item_type(type, "Application") || same_item_type(type, "API Key")) {
        result = "Developer credential (not content)";
        print_line(state.get(), stamp() + " [SKIP] " + item.title + " skipped. '" + type +
                                    "' items are developer credentials (OAuth/API registrations), not web apps or content." +
                                    position(*state));
        root().info(item.title + " skipped. '" + type + "' items are developer credentials, not content." + position(*state));
    } else {
        result = "Item type not included in backups";
        const std::string line = item.title + " skipped. " + type + "s are not included in backups." + position(*state);
        print_line(state.get(), stamp() + " [SKIP] " + line);
        root().info(line);
    }
    // The same text goes to the skip record and to the item's row, so the two agree on the reason.
    harvest::_mark_item_skipped(state, item, result, {.skip_category = category});
    write_row(state, item, result, csv_writer, csv_file);
    return std::string();
}

// Chooses between Item Export and a replica in this order: no "Hosted Service" keyword, no right
// to use Item Export, shared through a group by another owner, then the platform. On ArcGIS Online
// the stored preference decides the last step, on Portal for ArcGIS the size. Answers nullopt when
// the item was queued for retry, an empty string when only the definition route was taken,
// otherwise the answer of the chosen method.
std::optional<std::string> _route_feature_service(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                                  int turn, const CsvWriterPtr& csv_writer, const CsvFilePtr& csv_file,
                                                  const std::string& folder_for_path) {
    const std::int64_t size = item_size(*state, item);
    std::optional<std::string> result = std::string();
    // Both methods are wrapped so that nothing runs until a branch calls one. Item Export receives
    // the caller's turn, while a replica is started with 1 whatever the turn is.
    auto export_fs = [&] { return harvest::export_fs(state, config, item, folder_for_path, turn); };
    auto replica = [&] { return harvest::create_replica(state, config, item, folder_for_path, 1); };

    if (!has_keyword(item, "Hosted Service")) {
        result = export_fs();
    } else {
        // Names compare case-folded: a user's own service must not pass for another owner's.
        const bool group_shared_non_owner = state->group_shared_item_groups.contains(item.id) &&
                                            pyfmt::casefold(item.owner) != pyfmt::casefold(config->username);
        // Items shared by another owner skip the permission test, because the capabilities probe
        // below decides for them.
        if (!group_shared_non_owner && !harvest::_can_use_item_export(state, item, config.get())) {
            result = replica();
            trace(item, "EXIT_PROCESS_ITEM", "outcome=nonowner_custom_role_replica result=" + answer_text(result));
            // This branch returns before the common ending of the function, so it has to mark the
            // success itself.
            if (result && *result == "Success") harvest::_mark_item_success(state, item);
            return result;
        }
        if (group_shared_non_owner) {
            bool probe_failed = false;
            std::string capabilities;
            // Without an address there is nothing to ask, and the item is treated like one whose
            // probe failed.
            if (item.url.empty()) {
                probe_failed = true;
            } else {
                try {
                    const auto answer = fetch_json(*state, item.url + "?f=json", 30);
                    if (!answer.is_object()) throw std::runtime_error("the service answered JSON that is not an object");
                    // ArcGIS REST services can report an error inside an ordinary JSON answer.
                    // Without this test such an answer would leave `capabilities` empty and look
                    // like a service with neither Extract nor Sync. An answer without an error
                    // whose capabilities are absent or null does count as having neither.
                    if (answer.contains("error")) {
                        probe_failed = true;
                    } else if (auto it = answer.find("capabilities"); it != answer.end() && !it->is_null()) {
                        capabilities = it->is_string() ? it->get<std::string>() : pyfmt::py_str_value(*it);
                    }
                } catch (const std::exception& e) {
                    probe_failed = true;
                    root().info("Capabilities probe failed for " + item.id + " (" +
                                (item.title.empty() ? std::string("unknown") : item.title.str()) + "): " + _sanitize_error(e) +
                                ". Routing to retry rather than mis-classifying as no-Extract/Sync.");
                }
            }
            // Plain substring tests, case included. "Query,Sync" leads to a replica,
            // "Query,Extract" to the choice by platform, and "Query" alone to the definition-only
            // branch.
            const bool has_extract = capabilities.find("Extract") != std::string::npos;
            const bool has_sync = capabilities.find("Sync") != std::string::npos;
            if (probe_failed) {
                {
                    // The queue is shared between threads, so the push happens under threadLock.
                    // The inner block releases the lock before the failure reason is stored.
                    std::lock_guard lock(state->threadLock);
                    state->right_back_through.push_back(item);
                }
                harvest::_store_failure_reason(state, item.id, "Capabilities probe failed; routed to retry");
                trace(item, "QUEUED_RIGHT_BACK_THROUGH", "caps probe failed");
                // Tells the caller that the item has no outcome yet. No row is written and no skip
                // is recorded on this path.
                return std::nullopt;
            }
            if (!has_extract && !has_sync) {
                const auto group = state->group_shared_item_groups.find(item.id);
                const std::string label = group == state->group_shared_item_groups.end() ? "Unknown" : group->second;
                print_line(state.get(), stamp() + " [DEF] " + item.title + " (Feature Service) - shared via '" + label +
                                            "', Extract/Sync not enabled. Saving definition only." + position(*state));
                root().info(item.title + " (Feature Service) - group-shared, no Extract or Sync. Definition saved only.");
                try {
                    const std::string safe_title = sanitize_title(item.title, state->replace_list);
                    harvest::route_definitions(state, *config, item, item.id, safe_title, item.url, item.typeKeywords,
                                              folder_for_path);
                    harvest::route_item_description(state, *config, item, item.id, safe_title, folder_for_path);
                    harvest::route_thumbnail(state, *config, item, folder_for_path);
                } catch (const std::exception& e) {
                    root().warning("Could not save definitions for group-shared " + item.title + ": " + _sanitize_error(e));
                }
                const std::string def_result = "Group-shared FS (definition saved, Extract/Sync not enabled)";
                // Recorded as a skip, and the return below comes before the success test at the
                // end of the function.
                harvest::_mark_item_skipped(state, item, def_result, {.skip_category = SkipCategory::REFERENCED_SERVICE});
                trace(item, "EXIT_PROCESS_ITEM", "outcome=group_shared_no_export_cap");
                write_row(state, item, def_result, csv_writer, csv_file);
                return std::string();
            }
            // Sync without Extract means a replica on either platform. With Extract, ArcGIS Online
            // still takes the replica and Portal for ArcGIS takes Item Export; size and stored
            // preference play no part for these items.
            if (has_sync && !has_extract) {
                result = replica();
            } else {
                result = state->is_agol ? replica() : export_fs();
            }
            trace(item, "EXIT_PROCESS_ITEM", "outcome=group_shared_export result=" + answer_text(result));
        } else if (state->is_agol) {
            // Only a stored preference of exactly "export_fs" selects Item Export; an item without
            // one gets a replica.
            result = get_preferred_method(*state, item.id) == std::optional<std::string>("export_fs") ? export_fs() : replica();
        } else {
            // The limit itself already belongs to the replica side: 7,999,999,999 goes to Item
            // Export and 8,000,000,000 to a replica.
            result = size < kItemExportSizeLimit ? export_fs() : replica();
        }
    }
    // Only the exact text "Success" marks the item here. Other answers, nullopt among them, go
    // back to the caller unchanged.
    if (result && *result == "Success") harvest::_mark_item_success(state, item);
    return result;
}

}  // namespace vellumir::courier::detail
