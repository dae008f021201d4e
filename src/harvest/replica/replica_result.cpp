// The replica route's last steps: the archive fetched from the finished job (its name, path
// fitting and the download engine's answer), then what the archive is worth (rows, attachments,
// comparison with the live service) and the item's recorded outcome.

#include "harvest/replica/replica_route.hpp"

#include "companions/files/path_utils.hpp"
#include "companions/net/trusted_host.hpp"
#include "companions/run/config.hpp"
#include "companions/ledgers/export_preferences.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/console.hpp"
#include "download/download.hpp"
#include "harvest/feature_export/feature_export_shared.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/verification/verification.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace vellumir::harvest {

namespace {

using detail::clock_text;
using detail::progress;

namespace fs = std::filesystem;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold for text outside ASCII.
std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// Takes out the first entry with this id and no more. It answers one push_back in
// _download_and_validate, so the entry of a second attempt at the same item stays in the list.
void remove_from_active_downloads(ReplicaContext& ctx) {
    std::lock_guard lock(ctx.state->threadLock);
    auto& list = ctx.state->active_downloads;
    const auto it = std::ranges::find_if(list, [&](const PortalItem& i) { return i.id == ctx.item.id; });
    if (it != list.end()) list.erase(it);
}

// Ends the route with a given result. The item must have been recorded before, where a record is
// wanted.
[[noreturn]] void end_with_result(ReplicaContext& ctx, const char* event, const char* detail, RouteResult result) {
    _cleanup_in_process(ctx);
    _trace(logger(), ctx.item, event, detail);
    throw EarlyReturn{std::move(result)};
}

// A layer query excluding rows by an id list makes the archive a subset.
bool has_not_in_query(const std::optional<nlohmann::ordered_json>& layer_queries) {
    // A missing query or one that is no object excludes nothing. The loop then runs over the
    // object's values and skips those that are not objects themselves.
    if (!layer_queries || !layer_queries->is_object()) return false;
    for (const auto& q : *layer_queries) {
        if (!q.is_object()) continue;
        const auto where = q.find("where");
        // A condition that is not a string is searched in its JSON form, and a missing one counts
        // as empty text. "objectid not in (4,9)" becomes "OBJECTID NOT IN (4,9)" and matches.
        const std::string text = where == q.end() ? "" : where->is_string() ? where->get<std::string>() : where->dump();
        if (upper(text).find("NOT IN") != std::string::npos) return true;
    }
    return false;
}

// After a failed download: whether the file at the save path holds another attempt's recorded
// full success, which must not be deleted.
bool completed_elsewhere(const BackupState& st, const std::string& item_id, const std::string& save_path) {
    const auto& registry = st.item_registry;
    // Without a registry nothing is known about other attempts, so the file may be removed.
    if (!registry) return false;
    const auto record = registry->get(item_id);
    bool fallback_only = false;
    bool degraded_other_file = false;
    if (record) {
        // A success that exists just as one of these fallback formats does not protect the archive
        // at this path.
        fallback_only = record->gpkg_only.load() || record->shp_only.load() || record->csv_only.load();
        const bool degraded = record->exported_without_attachments.load() || record->exported_with_exceptions.load() ||
                              record->exported_with_excluded_layers.load();
        // A degraded success protects a PARTIAL_ file alone. If the item was recorded without
        // attachments, "PARTIAL_Roads_1.zip" is kept, while a failed "Roads_1.zip" can be deleted
        // because it is not the recorded file.
        degraded_other_file = degraded && !upper(file_name_of(save_path)).starts_with("PARTIAL_");
    }
    return registry->is_success(item_id) && !fallback_only && !degraded_other_file;
}

// Called while the caller still holds the lock on the target path. Errors are logged and
// swallowed, so a file that cannot be deleted does not change how the failed download is recorded.
void remove_partial_download(ReplicaContext& ctx, const std::string& save_path) {
    try {
        if (completed_elsewhere(*ctx.state, ctx.item.id, save_path)) {
            logger().info("Skipping partial-download cleanup for " + ctx.item.title +
                          ": item already completed by another export attempt; leaving " + file_name_of(save_path) +
                          " in place.");
            return;
        }
        if (fs::exists(save_path)) {
            fs::remove(save_path);
            logger().info("Removed partial replica download: " + file_name_of(save_path));
        }
    } catch (const std::exception& e) {
        logger().debug("Could not remove partial download " + file_name_of(save_path) + ": " + _sanitize_error(e));
    }
}

using detail::is_permission_error;

}  // namespace

// Builds the address and the save path, takes the path's lock and downloads. Superseded,
// permission and failed answers end the route here. Whatever else the engine reports is returned,
// so a normal return does not yet mean "completed": _handle_success decides that.
ReplicaDownload _download_and_validate(ReplicaContext& ctx, const nlohmann::ordered_json& json_response,
                                       const std::string& item_title_in, const std::string& item_type) {
    auto& st = *ctx.state;
    const PortalItem& item = ctx.item;
    if (st.verbose) print_line(&st, "Downloading " + item.title);
    logger().info("Downloading " + item.title);

    // A missing resultUrl is an error for the driver's guard.
    const std::string result_url = json_response.at("resultUrl").get<std::string>();
    // The token only where the trusted-host rule lets it travel, beside any query already there.
    const std::string url =
        result_url + detail::token_param(st, result_url, st.global_token.get(),
                                         result_url.find('?') == std::string::npos ? "?" : "&");

    const std::string item_title = sanitize_title(item_title_in, st.replace_list);
    // Excluded layers, missing attachments or a NOT IN query each make the archive incomplete. The
    // name then starts with PARTIAL_, which completed_elsewhere reads back later.
    const bool partial = (ctx.exclude_layers && !ctx.exclude_layers->empty()) || !ctx.return_attachments ||
                         has_not_in_query(ctx.layer_queries);
    const std::string directory =
        build_export_path(st, ctx.config ? *ctx.config : BackupConfig{}, item, ctx.folder_for_path);
    const std::string built_name = std::string(partial ? "PARTIAL_" : "") + item_title + "_" + ctx.item_id + ".zip";

    // Both parts of the result must be used from here on, since fitting may change the path that
    // was built above.
    const auto fitted = fit_archive_path(st, item, directory, built_name, "extended path or truncated filename");
    const std::string& save_path = fitted.path;
    safe_makedirs(fitted.directory, true);

    ReplicaDownload out;
    // In spite of its name the field holds the path of the archive file, not a directory;
    // _handle_success opens and deletes it as a file.
    out.save_dir = save_path;
    // Held until the outcome is recorded (or the partial file is gone), so that a second attempt
    // at the same item never writes or deletes this file in between.
    out.target_lock = std::make_shared<download::DownloadTargetLock>(save_path, std::nullopt);
    {
        std::lock_guard lock(st.threadLock);
        // From here each way out has to take the entry off again, or the item would keep showing
        // as downloading.
        st.active_downloads.push_back(item);
    }
    try {
        // The handlers below belong to this one call. An exception thrown inside one of them is
        // not caught by the next, so each removes the active entry itself.
        out.dl_result = download::download_with_resume(ctx.state, url, save_path, item);
    } catch (const std::system_error& e) {
        if (!is_permission_error(e)) {
            remove_from_active_downloads(ctx);
            throw;
        }
        logger().info("PermissionError on download for " + item.title + " (turn=" + std::to_string(ctx.turn) +
                      ") - another thread likely owns this file");
        if (st.verbose) print_line(&st, "Download already in process for " + item.title + ".");
        // Unlike end_with_item_export this call returns, so the active entry can still be removed
        // before the route is ended.
        hand_to_item_export(ctx, {"outcome=permission_error_to_item_export"});
        remove_from_active_downloads(ctx);
        throw EarlyReturn{RouteResult::queued()};
    } catch (...) {
        remove_from_active_downloads(ctx);
        throw;
    }
    remove_from_active_downloads(ctx);

    // Another export has already completed the item. Nothing is recorded and no file is removed
    // here, because that result stands.
    if (out.dl_result == download::kSuperseded)
        end_with_result(ctx, "EXIT_REPLICA", "outcome=superseded_by_completed_export", RouteResult::queued());
    if (out.dl_result == download::kPermissions) {
        {
            std::lock_guard lock(st.threadLock);
            // Queued before the in-flight entries are cleared, so the item is at no time missing
            // from both. A permission refusal is not recorded as a failure.
            st.permission_retry_items.push_back(item);
        }
        _cleanup_in_process(ctx);
        _trace(logger(), item, "PERMISSION_RETRY_QUEUED", "permissions error on replica download");
        logger().info(item.title + " queued for permission retry (replica download)");
        throw EarlyReturn{RouteResult::queued()};
    }
    if (out.dl_result == download::kFailed) {
        // Runs before the turn is looked at, so neither the retry nor the final failure leaves a
        // broken archive behind, unless it belongs to a recorded success or cannot be deleted.
        remove_partial_download(ctx, save_path);
        // The first turn hands the item to Item Export. On a later turn the failure is final.
        if (ctx.turn != 1) {
            const std::string reason = "Replica download failed - server's exported file could not be retrieved";
            print_line(&st, clock_text() + " [!] " + item.title + " (" + item_type +
                                ") server-side export download failed. (item " + std::to_string(st.item_no.load()) +
                                " of " + std::to_string(st.item_count.load()) + ")");
            _mark_item_failed(ctx.state, item, reason, {.is_final = true});
            end_with_result(ctx, "EXIT_REPLICA", "outcome=download_failed_final", RouteResult::outcome("Backup error"));
        }
        end_with_item_export(ctx, {"outcome=download_failed_to_item_export"});
    }
    return out;
}

// Judges the archive in steps: row count, comparison with the service, attachments, then the
// record. An empty return means that no success was recorded; bad archives leave by exception.
RouteAnswer _handle_success(ReplicaContext& ctx, const std::string& dl_result, const std::string& save_dir,
                            const std::string& item_type, const std::string& /*item_title*/,
                            const std::string& service_url,
                            const std::optional<std::vector<std::int64_t>>& replica_layers) {
    auto& st = *ctx.state;
    const PortalItem& item = ctx.item;
    const std::string& title = item.title;
    // Done first, which is why the later calls to end_with_item_export say that the in-flight
    // entries are already gone.
    _cleanup_in_process(ctx);
    const std::string status = detail::ascii_lower(dl_result);
    if (status == "cancelled" || status != "completed") return std::nullopt;

    std::vector<std::string> reasons;
    // No value means the rows could not be counted, which is different from zero. The reasons tell
    // why.
    std::optional<std::int64_t> rows = download::check_fgdb_has_data(save_dir, &reasons);
    // An archive without feature tables has nothing to count, but it is known to be empty. It
    // becomes 0 and takes the comparison with the service below.
    if (!rows && !reasons.empty() && reasons.front() == download::FGDB_NO_FEATURE_TABLES) rows = 0;
    const bool layers_excluded = ctx.exclude_layers && !ctx.exclude_layers->empty();

    // Zero rows can be right or wrong, so the live service decides. Data there makes the archive
    // bad, confirmed emptiness makes it a skip or a success, and with no clear answer the archive
    // is kept with a note.
    if (rows && *rows == 0 && !layers_excluded) {
        const auto has_features = _service_has_features_with_retry(ctx.state, service_url);
        if (has_features == true) {
            const std::string reason = kEmptyArchiveReason;
            logger().warning(title + ": " + reason);
            if (ctx.turn == 1) {
                print_line(&st, "[EMPTY] " + title + " (" + item_type + ") export returned 0 rows. Will retry." +
                                    progress(st));
                // The in-flight entries went when the outcome began.
                end_with_item_export(ctx, {.outcome = "outcome=empty_fgdb_to_item_export",
                                            .reason = reason,
                                            .in_flight_ended = true});
            }
            print_line(&st, "[EMPTY] " + title + " (" + item_type +
                                ") exported but FGDB contains 0 rows - data may be incomplete." + progress(st));
            // Final on later turns. The archive itself is left on disk, as this branch deletes
            // nothing.
            _mark_item_failed(ctx.state, item, reason, {.is_final = true});
            _trace(logger(), item, "EXIT_REPLICA", "outcome=empty_fgdb");
            throw EarlyReturn{RouteResult::outcome("Backup error: " + reason)};
        }
        if (has_features == false) {
            // When empty services are not wanted, the archive is deleted and the item skipped.
            // Otherwise the empty archive is kept for its schema and counts as a success.
            if (ctx.config && !ctx.config->get_empty) {
                print_line(&st, clock_text() + " [SKIP] " + title + " (" + item_type +
                                    ") skipped - service confirmed empty (0 features across all layers)." +
                                    progress(st));
                logger().info(title + ": FGDB has 0 rows, service confirmed empty. Excluding per get_empty=False.");
                try {
                    // The test for a regular file keeps a missing path from being treated as an
                    // archive to delete. A failed deletion is logged and the item is still
                    // recorded as skipped.
                    if (!save_dir.empty() && fs::is_regular_file(save_dir)) fs::remove(save_dir);
                } catch (const std::exception& e) {
                    logger().debug("Could not remove empty FGDB " + save_dir + ": " + _sanitize_error(e));
                }
                _cleanup_in_process(ctx);
                _mark_item_skipped(ctx.state, item, "Empty feature service",
                                   {.skip_category = SkipCategory::EMPTY_SERVICE, .add_to_skipped_list = false});
                _trace(logger(), item, "EXIT_REPLICA", "outcome=confirmed_empty_excluded");
                throw EarlyReturn{RouteResult::outcome("Empty feature service (excluded)")};
            }
            print_line(&st, clock_text() + " [EMPTY] " + title + " (" + item_type +
                                ") exported - service confirmed empty (0 features across all layers). Schema saved." +
                                progress(st));
            logger().info(title + ": FGDB has 0 rows, service confirmed empty. Counting as success (schema saved).");
            {
                std::lock_guard lock(st.threadLock);
                st.confirmed_empty_services.insert(item.id);
            }
            _mark_item_success(ctx.state, item, {.download_path = save_dir, .zip_validated = true});
            _trace(logger(), item, "EXIT_REPLICA", "outcome=confirmed_empty_success");
            throw EarlyReturn{RouteResult::outcome("Success (empty service - schema saved)")};
        }
        // The service gave no clear answer. The code notes the doubt and goes on to the normal
        // success record below.
        note_empty_unconfirmed(ctx.state, item, ctx.item_id);
    } else if (rows && *rows == 0) {
        // Excluded layers leave nothing to compare an empty archive with: kept, but not verified.
        note_empty_unconfirmed(ctx.state, item, ctx.item_id);
    }

    // An archive that cannot be counted is not rejected. It is noted with the reasons and skips
    // the parity and attachment checks, which need a known row count.
    if (!rows) note_uncountable(ctx.state, item, ctx.item_id, save_dir, reasons);

    if (rows && *rows > 0) {
        // The two JSON types differ in how they keep their keys, so the queries are converted
        // through text. Without queries a null is passed.
        const nlohmann::json queries =
            ctx.layer_queries ? nlohmann::json::parse(ctx.layer_queries->dump()) : nlohmann::json();
        // Runs before the attachment check. Intended row filters are passed on as such, so that a
        // deliberately smaller archive can be told from one that lost rows.
        _check_export_count_parity(ctx.state, item, ctx.item_id, service_url, rows,
                                   _export_is_intentional_subset(ctx.where_clause, queries), replica_layers);
        // Asked just when attachments were requested. An archive that gives no clear answer
        // passes, and the service is not asked.
        if (ctx.return_attachments && download::check_fgdb_has_attachments(save_dir) == false) {
            const auto has_attachments = _service_has_attachment_data(ctx.state, service_url);
            if (has_attachments == true) {
                const std::string reason = kMissingAttachmentsReason;
                logger().warning(title + ": " + reason);
                if (ctx.turn == 1) {
                    print_line(&st, "[EMPTY] " + title + " (" + item_type + ") export missing attachments. Will retry." +
                                        progress(st));
                    end_with_item_export(ctx, {.outcome = "outcome=empty_attachments_to_item_export",
                                                .reason = reason,
                                                .in_flight_ended = true});
                }
                print_line(&st, "[EMPTY] " + title + " (" + item_type + ") exported but attachments are missing." +
                                    progress(st));
                _mark_item_failed(ctx.state, item, reason, {.is_final = true});
                _trace(logger(), item, "EXIT_REPLICA", "outcome=empty_attachments");
                throw EarlyReturn{RouteResult::outcome("Empty attachments")};
            }
            // Reached when the service has no attachments or cannot say. The answer goes into the
            // note and the export goes on.
            note_empty_attachment_tables(ctx.state, item, has_attachments);
        }
    }

    // Takes the item out of the Item Export queue. The helper locks for itself, so it must not be
    // called with threadLock held.
    auto tidy_queue = [&] {
        std::lock_guard lock(st.threadLock);
        remove_item(st.send_to_item_export, item.id);
    };
    try {
        // The queue entry stays when the upgrade step returns true. A false answer or an exception
        // both remove it, so an error in this step does not stop the success from being recorded.
        if (!_upgrade_from_degraded_if_needed(ctx.state, item, item_type)) tidy_queue();
    } catch (const std::exception&) {
        tidy_queue();
    }

    logger().info(title + " (Feature Service) exported" + progress(st));
    _list_exported_item(st, &BackupState::fs_items, item);
    // Set before the record, so that the success is recorded (and tagged) as the degraded one it is.
    if (!ctx.return_attachments) set_warning(st, item.id, "exported_without_attachments");
    _mark_item_success(ctx.state, item,
                       {.download_path = save_dir, .zip_validated = true, .degraded = !ctx.return_attachments});
    // The record can be declined, so success is read back instead of assumed. When it is declined,
    // the attachment flag is withdrawn and the empty answer tells the caller that nothing was
    // recorded.
    if (!is_success(st, item.id)) {
        if (!ctx.return_attachments && st.item_registry)
            if (const auto record = st.item_registry->get(item.id)) record->set_flag("exported_without_attachments", false);
        _trace(logger(), item, "EXIT_REPLICA", "outcome=success_gate_declined");
        return std::nullopt;
    }
    _trace(logger(), item, "EXIT_REPLICA", "outcome=success");
    // The success already stands at this point. An error while the preference is stored is logged
    // and does not change the answer.
    try {
        record_nonstandard_success(st, item.id, "create_replica", st.is_agol);
    } catch (const std::exception& e) {
        logger().debug("create_replica success preference recording failed for " + item.id + ": " +
                       demangled_type_name(e) + ": " + _sanitize_error(e));
    }
    return std::string("Success");
}

}  // namespace vellumir::harvest
