// The tile route's work on the service: its admin definition and levels, the temporary export
// settings and their record, the exportTiles submission with its corrections, and the job's
// status and polling.

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <sstream>

#include "auth/token.hpp"
#include "companions/item/item_types.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/text/job_status.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/run/console.hpp"
#include "companions/text/redact.hpp"
#include "harvest/details/details.hpp"
#include "harvest/tiles/export_tiles_steps.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"

namespace vellumir::harvest::tiles {

namespace {

// Each correction drops one level from an end of the range, so 23 of them can narrow the widest
// range, 0-23, from 24 levels down to a single one. The cap also ends the loop when the server
// keeps giving the same answer.
constexpr int kScaleRangeResubmits = 23;
// Caps count polls, not time. At ten seconds a poll, 540 polls are about 90 minutes of waiting,
// and the 90 of an item that already timed out once are about 15.
constexpr int kPollCapFirst = 540;
constexpr int kPollCapRetried = 90;
// The count covers the whole polling of one job and is not reset by a good answer in between: the
// fourth 498 ends the polling.
constexpr int kTokenRefreshes = 3;
constexpr double kPollWait = 10;
constexpr double kRefreshWait = 2;
// A submission the portal refused for now (429, 503) is sent once more, no sooner than this or
// than the portal asked: the second of the submission's two tries.
constexpr RefusalTries kSubmissionTries{2, 10};

// These are compared with a lower-cased server text, so an entry with a capital letter would never
// match.
constexpr const char* kUnexportableTexts[] = {"tiles not available for the specified levels", "invalid cache levels",
                                              "not a geographic or projected coordinate system"};

using detail::contains;


// A JSON string is returned bare, because dumping it would put quotes around it and break
// comparisons with status words and the values sent in edit forms. Anything else is dumped, so the
// number 100000 becomes the text 100000.
std::string json_text(const json& value) { return value.is_string() ? value.get<std::string>() : json_dumps(value); }


// A map-service job answers its submission with "jobId" and "jobStatus" instead of a "status":
// accepted all the same, so it is followed and never submitted again.
bool is_map_service_job(const json& answer) {
    // The contains checks have to come before the lookups: reading a missing key of a const JSON
    // object with [] is undefined. An "error" that is present but empty or null does not
    // disqualify the job.
    return answer.is_object() && !answer.contains("status") && answer.contains("jobId") &&
           export_::detail::truthy(answer["jobId"]) &&
           !(answer.contains("error") && export_::detail::truthy(answer["error"]));
}

// The status word of an accepted submission; none for a refusal.
std::optional<std::string> submission_status(const json& answer) {
    if (is_map_service_job(answer)) return "success";
    if (answer.is_object() && answer.contains("status")) return server_words(json_text(answer["status"]));
    return std::nullopt;
}

// Drops each "token" field and puts the given token in front. Without a token the form ends up
// with none, so an old token is not sent on to an address that should get none.
void replace_token(Params& form, const std::optional<std::string>& token) {
    for (auto it = form.begin(); it != form.end();) {
        if (it->first == "token") it = form.erase(it);
        else ++it;
    }
    if (token) form.insert(form.begin(), {"token", *token});
}

}  // namespace

// ---- Definition and temporary settings ----

Definition TileRoute::_fetch_service_definition(const std::string& item_url) {
    // The admin definition sits at the same path under another root:
    // "rest/services/Roads/MapServer" becomes "rest/admin/services/Roads/MapServer". An address
    // without "rest/services" stays as it is.
    const std::string admin = replace_all(item_url, "rest/services", "rest/admin/services");
    // Builds both addresses from the token of the moment, so it has to run again after a refresh.
    // The edit address keeps this token only until edit() strips it and sends the current one in
    // the form.
    const auto build = [&](std::string& def_url, std::string& edit_url) {
        const auto token = export_::detail::token_for(*state, admin);
        const std::string query = token ? "?token=" + url_encode(*token) + "&f=json" : "?f=json";
        def_url = admin + query;
        edit_url = admin + "/edit" + query;
    };
    std::string def_url, edit_url;
    build(def_url, edit_url);
    json resp = json::object();
    const HttpResponse first = export_::detail::post_past_refusals(*state, def_url, {});
    if (first.status >= 400) {
        // Only an expired token (498) earns a second request. With another error status, or a
        // second failure, resp stays an empty object and the check for the two settings below ends
        // the item.
        if (first.status == 498) {
            auth::create_token(state, "check export allowed");
            build(def_url, edit_url);
            try {
                const HttpResponse again = export_::detail::post_past_refusals(*state, def_url, {});
                if (again.status < 400) resp = decode(again);
            } catch (const std::exception&) {
                resp = json::object();
            }
        }
    } else {
        resp = decode(first);
    }
    // An array or a plain value is raised as an ordinary exception, unlike an object without the
    // two settings, which is recorded as a final failure of the item.
    if (!resp.is_object()) throw std::invalid_argument("the service definition is not a JSON object");
    // Both settings are needed later: one decides whether export must be switched on, the other is
    // the limit to put back. fail_final always throws, so the return below runs only when both
    // keys exist.
    if (!resp.contains("exportTilesAllowed") || !resp.contains("maxExportTilesCount")) {
        fail_final(fmt::format("[!] {} ({}) failed to export because definition could not be retrieved. ({}) ", item.title,
                               item.type, progress()),
                   true,
                   fmt::format("{} ({}) failed to export because definition could not be retrieved. Response: {} ({})",
                               item.title, item.type, json_dumps(resp), progress()),
                   "Definition could not be retrieved from service", "outcome=bad_def_response",
                   "Failed - bad def response");
    }
    return {resp, resp["exportTilesAllowed"], resp["maxExportTilesCount"], edit_url};
}

// Builds the level list from the cache levels that hold tiles, with the lowest and highest kept
// for later corrections. For example, level 0 with 0 tiles, level 3 with 12 and level 5 with 40
// give "3,5", 3 and 5. One malformed entry discards the whole list in favour of 0-23, since a
// partial list would silently leave levels out of the package.
Levels TileRoute::_determine_levels(const json& resp) {
    const Levels fallback{"0-23", 0, 23};
    try {
        if (!resp.is_object()) return fallback;
        auto lods = resp.find("lodInfos");
        if (lods == resp.end() || lods->is_null()) return fallback;
        if (!lods->is_array()) return fallback;
        std::vector<std::int64_t> kept;
        for (const auto& lod : *lods) {
            if (!lod.is_object()) return fallback;
            auto count = lod.find("tileCount");
            // A missing or null tile count stays 0, so that level is left out without giving up on
            // the others.
            double n = 0;
            if (count != lod.end() && !count->is_null()) {
                if (!count->is_number()) return fallback;
                n = count->get<double>();
            }
            if (n <= 0) continue;
            auto id = lod.find("levelID");
            // The optional tells "no usable integer" apart from level 0, which is a valid level
            // and must be kept.
            const auto level = id != lod.end() && id->is_number_integer() ? json_integer(*id) : std::nullopt;
            if (!level) return fallback;
            kept.push_back(*level);
        }
        // No level with tiles means the definition says nothing useful, so the full range is asked
        // for and the server's answer narrows it.
        if (kept.empty()) return fallback;
        std::string text;
        for (auto v : kept) text += (text.empty() ? "" : ",") + std::to_string(v);
        return {text, *std::min_element(kept.begin(), kept.end()), *std::max_element(kept.begin(), kept.end())};
    } catch (const std::exception&) {
        return fallback;
    }
}

// Turns the answer to an admin edit into a text: exactly "success" when the flag is a boolean true
// and no "error" key is present, otherwise a text starting with "failed". An unreadable answer
// also becomes such a text instead of an exception, so callers test the text for "success".
std::string TileRoute::_tile_edit_result(const HttpResponse& response) {
    json answer;
    try {
        answer = decode(response);
    } catch (const std::exception& err) {
        return std::string("failed: server response could not be read (") + err.what() + ")";
    }
    if (answer.is_object() && answer.contains("success") && answer["success"].is_boolean() &&
        answer["success"].get<bool>() && !answer.contains("error"))
        return "success";
    std::string message;
    if (answer.is_object() && answer.contains("error") && answer["error"].is_object()) {
        const json& error = answer["error"];
        if (error.contains("message") && !error["message"].is_null()) message = json_text(error["message"]);
        // When the error has no message or an empty one, the whole error object is quoted so that
        // the log still shows what the server said.
        if (message.empty()) message = json_dumps(error);
    }
    return message.empty() ? "failed" : "failed: " + message;
}

// Sends one admin setting and retries once after a 498 with a new token. Network exceptions are
// not caught here and reach the caller.
std::string TileRoute::edit(const char* setting, const std::string& value, const std::string& edit_url,
                            const char* source) {
    // The stored address carries the token it was built with. It is removed so that the only token
    // sent is the one put in the form.
    const std::string target = export_::detail::without_token(edit_url);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The form is built again for each attempt, because the first one was moved into the
        // request and because the second needs the refreshed token.
        Params form;
        if (auto token = export_::detail::token_for(*state, target)) form.emplace_back("token", *token);
        form.emplace_back(setting, value);
        form.emplace_back("f", "json");
        const HttpResponse resp = export_::detail::post_past_refusals(*state, target, std::move(form));
        if (resp.status != 498) return _tile_edit_result(resp);
        auth::create_token(state, source);
    }
    return "Failed after retry due to 498 error";
}

std::string TileRoute::_allow_disallow(const std::string& value, const std::string& edit_url) {
    return edit("exportTilesAllowed", value, edit_url, "allowDisallow");
}

std::string TileRoute::_max_tiles(const std::string& value, const std::string& edit_url) {
    return edit("maxExportTilesCount", value, edit_url, "maxTiles");
}

// Keeps the values the service had before the route changed them, one entry per item. The first
// change creates the entry with its edit address, and a later one updates only its own field. A
// service with export off and a limit of 100000 is recorded as false and 100000, and raising the
// limit afterwards leaves the false in place.
void TileRoute::record_setting(const std::string& edit_url, const json& allowed, const json& limit, bool limit_only) {
    std::lock_guard lock(state->capability_ledger_lock);
    auto& table = state->reset_tile_settings_dict;
    if (!table.is_object()) table = json::object();
    if (table.contains(item.id) && table[item.id].is_object()) {
        // A limit change must not touch exportTilesAllowed here: by now export may have been
        // switched on, and the entry has to keep the original false.
        if (limit_only) table[item.id]["maxExportTilesCount"] = limit;
        else table[item.id]["exportTilesAllowed"] = false;
        return;
    }
    // Without limit_only the original value was off, since export is switched on only when it was
    // not allowed, so false is stored directly. With limit_only the value the definition gave is
    // kept.
    table[item.id] = {{"edit_url", edit_url}, {"exportTilesAllowed", limit_only ? allowed : json(false)},
                      {"maxExportTilesCount", limit}};
}

// Returns true only when this call switched export on, which tells the caller that it has to be
// switched off again. It returns false when export was already allowed or when the server answered
// the edit with a failure; an exception during the edit ends the item.
bool TileRoute::_enable_export_if_needed(const json& export_tiles_allowed, const json& max_export_tiles_count,
                                         const std::string& edit_url) {
    if (export_::detail::truthy(export_tiles_allowed)) return false;
    try {
        const std::string result = _allow_disallow("true", edit_url);
        if (!contains(result, "success")) return false;
        // Recorded only after the edit succeeded, so the record holds no setting that was left
        // unchanged.
        record_setting(edit_url, export_tiles_allowed, max_export_tiles_count, false);
        return true;
    } catch (const std::exception&) {
        fail_final(fmt::format("[!] {} ({}) failed to export because exportTilesAllowed could not be set to true. ({}) ",
                               item.title, item.type, progress()),
                   true,
                   fmt::format("{} ({}) failed to export because exportTilesAllowed could not be set to true. ({})",
                               item.title, item.type, progress()),
                   "Tile export not allowed - exportTilesAllowed could not be enabled", "outcome=export_tiles_not_allowed",
                   "Failed - Could not set exportTilesAllowed");
    }
    return false;
}

// The common exit for a final failure: it prints, logs unless the warning is empty, marks the
// item, traces, and then always throws EarlyReturn with the result text. Code after a call to it
// does not run. When console_locked is set, threadLock is held for the print alone and released
// before the item is marked.
void TileRoute::fail_final(const std::string& console, bool console_locked, const std::string& warning,
                           const std::string& reason, const std::string& detail, const std::string& outcome) {
    if (console_locked) {
        std::lock_guard lock(state->threadLock);
        print_line(state.get(), sanitize_for_log(console));
    } else {
        print_line(state.get(), sanitize_for_log(console));
    }
    if (!warning.empty()) logger().warning(sanitize_for_log(warning));
    _mark_item_failed(state, item, reason, {.is_final = true});
    _trace(logger(), item, "EXIT_EXPORT_TILES", detail);
    throw EarlyReturn(outcome);
}

// ---- Submission ----

Params TileRoute::export_form(const std::string& url, const std::string& levels) const {
    Params form;
    if (auto token = export_::detail::token_for(*state, url)) form.emplace_back("token", *token);
    form.emplace_back("levels", levels);
    form.emplace_back("tilePackage", "true");
    form.emplace_back("f", "json");
    return form;
}

// Returns only an answer that is not a passing refusal. A cancelled wait and a refusal that
// outlasts both tries leave through EarlyReturn, so callers need no check for 429 or 503.
HttpResponse TileRoute::post_past_refusals(const std::string& url, const Params& form) {
    // A wait the portal asked for earlier on this item is served first; otherwise a queued item
    // could be sent again too soon and be refused once more.
    if (!_wait_out_refusal(state, item.id)) stopped_on_refusal();
    const auto answer = ask_past_refusals([&] { return export_::detail::post(*state, url, form); }, kSubmissionTries,
                                          [this] { return state->is_cancelled(); });
    if (answer.stopped) stopped_on_refusal();
    if (answer.refusal) hand_on_refusal(*answer.refusal);
    return answer.response;
}

void TileRoute::stopped_on_refusal() {
    logger().info(sanitize_for_log("export_tiles: cancelled while waiting on the portal for " + item.title));
    _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=cancelled_during_refusal_wait");
    // Thrown without a text: a cancelled item has no final result, and it is not marked as failed
    // here.
    throw EarlyReturn();
}

// Decides between another pass and a final failure by how often the item was refused before. Both
// branches throw, so the refused answer never reaches the code that reads the submission.
void TileRoute::hand_on_refusal(const Refusal& refusal) {
    const std::string said = refusal_text(refusal);
    if (_note_passing_refusal(state, item, refusal) == 0) {
        // The first time: the whole item again in a later pass, after the wait the portal asked.
        {
            std::lock_guard lock(state->threadLock);
            append_if_absent(state->right_back_through, item);
        }
        logger().warning(sanitize_for_log(fmt::format("{} ({}) tile export: {}; queued for a later attempt.", item.title,
                                                      item.type, said)));
        _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=refused_retry_queued");
        throw EarlyReturn();
    }
    print_line(state.get(), sanitize_for_log(fmt::format("[!] {} ({}) failed to export: {}. ({}) ", item.title, item.type,
                                                         said, progress())));
    _mark_item_failed(state, item, _refusal_reason(refusal), {.is_final = true});
    _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=refused_final");
    throw EarlyReturn(_refusal_row(*state, item.id).value_or("Backup error"));
}

// Submits the job and repairs the request from the server's own error texts, in a fixed order:
// first the range is narrowed, then the levels are replaced by those the server lists, and last
// the tile limit is raised. Each step looks at the latest answer, because one correction can bring
// up the next error. The result holds the last request, its levels and its answer, which
// _get_export_status reads.
Submission TileRoute::_adjust_levels_and_submit(const std::string& url, Levels levels, const json& export_tiles_allowed,
                                                const json& max_export_tiles_count, const std::string& edit_url) {
    Submission sub;
    // Captures levels by reference, so changing levels.levels and calling this again is enough to
    // send the new request. All parts of sub are replaced together and so belong to the same
    // request.
    const auto submit = [&] {
        sub.data = export_form(url, levels.levels);
        sub.levels = levels.levels;
        sub.rsp = post_past_refusals(url, sub.data);
        sub.response = decode(sub.rsp);
    };
    submit();
    for (int counter = 0; counter < kScaleRangeResubmits &&
                          contains(json_dumps(sub.response), "not within the min and max scale range");
         ++counter) {
        // at() throws when the error does not have the expected shape, and the exception leaves
        // this method.
        const std::string message = sub.response.at("error").at("message").get<std::string>();
        std::istringstream words(message);
        std::string word;
        // The level is expected as the third word of the message. A shorter message throws instead
        // of reusing an earlier word.
        for (int i = 0; i < 3; ++i)
            if (!(words >> word)) throw std::invalid_argument("scale-range message without a level: " + message);
        std::size_t used = 0;
        const std::int64_t rejected = std::stoll(word, &used);
        // stoll stops at the first character that is not a digit, so "12," would pass as 12.
        // Comparing the length used with the word's length rejects it.
        if (used != word.size()) throw std::invalid_argument("scale-range level is not a number: " + word);
        // With 0-23, a rejected 0 gives 1-23, and a rejected 23 after that gives 1-22. The new
        // text is always a range, even if the first request listed single levels.
        if (rejected == levels.start) ++levels.start;
        else if (rejected == levels.end) --levels.end;
        levels.levels = fmt::format("{}-{}", levels.start, levels.end);
        submit();
    }
    if (contains(json_dumps(sub.response), "Tiles available only for this level")) {
        std::string listed = sub.response.at("error").at("details").at(0).get<std::string>();
        // Cuts the level list out of the sentence. "Tiles available only for this level(s) [3,4]
        // hence" loses its end, then its opening, then the bracket, which leaves "3,4" and a
        // trailing blank. Without the word "hence", find returns npos and the whole text is kept
        // for the next two steps.
        listed = listed.substr(0, listed.find("hence"));
        listed = replace_all(listed, "Tiles available only for this level(s) [", "");
        levels.levels = replace_all(listed, "]", "");
        submit();
    }
    if (contains(json_dumps(sub.response), "greater than the max export tiles count")) {
        // A service already at the platform limit cannot be raised further, so the item is skipped
        // instead of failed. The comparison as double accepts both 500000 and 500000.0, and the
        // number check before it keeps get from throwing on a string or null.
        if (max_export_tiles_count.is_number() && max_export_tiles_count.get<double>() == kPlatformTileLimit) {
            print_line(state.get(),
                       sanitize_for_log(fmt::format("[SKIP] {} ({}) skipped - tile count exceeds 500,000-tile platform "
                                                    "limitation. ({}) ",
                                                    item.title, item.type, progress())));
            _mark_item_skipped(state, item, "Tile count exceeds 500,000-tile platform limit",
                               {.skip_category = SkipCategory::TOO_MANY_TILES, .add_to_skipped_list = false});
            _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=exceeds_tile_limit");
            throw EarlyReturn(std::string("Skipped - exceeds platform tile limit"));
        }
        const std::string result = _max_tiles(std::to_string(kPlatformTileLimit), edit_url);
        if (!contains(py_lower(result), "success")) {
            fail_final(fmt::format("[!] {} ({}) failed to export because maxExportTilesCount could not be increased. ({}) ",
                                   item.title, item.type, progress()),
                       true, "", "Tile export limit could not be increased (maxExportTilesCount)",
                       "outcome=max_tiles_count_failed", "Failed - Could not set maxExportTilesCount");
        }
        // The old limit is recorded as soon as the raise succeeded and before the next submission,
        // which can leave by an exception. max_tiles_change tells _get_export_status to put the
        // limit back if the export is then rejected.
        record_setting(edit_url, export_tiles_allowed, max_export_tiles_count, true);
        sub.max_tiles_change = true;
        // With the limit raised the job can run: submit it once more, so that a job is polled.
        submit();
    }
    return sub;
}

bool TileRoute::_is_unexportable_tile_error(const std::string& detail) {
    if (detail.empty()) return false;
    const std::string text = py_lower(detail);
    for (const char* known : kUnexportableTexts)
        if (contains(text, known)) return true;
    return false;
}

// Takes a raw JSON value: null and empty values never match, a string is searched as it is, and
// anything else is searched in its dumped form.
bool TileRoute::_is_unexportable_tile_error(const json& detail) {
    if (!export_::detail::truthy(detail)) return false;
    return _is_unexportable_tile_error(json_text(detail));
}

// Saves what can be saved without a package and marks the item as skipped. The saving is best
// effort: an exception from it is logged, and the item is still reported and marked. It returns
// normally, so the caller throws the EarlyReturn that ends the route.
void TileRoute::_save_metadata_only_for_unexportable_tile(const std::string& reason) {
    try {
        const std::string title = sanitize_title(item.title, state->replace_list);
        route_item_description(state, *config, item, item.id, title, folder_for_path);
        _get_item_metadata(state, *config, item, item.id, title, folder_for_path);
        _get_item_relationships(state, *config, item, item.id, title, folder_for_path);
        // The style file has its own try block, so a failure there is logged as a detail and not
        // as a failure of the metadata saved just before.
        if (same_item_type(item.type, "Vector Tile Service")) {
            try {
                _get_style_file(state, *config, item, folder_for_path);
            } catch (const std::exception& err) {
                logger().debug(sanitize_for_log("Style-file save skipped for " + item.title + ": " + err.what()));
            }
        }
    } catch (const std::exception& err) {
        logger().warning(
            sanitize_for_log("Could not save metadata for unexportable tile service " + item.title + ": " + err.what()));
    }
    {
        std::lock_guard lock(state->threadLock);
        print_line(state.get(), sanitize_for_log(fmt::format("[SKIP] {} ({}) - {}. (item {}) ", item.title, item.type,
                                                             reason, progress())));
    }
    logger().info(sanitize_for_log(fmt::format("{} ({}) - {} (item {})", item.title, item.type, reason, progress())));
    _mark_item_skipped(state, item, reason, {.skip_category = SkipCategory::NON_EXPORTABLE, .add_to_skipped_list = false});
}

// ---- Status and polling ----

std::string TileRoute::_get_export_status(Submission& sub, const std::string& url, bool export_allowed_change,
                                          const json& max_export_tiles_count, const std::string& edit_url) {
    // Taken as text because edit() sends form values; this is the limit from the definition, not
    // the raised one.
    const std::string edit_limit = json_text(max_export_tiles_count);
    try {
        // The map-service check has to come first: such an answer has no "status", and at() would
        // throw. For other answers that throw is intended, as the json::exception it raises leads
        // to the second submission below.
        const json answer = decode(sub.rsp);
        // The server's word for it: what a failure's reason quotes.
        const std::string status = is_map_service_job(answer) ? "success" : server_words(json_text(answer.at("status")));
        if (export_allowed_change) {
            // A reset that raises is only logged, so an accepted job is still followed.
            try {
                _allow_disallow("false", edit_url);
            } catch (const std::exception& err) {
                logger().debug(sanitize_for_log(std::string("Failed to reset allow_disallow after tile export: ") + err.what()));
            }
        }
        return status;
    } catch (const json::exception& err) {
        logger().debug(sanitize_for_log(std::string("First tile status poll failed: ") + err.what() + ", retrying with POST"));
    }
    // Built anew instead of reusing sub.data, so that it carries the current token along with the
    // levels of the last correction.
    sub.data = export_form(url, sub.levels);
    const HttpResponse second = post_past_refusals(url, sub.data);
    const json answer = decode(second);
    if (const auto accepted = submission_status(answer)) {
        sub.response = answer;  // the poller follows this job
        if (export_allowed_change) {
            try {
                _allow_disallow("false", edit_url);
            } catch (const std::exception&) {
                logger().log_exception(logging::DEBUG, "Tile export: reset allow_disallow after success failed");
            }
        }
        try {
            // Sent without looking at max_tiles_change; if the limit was not raised, this writes
            // back the value the definition gave.
            _max_tiles(edit_limit, edit_url);
        } catch (const std::exception&) {
            logger().log_exception(logging::DEBUG, "Tile export: reset max_tiles after success failed");
        }
        return *accepted;
    }
    const std::string text = json_dumps(answer);
    if (contains(text, "greater than the max")) logger().debug("Tile export: 'greater than the max' response");
    if (export_allowed_change) {
        try {
            _allow_disallow("false", edit_url);
        } catch (const std::exception&) {
            logger().log_exception(logging::DEBUG, "Tile export: reset allow_disallow after failure failed");
        }
    }
    // On this path the limit is written back only when it was raised, which spares a needless
    // admin edit.
    if (sub.max_tiles_change) {
        try {
            _max_tiles(edit_limit, edit_url);
        } catch (const std::exception&) {
            logger().log_exception(logging::DEBUG, "Tile export: reset max_tiles after failure failed");
        }
    }
    const std::string server = _extract_server_error(answer);
    if (!server.empty())
        logger().error(sanitize_for_log(fmt::format("{} ({}) tile export failed. Server response: {}", item.title, item.type, server)));
    else
        logger().error(sanitize_for_log(
            fmt::format("{} ({}) tile export failed. Raw response: {}", item.title, item.type, _sanitize_error(text))));
    // Both texts are searched, because the known phrase may stand in a part of the answer that the
    // extracted message does not include.
    if (_is_unexportable_tile_error(server) || _is_unexportable_tile_error(text)) {
        _save_metadata_only_for_unexportable_tile("Tile service has no exportable cache (saved JSON config only)");
        _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=non_exportable_tile_service");
        throw EarlyReturn(std::string("Non-exportable tile service (saved JSON config only)"));
    }
    fail_final(fmt::format("[!] {} ({}) failed to export. ({}) ", item.title, item.type, progress()), true, "",
               "Tile export request rejected by server", "outcome=export_error", "Failed - export error");
    return {};
}

// Follows the job's "out_service_url" result to the package address. With a job at ".../jobs/j7"
// and a paramUrl of "results/out_service_url", it asks ".../jobs/j7/results/out_service_url" and
// returns the "value" of that answer. Each missing piece throws, and the poller turns that into a
// final failure.
std::string TileRoute::_package_from_job_result(const json& job, const std::string& job_url) {
    // value() throws on anything but an object, so each level is checked first; a null or odd
    // shape then ends in the one "No output URL" error.
    const json results = job.is_object() ? job.value("results", json::object()) : json::object();
    const json out = results.is_object() ? results.value("out_service_url", json::object()) : json::object();
    const json param = out.is_object() ? out.value("paramUrl", json()) : json();
    if (!param.is_string() || param.get<std::string>().empty() || job_url.empty())
        throw std::runtime_error("No output URL in job response");
    // The result's address is relative to the job.
    std::string relative = param.get<std::string>();
    // Leading slashes would double the one added below. A text of slashes alone becomes empty,
    // because erase accepts npos as its length.
    relative.erase(0, relative.find_first_not_of('/'));
    const std::string result_url = job_url + "/" + relative;
    Params form;
    if (auto token = export_::detail::token_for(*state, result_url)) form.emplace_back("token", *token);
    form.emplace_back("f", "json");
    const json result = decode(export_::detail::post_past_refusals(*state, result_url, std::move(form)));
    const json value = result.is_object() ? result.value("value", json()) : json();
    if (!value.is_string() || value.get<std::string>().empty())
        throw std::runtime_error("No package address in the job's result");
    return value.get<std::string>();
}

// Asks for the job's status until it succeeds, fails or the cap is reached, and returns the
// package address. A failed job ends the item. Running out of polls or tokens queues the item for
// one more full submission the first time and fails it the second time.
std::string TileRoute::_poll_for_job_completion(const json& response, const std::string& url, const Params& data) {
    bool retried = false;
    {
        std::lock_guard lock(state->threadLock);
        retried = state->tile_poll_timeout_retried.count(item.id) > 0;
    }
    const int cap = retried ? kPollCapRetried : kPollCapFirst;
    json answer = response;
    std::string status;
    int attempts = 0;
    int refreshes = 0;
    bool token_exhausted = false;
    std::string job_url;  // the job address that gave the last answer, without its token
    while (!is_status_word(status, "esriJobSucceeded") && !is_status_word(status, "esriJobFailed") && attempts < cap) {
        // Checked before each poll and outside the try block, so the catch for poll errors cannot
        // swallow this exit.
        if (state->_cancelled.load()) {
            logger().info(sanitize_for_log("export_tiles: cancelled during polling for " + item.title));
            _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=cancelled_during_polling");
            throw EarlyReturn();
        }
        try {
            std::string job_id;
            if (response.is_object() && response.contains("jobId")) job_id = json_text(response["jobId"]);
            // Without a job id there is nothing to ask. The status stays empty, and the code after
            // the loop treats the item like a timeout.
            if (job_id.empty()) break;
            job_url = url + "/jobs/" + job_id;
            std::string status_url = job_url;
            const auto token = export_::detail::token_for(*state, status_url);
            if (token) status_url += "?token=" + url_encode(*token);
            Params form = data;
            replace_token(form, token);  // the current token, not the submission's
            HttpResponse resp = export_::detail::post(*state, status_url, form);
            if (const auto refusal = refusal_of(resp)) {
                // Busy for now: this poll counts, and the next comes no sooner than the portal asked.
                ++attempts;
                logger().info(sanitize_for_log(fmt::format("Tile export poll for {}: {}; polling again.", item.title,
                                                           refusal_text(*refusal))));
                wait_retry(retry_wait(kPollWait, refusal->asked), [this] { return state->is_cancelled(); });
                continue;
            }
            json current = decode(resp);
            // Some jobs answer only without the "exportTiles" part: ".../exportTiles/jobs/j7" is
            // asked again as ".../jobs/j7". job_url is changed as well, because the package result
            // is addressed relative to the job that answered. The next poll starts with the longer
            // address again.
            if (resp.status == 400 || (current.is_object() && current.contains("error") && export_::detail::truthy(current["error"]))) {
                job_url = replace_all(job_url, "exportTiles/", "");
                resp = export_::detail::post(*state, replace_all(status_url, "exportTiles/", ""), form);
                current = decode(resp);
            }
            answer = current;
            // An expired token can show as HTTP status 498 or as code 498 inside an error
            // envelope, so both are checked.
            std::optional<std::int64_t> code;
            if (answer.is_object() && answer.contains("error") && answer["error"].is_object() &&
                answer["error"].contains("code"))
                code = json_integer(answer["error"]["code"]);
            if (resp.status == 498 || code == 498) {
                if (refreshes < kTokenRefreshes) {
                    ++refreshes;
                    logger().info(sanitize_for_log(fmt::format(
                        "Token expired while polling the tile export for {}; refreshing and continuing to poll "
                        "(refresh {} of 3).",
                        item.title, refreshes)));
                    auth::create_token(state, "export_tiles poll 498");
                    // A refresh counts as a poll, which keeps the loop bounded, but it waits only
                    // two seconds because the job itself was not asked successfully.
                    ++attempts;
                    sleep_for(kRefreshWait);
                    continue;
                }
                logger().warning(sanitize_for_log(
                    "Token kept expiring while polling the tile export for " + item.title +
                    " after 3 refreshes; giving up on polling."));
                token_exhausted = true;
                break;
            }
            // An answer without "jobStatus" gives an empty status, which counts as still running
            // and is polled again until the cap.
            status = answer.is_object() && answer.contains("jobStatus") ? json_text(answer["jobStatus"]) : "";
            ++attempts;
            if (!is_status_word(status, "esriJobSucceeded") && !is_status_word(status, "esriJobFailed")) sleep_for(kPollWait);
        } catch (const std::exception& err) {
            // One failed poll does not end a job that may still be running on the server. It
            // counts towards the cap, so a lasting error still brings the loop to an end.
            logger().warning(sanitize_for_log("Poll error for " + item.title + ": " + _sanitize_error(err)));
            ++attempts;
            sleep_for(kPollWait);
        }
    }

    if (is_status_word(status, "esriJobSucceeded")) {
        try {
            // Two answer shapes are known here: a list of addresses under "output", of which the
            // first is used, and otherwise a named result that needs a further request.
            if (answer.contains("output") && answer["output"].is_object() && answer["output"].contains("outputUrl")) {
                const json& urls = answer["output"]["outputUrl"];
                if (!urls.is_array() || urls.empty()) throw std::runtime_error("No output URL in job response");
                return urls.at(0).get<std::string>();
            }
            return _package_from_job_result(answer, job_url);
        } catch (const std::exception& err) {
            const std::string text = _sanitize_error(err);
            logger().error(sanitize_for_log("Could not get output URL for " + item.title + ": " + text));
            _mark_item_failed(state, item, "No output URL returned from tile export job: " + text, {.is_final = true});
            _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=no_output_url");
            throw EarlyReturn(std::string("Failed - no output URL"));
        }
    }
    if (is_status_word(status, "esriJobFailed")) {
        const std::string server = _extract_server_error(answer);
        const std::string text = json_dumps(answer);
        if (!server.empty())
            logger().error(sanitize_for_log(
                fmt::format("{} ({}) tile export job failed. Server response: {}", item.title, item.type, server)));
        else
            logger().error(sanitize_for_log(
                fmt::format("{} ({}) tile export job failed. Raw response: {}", item.title, item.type, _sanitize_error(text))));
        if (_is_unexportable_tile_error(server) || _is_unexportable_tile_error(text)) {
            _save_metadata_only_for_unexportable_tile("Tile service has invalid metadata (saved JSON config only)");
            _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=non_exportable_tile_service");
            throw EarlyReturn(std::string("Non-exportable tile service (saved JSON config only)"));
        }
        // Always throws, so the code below is reached only by a job that neither succeeded nor
        // failed.
        fail_final(fmt::format("[!] {} ({}) export job failed. ({}) ", item.title, item.type, progress()), false, "",
                   "Tile export job failed on server", "outcome=job_failed", "Failed - job failed");
    }
    const std::string reason =
        token_exhausted ? "Tile export could not be polled: the access token kept expiring and three refreshes did not hold"
                        : fmt::format("Tile export timed out after {} polling attempts", attempts);
    // The set decides which timeout this is: an id already in it belongs to the re-submitted run,
    // so a second timeout is final and the item cannot circle in the queue.
    bool again = false;
    {
        std::lock_guard lock(state->threadLock);
        again = state->tile_poll_timeout_retried.count(item.id) > 0;
    }
    if (again) {
        print_line(state.get(), sanitize_for_log(fmt::format("[!] {} ({}) export timed out (after retry). ({}) ",
                                                             item.title, item.type, progress())));
        logger().warning(sanitize_for_log(fmt::format(
            "{} ({}) tile export timed out after {} attempts (re-submit retry also timed out) - final failure.",
            item.title, item.type, attempts)));
        _mark_item_failed(state, item, reason, {.is_final = true});
        _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=poll_timeout_final");
        throw EarlyReturn(std::string("Failed - timeout"));
    }
    {
        // The mark and the queue entry are made under one lock, so another thread taking the item
        // from the queue under that lock also finds the mark, and with it the shorter cap of 90
        // polls.
        std::lock_guard lock(state->threadLock);
        state->tile_poll_timeout_retried.insert(item.id);
        append_if_absent(state->right_back_through, item);
    }
    logger().warning(sanitize_for_log(fmt::format(
        "{} ({}) tile export timed out after {} attempts; queuing ONE re-submit retry (right_back_through).",
        item.title, item.type, attempts)));
    _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=poll_timeout_retry_queued");
    // No text is passed, because the item has no final result until its second attempt.
    throw EarlyReturn();
}

}  // namespace vellumir::harvest::tiles
