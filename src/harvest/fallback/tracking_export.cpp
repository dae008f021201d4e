// A location-tracking service, which cannot become a File Geodatabase, saved through Export Item
// into its own folder: a GeoPackage first, a Shapefile when that fails.

#include "harvest/fallback/tracking_export.hpp"

#include "companions/files/containment.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/net/connection_check.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/run/console.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/fallback/fallback_route.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"

#include <filesystem>

namespace vellumir::harvest {

namespace fs = std::filesystem;

namespace {

std::string n_of(const BackupState& st) {
    return std::to_string(st.item_no.load()) + " of " + std::to_string(st.item_count.load());
}

// One format to try. `fmt_id` goes to the export request and the log lines, `label` to the console
// text, `file_ext` (no dot) to the file name, and `is_zip` to the check on the downloaded copy.
struct TrackingFormat {
    const char* fmt_id;
    const char* label;
    const char* file_ext;
    bool is_zip;
};

// Order is preference: the route stops at the first entry that saves. The label "shapefile" is
// also compared as text to decide whether the result is degraded, so changing it here means
// changing that comparison. The table must not be empty, because the route rethrows the last
// entry's error when nothing was saved.
constexpr TrackingFormat kTrackingFormats[] = {
    {"GeoPackage", "GeoPackage", "gpkg", false},
    {"Shapefile", "shapefile", "zip", true},
};

// Sets or clears the item's `shp_only` flag as a side note to the export. Without a registry or a
// record it does nothing, and an exception is only logged with `failure_text`, so flag trouble
// cannot turn a saved copy into a failure.
void set_shp_only(const BackupState& st, const std::string& id, bool on, const char* failure_text) {
    try {
        if (!st.item_registry) return;
        if (auto record = st.item_registry->get(id)) record->shp_only.store(on);
    } catch (const std::exception&) {
        logger().log_exception(logging::DEBUG, failure_text);
    }
}

}  // namespace

// Runs one format from start to finish. Errors from the submit, the wait or the path check leave
// before anything is written here; a failed download or an unusable copy deletes the local file
// first. The caller can therefore try another format in the same folder after any exception.
std::string _lts_export_format(const StatePtr& state, const PortalItem& item, const std::string& item_title,
                               const std::string& /*item_id*/, const std::string& output_path,
                               const std::string& output_filename, const std::string& fmt_id,
                               const std::string& file_ext, bool is_zip) {
    FormatJob job = submit_format_export(state, item, item_title, fmt_id);
    // Both fields state the same cap, 2400 / 60 = 40, so change them together.
    wait_for_format_job(state, job, WaitOptions{.cap_seconds = 2400, .cap_minutes = 40});
    const std::string path = (fs::path(output_path) / output_filename).string();
    // The folder is the caller's (the backup folder, or the supplement pass's private folder
    // outside it); the name must not lead out of it.
    if (!path_is_inside(output_path, path)) throw UnsafePathError("Refused to write outside " + output_path + ": " + path);
    try {
        download_format_copy(state, job, path);
    } catch (const std::exception&) {
        // A copy cut short must not stay under the item's name beside the next format's.
        remove_copy(path, "Could not remove partial " + fmt_id + " file");
        throw;
    }
    if (!copy_is_usable(path, is_zip, file_ext)) {
        const std::string reason = unusable_reason(job);
        logger().warning(fmt_id + " export for " + item.title + " (Location Tracking): " + reason);
        remove_copy(path, "Could not remove invalid " + fmt_id + " file");
        // The throw below skips the removal at the end of the function, so the temporary item is
        // dealt with here as well.
        remove_temp_item(state, item, job, 1, "Tag-as-temp fallback after invalid " + fmt_id + " failed for export");
        throw std::runtime_error(fmt_id + " export for " + item.title + ": " + reason);
    }
    remove_temp_item(state, item, job, 2, "Tag-as-temp retry failed for export");
    return path;
}

// Tries the formats in table order and turns the result into a route answer. Once inside the try
// block, any standard exception ends in the handler at the bottom, which marks the item failed and
// answers with an error result instead of letting it out.
RouteAnswer get_tracking_services_route(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                        const std::string& folder_for_path) {
    auto& st = *state;
    const std::string item_title = sanitize_title(item.title, st.replace_list);
    _trace(logger(), item, "ENTER_GET_TRACKING");
    try {
        // The id becomes part of the file name below, so it is checked before any path is built
        // from it.
        if (!is_plain_item_id(item.id)) throw std::runtime_error("Unusable item id for " + item.title);
        // The folder is a sibling of the item's usual one: a usual path of out/Parks/Feature
        // Service gives out/Parks/Location Tracking.
        const fs::path usual = build_export_path(st, *config, item, folder_for_path);
        const std::string folder = (usual.parent_path() / "Location Tracking").string();
        std::optional<std::pair<std::string, std::string>> saved;  // (label, path)
        std::exception_ptr last_error;
        for (const auto& fmt : kTrackingFormats) {
            const std::string file_name = item_title + "_" + item.id + "." + fmt.file_ext;
            // Fitted again for each format because the name differs: title Trails with id abc
            // gives Trails_abc.gpkg, then Trails_abc.zip. This and the folder creation sit outside
            // the inner try, so an error in either ends the route without trying the next format.
            const auto [fitted_dir, fitted_name] = fit_copy_path(st, item, folder, file_name);
            safe_makedirs(fitted_dir, true);
            try {
                saved.emplace(fmt.label, _lts_export_format(state, item, item_title, item.id, fitted_dir, fitted_name,
                                                            fmt.fmt_id, fmt.file_ext, fmt.is_zip));
                break;
            } catch (const std::exception& e) {
                // Keeping the exception itself preserves its type through the later rethrow, so
                // the handler below can still recognise a FallbackHttpError and log its response.
                last_error = std::current_exception();
                logger().info(item.title + " (Location Tracking Service) " + fmt.fmt_id +
                              " export did not succeed; trying next format. " + error_kind(e) + ": " +
                              _sanitize_error(e));
            }
        }
        // Nothing saved means each format threw, so `last_error` is set. It holds the last
        // failure: when both formats fail, the Shapefile's error is reported and the GeoPackage's
        // is only in the log.
        if (!saved) std::rethrow_exception(last_error);
        const auto& [label, path] = *saved;
        const bool degraded = label == "shapefile";
        logger().info(item.title + " (Location Tracking Service) was successfully exported to " + label +
                      " in a dedicated folder. (" + n_of(st) + ")");
        // Set before the success is recorded, and taken back below if the recorder declines the
        // copy, so a declined item does not keep the flag.
        if (degraded) set_shp_only(st, item.id, true, "Could not flag shp_only for tracking-service export");
        _mark_item_success(state, item,
                           {.download_path = path,
                            .console_message = item.title + " (Location Tracking Service) exported as " + label +
                                               " (location tracking services cannot export to FGDB)",
                            .degraded = degraded});
        // Recording a success can be declined, so the item's state is read back instead of
        // assuming that the call above took effect.
        if (is_success(st, item.id)) {
            _trace(logger(), item, "EXIT_GET_TRACKING", "outcome=success");
            return std::string("Success");
        }
        if (degraded) set_shp_only(st, item.id, false, "Could not retract shp_only after gate decline");
        _trace(logger(), item, "EXIT_GET_TRACKING", "outcome=success_gate_declined");
        return std::nullopt;
    } catch (const std::exception& e) {
        // Starts as true so that a connection check which itself throws is reported as an access
        // failure, not as a lost connection.
        bool connected = true;
        try {
            connected = check_connection(st.session.get(), st.portal_url);
        } catch (const std::exception&) {
            logger().log_exception(logging::DEBUG, "check_connection failed in get_tracking_services error path");
        }
        // Only this error type carries a URL and a response; for other exceptions the HTTP log
        // entry is left out.
        if (const auto* he = dynamic_cast<const FallbackHttpError*>(&e))
            _log_http_failure(logger(), "get_tracking_services:" + item.title + ":" + item.id,
                              {.method = "GET", .url = he->url(), .response = &he->response(), .exception = &e});
        const std::string error_text = "Exception: " + error_kind(e) + ": " + _sanitize_error(e);
        if (!connected) {
            print_line(&st, "[!] " + item.title +
                                " (Location Tracking Service) failed because no connection is available. (item " +
                                n_of(st) + ") [296] ");
            logger().error("**" + item.title +
                           " (Location Tracking Service) failed because no connection is available. (" + n_of(st) +
                           ") [296]");
            set_warning(st, item.id, "conn_failure_warning");
            const std::string reason = "Network connection lost during Location Tracking Service export";
            _mark_item_failed(state, item, reason, {.is_final = true});
            _trace(logger(), item, "EXIT_GET_TRACKING", "outcome=conn_failure");
            return _make_error_result(state, item.id, "Lost connection", reason);
        }
        // An exception while composing or writing this log line is dropped, so that the item is
        // still marked failed below.
        try {
            logger().error("Export exception for " + item.title + " (" + item.type + ") " + item.id + ": " +
                           error_kind(e) + ": " + _sanitize_error(e));
        } catch (const std::exception&) {
        }
        print_line(&st, "[!] " + item.title + " (Location Tracking Service) could not be accessed. (item " + n_of(st) +
                            ") [221] ");
        logger().error(item.title + " (Location Tracking Service) could not be accessed (" + n_of(st) + ") [221]");
        _mark_item_failed(state, item, "Location Tracking Service could not be accessed: " + error_text,
                          {.is_final = true});
        // The trace gets at most 80 characters of the error, while the item's record and the error
        // result carry the whole text.
        _trace(logger(), item, "EXIT_GET_TRACKING", "outcome=failed:" + detail::cut_chars(error_text, 80));
        return _make_error_result(state, item.id, "Backup error", error_text);
    }
}

}  // namespace vellumir::harvest
