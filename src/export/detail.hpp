#pragma once
// The export deliverable's own steps shared between its source files (and reached by its tests).

#include <array>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "companions/net/retry_after.hpp"
#include "companions/net/session.hpp"
#include "companions/item/portal_item.hpp"
#include "companions/runtime/logging.hpp"
#include "export/capabilities.hpp"

namespace vellumir {
class PortalClient;
}

namespace vellumir::export_::detail {

using nlohmann::json;

// ---- Values as the portal's answers hold them ----
// The value's text: a text as it is, nothing (null, false, 0, "") as the empty text, anything
// else in its JSON form.
std::string text_of(const json& value);
// The value's truth: null, false, 0, "" and empty containers are false.
bool truthy(const json& value);
// The member `key` of an object, or null.
json member(const json& object, const char* key);
// A number as a double; `fallback` for anything else.
double number_or(const json& value, double fallback);
// A whole number as int() reads a text or a number: surrounding blanks and a sign allowed.
std::optional<std::int64_t> parse_int(std::string_view text);
// A portal answer counts as success only as an object whose "success" is the boolean true and
// which has no "error" member at all.
bool is_success(const json& answer);
// The "code" and "messageCode" of the answer's "error" object (none when absent).
std::optional<std::int64_t> error_code(const json& answer);
std::string error_message_code(const json& answer);

// ---- Logging ----
// The component's own logger, for log_http_failure.
logging::Logger& component_logger();
// "<type name>: <redacted text>".
std::string describe(const std::exception& e);

// ---- Requests ----
// The session of the run; throws when the state has none.
HttpSession& session_of(const BackupState& state);
// The portal connection of the run, read at the moment of use; throws when there is none.
std::shared_ptr<PortalClient> gis_of(const BackupState& state);
// A call of the run's portal client (`fn` takes the client), asked again within three tries, each
// after the wait asked, while the portal refuses it for now (429, 503).
template <class F>
auto past_refusals(const BackupState& state, F&& fn) {
    return call_past_refusals([&] { return fn(*gis_of(state)); }, [&state] { return state.is_cancelled(); });
}
// The token the run's token router gives `url` (the portal token or a server token), else none.
std::optional<std::string> token_for(const BackupState& state, const std::string& url);
// The time-limit wrapper's call for one of this deliverable's operations on the run: its workers
// are keyed under the run's folder and route their log records to the run.
TimedCall timed_call(const StatePtr& state, std::string operation, std::string item_id = {});
// POST of a form (or of nothing) with 10 s to connect and 60 s to read; no redirects, so a
// form that carries the token never travels on to another host.
HttpResponse post(const BackupState& state, const std::string& url, Params form = {});
// The same, a refusal for now (429, 503) asked again within three tries, each after the wait it
// asked (at least 5 s); the last answer, a refusal still when the tries ran out.
HttpResponse post_past_refusals(const BackupState& state, const std::string& url, Params form = {});
// The POST answer's JSON; an answer that is not JSON is reported once under `label` (with the
// address, masked) and its parse error raised again.
json json_or_report(const HttpResponse& resp, const std::string& label, const std::string& url);
// `url` without its token query parameter.
std::string without_token(const std::string& url);

// ---- Capability ledger ----
std::set<std::string> _capability_tokens(const json& value);
std::recursive_mutex& _capability_lock(BackupState& state);
// The service's public definition; throws for an error answer, a body that is not JSON, a
// transport failure. Renews the token once on 498.
json _service_definition(const StatePtr& state, const std::string& service_url);
// The admin updateDefinition request with the complete new capabilities text; answers the parsed
// answer, whatever it is. Renews the token once on 498.
json _capability_update(const StatePtr& state, const std::string& service_url, const std::string& capabilities);
// The admin address of a feature service's updateDefinition.
std::string _admin_update_url(const std::string& service_url);
void _touch_capability_record(const StatePtr& state, const std::string& item_id,
                              std::optional<bool> restore_due = std::nullopt, const json* applied_definition = nullptr);
void _set_capability_mutation_in_progress(const StatePtr& state, const std::string& item_id, bool value);
// The feature service URL of a ledger entry: its own, else the item's URL from the portal.
std::string _resolve_reset_service_url(const StatePtr& state, const std::string& item_id, const json& record);
// Adds Extract without recording anything: a diagnostic, outside the deliverable's interface;
// nothing in a run calls it and nothing undoes its change. Answers "setfail", "req exception",
// "changed", "verification failed" or the text of an answer that was not a success.
std::string enable_sync_extract(const StatePtr& state, const std::string& service_url,
                                const std::string& capabilities_initial);
// Names, once per item and run, the items still in the ledger at the top of the report, as still
// pending: for a sweep that has not finished (the final restore past its time limit).
void _warn_unverified_restorations(const StatePtr& state);

// ---- The time-limited operations' own work (what runs on the wrapper's worker) ----
void _reset_tile_settings(const StatePtr& state);
void _inline_clean(const StatePtr& state, const std::string& fgdb_id);
void _cleanup_agol(const StatePtr& state);
void _final_cleanup(const StatePtr& state);

// ---- Temporary export items ----
// The five temporary export types, in the order each clean-up searches them (plain constants:
// a clean-up abandoned at its time limit may still read them while the process exits).
inline constexpr std::array<std::string_view, 5> kTempTypesInline = {"File Geodatabase", "Shapefile", "CSV",
                                                                     "CSV Collection", "GeoPackage"};
inline constexpr std::array<std::string_view, 5> kTempTypesTagged = {"File Geodatabase", "CSV", "CSV Collection",
                                                                     "Shapefile", "GeoPackage"};
bool is_temp_type(std::string_view type);
// The item's delete (or "unprotect", "protect") address: permanent deletion on the public online
// portal for an online run, the portal's own address otherwise.
std::string _item_action_url(const BackupState& state, const PortalItem& item, std::string_view action);

}  // namespace vellumir::export_::detail
