// The client-style fallbacks: the item's own download when the REST download failed, the check
// of the file it wrote, and the last fallback for any error of the download part.

#include "harvest/static/static_route.hpp"

#include "companions/item/item_types.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/net/connection_check.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/runtime/errors.hpp"
#include "download/download.hpp"
#include "harvest/verification/verification.hpp"

namespace vellumir::harvest::static_route {
namespace {

// Fetches an item through its own download and decides whether the file that came back counts as a
// backup. Both fallbacks call sdk_download and pass the returned path to sdk_file_check.
// try_sdk_fallback reports the verdict to its caller, while outer_sdk_fallback settles the item
// itself as exported, queued again, skipped or failed for good. A stopped download leaves through
// exit_trace and end() instead of reaching the check. The shared lists active_downloads and
// form_items are changed under threadLock.
bool ends_with_ci(const std::string& s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    // Only s is lowered, so the suffix must be passed in lower case: "MAP.ZIP" matches ".zip".
    return lower(s.substr(s.size() - suffix.size())) == suffix;
}

}  // namespace

// Tests run from cheap to specific: presence and size, then the archive check for .zip names, then
// the error-body check for other names. The first test that applies decides.
bool StaticRoute::sdk_file_check(const std::optional<std::string>& path, bool full_zip_check,
                                 bool delete_error_body) const {
    // No path, an empty path and a zero-byte file are treated alike. The order matters, because
    // the path is dereferenced only after it is known to hold a value.
    if (!path || path->empty() || file_size_or_zero(*path) == 0) {
        logger().warning("SDK fallback: file missing or empty for " + item_.title +
                         " (returned path: " + (path ? *path : std::string("None")) + ")");
        return false;
    }
    if (ends_with_ci(*path, ".zip")) {
        // The caller picks the depth of the archive test: try_sdk_fallback asks for
        // validate_zip_file, outer_sdk_fallback settles for is_zip_archive.
        const bool ok = full_zip_check ? download::validate_zip_file(*path) : download::is_zip_archive(*path);
        if (!ok) logger().warning("SDK fallback: invalid zip for " + item_.title + " at " + *path);
        return ok;
    }
    if (_sdk_file_is_error_body(*path)) {
        logger().warning("SDK fallback: server returned an error body, not data, for " + item_.title + " at " + *path +
                         "; rejecting.");
        // An error body is never left in the backup.
        if (delete_error_body) remove_file_logged(*path, "Could not remove error-body download {}");
        return false;
    }
    return true;
}

// The client-style download. A stop of the run or of this route that ends it ends the route as
// the download engine's "cancelled" does: nobody waits for the file any more.
std::optional<std::string> StaticRoute::sdk_download(const std::string& folder, const char* cancelled_outcome) {
    // Just the stop exception is handled here; other download errors pass to the caller, which
    // decides between a retry and a failure.
    try {
        return item_download(state_, item_, folder);
    } catch (const ItemDownloadStopped&) {
        exit_trace(cancelled_outcome);
        // end() must not return, since the function has no path to give after a stop.
        end();
    }
}

// sdk_path_out is set before the check, so the caller sees the path even when the answer is false.
// If the download throws, it keeps its earlier value.
bool StaticRoute::try_sdk_fallback(const std::string& download_path, const std::string& log_context,
                                   const char* cancelled_outcome, std::optional<std::string>& sdk_path_out) {
    try {
        logger().info(log_context + " for " + title_type() + ", attempting SDK fallback (item.download)");
        sdk_path_out = sdk_download(download_path, cancelled_outcome);
        return sdk_file_check(sdk_path_out, true, true);
    } catch (const std::exception& e) {
        logger().warning("SDK fallback failed for " + title_type() + ": " + _sanitize_error(e));
        return false;
    }
}

void StaticRoute::outer_sdk_fallback(const std::exception& e) {
    try {
        std::lock_guard lock(state_->threadLock);
        auto& list = state_->active_downloads;
        // A missing entry is thrown only to reach the debug line below. It does not stop the
        // fallback, and unwinding releases the lock before the handler logs.
        if (!contains_id(list, item_.id)) throw std::runtime_error("not in list");
        remove_first(list, item_.id);
    } catch (const std::exception& err) {
        logger().debug(fmt::format("active_downloads.remove({}) failed in outer_sdk_fallback: {}", item_.id, err.what()));
    }
    logger().error("Exception on export for " + title_type() + ". Exception: " + _sanitize_error(e) +
                   ". Will attempt again. [098]");
    if (lower(e.what()).find("no space left") != std::string::npos) {
        // The words alone do not prove that the local drive is full, because a server can send
        // them too. disk_stop is therefore read after this call, and it decides between stopping
        // and going on.
        _flag_disk_full_if_enospc(state_, e, "an item export download");
        if (state_->disk_stop.load()) {
            print("\nFull disk error encountered. Stopping process.\n");
            logger().critical("Full disk error encountered. Stopping process.");
            // Thrown outside the try block below, so a full disk leaves this method instead of
            // being queued as an ordinary retry.
            throw disk_full_error("No space left on device");
        }
        logger().warning("'No space left' text from the server during an item export download for " + item_.title +
                         "; the local drive is roomy, so continuing with the fallback export attempt.");
    }
    try {
        logger().info("Attempting SDK export for " + title_type());
        const auto folder = safe_makedirs(build_export_path(*state_, *config_, item_, folder_for_path_), true);
        const auto path = sdk_download(folder, "cancelled");
        // A rejected file is turned into an exception so that it shares the handler below with
        // download errors. Past this point path holds a value.
        if (!sdk_file_check(path, false, true))
            throw std::runtime_error("SDK download produced invalid file for " + item_.title);
        // The item's own position, read before its success is counted.
        const std::string position = progress();
        _mark_item_success(state_, item_, {.download_path = *path});
        // Marking can be declined, so the result is read back before the item is added to the
        // lists of exported items.
        if (!is_success(*state_, item_.id)) {
            exit_trace("sdk_gate_declined");
            end();
        }
        logger().info(title_type() + " exported (" + position + ")");
        if (same_item_type(item_.type, "Form")) {
            std::lock_guard lock(state_->threadLock);
            state_->form_items.push_back(item_);
        } else {
            state_->add_item_by_type(item_.type, item_.id);
        }
        exit_trace("sdk_fallback_success");
        end("Success");
    } catch (const std::exception& sdk_error) {
        try {
            // If the check itself throws, conn_problem_ keeps the value it had before.
            conn_problem_ = !check_connection(state_->session.get(), state_->portal_url);
        } catch (const std::exception& err) {
            logger().debug("check_connection failed in outer SDK fallback error path: " + _sanitize_error(err));
        }
        // Tested before the size and the turn, so a lost connection queues the item again even on
        // a later turn.
        if (conn_problem_) {
            logger().warning(title_type() + " lost connection during download_static (inner). Queuing for retry.");
            trace("CONN_LOSS_RETRY", "download_static inner → retry_items");
            queue_retry();
            exit_trace("inner_connection_loss_retry");
            end();
        }
        // An unknown size is not an empty item: without a value in item_size_ the error goes on to
        // the turn test.
        if (item_size_ && *item_size_ == 0) {
            if (same_item_type(item_.type, "Form")) {
                print("[SKIP] " + title_type() + " was not exported because it's an unpublished Survey123 form. (item " +
                      progress() + ")");
                logger().info(title_type() + " was not exported because it's an unpublished Survey123 form. (" +
                              progress() + ")");
                _mark_item_skipped(state_, item_, "Unpublished or empty Survey123 form",
                                   {.skip_category = SkipCategory::EMPTY_FORM, .add_to_skipped_list = false});
                exit_trace("sdk_unpublished_form");
                end("Unpublished or empty Survey123 form package (excluded)");
            }
            print("[SKIP] " + title_type() + " was not exported because it's empty (0 kb). (item " + progress() + ") ");
            logger().info(title_type() + " was not exported because it's empty (0 kb). (" + progress() + ")");
            _mark_item_skipped(state_, item_, "Empty file (0 kb)",
                               {.skip_category = SkipCategory::EMPTY_ITEM, .add_to_skipped_list = false});
            exit_trace("sdk_empty_file");
            end("Empty file (excluded)");
        }
        const auto text = _sanitize_error(sdk_error);
        // On turn 1 the item is queued again; on another turn the failure is final. The recorded
        // reason keeps at most 100 characters of the error text, while the log gets all of it.
        if (turn_ != 1) {
            logger().error("Export exception for " + title_type() + " " + item_.id + ": " +
                           demangled_type_name(sdk_error) + ": " + text + " [02]");
            print("[!] " + title_type() + " could not be accessed. (item " + progress() + ") [822] ");
            fail_final("Export exception: " + text.substr(0, 100));
            exit_trace("sdk_exception_final");
            end("Backup error");
        }
        queue_retry();
        exit_trace("sdk_exception_retry");
        end();
    }
}

}  // namespace vellumir::harvest::static_route
