// Removing the temporary export items the export routes have the portal create: inline right
// after their download, at the end of the run, and leftovers of earlier runs. Nothing is deleted
// unless it is one of the five temporary export types and its title carries the marker; an id an
// export answer named is deleted only once a lookup that succeeded shows it as this run's own.

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "companions/net/http_failure.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/run/state.hpp"
#include "companions/ledgers/temp_items_left.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "companions/text/redact.hpp"
#include "export/detail.hpp"
#include "export/finalize.hpp"

namespace vellumir::export_ {

using namespace detail;
using logging::root;

namespace detail {

bool is_temp_type(std::string_view type) {
    return std::find(kTempTypesInline.begin(), kTempTypesInline.end(), type) != kTempTypesInline.end();
}

std::string _item_action_url(const BackupState& state, const PortalItem& item, std::string_view action) {
    // Portal names are path segments here: one that could leave its place is refused.
    for (const auto* name : {&item.owner, &item.id})
        if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos)
            throw std::invalid_argument("not a usable item address segment: '" + sanitize_for_log(*name) + "'");
    const std::string base = state.is_agol ? auth::online_endpoints().portal_base_url : state.portal_url;
    const std::string address = base + "/sharing/rest/content/users/" + url_encode(item.owner) + "/items/" +
                                url_encode(item.id) + "/" + std::string(action);
    std::string query;
    if (auto token = token_for(state, address)) query = "token=" + url_encode(*token) + "&";
    query += "f=json";
    if (state.is_agol && action == "delete") query += "&permanentDelete=true";
    return address + "?" + query;
}

}  // namespace detail

namespace {

constexpr double kInlineLimit = 90;
constexpr double kCleanupLimit = 600;
constexpr double kStaleAgeSeconds = 259200;
constexpr int kMaxSearchResults = 10000;
constexpr std::string_view kMarker = "_TEMP_FOR_BACKUP_";
constexpr std::string_view kTagPrefix = "___tempexport___";
// A delete refused for an expired token is sent again with a renewed one; these renewals do not
// use up an attempt, and at most this many are made for one item.
constexpr int kTokenRenewals = 3;
// The longest Retry-After an end-of-run deletion honours before its next attempt.
constexpr double kDeletionRetryAfterCap = 300;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// This run's marker: "_TEMP_FOR_BACKUP_" and the run's clean-up stamp.
std::string run_marker(const BackupState& state) { return std::string(kMarker) + state.cleanup_time; }

// A temporary export item of this run: the only kind the inline and end-of-run clean-ups delete.
bool is_this_runs_temp_item(const BackupState& state, const PortalItem& item) {
    return is_temp_type(item.type) && contains(item.title, run_marker(state));
}

std::int64_t created_ms(const PortalItem& item) {
    const json created = member(item.raw, "created");
    if (created.is_number()) {
        if (const auto ms = json_integer(created)) return *ms;
        throw std::invalid_argument("its creation time is out of range: " + json_dumps(created));
    }
    if (created.is_string())
        if (auto v = parse_int(created.get<std::string>())) return *v;
    throw std::invalid_argument("its creation time is not a number: " + json_dumps(created));
}

// User names as the portal compares them: without regard to letter case.
bool same_user(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Why the portal's record of an id an export answer named does not show this run's own temporary
// export, or nothing when it does: a temporary export type, this run's marker in the title, in the
// content of `owner` (the user the export request named), created after the run's clean-up stamp.
// An answer can name any item, so only such a record lets the id be deleted; one that cannot show
// all four does not, and the reason names what the portal showed instead.
std::string why_not_this_runs_export(const BackupState& state, const PortalItem& current, std::string_view owner) {
    if (!is_this_runs_temp_item(state, current)) return "the portal shows another item";
    if (owner.empty() || !same_user(current.owner, owner)) return "the portal shows it in another user's content";
    const auto stamp = parse_int(state.cleanup_time);
    if (!stamp) return "this backup has no start time to compare its creation time with";
    try {
        if (created_ms(current) > *stamp * 1000) return {};
        return "the portal shows it created before this backup began";
    } catch (const std::invalid_argument&) {
        return "the portal shows no readable creation time";
    }
}

bool shows_this_runs_export(const BackupState& state, const PortalItem& current, std::string_view owner) {
    return why_not_this_runs_export(state, current, owner).empty();
}

// The portal's record of an id: none only when the portal says the item does not exist. A
// refusal for an expired token is asked again once over a new sign-in; every other failure is
// raised.
std::optional<PortalItem> look_up(const StatePtr& state, const std::string& id) {
    try {
        return past_refusals(*state, [&](PortalClient& gis) { return gis.get_item_strict(id); });
    } catch (const PortalError& e) {
        if (!e.is_invalid_token()) throw;
    }
    auth::reinstantiate_gis(state);
    return past_refusals(*state, [&](PortalClient& gis) { return gis.get_item_strict(id); });
}

void print(const BackupState& state, const std::string& text) { print_line(&state, sanitize_for_log(text)); }

std::vector<PortalItem> unique_by_id(const std::vector<PortalItem>& items) {
    std::vector<PortalItem> out;
    std::set<std::string> seen;
    for (const auto& item : items)
        if (seen.insert(item.id).second) out.push_back(item);
    return out;
}

std::vector<PortalItem> search(const BackupState& state, const std::string& query, std::string_view type,
                               int max_items) {
    return past_refusals(state, [&](PortalClient& gis) { return gis.search_items(query, std::string(type), max_items); });
}

// The portal refused the request for an expired token: an HTTP 498, or the error code 498 in the
// answer (`answer` is none when the body is no JSON).
bool token_expired(const HttpResponse& resp, const json* answer) {
    return resp.status == 498 || (answer && error_code(*answer) == 498);
}

// The wait a throttled (429) or unavailable (503) answer asked for with Retry-After, capped; none
// when it asked for none.
std::optional<double> retry_after(const HttpResponse& resp) {
    if (resp.status != 429 && resp.status != 503) return std::nullopt;
    // Seconds or a date; one already past asks for nothing.
    const auto seconds = retry_after_of(resp);
    if (!seconds || *seconds <= 0) return std::nullopt;
    return std::min(*seconds, kDeletionRetryAfterCap);
}

// ---------------------------------------------------------------- inline

// Deletes one item with up to five tries, renewing the token on 498; records the item for a
// later retry when the deletion fails.
std::optional<json> _delete_item(const StatePtr& state, const PortalItem& item) {
    const auto record_failure = [&] {
        std::lock_guard lock(state->threadLock);
        state->failed_deletes.push_back(item);
    };
    try {
        for (int tries = 0; tries < 5;) {
            const std::string url = _item_action_url(*state, item, "delete");
            const HttpResponse resp = post_past_refusals(*state, url);
            const json answer = resp.status == 498 ? json::object()
                                                   : json_or_report(resp, "inline_clean:non_json:" + (item.id.empty() ? "?" : item.id), url);
            if (token_expired(resp, &answer)) {
                ++tries;
                try {
                    auth::create_token(state, "inline_clean 498 retry");
                } catch (const std::exception&) {
                    if (!state->_cancelled.load()) sleep_for(10);
                }
                continue;
            }
            if (resp.status >= 400)
                throw HttpError(HttpFailureKind::HttpStatus, fmt::format("HTTP {} for the delete request", resp.status),
                                resp.status);
            if (!answer.is_object()) throw std::runtime_error("the delete answer is not an object");
            const json success = member(answer, "success");
            if (success.is_boolean() && success.get<bool>())
                note_temp_item_deleted(*state, item.id);
            else
                record_failure();
            return answer;
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        root().error("Inline clean exception on " + sanitize_for_log(item.title) + " (" + item.type +
                     "): " + sanitize_for_log(e.what()));
        record_failure();
        return std::nullopt;
    }
}

void inline_delete(const StatePtr& state, const PortalItem& item) {
    const auto result = _delete_item(state, item);
    const std::string line =
        "Inline delete " + item.title + " results: " + (result ? json_dumps(*result) : std::string("None"));
    if (result && truthy(*result) && state->verbose) print(*state, line);
    root().info(sanitize_for_log(line));
}

// The user whose content the export request that made this id named: as the run's list records
// it, else the signed-in user. inline_clean is given only the id, so an id no export recorded is
// taken as the signed-in user's alone.
std::string requested_owner(const BackupState& state, const std::string& id) {
    for (const auto& list : {temp_items_left(state), temp_items_unconfirmed(state)})
        for (const auto& listed : list)
            if (listed.id == id) return listed.owner;
    return state.username;
}

// The item an inline clean-up was given, when it is a temporary export item of this run.
std::optional<PortalItem> find_inline_target(const StatePtr& state, const std::string& fgdb_id) {
    if (!contains(fgdb_id, "TEMP_FOR_BACKUP")) {
        std::optional<PortalItem> item;
        try {
            item = past_refusals(*state, [&](PortalClient& gis) { return gis.get_item_strict(fgdb_id); });
        } catch (const std::exception& e) {
            root().warning("inline_clean: first attempt to get " + sanitize_for_log(fgdb_id) +
                           " failed: " + sanitize_for_log(e.what()));
            try {
                auth::reinstantiate_gis(state);
                item = past_refusals(*state, [&](PortalClient& gis) { return gis.get_item_strict(fgdb_id); });
            } catch (const std::exception& e2) {
                root().error("Exception in inline_clean: " + sanitize_for_log(e2.what()));
                return std::nullopt;
            }
        }
        // The id came from an export answer: deleted only when the portal shows it as this run's.
        if (item && shows_this_runs_export(*state, *item, requested_owner(*state, fgdb_id))) return item;
        return std::nullopt;
    }
    for (const auto& type : kTempTypesInline) {
        const auto hits = search(*state, "title:" + fgdb_id, type, 1);
        if (hits.empty()) continue;
        const auto& hit = hits.front();
        if (contains(hit.title, fgdb_id) && is_this_runs_temp_item(*state, hit)) return hit;
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

void _inline_clean(const StatePtr& state, const std::string& fgdb_id) {
    if (!fgdb_id.empty()) {
        try {
            if (auto item = find_inline_target(state, fgdb_id)) inline_delete(state, *item);
        } catch (const std::exception& e) {
            root().error("Exception in inline_clean: " + sanitize_for_log(e.what()));
        }
    }
    // Every earlier failure of the run is tried once more; one that fails again was appended
    // anew, so removing one occurrence leaves it listed exactly once.
    std::vector<PortalItem> pending;
    {
        std::lock_guard lock(state->threadLock);
        pending = state->failed_deletes;
    }
    for (const auto& item : pending) {
        try {
            inline_delete(state, item);
        } catch (const std::exception& e) {
            root().error("Failed retrying inline delete for " + sanitize_for_log(item.title) + ": " +
                         sanitize_for_log(e.what()));
        }
        std::lock_guard lock(state->threadLock);
        auto& list = state->failed_deletes;
        auto it = std::find_if(list.begin(), list.end(), [&](const PortalItem& p) { return p.id == item.id; });
        if (it != list.end())
            list.erase(it);
        else
            root().debug("Could not remove " + sanitize_for_log(item.title.empty() ? "?" : item.title) +
                         " from failed_deletes: no longer listed");
    }
}

}  // namespace detail

namespace {

// ---------------------------------------------------------------- stale items

// Puts a delete protection back after the delete it was lifted for failed.
void restore_protection(const StatePtr& state, const PortalItem& item) {
    try {
        const HttpResponse resp = post_past_refusals(*state, _item_action_url(*state, item, "protect"));
        const json answer = resp.json();
        if (!is_success(answer)) throw std::runtime_error("protect answered " + json_dumps(answer));
        root().warning("Delete of temp export " + sanitize_for_log(item.title) +
                       " failed after its delete protection was lifted; the protection was restored.");
    } catch (const std::exception& e) {
        root().warning("Delete of temp export " + sanitize_for_log(item.title) +
                       " failed after its delete protection was lifted, and the protection could not be restored: " +
                       sanitize_for_log(e.what()));
    }
}

bool deleted(const HttpResponse& resp) {
    try {
        return is_success(resp.json());
    } catch (const json::exception&) {
        return false;
    }
}

HttpResponse _delete_with_retry(const StatePtr& state, const PortalItem& item) {
    std::string url = _item_action_url(*state, item, "delete");
    HttpResponse resp = post_past_refusals(*state, url);
    json answer = resp.status == 498
                      ? json::object()
                      : json_or_report(resp, "_delete_with_retry:non_json:" + (item.id.empty() ? "?" : item.id), url);
    if (token_expired(resp, &answer)) {
        try {
            auth::create_token(state, "cleanup 498 retry");
        } catch (const std::exception& e) {
            root().warning("Token refresh failed during cleanup 498 retry: " + sanitize_for_log(e.what()));
        }
        url = _item_action_url(*state, item, "delete");
        resp = post_past_refusals(*state, url);
        try {
            answer = resp.json();
        } catch (const json::exception&) {
            return resp;
        }
    }
    if (error_message_code(answer) != "CONT_0048") return resp;

    // Protected against deletion: lift the protection once and try again.
    try {
        const HttpResponse lifted = post_past_refusals(*state, _item_action_url(*state, item, "unprotect"));
        const json lift_answer = lifted.json();
        const json success = member(lift_answer, "success");
        if (!(success.is_boolean() && success.get<bool>())) {
            root().info("Could not lift delete protection on temp export " + sanitize_for_log(item.title) + ": " +
                        sanitize_for_log(json_dumps(lift_answer)));
            return resp;
        }
    } catch (const std::exception& e) {
        root().info("Could not lift delete protection on temp export " + sanitize_for_log(item.title) + ": " +
                    sanitize_for_log(e.what()));
        return resp;
    }
    root().info("Lifted delete protection on temp export " + sanitize_for_log(item.title) + "; retrying delete.");
    try {
        HttpResponse again = post_past_refusals(*state, url);
        if (!deleted(again)) restore_protection(state, item);
        return again;
    } catch (const std::exception&) {
        restore_protection(state, item);
        throw;
    }
}

void report_delete(const StatePtr& state, const HttpResponse& resp, const std::string& label_prefix,
                   const PortalItem& item) {
    std::string result;
    try {
        result = json_dumps(resp.json());
    } catch (const json::exception& e) {
        log_http_failure(component_logger(), label_prefix + item.id,
                         {.method = "POST", .url = resp.url, .response = &resp, .exception = &e});
        result = "<non-JSON response>";
    }
    if (deleted(resp)) note_temp_item_deleted(*state, item.id);
    const std::string line = "Delete " + item.title + " results: " + result;
    if (state->verbose) print(*state, line);
    root().info(sanitize_for_log(line));
}

void delete_stale(const StatePtr& state, const PortalItem& item, const std::string& label_prefix) {
    if (state->verbose) print(*state, "Attempting to delete temp export " + item.title);
    root().info("Attempting to delete temp export " + sanitize_for_log(item.title));
    report_delete(state, _delete_with_retry(state, item), label_prefix, item);
}

bool stale_candidate(const PortalItem& item) { return is_temp_type(item.type) && contains(item.title, kMarker); }

void cleanup_phase1(const StatePtr& state) {
    std::vector<PortalItem> found;
    for (const auto& type : kTempTypesTagged) {
        try {
            auto hits =
                search(*state, "tags:'" + std::string(kTagPrefix) + state->cleanup_time + "'", type, kMaxSearchResults);
            found.insert(found.end(), hits.begin(), hits.end());
        } catch (const std::exception& e) {
            root().warning("Phase 1 cleanup search failed for type '" + std::string(type) +
                           "': " + sanitize_for_log(e.what()));
        }
    }
    for (const auto& item : unique_by_id(found)) {
        try {
            if (!stale_candidate(item)) continue;
            if (state->verbose) print(*state, "Attempting to delete temp export " + item.title);
            root().info("| Attempting to delete temp export " + sanitize_for_log(item.title));
            const HttpResponse resp = _delete_with_retry(state, item);
            if (resp.status == 400) continue;
            report_delete(state, resp, "phase1_cleanup_delete:non_json:", item);
        } catch (const std::exception& e) {
            root().warning("Phase 1 cleanup: error deleting item " +
                           sanitize_for_log(item.title.empty() ? "?" : item.title) + ": " + sanitize_for_log(e.what()));
        }
    }
}

void cleanup_phase2(const StatePtr& state) {
    std::vector<PortalItem> found;
    for (const auto& type : kTempTypesTagged) {
        try {
            auto hits = search(*state, "tags:'" + std::string(kTagPrefix) + "'", type, kMaxSearchResults);
            found.insert(found.end(), hits.begin(), hits.end());
        } catch (const std::exception& e) {
            root().warning("Phase 2 cleanup search failed for type '" + std::string(type) +
                           "': " + sanitize_for_log(e.what()));
        }
    }
    for (const auto& item : unique_by_id(found)) {
        if (!stale_candidate(item)) continue;
        for (const auto& tag : item.tags) {
            if (tag.rfind(kTagPrefix, 0) != 0) continue;
            const auto stamp = parse_int(std::string_view(tag).substr(kTagPrefix.size()));
            const auto now = parse_int(state->cleanup_time);
            if (!stamp || !now) continue;
            if (static_cast<double>(*stamp) < static_cast<double>(*now) - kStaleAgeSeconds) {
                delete_stale(state, item, "phase2_cleanup_delete:non_json:");
                break;
            }
        }
    }
}

void cleanup_phase3(const StatePtr& state) {
    std::vector<PortalItem> found;
    for (const auto& type : kTempTypesInline) {
        auto hits = search(*state, "title:'" + std::string(kMarker) + "'", type, kMaxSearchResults);
        found.insert(found.end(), hits.begin(), hits.end());
    }
    for (const auto& item : unique_by_id(found)) {
        const std::string& title = item.title;
        const auto stamp = parse_int(title.size() > 10 ? std::string_view(title).substr(title.size() - 10) : title);
        if (!stamp) continue;
        const auto now = parse_int(state->cleanup_time);
        if (!now)
            throw std::invalid_argument("the clean-up stamp is not a whole number: '" + state->cleanup_time + "'");
        if (!(static_cast<double>(*stamp) < static_cast<double>(*now) - kStaleAgeSeconds)) continue;
        if (!stale_candidate(item)) continue;
        delete_stale(state, item, "phase3_cleanup_delete:non_json:");
    }
}

// ---------------------------------------------------------------- end of run

// A 400 (or 404) answer means deleted only when the item is gone.
bool gone_after_refusal(const StatePtr& state, const HttpResponse& resp, const PortalItem& item) {
    try {
        if (error_message_code(resp.json()) == "CONT_0001") return true;
    } catch (const json::exception&) {
    }
    return !past_refusals(*state, [&](PortalClient& gis) { return gis.get_item(item.id); }).has_value();
}

void renew_token_for_cleanup(const StatePtr& state) {
    try {
        auth::create_token(state, "final cleanup 498 retry");
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG,
                             "Token refresh failed during final cleanup 498 retry; the next request will retry with "
                             "the existing token.");
    }
}

// Up to three attempts; true when the item is deleted. A refusal for an expired token is sent
// again with a renewed token without using up an attempt; a throttled answer's Retry-After is
// waited before the next attempt, unless the wait would outlast `deadline` (monotonic seconds):
// the item is then left to a later clean-up of the run.
bool delete_this_runs_item(const StatePtr& state, const PortalItem& item, double deadline) {
    std::string url = _item_action_url(*state, item, "delete");
    int renewals = 0;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        std::optional<double> wait;
        try {
            const HttpResponse resp = post(*state, url);
            if (resp.status == 498 && renewals < kTokenRenewals) {
                ++renewals;
                --attempt;
                renew_token_for_cleanup(state);
                url = _item_action_url(*state, item, "delete");
                continue;
            }
            if (resp.status == 400 || resp.status == 404) {
                if (gone_after_refusal(state, resp, item)) return true;
                throw std::runtime_error(
                    fmt::format("HTTP {} for the delete request, and the item is still on the portal", resp.status));
            }
            wait = retry_after(resp);
            const json answer = json_or_report(
                resp, "final_cleanup_delete:non_json:" + item.id + ":attempt_" + std::to_string(attempt), url);
            if (token_expired(resp, &answer)) {
                renew_token_for_cleanup(state);
                url = _item_action_url(*state, item, "delete");
                if (renewals < kTokenRenewals) {
                    ++renewals;
                    --attempt;
                }
                continue;
            }
            if (resp.status >= 400)
                throw HttpError(HttpFailureKind::HttpStatus, fmt::format("HTTP {} for the delete request", resp.status),
                                resp.status);
            const json success = member(answer, "success");
            if (success.is_boolean() && success.get<bool>()) return true;
            if (error_message_code(answer) == "CONT_0001") return true;
            root().warning(sanitize_for_log("Delete " + item.title + " returned success=false: " + json_dumps(answer)));
            return false;
        } catch (const std::exception& e) {
            if (attempt < 3) {
                const double pause = wait.value_or(5);
                if (monotonic_now() + pause >= deadline) {
                    root().warning(fmt::format("Delete {} was throttled; its next attempt is left to a later clean-up "
                                               "(the portal asked to wait {} s): {}",
                                               sanitize_for_log(item.title), pause, sanitize_for_log(e.what())));
                    return false;
                }
                sleep_for(pause);
            } else {
                root().error("Delete " + sanitize_for_log(item.title) +
                             " failed after 3 attempts: " + sanitize_for_log(e.what()));
            }
        }
    }
    return false;
}

// Records an item a clean-up could not delete, unless the portal no longer has it (another
// clean-up of the run deleted it meanwhile). A portal that cannot say keeps it recorded.
void note_left_unless_gone(const StatePtr& state, const PortalItem& item) {
    try {
        if (!past_refusals(*state, [&](PortalClient& gis) { return gis.get_item(item.id); })) {
            note_temp_item_deleted(*state, item.id);
            return;
        }
    } catch (const std::exception&) {
    }
    note_temp_item_left(*state, item);
}

// The secondary clean-up's second chance for the items the end-of-run deletion left, for those the
// exports recorded, and for those an earlier pass could not confirm. A listed record is what an
// export asked for (or what a search showed earlier), not what the portal holds now: an item is
// deleted only once a lookup that succeeded shows it as this run's temporary export in the
// recorded owner's content. One whose lookup fails or is refused is set apart as unconfirmed and
// never deleted on the record's word. Each deletion gets the same attempts and Retry-After rule,
// while the clean-up's own limit allows.
void retry_left_items(const StatePtr& state, double deadline) {
    auto listed = temp_items_left(*state);
    const auto unconfirmed = temp_items_unconfirmed(*state);
    listed.insert(listed.end(), unconfirmed.begin(), unconfirmed.end());
    for (const auto& item : listed) {
        try {
            std::optional<PortalItem> current;
            try {
                current = look_up(state, item.id);
            } catch (const std::exception& e) {
                root().warning("Listed temp export " + sanitize_for_log(item.id) +
                               " could not be confirmed as a temporary export item of this run; not deleted: " +
                               sanitize_for_log(e.what()));
                note_temp_item_unconfirmed(*state, item);
                continue;
            }
            if (!current) {
                note_temp_item_deleted(*state, item.id);
                continue;
            }
            if (const auto why = why_not_this_runs_export(*state, *current, item.owner); !why.empty()) {
                // Only a record that is plainly another item leaves the lists unnamed. One that
                // shows a temporary type and this run's marker but not the rest (created before
                // the stamp, as when the portal's clock is behind; another owner) is named, with
                // what the portal showed, never deleted.
                if (is_this_runs_temp_item(*state, *current)) {
                    root().warning("Listed temp export " + sanitize_for_log(item.id) +
                                   " could not be confirmed as a temporary export item of this run (" + why +
                                   "); not deleted.");
                    note_temp_item_unconfirmed(*state, item, why);
                    continue;
                }
                root().warning("Listed temp export " + sanitize_for_log(item.id) +
                               " is not a temporary export item of this run on the portal; left alone.");
                note_temp_item_deleted(*state, item.id);
                continue;
            }
            root().info("Retrying delete of temp export " + sanitize_for_log(current->title));
            if (delete_this_runs_item(state, *current, deadline)) {
                note_temp_item_deleted(*state, item.id);
                root().info("Deleted temp export " + sanitize_for_log(current->title));
            } else {
                note_left_unless_gone(state, *current);
            }
        } catch (const std::exception& e) {
            root().warning("Retry of temp export " + sanitize_for_log(item.title) +
                           " failed: " + sanitize_for_log(e.what()));
        }
    }
}

}  // namespace

namespace detail {

void _final_cleanup(const StatePtr& state) {
    const auto stamp = parse_int(state->cleanup_time);
    if (!stamp) throw std::invalid_argument("the clean-up stamp is not a whole number: '" + state->cleanup_time + "'");
    const std::int64_t cutoff = *stamp * 1000;
    const double deadline = monotonic_now() + kCleanupLimit;
    root().info("FC CALLED");
    if (state->verbose) print(*state, "Cleanup timestamp: " + state->cleanup_time);
    try {
        const std::string marker = run_marker(*state);
        std::vector<PortalItem> found;
        for (std::size_t i = 0; i < kTempTypesInline.size(); ++i) {
            const auto& type = kTempTypesInline[i];
            print(*state,
                  fmt::format("Cleanup: Searching for temp {} items ({}/{})...", type, i + 1, kTempTypesInline.size()));
            auto owned = search(*state, "owner:" + state->username, type, kMaxSearchResults);
            // Item Export makes its temporary item in the source owner's content, which the
            // owner search misses.
            auto titled = search(*state, "title:'" + marker + "'", type, kMaxSearchResults);
            found.insert(found.end(), owned.begin(), owned.end());
            found.insert(found.end(), titled.begin(), titled.end());
        }
        std::vector<PortalItem> kept;
        for (const auto& item : unique_by_id(found)) {
            try {
                if (is_temp_type(item.type) && !item.title.empty() && contains(item.title, marker) &&
                    created_ms(item) > cutoff)
                    kept.push_back(item);
            } catch (const std::exception& e) {
                root().error("Temp cleanup failed for " + sanitize_for_log(item.title) +
                             ". Exception: " + sanitize_for_log(e.what()));
            }
        }
        if (kept.empty()) {
            print(*state, "Cleanup: No temporary items to delete.");
            return;
        }
        const std::size_t n = kept.size();
        print(*state, fmt::format("Cleanup: Deleting {} temporary item(s)...", n));
        int done = 0;
        int failed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& item = kept[i];
            try {
                print(*state, fmt::format("Cleanup: Deleting temp item {}/{}: {}", i + 1, n, item.title));
                root().info("Attempting to delete temp export " + sanitize_for_log(item.title));
                if (delete_this_runs_item(state, item, deadline)) {
                    ++done;
                    note_temp_item_deleted(*state, item.id);
                    if (state->verbose) print(*state, "  Deleted " + item.title);
                    root().info("Deleted temp export " + sanitize_for_log(item.title));
                } else {
                    ++failed;
                    note_left_unless_gone(state, item);
                }
            } catch (const std::exception& e) {
                ++failed;
                root().error("Temp cleanup failed for " + sanitize_for_log(item.title) +
                             ". Exception: " + sanitize_for_log(e.what()));
            }
        }
        print(*state, fmt::format("Cleanup: {} deleted, {} failed out of {} temp item(s).", done, failed, n));
    } catch (const std::exception& e) {
        root().error("Final cleanup failed. Exception: " + sanitize_for_log(e.what()));
    }
}

void _cleanup_agol(const StatePtr& state) {
    root().info("SECONDARY CLEANUP CALLED");
    retry_left_items(state, monotonic_now() + kCleanupLimit);
    try {
        cleanup_phase1(state);
    } catch (const std::exception& e) {
        root().warning("Phase 1 cleanup (tag matching) failed: " + sanitize_for_log(e.what()));
    }
    try {
        cleanup_phase2(state);
    } catch (const std::exception& e) {
        root().warning("Phase 2 cleanup (old tag timestamps) failed: " + sanitize_for_log(e.what()));
    }
    try {
        cleanup_phase3(state);
    } catch (const std::exception& e) {
        root().error("First cleanup failed. Exception: " + sanitize_for_log(e.what()));
    }
}

}  // namespace detail

TimedResult<void> inline_clean(const StatePtr& state, const std::string& fgdb_id) {
    return run_with_timeout<void>(timeout(kInlineLimit), timed_call(state, "inline_clean", fgdb_id),
                                  [state, fgdb_id](const CancelToken&) { _inline_clean(state, fgdb_id); });
}

TimedResult<void> cleanup_agol(const StatePtr& state) {
    return run_with_timeout<void>(timeout(kCleanupLimit), timed_call(state, "cleanup_agol"),
                                  [state](const CancelToken&) { _cleanup_agol(state); });
}

TimedResult<void> final_cleanup(const StatePtr& state) {
    return run_with_timeout<void>(timeout(kCleanupLimit), timed_call(state, "final_cleanup"),
                                  [state](const CancelToken&) { _final_cleanup(state); });
}

}  // namespace vellumir::export_
