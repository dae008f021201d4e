// The final fallback route: its frame (entry checks, bookkeeping, item refreshes, dispatch,
// outer failure handler, clean-up), the feature-service ladder over the three formats, and the
// last attempt for views and the other item types.

#include "harvest/fallback/fallback_route.hpp"

#include "auth/auth.hpp"
#include "auth/token.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/net/connection_check.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/run/config.hpp"
#include "companions/ledgers/disk_guard.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/item/item_types.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/verification/verification.hpp"

#include <algorithm>
#include <typeinfo>

namespace vellumir::harvest {

namespace {

using detail::now_text;
using detail::position;

// The feature-service types the ladder takes.
bool is_feature_service_type(const std::string& type) { return same_item_type(type, "Feature Service"); }

// Error texts reach reasons, traces and logs redacted first, then cut in characters.
std::string redacted_cut(const std::exception& e, std::size_t chars) {
    return detail::cut_chars(_sanitize_error(e), chars);
}

// The item read afresh; a read answering no item is a failed read.
PortalItem read_item(const BackupState& st, const std::string& id) {
    // Holding the client here keeps it alive through all the tries below, even if the run replaces
    // its own meanwhile.
    auto gis = st.gis.get();
    if (!gis) throw std::runtime_error("the run has no portal connection");
    auto found = call_past_refusals([&] { return gis->get_item_strict(id); }, [&st] { return st.is_cancelled(); });
    if (!found) throw std::runtime_error("item " + id + " could not be read");
    return *found;
}

// A refusal: the HTTP status or the envelope's code 403, never digits inside a text.
bool is_403(const std::exception& e) {
    // The code counts only for the Portal and Http kinds; a PortalError of another kind is no
    // refusal even if its code is 403.
    if (const auto* pe = dynamic_cast<const PortalError*>(&e))
        return (pe->kind() == PortalError::Kind::Portal || pe->kind() == PortalError::Kind::Http) && pe->code() == 403;
    if (const auto* he = dynamic_cast<const HttpError*>(&e)) return he->status() == 403;
    if (const auto* fe = dynamic_cast<const FallbackHttpError*>(&e)) return fe->response().status == 403;
    return false;
}

// One step of the ladder: the format and the words used to announce, trace and log it. The label
// does more than name the step: _refresh_item_with_403_retry compares it with "CSV" to choose the
// failure reason.
struct Rung {
    const FallbackFormat* fmt;
    const char* announce;  // after "Attempting to export <title> (Feature Service) as "
    const char* label;
    const char* trace_outcome;
    const char* place;
    const char* http_prefix;
};

}  // namespace

// Reads the item again, once with the present sign-in and once with a new one. It returns with a
// fresh record, or with the old one outside a full scan and for three special types; otherwise it
// marks the item failed and ends the route.
void _refresh_item_full_scan(FallbackContext& ctx) {
    auto& st = *ctx.state;
    if (!st.full_scan) return;
    try {
        ctx.item = read_item(st, ctx.item.id);
        return;
    } catch (const std::exception&) {
    }
    // Signing in again lies inside the try, so a failure to get a token or a client counts as a
    // failed second read and leads to the same ending.
    try {
        auth::create_token(ctx.state, "try_shp_or_csv content.get retry");
        auth::reinstantiate_gis(ctx.state);
        ctx.item = read_item(st, ctx.item.id);
        return;
    } catch (const std::exception&) {
    }
    // Still the record from before the call, since an assignment happens only after a successful
    // read. The messages can therefore name the item although it could not be read.
    const PortalItem& item = ctx.item;
    print_line(&st, "[!] " + item.title + " (" + item.type + ") could not be accessed. (item " + position(st) + "). [4487] ");
    // These types go on with the old record, so the handlers further down can give them their own
    // ending, such as a skip, instead of the general failure.
    if (same_item_type(item.type, "Service Definition") || same_item_type(item.type, "Operation View") || same_item_type(item.type, "Application")) return;
    logger().error(item.title + " (" + item.type + ") could not be accessed (" + position(st) + "). [4487]");
    _mark_item_failed(ctx.state, item, "Item could not be retrieved from server (corrupt or inaccessible)",
                      {.is_final = true});
    _trace(logger(), item, "EXIT_TRY_SHP_CSV", "outcome=inaccessible_full_scan");
    ctx.write_inv("Backup error: corrupt or inaccessible item");
    // The value true becomes the route's answer. By now the item is marked, traced and written to
    // the inventory, so no handler may run after this.
    throw FallbackReturn{true};
}

// Called before each format. Only a refusal with 403 leads to a new sign-in and a second read;
// after that read fails for whatever reason, the item is final and the route ends without trying
// the remaining formats.
void _refresh_item_with_403_retry(FallbackContext& ctx, const std::string& context_label,
                                  const std::string& trace_outcome) {
    auto& st = *ctx.state;
    try {
        ctx.item = read_item(st, ctx.item.id);
        return;
    } catch (const std::exception& e) {
        // Other read errors are passed over on purpose: the record already held is enough to try
        // the export, which will report its own error.
        if (!is_403(e)) return;
    }
    // Outside a try, unlike in the full-scan refresh. The ladder calls this before its own try as
    // well, so a failed sign-in goes up to the route's outer handler and ends the ladder.
    auth::create_token(ctx.state, "try_shp_or_csv 403 (" + context_label + ")", true, true);
    auth::reinstantiate_gis(ctx.state);
    try {
        ctx.item = read_item(st, ctx.item.id);
        return;
    } catch (const std::exception&) {
    }
    const PortalItem& item = ctx.item;
    print_line(&st, "[!] " + item.title + " (" + item.type + ") could not be accessed. (item " + position(st) + "). [4481] ");
    logger().error(item.title + " (" + item.type + ") could not be accessed (" + position(st) + "). [4481]");
    const std::string reason = context_label == "CSV" ? "Item could not be accessed after 403 error (CSV fallback)"
                                                      : "Item could not be accessed after 403 error and GIS reinstantiation";
    _mark_item_failed(ctx.state, item, reason, {.is_final = true});
    _trace(logger(), item, "EXIT_TRY_SHP_CSV", "outcome=" + trace_outcome);
    ctx.write_inv("Backup error");
    throw FallbackReturn{true};
}

// Tries the formats in turn until one gives an answer. An exception moves on to the next format,
// and when all three have thrown, _handle_final_failure closes the item. True means that the item
// was dealt with, not that it was saved.
FallbackAnswer _handle_fs_shp_csv_fallback(FallbackContext& ctx) {
    auto& st = *ctx.state;
    // Both conditions are needed to stop here: an account without the right to export this item
    // still climbs the ladder when nonadmin_version is off.
    if (!_can_use_item_export(ctx.state, ctx.item, ctx.config.get()) && st.nonadmin_version) {
        const std::string reason = "Replica export did not succeed, and " + std::string(ITEM_EXPORT_NONOWNER_REASON) +
                                   ". No lower-fidelity Item Export fallback is authorized for this account.";
        print_line(&st, "[!] " + ctx.item.title + " (Feature Service) could not be backed up. " + reason + " (item " +
                            position(st) + ") ");
        logger().error(ctx.item.title + " (" + ctx.item.id + "): " + reason);
        _store_failure_reason(ctx.state, ctx.item.id, reason);
        _mark_item_failed(ctx.state, ctx.item, reason, {.is_final = true});
        _trace(logger(), ctx.item, "EXIT_TRY_SHP_CSV", "outcome=item_export_not_authorized");
        ctx.write_inv("Backup error: Item Export not authorized");
        return true;
    }
    // The order is the order of the attempts. The log messages in the catch block go by index, 0
    // for GeoPackage and 1 for Shapefile, so a new or moved rung needs those branches changed too.
    static const Rung rungs[] = {
        {&FMT_GPKG, "GeoPackage", "GPKG", "403_gpkg_inaccessible", "the GeoPackage fallback export", "gpkg_export:"},
        {&FMT_SHP, "shapefile", "SHP", "403_shp_inaccessible", "the Shapefile fallback export", "shp_export:"},
        {&FMT_CSV, "CSV", "CSV", "403_csv_inaccessible", "the CSV fallback export", "csv_export_poll:"},
    };
    const auto announce = [&](const Rung& rung) {
        const std::string line =
            "Attempting to export " + ctx.item.title + " (Feature Service) as " + rung.announce + " ";
        print_line(&st, line);
        logger().info(line);
    };
    // The first format is announced ahead of the loop and the loop announces from index 1 on, so
    // each format that is tried is announced once.
    announce(rungs[0]);
    // Taken once, before the refreshes. The three formats thus share one base name even if a
    // refreshed record brings a changed title.
    const std::string safe_title = sanitize_title(ctx.item.title, st.replace_list);
    for (std::size_t i = 0; i < std::size(rungs); ++i) {
        const Rung& rung = rungs[i];
        if (i > 0) announce(rung);
        _refresh_item_with_403_retry(ctx, rung.label, rung.trace_outcome);
        try {
            // Worked out again for each format, from the record just refreshed. Being inside the
            // try, a failure here costs this one format and not the whole ladder.
            const std::string folder = get_folder_for_path(st, *ctx.config, ctx.item);
            ExtraValidate check;
            if (rung.fmt == &FMT_CSV) check = [](const std::string& path) { return _csv_zip_has_data(path); };
            // Any answer leaves the ladder, nullopt included. Only an exception reaches the next
            // rung.
            return _attempt_format_export(ctx, *rung.fmt, safe_title, folder, check);
        } catch (const std::exception& e) {
            // Done first and with the exception itself, because a full disk is told by its error
            // code, which the text built below no longer carries in usable form.
            _flag_disk_full_if_enospc(ctx.state, e, rung.place);
            const std::string why = error_kind(e) + ": " + _sanitize_error(e);
            const PortalItem& item = ctx.item;
            if (i == 0)
                logger().info("GeoPackage export attempt for " + item.title +
                              " did not succeed; falling back to Shapefile. " + why);
            else if (i == 1)
                logger().error("Exception on SHP export attempt for " + item.title + ": " + why);
            else
                logger().error("Export exception for " + item.title + " (" + item.type + ") " + item.id + ": " + why);
            // Only this error type brings the portal's answer along, so the detailed log entry is
            // written for it alone.
            if (const auto* he = dynamic_cast<const FallbackHttpError*>(&e))
                _log_http_failure(logger(), std::string(rung.http_prefix) + item.title + ":" + item.id,
                                  {.method = "GET", .url = he->url(), .response = &he->response(), .exception = &e});
        }
    }
    return _handle_final_failure(ctx);
}

// Closes an item after every format failed. A connection test separates a lost network from an
// item that cannot be exported, and the two get different reasons and inventory texts; only the
// first sets a warning on the item.
FallbackAnswer _handle_final_failure(FallbackContext& ctx) {
    auto& st = *ctx.state;
    const PortalItem& item = ctx.item;
    std::string result;
    if (!check_connection(st.session.get(), st.portal_url)) {
        print_line(&st, "[!] " + item.title + " (" + item.type + ") failed because no connection is available. (item " +
                            position(st) + ") [296] ");
        logger().error("**" + item.title + " (" + item.type + ") failed because no connection is available. (" +
                       position(st) + ") [296]");
        set_warning(st, item.id, "conn_failure_warning");
        _mark_item_failed(ctx.state, item, "Network connection lost during SHP/CSV export", {.is_final = true});
        result = "Lost connection";
    } else {
        print_line(&st, "[!] " + item.title + " (" + item.type + ") could not be accessed. (item " + position(st) + ") [826] ");
        logger().error(item.title + " (" + item.type + ") could not be accessed. (item " + position(st) + ") [826]");
        _mark_item_failed(ctx.state, item, "Item could not be retrieved from server after all attempts",
                          {.is_final = true});
        result = "Backup error";
    }
    _trace(logger(), item, "EXIT_TRY_SHP_CSV", "outcome=final_failure:" + result);
    // If the row cannot be written, one more try is made with another text. A second failure is
    // not caught here and reaches the route's outer handler.
    try {
        ctx.write_inv(result);
    } catch (const std::exception&) {
        ctx.write_inv("Backup error: corrupt or inaccessible item");
    }
    return true;
}

// Ends the item as a skip under its own category, without adding it to the general skipped list.
// No inventory row is written here.
FallbackAnswer _handle_sd_excluded(FallbackContext& ctx) {
    auto& st = *ctx.state;
    const PortalItem& item = ctx.item;
    print_line(&st, "[SKIP] " + item.title +
                        " (Service Definition) skipped because you opted to exclude Service Definition items. (" +
                        position(st) + ") ");
    logger().info(item.title + " (Service Definition) skipped because you opted to exclude Service Definition items. (" +
                  position(st) + ")");
    _mark_item_skipped(ctx.state, item, "Service Definition items excluded by configuration",
                       {.skip_category = SkipCategory::SD_FILE, .add_to_skipped_list = false});
    _trace(logger(), item, "EXIT_TRY_SHP_CSV", "outcome=sd_excluded");
    return true;
}

// Repeats the type's normal download or export once more, then closes the item as skipped or
// failed if that brings nothing. An exception from the repeated export is not caught here; the
// route's outer handler marks the item.
FallbackAnswer _handle_non_fs_retry(FallbackContext& ctx) {
    auto& st = *ctx.state;
    // The route sends an unprocessed feature service to the ladder, so one that arrives here was
    // found processed at that moment. Marking it again could overwrite that result, hence only the
    // trace.
    if (same_item_type(ctx.item.type, "Feature Service")) {
        logger().info("try_shp_or_csv: " + ctx.item.title +
                      " (Feature Service) fell through - likely already processed by another thread");
        _trace(logger(), ctx.item, "EXIT_TRY_SHP_CSV", "outcome=fs_fell_through");
        return std::nullopt;
    }
    RouteAnswer result;
    const std::string folder = get_folder_for_path(st, *ctx.config, ctx.item);
    const char* route_name = nullptr;
    // The first matching set wins. A type in none of them leaves route_name null, so no retry is
    // made and result stays empty, which leads to the endings by type below.
    if (ItemTypes::download_with_static.contains(ctx.item.type))
        route_name = "STATIC";
    else if (ItemTypes::download_SM_EXP.contains(ctx.item.type))
        route_name = "JSON";
    else if (ItemTypes::export_TILES.contains(ctx.item.type))
        route_name = "TILE";
    if (route_name) {
        print_line(&st, "[" + now_text() + "] [INFO] Retrying export for " + ctx.item.title + " (" + ctx.item.type +
                            ") [02] ");
        logger().info(std::string("TRYING MISSING ") + route_name + " ITEM EXPORT for " + ctx.item.title + " (" +
                      ctx.item.type + ") [02]");
        const std::string which(route_name);
        if (which == "STATIC")
            result = download_static(ctx.state, ctx.config, ctx.item, folder, 2);
        else if (which == "JSON")
            result = download_json_with_resources(ctx.state, ctx.config, ctx.item, folder, 2);
        else
            result = export_tiles(ctx.state, ctx.config, ctx.item, folder);
    }
    // An empty text counts as a failure just as an absent answer does. A non-empty one is used as
    // it is for the inventory row.
    if (result && !result->empty()) {
        _trace(logger(), ctx.item, "EXIT_TRY_SHP_CSV", "outcome=non_fs_retry_success:" + *result);
        ctx.write_inv(*result);
        return true;
    }
    const PortalItem& item = ctx.item;
    std::string text;
    // Of the three endings only this one is a skip; the other two mark a final failure and differ
    // in reason and inventory text.
    if (same_item_type(item.type, "Operation View") || same_item_type(item.type, "Application")) {
        print_line(&st, "[SKIP] " + item.title + " (" + item.type + ") - not exportable. (item " + position(st) + ") ");
        logger().info(item.title + " (" + item.type + ") skipped - not exportable. (" + position(st) + ") [448]");
        _mark_item_skipped(ctx.state, item, "Not exportable", {.add_to_skipped_list = true});
        text = "Skipped (not exportable)";
    } else if (same_item_type(item.type, "Service Definition")) {
        print_line(&st, "[!] " + item.title + " (" + item.type + ") could not be accessed. (item " + position(st) + ") ");
        logger().error(item.title + " (" + item.type + ") could not be accessed (" + position(st) + "). [448]");
        _mark_item_failed(ctx.state, item, "Service Definition could not be exported", {.is_final = true});
        text = "Backup error";
    } else {
        print_line(&st, "[!] " + item.title + " (" + item.type + ") could not be accessed. (item " + position(st) + "). [448] ");
        logger().error(item.title + " (" + item.type + ") could not be accessed (" + position(st) + "). [448]");
        _mark_item_failed(ctx.state, item,
                          "Item could not be retrieved from server during static export (corrupt or inaccessible)",
                          {.is_final = true});
        text = "Backup error: corrupt or inaccessible item";
    }
    ctx.write_inv(text);
    _trace(logger(), item, "EXIT_TRY_SHP_CSV", "outcome=non_fs_retry_failed");
    return true;
}

// Saves the definition of a view and exports no rows. It is chosen only while backup_hflv_data is
// off; with that setting on, a view of the feature-service type takes the ladder like other
// services.
FallbackAnswer _handle_view_service(FallbackContext& ctx) {
    auto& st = *ctx.state;
    bool done = false;
    try {
        const std::string safe_title = sanitize_title(ctx.item.title, st.replace_list);
        const std::string folder = get_folder_for_path(st, *ctx.config, ctx.item);
        const auto saved = route_definitions(ctx.state, *ctx.config, ctx.item, ctx.item.id, safe_title, ctx.item.url,
                                             ctx.item.typeKeywords, folder);
        // No answer, an answer of false and an exception all come to the same thing: done stays
        // false and the item is marked failed below.
        done = saved.value_or(false);
    } catch (const std::exception&) {
        done = false;
    }
    const PortalItem& item = ctx.item;
    if (!done) {
        print_line(&st, "[!] " + item.title + " (HFLV) - could not retrieve definition (" + position(st) + ") ");
        _mark_item_failed(ctx.state, item, "Could not retrieve HFLV definition", {.is_final = true});
        _trace(logger(), item, "EXIT_TRY_SHP_CSV", "outcome=view_service_def_failed");
        ctx.write_inv("Backup error");
        return true;
    }
    logger().info(item.title +
                  " (Hosted Feature Layer View) - JSON config backed up, no feature data to export (views reference "
                  "parent service). (" +
                  position(st) + ")");
    _list_exported_item(st, &BackupState::view_items, item);
    _mark_item_success(ctx.state, item,
                       {.console_message = item.title +
                                           " (Hosted Feature Layer View) - JSON config backed up (views have no "
                                           "independent data)"});
    _trace(logger(), item, "EXIT_TRY_SHP_CSV", "outcome=view_service_json");
    ctx.write_inv("Hosted Feature Layer View (JSON config backed up)");
    return true;
}

// Checks whether there is anything to do, records the attempt, refreshes the item and passes it to
// one handler. True means the item was dealt with, be it saved, skipped or failed; nullopt covers
// the early exits, a declined copy and an unexpected exception.
FallbackAnswer try_shp_or_csv_route(const StatePtr& state, const ConfigPtr& config, const PortalItem* item,
                                    const std::shared_ptr<CsvWriter>& csv_writer,
                                    const std::shared_ptr<InventoryFile>& csv_file) {
    // Has to be first, since the checks after it read the item's id. All three early exits come
    // before the bookkeeping, so they leave nothing to undo.
    if (!item) {
        logger().debug("try_shp_or_csv called with None item");
        return std::nullopt;
    }
    auto& st = *state;
    if (is_processed(st, item->id)) {
        logger().info("try_shp_or_csv: " + item->title + " already in processed_items, skipping");
        _trace(logger(), *item, "SKIP_TRY_SHP_CSV", "already_processed");
        return std::nullopt;
    }
    if (disk_should_stop(st, *config)) {
        logger().warning("try_shp_or_csv skipped for " + item->title + ": low-disk stop is active.");
        _trace(logger(), *item, "SKIP_TRY_SHP_CSV", "disk_stop");
        return std::nullopt;
    }
    _trace(logger(), *item, "ENTER_TRY_SHP_CSV", "");
    logger().info("FINAL attempt called for " + item->title);
    {
        // The entry stays after the route if the item is still not processed then; Cleanup removes
        // it only for processed ones.
        std::lock_guard lock(st.threadLock);
        st.run_through_try_shp_csv.push_back(*item);
    }
    // Kept as a local copy as well as in the table, so that Cleanup can tell at the end whether
    // the entry is still this call's own.
    const TimeoutInfo own{wall_now(), st.timeout_limit_or_default()};
    {
        // A data race is undefined here: the table takes the run's lock for this one write.
        std::lock_guard lock(st.threadLock);
        st.timeout_info[item->id] = own;
    }

    // Takes its own copy of the item. The refreshes replace that copy and leave the caller's
    // record untouched.
    FallbackContext ctx{state, config, *item, csv_writer, csv_file};
    // The destructor does the clean-up, so it runs on each return and each exception from here on.
    // It holds references to ctx and own, which must be declared before it to outlive it.
    struct Cleanup {
        FallbackContext& ctx;
        const TimeoutInfo& own;
        ~Cleanup() {
            auto& st = *ctx.state;
            const std::string id = ctx.item.id;
            {
                std::lock_guard lock(st.threadLock);
                const auto it = st.timeout_info.find(id);
                // Another route may have written its own entry for the same item meanwhile. If
                // this call stored start 100 and the table now shows start 130, the entry belongs
                // to someone else and stays.
                if (it != st.timeout_info.end() && it->second.start == own.start && it->second.limit == own.limit)
                    st.timeout_info.erase(it);
            }
            // A destructor must not let an exception out: that would end the program, so a failure
            // is only logged.
            try {
                if (!id.empty() && is_processed(st, id)) {
                    std::lock_guard lock(st.threadLock);
                    std::erase_if(st.run_through_try_shp_csv, [&](const PortalItem& i) { return i.id == id; });
                }
            } catch (const std::exception&) {
                logger().log_exception(logging::DEBUG, "run_through_try_shp_csv cleanup failed");
            }
        }
    } cleanup{ctx, own};

    try {
        _refresh_item_full_scan(ctx);
        // Bound after the refresh, so the keywords are those of the fresh record. The type tests
        // below read the refreshed item for the same reason.
        const auto& kw = ctx.item.typeKeywords;
        // Comes before the feature-service test, because a view can have that type too and would
        // otherwise be sent to the ladder.
        if (std::ranges::find(kw, std::string("View Service")) != kw.end() && !st.backup_hflv_data)
            return _handle_view_service(ctx);
        // Processed is asked again, since another thread may have finished the item during the
        // refresh. Such an item falls through to _handle_non_fs_retry, which leaves it alone.
        if (is_feature_service_type(ctx.item.type) && !is_processed(st, ctx.item.id))
            return _handle_fs_shp_csv_fallback(ctx);
        if (same_item_type(ctx.item.type, "Service Definition") && !config->get_service_definitions)
            return _handle_sd_excluded(ctx);
        return _handle_non_fs_retry(ctx);
    } catch (const FallbackReturn& signal) {
        // Lands here from whatever depth a refresh or an export attempt threw it. The item has its
        // outcome by then, so only the carried answer is passed on.
        return signal.value;
    } catch (const std::exception& e) {
        const std::string text = _sanitize_error(e);
        const PortalItem& current = ctx.item;
        // Putting the message together can itself throw, for instance while the position is worked
        // out. The shorter line then still records the original error.
        try {
            logger().error("Exception on shp/csv export attempt for item " + current.title + " (" + current.id +
                           "). Exception: " + text);
            print_line(&st, "[" + now_text() + "] [!] " + current.title + " (" + current.type +
                                ") fallback export failed with exception. (item " + position(st) + ")");
        } catch (const std::exception&) {
            logger().error("Exception on fallback export attempt. Exception: " + text);
        }
        // The reason keeps up to 100 characters of the redacted error and the trace up to 80; the
        // log line above has it whole.
        _mark_item_failed(state, current, "Exception in fallback export: " + redacted_cut(e, 100), {.is_final = true});
        _trace(logger(), current, "EXIT_TRY_SHP_CSV", "outcome=exception: " + redacted_cut(e, 80));
        // The item is already marked failed, so a row that cannot be written is only logged and
        // does not replace the route's answer.
        try {
            ctx.write_inv("Backup error");
        } catch (const std::exception&) {
            logger().log_exception(logging::DEBUG, "Inventory write for SHP/CSV fail-tail failed");
        }
        return std::nullopt;
    }
}

}  // namespace vellumir::harvest
