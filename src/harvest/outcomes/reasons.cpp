// The reasons kept for the report, the reading of portal error payloads, and the confirmation
// that an item is gone from the portal.

#include "harvest/shared/detail.hpp"
#include "harvest/shared/export_library.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"

#include "auth/auth.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/net/session.hpp"
#include "companions/run/state.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/server_words.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace vellumir::harvest {
namespace {

using nlohmann::json;
using detail::text_of;
using detail::trim;
using detail::truthy;

// Keeps the reasons of each item in BackupState tables guarded by threadLock, and reduces portal
// answers to the short texts stored there. The token notes work as a group: the two noting
// functions keep the first reason and copy it to the registry record, while _forget_token_withheld
// and _reopen_for_token take it back, acting only on items that have an entry in token_skips. The
// payload readers touch no shared state and treat an unexpected shape as no information. The last
// function asks the portal itself, and any failure there counts as "not gone".
constexpr std::size_t kReplicaErrorChars = 500;

// Trims, strips all trailing dots and lower-cases before the lookup, so "Failed..." is compared as
// "failed". The match is on the whole text: a longer sentence that merely contains such a word is
// kept.
bool contentless(std::string_view text) {
    std::string norm = trim(text);
    while (!norm.empty() && norm.back() == '.') norm.pop_back();
    norm = detail::ascii_lower(norm);
    return std::find(CONTENTLESS_SERVER_ERRORS.begin(), CONTENTLESS_SERVER_ERRORS.end(), norm) !=
           CONTENTLESS_SERVER_ERRORS.end();
}

bool says_out_of_memory(std::string_view text) {
    return detail::ascii_lower(text).find("out of memory") != std::string::npos;
}

// The details of an error object as a list: a single text becomes one entry, an object gives
// its keys (as iterating it would); a number or a flag cannot be walked.
std::vector<json> detail_list(const json& details) {
    // Anything that is not truthy ends here as an empty list, so the throw at the end is reached
    // only by truthy numbers and flags.
    if (!truthy(details)) return {};
    if (details.is_string()) return {details};
    if (details.is_array()) return std::vector<json>(details.begin(), details.end());
    if (details.is_object()) {
        std::vector<json> keys;
        for (const auto& [key, value] : details.items()) keys.emplace_back(key);
        return keys;
    }
    // _extract_replica_error catches this and answers an empty text for the whole payload, its
    // message included.
    throw std::invalid_argument("the details cannot be walked");
}

// The nested error details inside a detail that is itself a JSON error text; empty when the
// detail is no such text.
std::vector<std::string> nested_details(const std::string& ds) {
    // An empty result tells the caller to keep the detail as it stands, so every early return here
    // preserves the original text.
    if (ds.empty() || ds.front() != '{') return {};
    // A plain search for these words spares the parser texts that merely begin with a brace.
    const bool triggers = ds.find("details") != std::string::npos || ds.find("Invalid column") != std::string::npos ||
                          ds.find("Exporting data") != std::string::npos || ds.find("Out of memory") != std::string::npos;
    if (!triggers) return {};
    const auto nested = parse_answer_or_discarded(ds);
    if (!nested.is_object()) return {};
    // Two shapes are accepted: details inside an "error" member, or details at the top level.
    const json& inner = nested.contains("error") ? nested["error"] : nested;
    if (!inner.is_object() || !inner.contains("details")) return {};
    std::vector<std::string> out;
    for (const auto& d : detail_list(inner["details"]))
        if (auto text = trim(text_of(d)); !text.empty()) out.push_back(std::move(text));
    return out;
}

// The token's note on the record, apart from the checks' verdicts, which it neither replaces nor
// is replaced by.
void note_token_verdict(const std::shared_ptr<BackupState>& state, const std::string& item_id, const std::string& note) {
    set_warning(*state, item_id, "export_not_verified");
    try {
        if (state->item_registry)
            if (auto rec = state->item_registry->get(item_id)) rec->set_token_note(note);
    } catch (const std::exception&) {
        logging::root().log_exception(logging::DEBUG, "Could not store the token's note for " + item_id);
    }
}

// Keeps the files in the order first seen; an empty name means that the step had no file to
// report.
void add_once(std::vector<std::string>& files, const std::string& file) {
    if (!file.empty() && std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
}

}  // namespace

void _note_token_withheld(const std::shared_ptr<BackupState>& state, const std::string& item_id,
                          const std::string& reason, const std::string& url, const std::string& not_saved) {
    // Asked before the lock: the router keeps its own.
    const bool may_come = !url.empty() && token_may_come(*state, url);
    std::string kept;
    {
        std::lock_guard lock(state->threadLock);
        // The first reason stays, and it is the stored one, not the argument, that goes to the
        // record below. After "A" and then "B", both calls write "A", so the table and the record
        // agree.
        kept = state->token_withheld_items.try_emplace(item_id, reason).first->second;
        // An item already noted is taken up again even when this call brings no address, so that
        // further files it could not save join the list.
        if (may_come || state->token_skips.contains(item_id)) {
            auto& skip = state->token_skips[item_id];
            // The first address that is not empty stays with the note.
            if (skip.url.empty()) skip.url = url;
            add_once(skip.not_saved, not_saved);
        }
    }
    note_token_verdict(state, item_id, kept);
}

void _note_token_refused(const std::shared_ptr<BackupState>& state, const std::string& item_id,
                         const std::string& reason, const std::string& not_saved) {
    std::string note;
    {
        std::lock_guard lock(state->threadLock);
        auto& refusal = state->token_refusals[item_id];
        // An entry just created has an empty reason, which is how the first refusal is recognised;
        // later ones only add their files.
        if (refusal.reason.empty()) refusal.reason = reason;
        add_once(refusal.not_saved, not_saved);
        // A withheld token, where one was noted, stays the item's token note.
        const auto withheld = state->token_withheld_items.find(item_id);
        note = withheld != state->token_withheld_items.end() ? withheld->second : refusal.reason;
    }
    // Called after the block has released threadLock, as in _note_token_withheld.
    note_token_verdict(state, item_id, note);
}

namespace {

// Takes no lock itself and removes every entry with the id, duplicates included; its caller holds
// threadLock.
void erase_item(std::vector<PortalItem>& list, const std::string& id) {
    std::erase_if(list, [&](const PortalItem& i) { return i.id == id; });
}

}  // namespace

bool _forget_token_withheld(const std::shared_ptr<BackupState>& state, const std::string& item_id) {
    auto& st = *state;
    {
        std::lock_guard lock(st.threadLock);
        // The erase is both the test and the claim: of two threads that call this for one item,
        // only one gets past it, and without a note nothing else is changed.
        if (st.token_skips.erase(item_id) == 0) return false;
        st.token_withheld_items.erase(item_id);
        st.token_refusals.erase(item_id);
    }
    if (const auto rec = st.item_registry ? st.item_registry->get(item_id) : nullptr) rec->clear_token_note();
    return true;
}

bool _reopen_for_token(const std::shared_ptr<BackupState>& state, const PortalItem& item) {
    auto& st = *state;
    const auto& id = item.id;
    // Held to the end, so that a thread taking the lock sees the item either as it had ended or
    // fully reopened, never half cleared.
    std::lock_guard lock(st.threadLock);
    if (st.token_skips.erase(id) == 0) return false;
    if (st.item_registry) {
        // Must be read before the status is forced back to PENDING, because it decides below
        // whether the item's progress count is taken back.
        const bool processed = st.item_registry->is_processed(id);
        st.item_registry->update_status(id, ItemStatus::PENDING, {.force = true});
        if (const auto rec = st.item_registry->get(id)) {
            // Unlike _forget_token_withheld, this also clears the checks' own verdict and every
            // warning flag, because the whole item runs again.
            for (const auto& flag : WARNING_FLAGS) rec->set_flag(flag, false);
            rec->set_not_verified_reason("");
            rec->set_token_note("");
            rec->set_download_path("");
        }
        // Its progress is counted again when it ends again.
        if (processed && st.item_no.load() > 1) st.item_no.fetch_sub(1);
    }
    // These groups hold what the earlier attempt left behind, sorted by container type because one
    // loop needs pointers of a single type. A new table kept per item has to be added here too, or
    // the second run would start with traces of the first.
    for (auto* table : {&st.token_withheld_items, &st.failure_reasons, &st.server_errors, &st.api_status,
                        &st.last_replica_status})
        table->erase(id);
    st.token_refusals.erase(id);
    st.ids_inventoried.erase(id);
    for (auto* ids : {&st.oom_error_items, &st.zip_revalidation_failed, &st.early_pass_1_done,
                      &st.early_pass_2_done, &st.early_pass_11_fbf_done, &st.early_pass_12_done, &st.export_fs_tried,
                      &st.confirmed_empty_services})
        ids->erase(id);
    st.count_mismatch_detail.erase(id);
    st.count_mismatch_layers.erase(id);
    st.corrupt_features.erase(id);
    st.excluded_layers.erase(id);
    st.timeout_info.erase(id);
    remove_item(st.retry_items, id);
    for (auto* list : {&st.send_to_item_export, &st.send_to_replica, &st.permission_retry_items,
                       &st.blob_error_items, &st.send_to_find_bad_features, &st.send_to_shp_csv, &st.gpkg_count,
                       &st.shp_count, &st.csv_count, &st.err_400, &st.right_back_through})
        erase_item(*list, id);
    // The loop above has just emptied this list of the item, so it ends up there exactly once.
    // Pushing before the loop would lose it.
    st.right_back_through.push_back(item);
    return true;
}

std::optional<std::string> _item_token_withheld(BackupState& state, const PortalItem& item) {
    // Only what a step saw: a server that got no token but answered everything (a public service
    // elsewhere) backed its item up whole.
    std::lock_guard lock(state.threadLock);
    // A lookup with find leaves the table unchanged, where the index operator would create an
    // empty reason for an item that has none. The text is copied while the lock is held.
    if (const auto it = state.token_withheld_items.find(item.id); it != state.token_withheld_items.end())
        return it->second;
    return std::nullopt;
}

void _store_failure_reason(const std::shared_ptr<BackupState>& state, const std::string& item_id, std::string_view reason) {
    std::lock_guard lock(state->threadLock);
    state->failure_reasons[item_id] = std::string(reason);
}

void _store_server_error(const std::shared_ptr<BackupState>& state, const std::string& item_id, std::string_view text) {
    // Texts that say nothing are turned away before the insertion, because the first text stored
    // stays and would block a useful one that comes later.
    if (text.empty() || contentless(text)) return;
    // The whole text is read for its meaning; what is kept is one line of it.
    const bool oom = _is_oom_error(text);
    const auto kept = server_words(text);
    // One hold for the test and the insertion: the first informative text of an item stays.
    std::lock_guard lock(state->threadLock);
    // Independent of the insertion below: a later memory error still marks the item when its text
    // is no longer kept.
    if (oom) state->oom_error_items.insert(item_id);
    state->server_errors.try_emplace(item_id, kept);
}

// Tries the sources in a fixed order and stops at the first that yields text: the error envelope,
// the job messages, then the status message. An error object without any text does not end the
// search.
std::string _extract_server_error(const json& response) {
    if (!response.is_object()) return {};
    if (auto err = response.find("error"); err != response.end() && err->is_object()) {
        std::string message = err->contains("message") && truthy((*err)["message"]) ? text_of((*err)["message"]) : "";
        const json details = err->contains("details") ? (*err)["details"] : json();
        if (details.is_array() && !details.empty()) {
            std::string joined;
            for (const auto& d : details)
                if (truthy(d)) joined += (joined.empty() ? "" : "; ") + text_of(d);
            // Details that only repeat the message are not added. "Export failed" with the details
            // "Bad field" and "Layer 2" becomes "Export failed - Bad field; Layer 2".
            if (!joined.empty() && joined != message) message = message.empty() ? joined : message + " - " + joined;
        }
        if (!message.empty()) return server_words(message);
    }
    // Read from the back, so the last message that is not empty wins: after "Started" and "Export
    // failed", the answer is "Export failed".
    if (auto messages = response.find("messages"); messages != response.end() && messages->is_array())
        for (auto it = messages->rbegin(); it != messages->rend(); ++it)
            if (truthy(*it)) return server_words(text_of(*it));
    if (auto status = response.find("statusMessage"); status != response.end() && truthy(*status))
        return server_words(text_of(*status));
    return {};
}

std::string _extract_replica_error(std::string_view raw_payload) {
    const auto decoded = parse_answer_or_discarded(raw_payload);
    // Text that is not JSON is taken as the cause itself. Valid JSON that is no object, such as a
    // bare number, goes on to the other overload and gives an empty text.
    if (decoded.is_discarded()) return detail::cut_chars(trim(raw_payload), kReplicaErrorChars);
    return _extract_replica_error(decoded);
}

std::string _extract_replica_error(const json& payload) {
    try {
        if (!payload.is_object()) return {};
        const auto err_it = payload.find("error");
        // Without an "error" object the payload itself is read as one, so a bare message or
        // details at the top level is found as well.
        const json& err = (err_it != payload.end() && err_it->is_object()) ? *err_it : payload;
        const std::string message = err.contains("message") ? trim(text_of(err["message"])) : "";
        std::vector<std::string> parts;
        for (const auto& d : detail_list(err.contains("details") ? err["details"] : json())) {
            auto ds = trim(text_of(d));
            if (ds.empty() || detail::ascii_lower(ds) == "response could not be parsed") continue;
            auto nested = nested_details(ds);
            // The inner details replace the JSON text that wrapped them. With the message "Export
            // failed" and a detail that is itself JSON holding the details "Invalid column", the
            // result is "Export failed Invalid column".
            if (!nested.empty()) {
                parts.insert(parts.end(), nested.begin(), nested.end());
                continue;
            }
            parts.push_back(std::move(ds));
        }
        std::string joined_parts;
        for (const auto& p : parts) joined_parts += (joined_parts.empty() ? "" : " ") + p;
        std::string out = message;
        if (!joined_parts.empty()) out += (out.empty() ? "" : " ") + joined_parts;
        return detail::cut_chars(trim(out), kReplicaErrorChars);
    } catch (const std::exception&) {
        return {};
    }
}

bool _is_oom_error(std::string_view text) { return !text.empty() && says_out_of_memory(text); }

bool _is_oom_error(const json& value) {
    if (value.is_null()) return false;
    if (value.is_string()) return _is_oom_error(std::string_view(value.get_ref<const std::string&>()));
    // Calls itself for each entry, which is how nested lists are covered; an empty list answers
    // false.
    if (value.is_array()) return std::any_of(value.begin(), value.end(), [](const json& v) { return _is_oom_error(v); });
    return truthy(value) && says_out_of_memory(text_of(value));
}

std::optional<std::string> _normalize_job_status(const json& value) {
    if (value.is_null()) return std::nullopt;
    auto s = trim(text_of(value));
    // The lower-case copy serves the comparison only: " None " gives nothing, while " Failed "
    // comes back as "Failed" with its capital kept.
    const auto lower = detail::ascii_lower(s);
    if (s.empty() || lower == "null" || lower == "none") return std::nullopt;
    return s;
}

bool _is_item_not_found_error(const json& response_data) {
    if (!response_data.is_object()) return false;
    const auto err = response_data.find("error");
    if (err == response_data.end() || !err->is_object()) return false;
    const auto code = err->find("code");
    // The type test comes first because get<double> throws on a text. The code 400 passes as an
    // integer or as 400.0, but "400" in quotes does not.
    if (code == err->end() || !code->is_number() || code->get<double>() != 400.0) return false;
    // Its message code names the case whatever the message's wording.
    if (const auto mc = err->find("messageCode"); mc != err->end() && mc->is_string() && mc->get<std::string>() == "CONT_0001")
        return true;
    const std::string message = err->contains("message") ? text_of((*err)["message"]) : "";
    std::string details;
    if (auto d = err->find("details"); d == err->end()) {
        details = "";
    } else if (d->is_array()) {
        // Entries are joined with spaces so that the phrase is found whichever entry holds it.
        for (std::size_t i = 0; i < d->size(); ++i) details += (i ? " " : "") + pyfmt::py_str_value((*d)[i]);
    } else {
        details = pyfmt::py_str_value(*d);
    }
    const auto combined = detail::ascii_lower(message + " " + details);
    return combined.find("does not exist") != std::string::npos;
}

bool _confirm_item_gone(const std::shared_ptr<BackupState>& state, const std::string& item_id) {
    try {
        const auto base = state->is_agol ? auth::online_endpoints().portal_base_url : state->portal_url;
        const auto url = base + "/sharing/rest/content/items/" + url_encode(item_id) + "?f=json";
        const auto token = state->global_token.get();
        // The decision depends on the address, so the URL is built before the token part is asked
        // for.
        const auto token_part = detail::token_param(*state, url, token);
        // Without the token the portal calls every private item inaccessible: no verdict then.
        if (token_part.empty()) return false;
        return _is_item_not_found_error(detail::get_json(*state, url + token_part, 10, 30));
    } catch (const std::exception&) {
        // A timeout or an unreadable answer proves nothing about the item, so it must not count as
        // gone.
        return false;
    }
}

}  // namespace vellumir::harvest
