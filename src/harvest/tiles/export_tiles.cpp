// The tile route's frame: entry, the steps in their order, the tile-count pre-check, the status
// test, error handling and the exit clean-up; the pre-checks, the package download and the
// vector tile style file.

#include "harvest/tiles/export_tiles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>

#include "companions/item/item_types.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/net/trusted_host.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/run/console.hpp"
#include "companions/text/redact.hpp"
#include "download/download.hpp"
#include "export/capabilities.hpp"
#include "harvest/details/details.hpp"
#include "harvest/tiles/export_tiles_steps.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"

namespace vellumir::harvest {

namespace {

// Takes a tile item through its pre-checks, the export job on the server and the package download,
// and gives the run an answer for it. TileRoute::run frames the work: guarded() carries out the
// steps in order, a step that settles the item early throws EarlyReturn with the answer, and
// handle_error turns other standard exceptions into a final failure. exit_cleanup then runs before
// the answer or a pending exception leaves. Lists in the shared state are changed under
// threadLock, and the stored tile settings under capability_ledger_lock. _get_style_file stands
// apart and reports its own failures as false, so a missing style does not stop an export.
struct DownloadHolder {
    std::mutex mutex;
    TileDownloadFn fn;
};
// Reached by route workers that may outlive main: never destroyed.
DownloadHolder& download_holder() {
    // A local static is initialised once even if several threads arrive together, so the holder
    // and its mutex need no set-up call.
    static auto* h = new DownloadHolder();
    return *h;
}

TileDownloadFn current_download() {
    auto& h = download_holder();
    std::lock_guard lock(h.mutex);
    // The function is returned by value, so the lock is held for the copy and not for the
    // transfer. A long download does not block another route or a later set_tile_package_download.
    if (h.fn) return h.fn;
    return [](const StatePtr& state, const std::string& url, const std::string& save_path, const PortalItem& item) {
        return download::download_with_resume(state, url, save_path, item);
    };
}

// Removes the first entry of the item, not every one: two overlapping attempts each hold their own.
void remove_one(std::vector<PortalItem>& list, const std::string& item_id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const PortalItem& p) { return p.id == item_id; });
    // An id that is not listed leaves the list as it is, so a clean-up may call this without
    // checking first.
    if (it != list.end()) list.erase(it);
}

bool has(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}


}  // namespace

// Passing an empty function puts the standard resumable download back, because current_download
// falls through to it when the slot is empty. A download that already took its copy is not
// affected.
void set_tile_package_download(TileDownloadFn fn) {
    auto& h = download_holder();
    std::lock_guard lock(h.mutex);
    h.fn = std::move(fn);
}

RouteAnswer export_tiles_route(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                               const std::string& folder_for_path) {
    // Recorded before the route object exists, so a call that is skipped as cancelled is recorded
    // too.
    record_route_call({"export_tiles", item.id, std::nullopt, folder_for_path});
    tiles::TileRoute route(state, config, item, folder_for_path);
    return route.run();
}

namespace tiles {




json decode(const HttpResponse& response) { return response.json(); }

// The two counters are read one after the other, not as a pair. With 3 and 120 the text is "3 of
// 120".
std::string TileRoute::progress() const { return fmt::format("{} of {}", state->item_no.load(), state->item_count.load()); }

RouteAnswer TileRoute::run() {
    // A cancelled run leaves here before the item is listed in in_dl_func, so this return needs no
    // exit_cleanup.
    if (state->_cancelled.load()) {
        logger().info(sanitize_for_log("export_tiles: skipping " + item.title + " - cancelled"));
        _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=cancelled");
        return std::nullopt;
    }
    _trace(logger(), item, "ENTER_EXPORT_TILES", "type=" + item.type);
    route_thumbnail(state, *config, item, folder_for_path);

    RouteAnswer result;
    // Holds an exception that must leave run() until exit_cleanup has finished. Letting it fly
    // straight out would leave the item listed and its stored tile settings not handled.
    std::exception_ptr pending;
    try {
        result = guarded();
    } catch (const EarlyReturn& early) {
        // This handler stands ahead of the general one, so an answer a step has already settled is
        // not recorded as a failure.
        result = early.value;
    } catch (const std::exception& err) {
        try {
            // Error handling prints, logs and marks, and can itself throw. The inner catch keeps
            // such an exception for later so the clean-up still runs.
            result = handle_error(err);
        } catch (...) {
            pending = std::current_exception();
        }
    } catch (...) {
        // The cancellation interrupt and the exit request: the service is put back, then they go on.
        pending = std::current_exception();
    }
    exit_cleanup();
    if (pending) std::rethrow_exception(pending);
    return result;
}

RouteAnswer TileRoute::guarded() {
    {
        std::lock_guard lock(state->threadLock);
        // Paired with the removal in exit_cleanup, which takes out one entry of this id.
        state->in_dl_func.push_back(item);
    }
    // Comes first because a referenced service ends the route here by EarlyReturn, before the
    // service definition is read or an export is tried.
    _check_referenced_service_agol();
    // The result is ignored on purpose of order: the package export goes on whether or not the
    // style file could be saved.
    if (same_item_type(item.type, "Vector Tile Service")) _get_style_file(state, *config, item, folder_for_path);
    const std::string item_title = sanitize_title(item.title, state->replace_list);
    if (state->verbose) print_line(state.get(), sanitize_for_log("\n_Starting export for " + item.title + " (" + item.type + ")"));
    // The description, metadata and relationships are written before the duplicate check, so an
    // item skipped there still has these parts in the backup.
    route_item_description(state, *config, item, item.id, item_title, folder_for_path);
    _get_item_metadata(state, *config, item, item.id, item_title, folder_for_path);
    _get_item_relationships(state, *config, item, item.id, item_title, folder_for_path);
    _check_duplicate_and_non_hosted(item_title);

    const std::string item_url = item.url;
    Definition def = _fetch_service_definition(item_url);
    Levels levels = _determine_levels(def.resp);

    // The tile-count pre-check: a cache far beyond the platform limit is left alone before any
    // setting of the service changes.
    std::int64_t total = 0;
    // Adds up tileCount over the levels. Counts of 1, 4, null and 16 give 21. A malformed level or
    // count throws, and the handler sets the total back to 0, so a partial sum cannot cause a
    // skip; the export is then tried as if no counts had been given.
    try {
        if (def.resp.is_object() && def.resp.contains("lodInfos") && def.resp["lodInfos"].is_array()) {
            for (const auto& lod : def.resp["lodInfos"]) {
                if (!lod.is_object()) throw std::invalid_argument("level record is not an object");
                auto it = lod.find("tileCount");
                // A level without a count adds nothing, which differs from a count of the wrong
                // type, where the whole sum is dropped.
                if (it == lod.end() || it->is_null()) continue;
                if (!it->is_number()) throw std::invalid_argument("tileCount is not a number");
                const auto count = json_integer(*it);
                if (!count) throw std::invalid_argument("tileCount is out of range");
                // The sum is only compared with the limit: it stops at the ends of the range.
                if (__builtin_add_overflow(total, *count, &total))
                    total = *count > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
            }
        }
    } catch (const std::exception&) {
        total = 0;
    }
    if (total > kPrecheckTileLimit) {
        {
            std::lock_guard lock(state->threadLock);
            print_line(state.get(), sanitize_for_log(fmt::format(
                                        "[SKIP] {} ({}) skipped - cache tile count ({}) far exceeds the 500,000-tile "
                                        "platform export limit. ({}) ",
                                        item.title, item.type, py_thousands(total), progress())));
        }
        logger().info(sanitize_for_log(fmt::format(
            "{} ({}) skipped - {} tiles exceeds the 500,000 platform limit (pre-check, no service mutation). ({})",
            item.title, item.type, total, progress())));
        _mark_item_skipped(state, item, "Tile count exceeds 500,000-tile platform limit",
                           {.skip_category = SkipCategory::TOO_MANY_TILES, .add_to_skipped_list = false});
        _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=exceeds_tile_limit_precheck");
        // Thrown before _enable_export_if_needed, so this skip leaves the service's export
        // settings untouched.
        throw EarlyReturn(std::string("Skipped - exceeds platform tile limit"));
    }

    // The answer says whether the export setting was changed, and _get_export_status needs it
    // later together with the old limit and the edit address.
    const bool export_allowed_change =
        _enable_export_if_needed(def.export_tiles_allowed, def.max_export_tiles_count, def.edit_url);
    const std::string url = item_url + "/exportTiles";
    Submission sub = _adjust_levels_and_submit(url, levels, def.export_tiles_allowed, def.max_export_tiles_count,
                                               def.edit_url);
    const std::string result =
        _get_export_status(sub, url, export_allowed_change, def.max_export_tiles_count, def.edit_url);
    // The comparison ignores case, so "Success" and "SUCCESS" both pass. Any other text is
    // recorded as a final failure and kept in the reason, and polling does not start.
    if (py_lower(result) != "success") {
        const std::string reason = "Tile export failed to start - server response: " + result;
        print_line(state.get(),
                   sanitize_for_log(fmt::format("[!] {} ({}) failed to start export. ({}) ", item.title, item.type, progress())));
        logger().warning(
            sanitize_for_log(fmt::format("{} ({}) failed to start export. Response: {}", item.title, item.type, result)));
        _mark_item_failed(state, item, reason, {.is_final = true});
        _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=export_not_started");
        return std::string("Failed - export not started");
    }
    // The order is fixed by the data: polling yields the download address, and only then is a
    // folder made and the package fetched. A job that throws while being polled leaves no package
    // folder made by this route step.
    const std::string dl_url = _poll_for_job_completion(sub.response, url, sub.data);
    const auto [save_path, original_filename] = _build_download_path(item_title);
    const std::string dl_result = _download_tile_package(dl_url, save_path);
    return _handle_download_result(dl_result, save_path);
}

// Marks the item as finally failed, so this path does not queue a retry. The console gets a short
// line; the exception's type and cleaned text go to the log and the recorded reason.
RouteAnswer TileRoute::handle_error(const std::exception& err) {
    const std::string type = demangled_type_name(err);
    const std::string text = _sanitize_error(err);
    logger().error(sanitize_for_log(
        fmt::format("Export exception for {} ({}) {}: {}: {}", item.title, item.type, item.id, type, text)));
    print_line(state.get(), sanitize_for_log(fmt::format("[!] {} ({}) failed to export. (item {}) ", item.title, item.type, progress())));
    _mark_item_failed(state, item, "Export exception: " + type + ": " + text, {.is_final = true});
    _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=exception (" + type + ")");
    return std::string("Backup error");
}

// Three steps: unlist the item, check that it was settled, and put its tile settings back. The
// last two have their own handlers, so a failed check does not prevent the reset and neither hides
// the route's answer.
void TileRoute::exit_cleanup() {
    {
        std::lock_guard lock(state->threadLock);
        remove_one(state->in_dl_func, item.id);
    }
    try {
        bool queued = false;
        {
            // Read under the lock: an unguarded read of a shared list is a data race here.
            std::lock_guard lock(state->threadLock);
            queued = contains_item(state->retry_items, item.id) || contains_item(state->right_back_through, item.id);
        }
        // This only warns about an item that is neither processed nor in one of the two queues
        // read above. It does not mark or queue it.
        if (!is_processed(*state, item.id) && !queued) {
            _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=unresolved_no_disposition");
            logger().warning(sanitize_for_log(fmt::format(
                "export_tiles exited without resolving {} ({}) {}: not marked success/failed/skipped and not queued "
                "for retry. Orphan sweep at finalize is the backstop.",
                item.title, item.type, item.id)));
        }
    } catch (const std::exception&) {
        logger().log_exception(logging::DEBUG, "export_tiles finally disposition-check failed for " +
                                                   (item.id.empty() ? std::string("?") : item.id.str()));
    }
    try {
        std::optional<json> settings;
        {
            // The settings are copied under the lock and the reset is called after it is released,
            // so other routes can use the table while the service is being changed.
            std::lock_guard lock(state->capability_ledger_lock);
            auto& table = state->reset_tile_settings_dict;
            if (table.is_object() && table.contains(item.id)) settings = table[item.id];
        }
        if (settings) {
            const auto answer = export_::_reset_one_tile_service(state, item.id, *settings);
            // Only an answer equal to false keeps the entry, leaving the old settings on record.
            // The table is checked again before the erase because the lock was released in
            // between.
            if (answer != false) {
                std::lock_guard lock(state->capability_ledger_lock);
                if (state->reset_tile_settings_dict.is_object()) state->reset_tile_settings_dict.erase(item.id);
            }
        }
    } catch (const std::exception&) {
        logger().log_exception(logging::DEBUG, "per-item tile-settings reset failed for " +
                                                   (item.id.empty() ? std::string("?") : item.id.str()));
    }
}

// ---- Pre-checks ----

void TileRoute::_check_referenced_service_agol() {
    if (!state->is_agol || state->org_id.empty()) return;
    // An address containing the organisation's id belongs to its own services, and the route goes
    // on. An empty address cannot contain the id, so such an item is treated as referenced.
    if (item.url.find(state->org_id) != std::string::npos) return;
    const std::string title = sanitize_title(item.title, state->replace_list);
    // Written here as well because the EarlyReturn at the end of this method keeps guarded() from
    // reaching its own calls.
    route_item_description(state, *config, item, item.id, title, folder_for_path);
    _get_item_metadata(state, *config, item, item.id, title, folder_for_path);
    _get_item_relationships(state, *config, item, item.id, title, folder_for_path);
    std::string console, log, result, detail, reason;
    if (same_item_type(item.type, "Vector Tile Service")) {
        // The saved style decides only the wording of the messages and the result. Both outcomes
        // are marked as skipped in the same category.
        if (_get_style_file(state, *config, item, folder_for_path)) {
            console = fmt::format("[REF] {} exported as style file + description only (Referenced Service). ({}) ",
                                  item.title, progress());
            log = fmt::format("{} exported as style file only (Referenced Service). ({})", item.title, progress());
            result = "Registered Service (exported as style file only)";
            reason = "Referenced Service - exported as style file only";
            detail = "outcome=ref_service_style_file";
        } else {
            console = fmt::format("[REF] {} backed up item JSON (Referenced Service, style file unavailable). ({}) ",
                                  item.title, progress());
            log = fmt::format("{} backed up item JSON (Referenced Service). ({})", item.title, progress());
            result = "Registered Service (excluded/style file unavailable)";
            reason = "Referenced Service - style file unavailable";
            detail = "outcome=ref_service_no_style";
        }
    } else {
        console = fmt::format("[REF] {} backed up item JSON (Referenced Service). ({}) ", item.title, progress());
        log = fmt::format("{} backed up item JSON (Referenced Service). ({})", item.title, progress());
        result = "Registered Service (excluded)";
        reason = "Referenced Service - excluded";
        detail = "outcome=ref_service_non_vts";
    }
    print_line(state.get(), sanitize_for_log(console));
    logger().info(sanitize_for_log(log));
    _mark_item_skipped(state, item, reason,
                       {.skip_category = SkipCategory::REFERENCED_SERVICE, .add_to_skipped_list = false});
    _trace(logger(), item, "EXIT_EXPORT_TILES", detail);
    throw EarlyReturn(result);
}

// The parameter is unnamed because the comparison uses the item's raw title, not the sanitized
// one; the match is exact, including case.
void TileRoute::_check_duplicate_and_non_hosted(const std::string&) {
    std::string console, log, result, detail, reason;
    SkipCategory category = SkipCategory::NON_EXPORTABLE;
    bool same_name = true;
    const bool hosted = has(item.typeKeywords, "Hosted Service");
    // The order of the branches decides the reason given. A vector tile service with a matching
    // package title counts as a duplicate even when it is not hosted, while a map service must be
    // hosted for that; a non-hosted one falls to the registered-service branch.
    if (same_item_type(item.type, "Vector Tile Service") && has(state->vtpk_titles, item.title)) {
        console = fmt::format(
            "[SKIP] {} ({}) skipped because an identically-titled vector tile package is being backed up. (item {}) ",
            item.title, item.type, progress());
        log = fmt::format("{} ({}) skipped (identically-titled vector tile package). ({})", item.title, item.type, progress());
        result = "Skipped (identically-titled vector tile package backed up)";
        reason = "Identically-titled vector tile package exists";
        detail = "outcome=dup_vtpk_title";
    } else if (same_item_type(item.type, "Map Service") && hosted && has(state->tpk_titles, item.title)) {
        console = fmt::format(
            "[SKIP] {} ({}) skipped because an identically-titled tile package is being backed up. (item {}) ",
            item.title, item.type, progress());
        log = fmt::format("{} ({}) skipped (identically-titled tile package). ({})", item.title, item.type, progress());
        result = "Skipped (identically-titled tile package backed up)";
        reason = "Identically-titled tile package exists";
        detail = "outcome=dup_tpk_title";
    } else if (!hosted) {
        log = fmt::format("{} ({}) backed up item JSON (non-hosted/registered service). (item {})", item.title,
                          item.type, progress());
        console = "[REF] " + log;
        result = "Registered Service (excluded)";
        reason = "Non-hosted/registered service";
        detail = "outcome=non_hosted_service";
        category = SkipCategory::REFERENCED_SERVICE;
        // Only title clashes belong in the same_name list, so the registered-service branch
        // switches that step off.
        same_name = false;
    } else {
        // A hosted service without a matching package title is the one case that returns normally
        // and lets the export continue.
        return;
    }
    print_line(state.get(), sanitize_for_log(console));
    logger().info(sanitize_for_log(log));
    if (same_name) {
        std::lock_guard lock(state->threadLock);
        state->same_name.push_back(item);
    }
    _mark_item_skipped(state, item, reason, {.skip_category = category, .add_to_skipped_list = false});
    _trace(logger(), item, "EXIT_EXPORT_TILES", detail);
    throw EarlyReturn(result);
}

// ---- Package ----

std::pair<std::string, std::string> TileRoute::_build_download_path(const std::string& item_title) {
    const std::string folder = build_export_path(*state, *config, item, folder_for_path);
    const std::string original_filename =
        item_title + "_" + item.id + (same_item_type(item.type, "Vector Tile Service") ? ".vtpk" : ".tpk");
    // Both the folder and the name can come back changed, so the save path is built from these
    // results and not from the original name. For the title "Roads" and id "ab12" the original is
    // "Roads_ab12.vtpk" for a vector tile service and "Roads_ab12.tpk" otherwise.
    auto [download_path, final_filename, path_modified] = ensure_path_fits(folder, original_filename, item);
    download_path = safe_makedirs(download_path, true);
    const std::string save_path = (std::filesystem::path(download_path) / final_filename).string();
    if (path_modified) {
        print_line(state.get(), sanitize_for_log("[NOTE] Path adjusted for " + item.title + " (" + item.type +
                                                 ") - using extended path or truncated filename to fit within limits."));
        logger().warning(sanitize_for_log("Path adjusted for " + item.title + ": " + original_filename + " -> " + final_filename));
        // A path can be adjusted while the file name stays the same. Only a changed name is put on
        // record, with the item listed once and the pair of names replaced on a later attempt.
        if (final_filename != original_filename) {
            std::lock_guard lock(state->threadLock);
            append_if_absent(state->too_long, item);
            state->too_long_names[item.id] = {original_filename, final_filename};
        }
    }
    return {save_path, original_filename};
}

std::string TileRoute::_download_tile_package(const std::string& dl_url, const std::string& save_path) {
    {
        std::lock_guard lock(state->threadLock);
        state->active_downloads.push_back(item);
    }
    // The destructor unlists the item on a normal return and on an exception alike. It takes
    // threadLock itself, so the lock used for listing must already be released, as the inner block
    // above ensures.
    struct Leave {
        TileRoute& r;
        ~Leave() {
            std::lock_guard lock(r.state->threadLock);
            remove_one(r.state->active_downloads, r.item.id);
        }
    } leave{*this};
    try {
        return current_download()(state, dl_url, save_path, item);
    } catch (const std::system_error& err) {
        // Only a refused permission is read as a file in use elsewhere. Other system errors go on
        // to run(), which hands them to handle_error.
        if (err.code() != std::errc::permission_denied) throw;
        if (state->verbose) print_line(state.get(), sanitize_for_log("Download already in process for " + item.title + ". "));
        logger().info(sanitize_for_log("Download already in process for " + item.title + "."));
        _mark_item_failed(state, item, "File locked by another process during tile download", {.is_final = true});
        _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=file_permission_error");
        throw EarlyReturn(std::string("Failed - file permission error"));
    }
}

// Turns the download's status word into the route's answer. Completed packages are marked and then
// checked, a permission error goes to its own retry list, and superseded or cancelled downloads
// end without a mark. Any other word is a final failure.
RouteAnswer TileRoute::_handle_download_result(const std::string& dl_result, const std::string& save_path) {
    if (dl_result == download::kCompleted) {
        logger().info(sanitize_for_log(fmt::format("{} ({}) exported ({})", item.title, item.type, progress())));
        _mark_item_success(state, item, {.download_path = save_path});
        // Counted only once the success stands: a refused package is not a backed-up item.
        if (is_success(*state, item.id)) {
            state->add_item_by_type(item.type, item.id);
            _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=success");
            return std::string("Success");
        }
        // The package arrived but the success was not accepted, so the item is not counted and the
        // route gives no answer text.
        _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=success_gate_declined");
        return std::nullopt;
    }
    if (dl_result == download::kPermissions) {
        {
            std::lock_guard lock(state->threadLock);
            state->permission_retry_items.push_back(item);
        }
        _trace(logger(), item, "PERMISSION_RETRY_QUEUED", "tile download permissions error");
        logger().info(sanitize_for_log(item.title + " queued for permission retry (tile download)"));
        return std::nullopt;
    }
    if (dl_result == download::kSuperseded) {
        _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=superseded_by_completed_export");
        return std::nullopt;
    }
    if (dl_result == download::kCancelled) {
        _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=cancelled");
        return std::nullopt;
    }
    _mark_item_failed(state, item, "Tile package download failed - server's exported package could not be retrieved",
                      {.is_final = true});
    _trace(logger(), item, "EXIT_EXPORT_TILES", "outcome=download_error");
    return std::string("Failed - download error");
}

}  // namespace tiles

// ---- Style file ----

bool _get_style_file(const StatePtr& state, const BackupConfig& config, const PortalItem& item,
                     const std::string& folder_for_path) {
    // Everything from making the folder to the final rename is inside this block, so a standard
    // exception is logged and becomes false for the caller.
    try {
        const std::string folder = safe_makedirs(
            (std::filesystem::path(build_export_path(*state, config, item, folder_for_path)) / "Styles").string(), true);
        std::string url = item.url + "/resources/styles/root.json";
        // The token is the only query parameter, hence the "?". It is encoded because characters
        // such as "&" or "+" would otherwise change the meaning of the query.
        if (auto token = export_::detail::token_for(*state, url)) url += "?token=" + url_encode(*token);
        const std::filesystem::path file = std::filesystem::path(folder) / (safe_path_component(item.id) + ".json");
        if (!state->session) throw std::runtime_error("the run has no HTTP session");
        HttpRequest req;
        req.url = url;
        req.connect_timeout = 10;
        req.read_timeout = 60;
        const HttpResponse resp = request_past_refusals(*state->session, req, [&state] { return state->is_cancelled(); });
        const std::string content_type = resp.header("content-type").value_or("");
        // Searching from position 0 makes this a prefix test: "application/json; charset=utf-8"
        // passes and "text/html" does not.
        bool usable = resp.status == 200 && content_type.rfind("application/json", 0) == 0;
        if (usable) {
            // A refusal answered as a JSON error envelope is no style.
            const nlohmann::json parsed = parse_answer_or_discarded(resp.body);
            if (parsed.is_object() && parsed.contains("error")) usable = false;
        }
        if (!usable) {
            logger().warning(sanitize_for_log(fmt::format("Style not found or failed to download for {} (HTTP {})",
                                                          item.title, resp.status)));
            return false;
        }
        // Written aside and moved over the target, so two attempts never leave a mixed file.
        const std::filesystem::path part = file.string() + ".part";
        // Checked before the stream is opened, so a target that is refused leaves no part file
        // behind.
        require_inside_backup(*state, file.string());
        {
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            out.write(resp.body.data(), static_cast<std::streamsize>(resp.body.size()));
            // Closing flushes the buffered bytes, so the stream is tested afterwards; a write
            // error that shows up only at the flush would be missed by an earlier test.
            out.close();
            if (!out) throw std::system_error(std::make_error_code(std::errc::io_error), "could not write " + part.string());
        }
        // The part file lies in the same folder as the target, so the move stays within one
        // directory. A style saved by an earlier attempt is replaced.
        std::filesystem::rename(part, file);
        if (state->verbose)
            print_line(state.get(), sanitize_for_log("Style downloaded for " + item.title + " to " +
                                                     from_extended_path(file.string())));
        return true;
    } catch (const std::exception& err) {
        logger().error(sanitize_for_log("Exception while downloading style for " + item.title + ": " + _sanitize_error(err)));
        return false;
    }
}

}  // namespace vellumir::harvest
