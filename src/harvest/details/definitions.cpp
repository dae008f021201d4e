// The definition documents of hosted feature services and views: the admin definition and the
// item's data, the service's own JSON and the portal item's JSON, in the definitions folder.

#include "harvest/shared/detail.hpp"
#include "harvest/details/details.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/outcomes/outcomes.hpp"

#include "auth/auth.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/net/trusted_host.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/run/state.hpp"
#include "companions/text/redact.hpp"

#include <algorithm>
#include <filesystem>
#include <regex>

namespace vellumir::harvest {
namespace {

using nlohmann::ordered_json;

constexpr double kDefinitionConnectTimeout = 10;
constexpr double kDefinitionReadTimeout = 60;
// One bound for the three request loops below and for Refusals::note_if_every_try, which compares
// its count with it. A loop given a different number of tries would break the meaning of "on every
// try" there.
constexpr int kAttempts = 3;

using detail::path_join;
using detail::has_keyword;
using detail::replace_all;

// Gives a pointer into `object`, so it is good only while that document lives unchanged. A missing
// key, or a value that is not an object, gives nullptr; a key that holds JSON null gives a pointer
// to that null.
const ordered_json* member(const ordered_json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// `attempt` counts from zero, so the three tries here give 5, 10 and 15. The ceiling of 30 would
// first be met at attempt 5 and matters only if kAttempts grows.
double throttle_wait(int attempt) { return std::min(5.0 * (attempt + 1), 30.0); }

// `code` may be nullptr, as member gives for an error without one; the wording of the message can
// then still mark the answer as throttled. The search is for lower-case text, so callers pass the
// message through detail::lower_text first.
bool is_throttled(const ordered_json* code, const std::string& lower_message) {
    return detail::code_in(code, {429}) || lower_message.find("too many requests") != std::string::npos;
}

using detail::print_verbose;

// The console line (verbose runs) and warning of a caught failure, both with the redacted error.
void report_failure(const BackupState& state, const std::string& what, const PortalItem& item, const std::exception& e) {
    const auto text = sanitize_for_log(what + item.title + ": ") + _sanitize_error(e);
    print_verbose(state, "\n" + text + "\n");
    logger().warning(text);
}

// Title, id and ending are joined before the clean-up, so safe_path_component sees the whole name:
// "Roads", "ab12" and "_def.json" go in as "Roads_ab12_def.json". Length is not handled here;
// callers pass the result to ensure_path_fits.
std::string file_name(const std::string& item_title, const std::string& item_id, std::string_view ending) {
    return safe_path_component(item_title + "_" + item_id + std::string(ending));
}

// A 498 or 499 from a server the run sent no token to: renewing the portal token cannot help, so
// the step stops at once, names the file it did not write, and notes the item. False otherwise.
bool stopped_for_withheld_token(const std::shared_ptr<BackupState>& state, const ordered_json* code,
                                const std::string& url, const PortalItem& item, const std::string& file) {
    if (!detail::code_in(code, {498, 499})) return false;
    // No reason means the token was not held back from this server, so the caller goes on to its
    // normal path of renewing the token and trying again.
    const auto withheld = token_withheld_reason(*state, url);
    if (!withheld) return false;
    logger().warning(sanitize_for_log(file + " not written for " + item.id.str() + ": " + *withheld));
    _note_token_withheld(state, item.id, *withheld, url, file);
    return true;
}

// Every try of a step met 498 or 499 for the token the server was sent: renewing the portal token
// did not change the server's answer. The step names the file it did not write, as for a withheld
// token, and the item is noted (its contents not verified).
struct Refusals {
    // Counts only the tries answered with 498 or 499 while a token was sent. Throttling, other
    // errors and exceptions use up a try of the loop without being counted here.
    int tries = 0;
    std::string code;  // of the last one

    void count(const ordered_json* code_value, bool token_sent) {
        // Without a token in the request the answer says nothing about the token, so such a try is
        // left out, and the note after the loop is then not written either.
        if (!token_sent) return;
        ++tries;
        code = detail::code_text(code_value);
    }
    void note_if_every_try(const std::shared_ptr<BackupState>& state, const std::string& url, const PortalItem& item,
                           const std::string& file) const {
        // A single try that ended some other way is enough to keep silent: 498, 429, 499 leaves
        // `tries` at 2, below 3, and no refusal is noted. Call this after the loop, once its tries
        // are used up.
        if (tries < kAttempts) return;
        const auto reason = "token refused by " + url_host(url) + ": code " + code + " on every try";
        logger().warning(sanitize_for_log(file + " not written for " + item.id.str() + ": " + reason));
        _note_token_refused(state, item.id, reason, file);
    }
};

// Matches the key in any letter case, with or without quotes, as long as the quotes on both sides
// agree: \1 and \2 repeat whatever the opening group took, including nothing. So "hasAttachments":
// true and 'hasAttachments':'True' both match, while a value of false does not.
const std::regex& attachments_pattern() {
    // Never destroyed: an abandoned worker may still search during exit.
    static const auto* re = new std::regex(R"re((["']?)hasattachments\1\s*:\s*(["']?)true\2)re",
                                           std::regex::ECMAScript | std::regex::icase);
    return *re;
}

}  // namespace

// The answer has three forms. An item without the "Hosted Service" keyword gives nullopt; a view
// with its data backup off tells whether the definition file was written; anything else tells
// whether the definition shows attachments enabled. A caller therefore has to know which case it
// is in before reading the bool.
std::optional<bool> _get_definitions(const std::shared_ptr<BackupState>& state, const BackupConfig& config,
                                     const PortalItem& item, const std::string& item_id, const std::string& item_title,
                                     const std::string& item_url, const std::vector<std::string>& item_typeKeywords,
                                     const std::string& folder_for_path, std::vector<bool>* transient_out) {
    const bool is_view = has_keyword(item_typeKeywords, "View Service");
    const bool hflv_data_on = state->backup_hflv_data;
    const auto output_dir =
        _resolve_definitions_dir(state, config, item, item_typeKeywords, folder_for_path, is_view, hflv_data_on);
    if (!has_keyword(item_typeKeywords, "Hosted Service")) return std::nullopt;

    const auto admin = _fetch_admin_def_and_data(state, item, item_id, item_title, item_url, output_dir);
    // One entry is added for each hosted item, whether or not the definition was written; the
    // early return above adds none. Passing nullptr skips this.
    if (transient_out) transient_out->push_back(admin.last_transient);
    // Both run whatever the admin step achieved, each fitting its own name against the folder.
    _fetch_and_save_details(state, item, item_id, item_title, item_url, output_dir);
    _fetch_and_save_description(state, item, item_id, item_title, output_dir);
    if (is_view && !hflv_data_on) return admin.def_written;
    return _check_attachments_enabled(state, item, admin.def_response);
}

std::string _resolve_definitions_dir(const std::shared_ptr<BackupState>& state, const BackupConfig& config,
                                     const PortalItem& item, const std::vector<std::string>&,
                                     const std::string& folder_for_path, bool is_view, bool hflv_data_on) {
    // Only a view with its data backup off goes to "HFLV Defs". A view with the backup on shares
    // the "Feature Service" / "Definitions" folders with the services that are not views.
    if (is_view && !hflv_data_on) return build_export_path(*state, config, item, folder_for_path, "HFLV Defs");
    return build_export_path(*state, config, item, folder_for_path, "Feature Service", "Definitions");
}

bool _check_attachments_enabled(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                const std::optional<ordered_json>& def_response) {
    try {
        // There is no definition to search when every request failed to give a readable body, or
        // when the admin step dropped one that belongs to another item; both count as no
        // attachments.
        if (!def_response) return false;
        // The whole document is searched as text, so a flag on one layer or table, at any depth,
        // is enough for true.
        return std::regex_search(json_dumps(*def_response), attachments_pattern());
    } catch (const std::exception& e) {
        report_failure(*state, "Exception on attachment check for ", item, e);
        return false;
    }
}

// Fetches the admin definition, with the item's data as an optional extra, then writes both once
// the loop is over. `called` turns true only after a definition was accepted, and nothing is
// written without it. Failures are reported through the returned fields and the log: request
// errors use up tries, write errors do not lead to another request.
AdminDefinition _fetch_admin_def_and_data(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                          const std::string& item_id, const std::string& item_title,
                                          const std::string& item_url, const std::string& output_dir) {
    AdminDefinition out;
    std::optional<ordered_json> data_response;
    bool called = false;
    // The admin address is the public one with its path changed:
    // /rest/services/Roads/FeatureServer becomes /rest/admin/services/Roads/FeatureServer. It is
    // kept without a query so that the token checks and the notes work on the bare address.
    const auto adm_base = replace_all(item_url, "rest/services", "rest/admin/services");
    Refusals refusals;
    for (int attempt = 0; !called && attempt < kAttempts;) {
        try {
            // Token fields are built inside the loop so that a try after auth::create_token asks
            // for them again; built once outside, each retry would repeat the refused token.
            const auto token = detail::token_field(*state, adm_base);
            const auto adm_url = detail::with_query(adm_base, {token, "f=json"});
            const auto data_base = detail::sharing_item_url(*state, item_id) + "/data";
            const auto data_url = detail::with_query(data_base, {detail::token_field(*state, data_base), "f=json"});

            out.def_response = detail::parse_ordered(detail::get(*state, adm_url, kDefinitionConnectTimeout, kDefinitionReadTimeout).body);
            // The error is looked for in the decoded body, since the service can report a failure
            // inside an otherwise normal JSON answer.
            if (const auto* error = detail::error_object(*out.def_response)) {
                const auto* code = member(*error, "code");
                // Comes before the renewal below: a server that was sent no token would answer the
                // same way after it, so the remaining tries are dropped.
                if (stopped_for_withheld_token(state, code, adm_base, item,
                                               file_name(item_title, item_id, "_def.json")))
                    return out;
                const auto message = detail::lower_text(*error, "message");
                // Throttling, token refusals and server failures count as passing trouble, and so
                // does a "too many requests" message under some other code. The value is assigned
                // anew for each such error, so a 400 after a 503 turns it back to false.
                out.last_transient = detail::code_in(code, {429, 498, 499, 500, 502, 503, 504}) ||
                                     message.find("too many requests") != std::string::npos;
                if (detail::code_in(code, {498, 499})) {
                    // Counted before the renewal, so the refusal is still on record if
                    // create_token throws.
                    refusals.count(code, !token.empty());
                    print_verbose(*state, "Bad token on definition query, trying again...");
                    auth::create_token(state, "definitions auth error");
                } else {
                    logging::root().warning(sanitize_for_log("Embedded error on admin definition for " + item_id +
                                                             " (code " + detail::code_text(code) + "); retrying."));
                    // Only throttling waits before the next try; other error codes are asked again
                    // at once.
                    if (is_throttled(code, message)) detail::throttle_pause(*state, throttle_wait(attempt));
                }
                // Stands after the renewal and the pause. If either throws, the catch below
                // advances the counter instead, so a round never uses up two tries.
                ++attempt;
                continue;
            }
            if (out.def_response->is_object()) {
                const auto* owner = member(*out.def_response, "serviceItemId");
                // An absent, null or empty owner is accepted, as there is nothing to compare. A
                // filled one must be a string equal to this item's id; a number, for instance,
                // counts as a different item.
                if (owner && detail::truthy(*owner) && !(owner->is_string() && owner->get<std::string>() == item_id)) {
                    const auto owner_text = owner->is_string() ? owner->get<std::string>() : json_dumps(*owner);
                    logging::root().warning(sanitize_for_log("Admin definition at the service URL of " + item_id + " (" +
                                                             item_title + ") belongs to a different item (" +
                                                             owner_text + "); not writing it as this item's definition."));
                    // Cleared so that the attachment check does not read another item's
                    // definition. Returning here also skips the remaining tries, as the mismatch
                    // is not treated as a request failure.
                    out.def_response.reset();
                    return out;
                }
            }
            // The data request has its own guard because the definition is already in hand: a
            // failure here is logged at debug level and leaves data_response empty, without
            // fetching the definition again or losing it.
            try {
                auto data = detail::parse_ordered(detail::get(*state, data_url, kDefinitionConnectTimeout, kDefinitionReadTimeout).body);
                if (const auto* error = detail::error_object(data)) {
                    logging::root().debug(sanitize_for_log("Embedded error on /data for " + item_id + " (code " +
                                                           detail::code_text(member(*error, "code")) +
                                                           "); not writing data file."));
                } else {
                    data_response = std::move(data);
                }
            } catch (const std::exception& e) {
                logging::root().debug(sanitize_for_log("No item data for " + item_id + ": ") + _sanitize_error(e));
            }
            // Set whatever became of the data request. It ends the loop without using up a try.
            called = true;
        } catch (const std::exception& e) {
            report_failure(*state, "Exception on get_definitions call for ", item, e);
            ++attempt;
        }
    }
    // The test is on `called` and not on def_response, because def_response may hold the error
    // document of the last try, which must not be saved as a definition.
    if (!called) {
        refusals.note_if_every_try(state, adm_base, item, file_name(item_title, item_id, "_def.json"));
        return out;
    }

    try {
        const auto [folder, def_filename, def_adjusted] =
            ensure_path_fits(output_dir, file_name(item_title, item_id, "_def.json"), item);
        (void)def_adjusted;
        // The folder can differ from output_dir once the name has been fitted, so the caller is
        // told which one was used. It is set before the write and does not prove that a file
        // exists; def_written does.
        out.output_dir_adjusted = folder;
        // Checked before the folder is made. The call's result is not read, so a path it rejects
        // can stop the write only by an exception, which the catch below reports.
        require_inside_backup(*state, path_join(folder, def_filename));
        safe_makedirs(folder, true);
        detail::write_detail_file(*state, path_join(folder, def_filename), detail::json_file_text(*out.def_response));
        // Set between the two writes on purpose: a failure with the data file afterwards is
        // reported but leaves the definition marked as written.
        out.def_written = true;
        // Null, {} and [] are answers without content, so no data file is made for them.
        if (data_response && detail::truthy(*data_response)) {
            const auto [ignored, data_filename, data_adjusted] =
                ensure_path_fits(folder, file_name(item_title, item_id, "_data.json"), item);
            (void)ignored;
            (void)data_adjusted;
            detail::write_detail_file(*state, path_join(folder, data_filename), detail::json_file_text(*data_response));
        }
    } catch (const std::exception& e) {
        report_failure(*state, "Exception on _data file write for ", item, e);
    }
    return out;
}

// Saves the service's own JSON from the public address. Request, parsing and writing share one try
// block, so a failed write also uses up a try and fetches the document again.
void _fetch_and_save_details(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                             const std::string& item_id, const std::string& item_title, const std::string& item_url,
                             const std::string& output_dir) {
    // The path is settled once, ahead of the loop: each try writes to the same place, and the
    // withheld and refused notes can name the file even though it was not written.
    const auto [details_dir, details_filename, adjusted] =
        ensure_path_fits(output_dir, file_name(item_title, item_id, "_details.json"), item);
    (void)adjusted;
    const auto jsonpath = path_join(details_dir, details_filename);
    Refusals refusals;
    for (int details_attempts = 0; details_attempts < kAttempts;) {
        try {
            const auto token = detail::token_field(*state, item_url);
            const auto url = detail::with_query(item_url, {token, "f=json"});
            const auto details_response = detail::parse_ordered(detail::get(*state, url, kDefinitionConnectTimeout, kDefinitionReadTimeout).body);
            if (const auto* error = detail::error_object(details_response)) {
                const auto* code = member(*error, "code");
                if (stopped_for_withheld_token(state, code, item_url, item, details_filename)) return;
                if (detail::code_in(code, {498, 499})) {
                    refusals.count(code, !token.empty());
                    print_verbose(*state, "Token error (" + detail::code_text(code) + ") on details request for " +
                                              item.title + ", retrying...");
                    auth::create_token(state, "details auth error");
                } else {
                    logging::root().warning(sanitize_for_log("Embedded error on details for " + item.id + " (code " +
                                                             detail::code_text(code) + "); retrying."));
                    // The pause follows the number of this try, 5 after the first and 10 after the
                    // second, and is skipped for errors that are not throttling.
                    if (is_throttled(code, detail::lower_text(*error, "message")))
                        detail::throttle_pause(*state, throttle_wait(details_attempts));
                }
                ++details_attempts;
                continue;
            }
            // The folder exists only once a definition was written; without this an account
            // that may not read admin definitions would never keep the service's JSON.
            require_inside_backup(*state, jsonpath);
            safe_makedirs(details_dir, true);
            detail::write_detail_file(*state, jsonpath, detail::json_file_text(details_response));
            return;
        } catch (const std::exception& e) {
            report_failure(*state, "Exception on _details file write for ", item, e);
            ++details_attempts;
        }
    }
    // Reached only when the tries are used up, since a written file and a withheld token both
    // return from inside the loop.
    refusals.note_if_every_try(state, item_url, item, details_filename);
}

// Saves the portal item's JSON, asked from the sharing address and not from the service. It keeps
// no Refusals count and makes no withheld-token test, so 498 or 499 here leads to a renewal and
// another try until the three are spent.
void _fetch_and_save_description(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                 const std::string& item_id, const std::string& item_title,
                                 const std::string& output_dir) {
    for (int desc_attempts = 0; desc_attempts < kAttempts;) {
        try {
            const auto base = detail::sharing_item_url(*state, item_id);
            const auto desc_url = detail::with_query(base, {"f=json", detail::token_field(*state, base)});
            const auto desc_json = detail::parse_ordered(detail::get(*state, desc_url, kDefinitionConnectTimeout, kDefinitionReadTimeout).body);
            if (!desc_json.is_object() || desc_json.empty()) {
                logger().warning(sanitize_for_log("Empty or invalid desc JSON for " + item.title));
            } else if (const auto* error = detail::error_object(desc_json)) {
                const auto* code = member(*error, "code");
                if (detail::code_in(code, {498, 499})) {
                    print_verbose(*state, "Token error (" + detail::code_text(code) + ") on description request for " +
                                              item.title + ", retrying...");
                    // The next round builds its token field again and so can use the renewed
                    // token.
                    auth::create_token(state, "definitions_desc auth error");
                } else {
                    logging::root().warning(sanitize_for_log("Embedded error on description for " + item.id +
                                                             " (code " + detail::code_text(code) + "); retrying."));
                    if (is_throttled(code, detail::lower_text(*error, "message")))
                        detail::throttle_pause(*state, throttle_wait(desc_attempts));
                }
                ++desc_attempts;
                continue;
            }
            // The inner guard separates trouble with the file from trouble with the request, so
            // each gets its own log text. Either way the next round fetches the document again.
            try {
                const auto [desc_dir, desc_filename, adjusted] =
                    ensure_path_fits(output_dir, file_name(item_title, item_id, "_desc.json"), item);
                (void)adjusted;
                require_inside_backup(*state, path_join(desc_dir, desc_filename));
                safe_makedirs(desc_dir, true);
                detail::write_detail_file(*state, path_join(desc_dir, desc_filename), detail::json_file_text(desc_json));
                return;
            } catch (const std::exception& e) {
                detail::log_write_failure(item, "description JSON", e);
                // The exception ends here and does not reach the outer catch, so the try is
                // counted once.
                ++desc_attempts;
            }
        } catch (const std::exception& e) {
            report_failure(*state, "Exception on item description request for ", item, e);
            ++desc_attempts;
        }
    }
}

}  // namespace vellumir::harvest
