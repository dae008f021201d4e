// The Item Export route's last steps: the temporary export item's data fetched into the item's
// archive (a status probe first, then the download engine), and what the archive is worth (rows,
// attachments, comparison with the live service) with the item's recorded outcome.

#include "harvest/item_export/item_export_route.hpp"

#include "auth/token.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/net/session.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/state.hpp"
#include "companions/run/console.hpp"
#include "download/download.hpp"
#include "export/capabilities.hpp"
#include "harvest/feature_export/feature_export_shared.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/verification/verification.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace vellumir::harvest {

namespace {

using detail::clock_text;
using detail::progress;

namespace fs = std::filesystem;

// For the third of forty items this gives "(item 3 of 40) ", with the trailing space included. The
// two counters are loaded separately, so the pair is for display only and not a consistent
// snapshot while other threads advance them.
std::string item_position(const BackupState& st) {
    return "(item " + std::to_string(st.item_no.load()) + " of " + std::to_string(st.item_count.load()) + ") ";
}

using detail::erase_first;
using detail::is_permission_error;

// Queues the item for the replica route and, unless leave_in_process is set, drops its in-process
// entry under the same lock. Doing both in one critical section keeps another holder of threadLock
// from seeing the item queued while its entry is still half removed.
void to_replica(ItemExportContext& ctx, bool leave_in_process) {
    std::lock_guard lock(ctx.state->threadLock);
    ctx.state->send_to_replica.push_back(ctx.item);
    if (!leave_in_process) erase_first(ctx.state->export_f_in_process, ctx.item.id);
}

// Undoes the push onto active_downloads made in download_steps. It has to run on each way out of
// the download call, thrown or returned, or the item would stay listed as downloading.
void remove_active_download(ItemExportContext& ctx) {
    std::lock_guard lock(ctx.state->threadLock);
    erase_first(ctx.state->active_downloads, ctx.item.id);
}

// The status of the data address, read from the headers alone: the body is never fetched.
int probe_status(const BackupState& st, const std::string& url) {
    if (!st.session) throw std::runtime_error("the run has no HTTP session");
    HttpRequest req;
    req.url = url;
    req.connect_timeout = 10;
    req.read_timeout = 60;
    detail::follow_redirects(st, req);
    // Filled by the callback through a reference, so it must outlive the request; it also tells a
    // deliberate stop from a real failure.
    std::optional<HttpResponse> head;
    // Returning false ends the transfer once the headers are in, which the session may report as
    // an HttpError; the catch below turns that back into an answer.
    req.on_headers = [&head](const HttpResponse& seen) {
        head = seen;
        return false;
    };
    const auto probe = [&] {
        // Cleared before each attempt. Otherwise the headers of an earlier 429 would still be
        // there when a later attempt fails to connect, and that failure would pass for an answer.
        head.reset();
        try {
            const HttpResponse resp = st.session->request(req);
            // If the request ends normally, the captured headers still win; the returned response
            // serves only when the callback never ran.
            return head ? *head : resp;
        } catch (const HttpError&) {
            if (!head) throw;  // stopping after the headers on purpose is no failure
            return *head;
        }
    };
    // A refusal for now (429, 503) is asked again after the wait it asked.
    return ask_past_refusals(probe, kRequestRefusalTries, [&st] { return st.is_cancelled(); }).response.status;
}

// Another attempt holds the archive's file: the replica route takes the item.
[[noreturn]] void file_lock_exit(ItemExportContext& ctx, const std::string& log_line, const char* reason) {
    // Unlike the other handovers to the replica route, this one keeps the in-process entry and
    // does not clean up the temporary export item.
    logger().info(log_line);
    if (ctx.state->verbose) print_line(ctx.state.get(), "Download already in process for " + ctx.item.title + ".");
    _store_failure_reason(ctx.state, ctx.item.id, reason);
    to_replica(ctx, true);
    throw EarlyReturn{RouteResult::queued()};
}

// Probes the address, fetches the archive and sorts the result. Trouble on turn 1 mostly sends the
// item to the replica route as queued, while on a later turn a bad status or failed download is
// recorded as final. Those exits are EarlyReturn throws, so a normal return means the result was
// not superseded, permissions or failed; it can still be something other than completed.
ExportDownload download_steps(ItemExportContext& ctx, const std::string& export_id, const std::string& portal_base_url,
                              const std::string& download_path) {
    auto& st = *ctx.state;
    const PortalItem& item = ctx.item;
    const std::string data_address = portal_base_url + "/sharing/rest/content/items/" +
                                     url_encode_path_segment(export_id) + "/data";
    // Built on demand because the token is part of the query: after a refresh the address must be
    // made again to carry the new one.
    const auto data_url = [&] {
        return detail::with_query(data_address, {detail::token_field(st, data_address), "f=json"});
    };
    std::string dl_url = data_url();
    int status = probe_status(st, dl_url);
    // ArcGIS answers 498 for an invalid or expired token. There is one refresh and one further
    // probe; a second 498 falls into the non-200 branch below like any other status.
    if (status == 498) {
        try {
            auth::create_token(ctx.state, "export_fs download 498 retry");
        } catch (const std::exception& e) {
            // A failed refresh is not fatal here: the second probe still runs and its status
            // decides.
            logging::root().debug("Token refresh after 498 failed; proceeding with old token: " + _sanitize_error(e));
        }
        dl_url = data_url();
        status = probe_status(st, dl_url);
    }
    // Anything but 200 stops before a file is opened. A 404 on turn 1 stores "FGDB download
    // returned HTTP 404" and queues the item for the replica route; on turn 2 it marks the item
    // failed for good and answers "Backup error".
    if (status != 200) {
        const std::string code = std::to_string(status);
        if (ctx.turn != 1) {
            print_line(&st, "[!] " + item.title + " (" + ctx.item_type + ") export failed (HTTP " + code + "). " +
                                item_position(st));
            _mark_item_failed(ctx.state, item, "FGDB export failed - server returned status " + code, {.is_final = true});
            export_::inline_clean(ctx.state, export_id);
            throw EarlyReturn{RouteResult::outcome("Backup error")};
        }
        logger().warning("FGDB download returned HTTP " + code + " for " + item.title + " (turn " +
                         std::to_string(ctx.turn) + ") - routing to replica");
        _store_failure_reason(ctx.state, item.id, "FGDB download returned HTTP " + code);
        to_replica(ctx, false);
        export_::inline_clean(ctx.state, export_id);
        throw EarlyReturn{RouteResult::queued()};
    }

    // Both routes write this one name; a long title is fitted as the paths step fits its own.
    const std::string built_name = ctx.item_title + "_" + ctx.item_id + ".zip";
    ExportDownload out;
    // The title "Roads" with id "ab12" asks for "Roads_ab12.zip", but the fitted path may differ,
    // so later steps must use out.save_path and not rebuild the name.
    out.save_path = fit_archive_path(st, item, download_path, built_name, "shortened filename").path;
    // Held until the outcome is recorded or the archive deleted, so that the replica route,
    // writing the same name, never touches the file in between.
    out.target_lock = std::make_shared<download::DownloadTargetLock>(out.save_path, std::nullopt);
    {
        std::lock_guard lock(st.threadLock);
        st.active_downloads.push_back(item);
    }
    try {
        out.dl_result = download::download_with_resume(ctx.state, dl_url, out.save_path, item);
    } catch (const std::system_error& e) {
        // Repeated in both handlers, since a rethrow from this one does not enter the catch-all
        // beside it. It comes before the permission test so that either way out has cleared the
        // entry.
        remove_active_download(ctx);
        // Other system errors go on to the handler in _download_result, which records them and
        // queues the item for the replica route.
        if (!is_permission_error(e)) throw;
        file_lock_exit(ctx,
                       "PermissionError on download for " + item.title + " (turn=" + std::to_string(ctx.turn) +
                           ") - another thread may own this file",
                       "FGDB download hit a file lock (PermissionError); routed to replica");
    } catch (...) {
        remove_active_download(ctx);
        throw;
    }
    remove_active_download(ctx);

    // Another export has already finished the item, so no failure reason is stored and the item
    // joins no retry list, although the answer is still queued.
    if (out.dl_result == download::kSuperseded) {
        {
            std::lock_guard lock(st.threadLock);
            erase_first(st.export_f_in_process, item.id);
        }
        export_::inline_clean(ctx.state, export_id);
        _trace(logger(), item, "EXIT_EXPORT_FS", "outcome=superseded_by_completed_export");
        throw EarlyReturn{RouteResult::queued()};
    }
    // A permissions result has its own list, permission_retry_items, and does not go to the
    // replica queue. The turn makes no difference here.
    if (out.dl_result == download::kPermissions) {
        {
            std::lock_guard lock(st.threadLock);
            st.permission_retry_items.push_back(item);
            erase_first(st.export_f_in_process, item.id);
        }
        export_::inline_clean(ctx.state, export_id);
        _trace(logger(), item, "PERMISSION_RETRY_QUEUED", "permissions error on FGDB download");
        logger().info(item.title + " queued for permission retry (FGDB download)");
        throw EarlyReturn{RouteResult::queued()};
    }
    if (out.dl_result == download::kFailed) {
        // Same split as for a bad status: the first turn hands over to the replica route, a later
        // one is final.
        if (ctx.turn != 1) {
            print_line(&st, "[!] " + item.title + " (" + ctx.item_type + ") download failed. " + item_position(st));
            _mark_item_failed(ctx.state, item, "FGDB download failed - server's exported file could not be retrieved",
                              {.is_final = true});
            export_::inline_clean(ctx.state, export_id);
            throw EarlyReturn{RouteResult::outcome("Backup error")};
        }
        logger().warning("FGDB download failed for " + item.title + " (turn " + std::to_string(ctx.turn) +
                         ") - routing to replica");
        _store_failure_reason(ctx.state, item.id,
                              "FGDB download failed on turn " + std::to_string(ctx.turn) + " - routing to replica");
        to_replica(ctx, false);
        export_::inline_clean(ctx.state, export_id);
        throw EarlyReturn{RouteResult::queued()};
    }
    // Results not handled above, such as a cancelled download, are passed on;
    // _validate_and_finalize answers those with an empty optional.
    return out;
}

// Hands the item to the replica route after a first attempt whose archive lost data.
[[noreturn]] void validation_handover(ItemExportContext& ctx, const std::string& export_id, const std::string& line,
                                      const char* reason, const char* detail) {
    print_line(ctx.state.get(), line);
    _store_failure_reason(ctx.state, ctx.item.id, reason);
    // The in-process cleanup is called before the lock is taken and before the item is queued, so
    // the replica queue receives it only after its cleanup.
    _cleanup_fs_in_process(ctx);
    {
        std::lock_guard lock(ctx.state->threadLock);
        ctx.state->send_to_replica.push_back(ctx.item);
    }
    export_::inline_clean(ctx.state, export_id);
    _trace(logger(), ctx.item, "EXIT_EXPORT_FS", detail);
    throw EarlyReturn{RouteResult::queued()};
}

// The final counterpart of validation_handover, for turns after the first: the item is marked
// failed with the given reason and is not queued again. The result text becomes the route's
// outcome. It never returns, so callers need no branch after it.
[[noreturn]] void validation_failure(ItemExportContext& ctx, const std::string& line, const char* reason,
                                     const char* detail, std::string result) {
    print_line(ctx.state.get(), line);
    _cleanup_fs_in_process(ctx);
    _mark_item_failed(ctx.state, ctx.item, reason, {.is_final = true});
    _trace(logger(), ctx.item, "EXIT_EXPORT_FS", detail);
    throw EarlyReturn{RouteResult::outcome(std::move(result))};
}

}  // namespace

// Wraps download_steps so that an ordinary exception, including a missing session in the probe,
// ends with the item queued for the replica route on any turn. The EarlyReturn throws inside must
// pass through untouched, which holds only while that type does not derive from std::exception.
ExportDownload _download_result(ItemExportContext& ctx, const std::string& export_id, const std::string& portal_base_url,
                                const std::string& download_path) {
    const PortalItem& item = ctx.item;
    try {
        return download_steps(ctx, export_id, portal_base_url, download_path);
    } catch (const std::exception& e) {
        // One handler: any other operating-system error (a full disk, a broken folder) is an
        // ordinary error of the step, and a rethrow from a sibling handler would skip it.
        if (const auto* os_error = dynamic_cast<const std::system_error*>(&e); os_error && is_permission_error(*os_error))
            file_lock_exit(ctx,
                           "PermissionError on download block for " + item.title + " - another thread may own this file",
                           "FGDB download block hit a file lock (PermissionError); routed to replica");
        // The cleaned text is used for both records: the log gets it whole, the stored reason at
        // most 150 characters of it.
        const std::string text = _sanitize_error(e);
        logger().error("Export exception for " + item.title + " (" + item.type + ") " + item.id + ": " +
                       demangled_type_name(e) + ": " + text);
        _store_failure_reason(ctx.state, item.id,
                              "export_fs raised an exception (" + detail::cut_chars(text, 150) + "); routed to replica");
        to_replica(ctx, false);
        export_::inline_clean(ctx.state, export_id);
        throw EarlyReturn{RouteResult::queued()};
    }
}

// Decides what a downloaded archive is worth. Lost data, meaning no rows or no attachments where
// the service has them, leaves by handover on turn 1 and by final failure later; a service
// confirmed empty leaves by its own EarlyReturn. Whatever reaches the end counts as success,
// including archives whose state could not be settled.
RouteAnswer _validate_and_finalize(ItemExportContext& ctx, const std::string& dl_result, const std::string& save_path,
                                   const std::string& export_id, const std::string& /*download_path*/) {
    auto& st = *ctx.state;
    const PortalItem& item = ctx.item;
    const std::string& title = item.title;
    const std::string& type = ctx.item_type;
    // Done first, so the temporary export item is dealt with whichever way the function ends, a
    // cancelled download included.
    export_::inline_clean(ctx.state, export_id);
    // An empty answer records no outcome and leaves the in-process entry alone, since the erase
    // comes after this check.
    if (detail::ascii_lower(dl_result) == "cancelled" || dl_result != "completed") return std::nullopt;
    {
        std::lock_guard lock(st.threadLock);
        erase_first(st.export_f_in_process, item.id);
    }

    std::vector<std::string> reasons;
    std::optional<std::int64_t> rows = download::check_fgdb_has_data(save_path, &reasons);
    // No count normally means the archive could not be read, but one without feature tables is
    // treated as holding 0 rows, so it gets the same check against the service as an empty table.
    if (!rows && !reasons.empty() && reasons.front() == download::FGDB_NO_FEATURE_TABLES) rows = 0;

    if (rows && *rows == 0) {
        // The answer has three states. It is compared with true and false explicitly because
        // "could not tell" must match neither branch and fall through to the note below.
        const auto has_features = _service_has_features_with_retry(ctx.state, ctx.item_url);
        if (has_features == true) {
            logger().warning(title + ": " + kEmptyArchiveReason);
            if (ctx.turn == 1)
                validation_handover(ctx, export_id,
                                    "[EMPTY] " + title + " (" + type + ") export returned 0 rows. Will retry." +
                                        progress(st),
                                    kEmptyArchiveReason, "outcome=empty_fgdb_to_replica");
            validation_failure(ctx,
                               "[EMPTY] " + title + " (" + type +
                                   ") exported but FGDB contains 0 rows - data may be incomplete." + progress(st),
                               kEmptyArchiveReason, "outcome=empty_fgdb",
                               std::string("Backup error: ") + kEmptyArchiveReason);
        }
        if (has_features == false) {
            // With get_empty set, an empty archive is kept for its schema and counts as a success;
            // without it the archive is deleted and the item is recorded as skipped.
            if (ctx.config->get_empty) {
                print_line(&st, clock_text() + " [EMPTY] " + title + " (" + type +
                                    ") exported - service confirmed empty (0 features across all layers). Schema "
                                    "saved." +
                                    progress(st));
                logging::root().info(title +
                                     ": FGDB has 0 rows, service confirmed empty. Counting as success (schema saved).");
                {
                    std::lock_guard lock(st.threadLock);
                    st.confirmed_empty_services.insert(item.id);
                }
                _cleanup_fs_in_process(ctx);
                _mark_item_success(ctx.state, item, {.download_path = save_path, .zip_validated = true});
                _trace(logger(), item, "EXIT_EXPORT_FS", "outcome=confirmed_empty_success");
                // Thrown rather than returned, so the closing steps at the end of the function,
                // such as listing the item in fs_items, do not run for an empty service.
                throw EarlyReturn{RouteResult::outcome("Success (empty service - schema saved)")};
            }
            print_line(&st, clock_text() + " [SKIP] " + title + " (" + type +
                                ") skipped - service confirmed empty (0 features across all layers)." + progress(st));
            logging::root().info(title + ": FGDB has 0 rows, service confirmed empty. Excluding per get_empty=False.");
            try {
                if (!save_path.empty() && fs::is_regular_file(save_path)) fs::remove(save_path);
            } catch (const std::exception& e) {
                // A file that cannot be deleted is only logged; the item is still recorded as
                // skipped.
                logging::root().debug("Could not remove empty FGDB " + save_path + ": " + _sanitize_error(e));
            }
            _cleanup_fs_in_process(ctx);
            _mark_item_skipped(ctx.state, item, "Empty feature service",
                               {.skip_category = SkipCategory::EMPTY_SERVICE, .add_to_skipped_list = false});
            _trace(logger(), item, "EXIT_EXPORT_FS", "outcome=confirmed_empty_excluded");
            throw EarlyReturn{RouteResult::outcome("Empty feature service (excluded)")};
        }
        // The service gave no clear answer. With rows at 0 neither check below applies, so the
        // item goes on to be marked a success with this note attached.
        note_empty_unconfirmed(ctx.state, item, ctx.item_id);
    }
    // An archive that could not be counted is noted with the reasons found and then also continues
    // to the success steps.
    if (!rows) note_uncountable(ctx.state, item, ctx.item_id, save_path, reasons);
    if (rows && *rows > 0) {
        // The result does not steer this function: a difference in counts neither hands the item
        // over nor fails it here.
        _check_export_count_parity(ctx.state, item, ctx.item_id, ctx.item_url, rows);
        // Only a definite "no attachments" leads to the service query; an archive that has them,
        // or could not be checked, skips it.
        if (download::check_fgdb_has_attachments(save_path) == false) {
            const auto has_attachments = _service_has_attachment_data(ctx.state, ctx.item_url);
            if (has_attachments == true) {
                logger().warning(title + ": " + kMissingAttachmentsReason);
                if (ctx.turn == 1)
                    validation_handover(ctx, export_id,
                                        "[EMPTY] " + title + " (" + type + ") export missing attachments. Will retry." +
                                            progress(st),
                                        kMissingAttachmentsReason, "outcome=empty_attachments_to_replica");
                validation_failure(ctx,
                                   "[EMPTY] " + title + " (" + type + ") exported but attachments are missing." +
                                       progress(st),
                                   kMissingAttachmentsReason, "outcome=empty_attachments", "Empty attachments");
            }
            // Reached when the service has no attachments or could not say. The answer is passed
            // along so the note can tell the two apart, and the item still succeeds.
            note_empty_attachment_tables(ctx.state, item, has_attachments);
        }
    }

    logger().info(title + " (Feature Service) exported" + progress(st));
    // The member pointer selects which list of the run state receives the item, here fs_items.
    _list_exported_item(st, &BackupState::fs_items, item);
    _upgrade_from_degraded_if_needed(ctx.state, item, type);
    _mark_item_success(ctx.state, item, {.download_path = save_path, .zip_validated = true});
    return std::string("Success");
}

}  // namespace vellumir::harvest
