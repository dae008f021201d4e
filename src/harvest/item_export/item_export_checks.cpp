// The Item Export route's first two steps: the attempt's paths with the reuse of an archive an
// earlier attempt finished (waiting out one still being written), and the rules that keep views,
// location-tracking, referenced and confirmed-empty services away from Item Export.

#include "harvest/item_export/item_export_route.hpp"

#include "companions/files/path_utils.hpp"
#include "companions/run/config.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "download/download.hpp"
#include "harvest/details/details.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/feature_export/feature_export_shared.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/verification/verification.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace vellumir::harvest {

namespace {

using detail::position;

namespace fs = std::filesystem;

constexpr double kPartialCheckS = 15;
// The checks must be consecutive, so a file counts as finished after at least 3 x 15 = 45 seconds
// without a change in size.
constexpr int kStableChecks = 3;

using detail::has_keyword;

// The size of the file at `path`, or none when nothing is there any more.
std::optional<std::uintmax_t> size_of(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

// Ends the route for an archive found complete. Call it after `_mark_item_success`: it reads the
// recorded state, answers queued if the success was not accepted, and otherwise lists the item
// before answering "Already complete".
[[noreturn]] void finish_existing(ItemExportContext& ctx) {
    auto& st = *ctx.state;
    if (!is_success(st, ctx.item.id)) throw EarlyReturn{RouteResult::queued()};
    _list_exported_item(st, &BackupState::fs_items, ctx.item);
    throw EarlyReturn{RouteResult::outcome("Already complete")};
}

// The texts of the two kinds of view backed up by their definition alone.
struct ViewTexts {
    // The suffix and label are appended straight to the item's title, so each begins with its own
    // space.
    const char* success_suffix;
    const char* failure_label;
    const char* retry_detail;
    const char* reason;
    const char* final_detail;
    const char* final_result;
};
constexpr ViewTexts kView{" (HFLV) - JSON config backed up", " (HFLV)", "outcome=hflv_definition_retry",
                          "Could not retrieve HFLV definition", "outcome=hflv_definition_failed",
                          "Hosted Feature Layer View - definition unavailable"};
constexpr ViewTexts kTrackingView{" (Location Tracking View) - JSON config backed up", " (Location Tracking View)",
                                  "outcome=ltv_definition_retry",
                                  "Could not retrieve Location Tracking View definition",
                                  "outcome=ltv_definition_failed",
                                  "Location Tracking View - definition unavailable"};
constexpr const char* kViewWritten = "Hosted Feature Layer View (JSON config backed up)";

// A view whose data is not backed up: its definition is the backup. Always ends the route.
[[noreturn]] void view_procedure(ItemExportContext& ctx, const ViewTexts& texts) {
    // Tries the definition once and leaves by one of three throws: written, queued for another
    // turn, or failed for good.
    auto& st = *ctx.state;
    const PortalItem& item = ctx.item;
    bool written = false;
    bool transient = false;
    try {
        std::vector<bool> flags;
        // A result with no value counts as not written. If the call throws, the line that reads
        // the flags is skipped and `transient` stays false, so only the turn number can still earn
        // a retry.
        written = route_definitions(ctx.state, *ctx.config, item, ctx.item_id, ctx.item_title, ctx.item_url,
                                    ctx.item_typeKeywords, ctx.folder_for_path, &flags)
                      .value_or(false);
        transient = !flags.empty() && flags.front();
    } catch (const std::exception&) {
        // Any failure here is a plain failure to read the definition: handled below.
    }
    if (written) {
        _list_exported_item(st, &BackupState::view_items, item);
        _mark_item_success(ctx.state, item, {.console_message = item.title + texts.success_suffix});
        throw EarlyReturn{RouteResult::outcome(kViewWritten)};
    }
    print_line(&st, "[!] " + item.title + texts.failure_label + " - could not retrieve definition (" + position(st) +
                        ") ");
    // On turn 1 any failure is queued again. On turn 2 a transient failure is queued once more,
    // while any other is final.
    if (ctx.turn == 1 || transient) {
        {
            // The inner block releases the lock before the trace is written and the exception
            // leaves.
            std::lock_guard lock(st.threadLock);
            st.send_to_replica.push_back(item);
        }
        _trace(logger(), item, "EXIT_EXPORT_FS", texts.retry_detail);
        throw EarlyReturn{RouteResult::queued()};
    }
    // A view that failed for good is still entered in `view_items`, as a written one is; its
    // failed state is recorded separately.
    _list_exported_item(st, &BackupState::view_items, item);
    _mark_item_failed(ctx.state, item, texts.reason, {.is_final = true});
    _trace(logger(), item, "EXIT_EXPORT_FS", texts.final_detail);
    throw EarlyReturn{RouteResult::outcome(texts.final_result)};
}

}  // namespace

// Returns the paths when the export still has to be made, and leaves through `finish_existing`
// when a complete archive is already there. The folder exists by the time it returns.
ExportPaths _build_paths_and_check_existing(ItemExportContext& ctx) {
    auto& st = *ctx.state;
    const PortalItem& item = ctx.item;
    ExportPaths paths;
    // An earlier attempt's archive is found by this name alone, so the name must come out the same
    // for each attempt at the item in a run.
    paths.temp_export_title = build_temp_export_name(ctx.item_title, st.cleanup_time);
    const std::string folder = build_export_path(st, *ctx.config, item, ctx.folder_for_path, "Feature Service");
    const std::string original_filename = paths.temp_export_title + ".zip";
    // The null `how` lets the fitted folder decide the wording of the console note.
    auto fitted = fit_archive_path(st, item, folder, original_filename, nullptr);
    safe_makedirs(fitted.directory, true);
    paths.download_path = std::move(fitted.directory);
    paths.temp_name = std::move(fitted.path);
    const std::string& temp_name = paths.temp_name;

    if (!fs::exists(temp_name)) return paths;
    if (download::is_zip_archive(temp_name)) {
        _mark_item_success(ctx.state, item,
                           {.download_path = temp_name,
                            .console_message = item.title + " (" + ctx.item_type + ") already exported"});
        // Does not return, so the code below runs only for a file that is not a readable archive
        // yet.
        finish_existing(ctx);
    }

    // Another attempt may still be writing it: wait until its size stops changing.
    if (st.verbose) print_line(&st, "Partial file exists for " + item.title + ". Waiting for download to complete...");
    logger().info("Partial file exists for " + item.title + ". Waiting for download to complete.");
    // Counts unchanged rounds in a row. Sizes 10 to 10 give 1, then 10 to 12 resets to 0, and
    // three more equal rounds are needed to leave. A file absent at the first reading and present
    // at the second also counts as a change.
    for (int stale_checks = 0; stale_checks < kStableChecks;) {
        // Cancelling ends only the wait; the archive test below still decides what happens with
        // the file.
        if (st._cancelled.load()) break;
        const auto file_size = size_of(temp_name);
        sleep_for(kPartialCheckS);
        const auto new_file_size = size_of(temp_name);
        // The file has gone, so there is nothing left to wait for and the export is made anew.
        if (!new_file_size) break;
        stale_checks = file_size == new_file_size ? stale_checks + 1 : 0;
    }
    // Tested again because the file may have been finished, or have disappeared, during the wait.
    if (fs::exists(temp_name) && download::is_zip_archive(temp_name)) {
        _mark_item_success(ctx.state, item, {.download_path = temp_name});
        finish_existing(ctx);
    }
    // Clears the name for the new export. A failed removal is only logged and the same path is
    // still returned.
    try {
        if (fs::exists(temp_name)) fs::remove(temp_name);
    } catch (const std::exception& e) {
        logging::root().debug("Could not remove stale temp export " + temp_name + ": " + _sanitize_error(e));
    }
    return paths;
}

// Returns normally only for an item that may go on to Item Export; each exclusion throws
// EarlyReturn with its answer. The keyword tests come first, so views and tracking services are
// settled before the referenced and empty checks are made.
void _pre_export_checks(ItemExportContext& ctx) {
    auto& st = *ctx.state;
    const PortalItem& item = ctx.item;
    const auto& keywords = ctx.item_typeKeywords;
    const bool view = has_keyword(keywords, "View Service");
    // Must come before the plain view test, so that a tracking view gets its own texts. When
    // `backup_hflv_data` is on, a tracking view is deferred like any other tracking service.
    if (has_keyword(keywords, "Location Tracking Service")) {
        if (view && !st.backup_hflv_data) view_procedure(ctx, kTrackingView);
        {
            // Adding only if absent keeps a second turn from deferring the same service twice.
            std::lock_guard lock(st.threadLock);
            append_if_absent(st.tracking_services, item);
        }
        throw EarlyReturn{RouteResult::outcome("Location Tracking Service (deferred)")};
    }
    if (view && !st.backup_hflv_data) view_procedure(ctx, kView);

    const auto [referenced, label] = _is_referenced_service(ctx.state, item, ctx.item_url, keywords, ctx.item_name,
                                                            ctx.item_spatialReference);
    if (referenced) {
        // For a referenced service these three calls make the whole backup, as no data is
        // exported. They run before the item is marked skipped.
        route_item_description(ctx.state, *ctx.config, item, ctx.item_id, ctx.item_title, ctx.folder_for_path);
        _get_item_metadata(ctx.state, *ctx.config, item, ctx.item_id, ctx.item_title, ctx.folder_for_path);
        _get_item_relationships(ctx.state, *ctx.config, item, ctx.item_id, ctx.item_title, ctx.folder_for_path);
        const std::string line = item.title + " backed up item JSON (" + label + "). (" + position(st) + ")";
        print_line(&st, "[REF] " + line + " ");
        logger().info(line);
        _mark_item_skipped(ctx.state, item, label,
                           {.skip_category = SkipCategory::REFERENCED_SERVICE, .add_to_skipped_list = false});
        // The throw below leaves the route at once, so the in-process entries are cleared first.
        _cleanup_fs_in_process(ctx);
        throw EarlyReturn{RouteResult::outcome(label)};
    }

    // Only a definite false excludes the item: an optional without a value does not equal false,
    // so an unconfirmed service goes on to export. The order matters too, since with `get_empty`
    // on, or for a view, the service is not asked at all.
    if (!ctx.config->get_empty && !view && _service_has_features(ctx.state, ctx.item_url) == false) {
        print_line(&st, "[" + local_time_text("%H:%M:%S") + "] [SKIP] " + item.title + " (" + ctx.item_type +
                            ") skipped - service confirmed empty (0 features across all layers). (item " +
                            position(st) + ")");
        logging::root().info(item.title + ": service has 0 features across all layers. Excluding per get_empty=False.");
        _mark_item_skipped(ctx.state, item, "Empty feature service",
                           {.skip_category = SkipCategory::EMPTY_SERVICE, .add_to_skipped_list = false});
        _cleanup_fs_in_process(ctx);
        _trace(logger(), item, "EXIT_EXPORT_FS", "outcome=empty_service_excluded");
        throw EarlyReturn{RouteResult::outcome("Empty feature service (excluded)")};
    }
}

}  // namespace vellumir::harvest
