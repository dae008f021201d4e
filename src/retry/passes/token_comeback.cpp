// Before the passes: the items a step skipped only because their server's token check was still
// undecided. Where that server proves itself now (its next try waited for, within the router's
// bound), what the item went without is done again as if the failure had not happened: an item
// already saved keeps its data as saved and has its definition, layer details and the check of
// its archive done again with the token; an item not saved goes back to the start, to run whole
// in pass 1. Where the server never proves itself, the item keeps what it had and its row says why.

#include "retry/passes/passes_detail.hpp"

#include "companions/files/path_utils.hpp"
#include "companions/run/config.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/redact.hpp"
#include "download/download.hpp"
#include "harvest/details/details.hpp"
#include "harvest/feature_export/feature_export_shared.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/verification/verification.hpp"

#include <filesystem>

#include <map>
#include <string>
#include <vector>

namespace vellumir::retry {

namespace {

constexpr const char* kEmptyButFeatures = "the backup contains 0 records but the live service reports features";

bool has_keyword(const PortalItem& item, std::string_view keyword) {
    for (const auto& k : item.typeKeywords)
        if (k == keyword) return true;
    return false;
}

// The emptiness of an empty archive, asked again with the token: confirmed, the doubt about it
// goes; otherwise the item stays not verified, and says why.
void recheck_emptiness(const StatePtr& state, const PortalItem& item, ItemState& record) {
    auto& st = *state;
    {
        std::lock_guard lock(st.threadLock);
        if (st.confirmed_empty_services.contains(item.id)) return;
    }
    const auto has_features = harvest::_service_has_features_with_retry(state, item.url);
    if (has_features == false) {
        logging::root().info(sanitize_for_log(item.title + ": FGDB has 0 rows, service confirmed empty with the token. "
                                                           "Counting as success (schema saved)."));
        record.clear_not_verified();
        std::lock_guard lock(st.threadLock);
        st.confirmed_empty_services.insert(item.id);
    } else if (has_features == true) {
        logging::root().warning(sanitize_for_log(item.title + " (" + item.id +
                                                 "): FGDB has 0 rows but the live service reports features. Backup "
                                                 "kept, but it is not complete."));
        harvest::_set_not_verified(state, item.id, kEmptyButFeatures);
    } else {
        harvest::note_empty_unconfirmed(state, item, item.id);
    }
}

// The record count of a non-empty archive, compared again with the token. A count that agrees
// makes only the counts' own verdicts stale: another cause keeps its note.
void recount(const StatePtr& state, const PortalItem& item, ItemState& record, std::int64_t rows) {
    const auto other = record.not_verified_reason();
    harvest::_check_export_count_parity(state, item, item.id, item.url, rows);
    if (!other.empty() && record.not_verified_reason().empty() && !harvest::_is_count_parity_reason(other))
        harvest::_set_not_verified(state, item.id, other);
}

// A saved item whose server proved itself after it was saved: its data stays as saved (an export
// again would only put it at risk), the token's note goes, and the steps that went without the
// token are done with it: the definition, layer details and description of a hosted service, and
// the check of its archive (the emptiness of an empty one, the record count of another). What
// they answer is the verdict; a cause of another kind noted on the item stays.
void redo_with_token(const StatePtr& state, const ConfigPtr& config, const PortalItem& item) {
    auto& st = *state;
    if (!harvest::_forget_token_withheld(state, item.id)) return;
    const auto record = st.item_registry ? st.item_registry->get(item.id) : nullptr;
    try {
        if (has_keyword(item, "Hosted Service"))
            harvest::_get_definitions(state, *config, item, item.id, sanitize_title(item.title, st.replace_list), item.url,
                                      std::vector<std::string>(item.typeKeywords.begin(), item.typeKeywords.end()),
                                      get_folder_for_path(st, *config, item));
        const std::string archive = record ? record->download_path() : std::string();
        // A subset export (features or layers left out) is not compared with the whole service.
        const bool subset = record && (record->exported_with_exceptions || record->exported_with_excluded_layers);
        if (!archive.empty() && archive.ends_with(".zip") && !subset && std::filesystem::is_regular_file(archive)) {
            std::vector<std::string> reasons;
            auto rows = download::check_fgdb_has_data(archive, &reasons);
            if (!rows && !reasons.empty() && reasons.front() == download::FGDB_NO_FEATURE_TABLES) rows = 0;
            if (rows && *rows == 0) recheck_emptiness(state, item, *record);
            if (rows && *rows > 0) recount(state, item, *record, *rows);
        }
    } catch (const std::exception& e) {
        logging::root().warning(sanitize_for_log("Steps done again with the token for " + item.title + " (" + item.id +
                                                 ") failed: ") +
                                harvest::_sanitize_error(e));
    }
    harvest::_trace(logging::root(), item, "TOKEN_CAME_BACK", "redone=details_and_counts");
}

}  // namespace

std::size_t _put_back_items_a_token_came_for(const StatePtr& state, const ConfigPtr& config) {
    auto& st = *state;
    std::map<std::string, std::vector<std::string>> by_url;  // address that went without -> item ids
    {
        std::lock_guard lock(st.threadLock);
        for (const auto& [id, skip] : st.token_skips) by_url[skip.url].push_back(id);
    }
    std::size_t put_back = 0;
    for (const auto& [url, ids] : by_url) {
        if (st.is_cancelled()) break;
        // Waits for the root's next try where one is to come; a root that proved itself meanwhile
        // answers at once.
        TokenChoice choice;
        try {
            choice = token_may_come(st, url) ? settle_token(st, url) : choose_token(st, url);
        } catch (const CancelledInterrupt&) {
            break;  // the passes see the cancellation and finish the run as cancelled
        }
        if (choice.token.empty()) continue;
        for (const auto& id : ids) {
            if (st.is_cancelled()) break;
            const auto record = st.item_registry ? st.item_registry->get(id) : nullptr;
            const PortalItem item = record ? record->item() : PortalItem::from_json({{"id", id}});
            if (is_success(st, id)) {
                redo_with_token(state, config, item);
                continue;
            }
            if (!harvest::_reopen_for_token(state, item)) continue;
            ++put_back;
            harvest::_trace(logging::root(), item, "TOKEN_CAME_BACK", "requeued=right_back_through");
        }
        logging::root().info(sanitize_for_log(redact_url(url.substr(0, url.find_first_of("?#")))) +
                             ": a server token came; " + std::to_string(ids.size()) +
                             " item(s) that went without it have what they skipped done again");
    }
    return put_back;
}

}  // namespace vellumir::retry
