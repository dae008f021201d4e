// The direct download of notebooks, File Geodatabases and GeoJSON files: the file fetched from
// the item's /data, the small answers that are no file (permission notices, error envelopes, an
// export item's pointer), the checks of what arrived and its final double-underscore name.

#include "harvest/static/static_route.hpp"

#include "companions/item/item_types.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"
#include "download/download.hpp"
#include "harvest/verification/verification.hpp"

#include <fcntl.h>
#include <stdio.h>

namespace vellumir::harvest::static_route {
namespace {

// The limit is inclusive: a file of 1024 bytes is read whole and examined as a possible portal
// note, one of 1025 bytes is judged by its head or its zip check.
constexpr std::uintmax_t kSmallFileBytes = 1024;

// A rename that never replaces an existing file.
bool rename_no_replace(const std::string& from, const std::string& to, std::string& error_kind, std::string& error_text) {
    // The kernel tests for the target and renames in one step, so a file that appears in between
    // is not overwritten. errno is read straight after the call, before another call can change
    // it.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    std::error_code ec(errno, std::generic_category());
    error_kind = ec == std::errc::file_exists ? "FileExistsError" : "OSError";
    error_text = ec.message();
    return false;
}

}  // namespace

// Judges the download in a fixed order: the engine's status, then the small answers that are no
// file, then the validity check, then finish_direct for the final name. The plain return after an
// exportItemId pointer leaves the item undecided, with export_item_id_ kept for the steps that
// follow.
void StaticRoute::handle_direct_download(const std::string& download_path, const std::string& item_title,
                                         const std::string& url) {
    const std::string ext = same_item_type(item_.type, "File Geodatabase") ? ".zip" : same_item_type(item_.type, "Notebook") ? ".ipynb" : ".geojson";
    const std::string file = (fs::path(download_path) / (item_title + "_" + item_.id + ext)).string();
    const bool fgdb = same_item_type(item_.type, "File Geodatabase");

    // An empty status matches none of the three tests below, so in that case the file found on
    // disk decides.
    auto status = tracked_download(url, file, "direct");
    if (status == download::kPermissions) {
        permission_queued("permissions error on static download", "static download");
    }
    if (status == download::kCancelled) {
        exit_trace("direct_cancelled");
        end();
    }
    if (status == download::kFailed) {
        // Kept outside the call so that a file the fallback fetched but did not accept can still
        // be examined by handle_metadata_stub; without one, the engine's own file is examined.
        std::optional<std::string> sdk_path;
        if (try_sdk_fallback(download_path, "REST download failed", "direct_cancelled", sdk_path))
            sdk_fallback_succeeded("sdk_fallback_success");
        handle_metadata_stub(sdk_path && !sdk_path->empty() ? *sdk_path : file);
        // An error body the engine left behind is no backup.
        if (file_size_or_zero(file) > 0 && _sdk_file_is_error_body(file))
            remove_file_logged(file, "Could not remove error-body download {}");
        if (turn_ != 1) {
            print("[!] " + title_type() + " could not be accessed. (item " + progress() + ") [1829] ");
            logger().error(title_type() + " could not be accessed. (item " + progress() + ") [1829]");
            fail_final("Download failed - item could not be retrieved from server");
            exit_trace("direct_download_failed_final");
            end("Backup error");
        }
        queue_retry();
        exit_trace("direct_download_failed_retry");
        end();
    }

    std::error_code ec;
    const bool exists = fs::is_regular_file(file, ec);
    const auto size = exists ? fs::file_size(file) : 0;
    // An empty file takes this branch too. A missing one does not: exists is false and it goes to
    // the else branch.
    if (exists && size <= kSmallFileBytes) {
        std::string content;
        try {
            content = read_head(file, kSmallFileBytes);
        } catch (const std::exception&) {
            // An unreadable file is treated as empty content. That fails the validity test below,
            // except for a File Geodatabase, where the zip check alone decides.
            content.clear();
        }
        // A genuine file often does not parse, which is no error: is_object stays false and the
        // tests for an error envelope and a pointer are skipped.
        nlohmann::json parsed;
        bool is_object = false;
        try {
            parsed = parse_answer(content);
            is_object = parsed.is_object();
        } catch (const std::exception&) {
        }
        if (content.find("do not have permissions to access this resource") != std::string::npos ||
            content.find("ArcGIS Portal Directory") != std::string::npos) {
            remove_file_logged(file, "Could not remove permissions-error stub {}");
            logger().error("Permissions error on " + title_type() + ". Will reattempt later.");
            // The first attempt puts the item on the ordinary retry queue; a later one moves on to
            // the queue for permission retries.
            if (turn_ != 1) {
                queue_permission_retry();
                trace("PERMISSION_RETRY_QUEUED", "small file permissions content");
                end();
            }
            queue_retry();
            exit_trace("permissions_error_retry");
            end();
        }
        // The phrases decide only inside a portal answer: an error envelope saying the item is
        // gone, an object naming an export item. A genuine small file may contain either text.
        bool gone = false;
        if (is_object) {
            auto err = parsed.find("error");
            gone = err != parsed.end() && err->is_object() && err->dump().find("does not exist") != std::string::npos;
        }
        if (gone) {
            remove_file_logged(file, "Could not remove does-not-exist stub {}");
            print("[!] " + title_type() + " could not be accessed. [877] (item " + progress() + ") ");
            logger().error(title_type() + " could not be accessed. [877] (item " + progress() + ")");
            fail_final("Item does not exist or has been deleted");
            exit_trace("item_does_not_exist");
            end("Backup error - item does not exist or is inaccessible");
        }
        if (is_object && parsed.contains("exportItemId")) {
            const auto& v = parsed["exportItemId"];
            // An implausible id is not stored, but the stub is removed either way, because a
            // pointer is not the item's data.
            if (v.is_string() && plausible_item_id(v.get<std::string>()))
                export_item_id_ = v.get<std::string>();
            else
                logger().debug("exportItemId stub parse failed");
            remove_file_logged(file, "Could not remove exportItemId stub {}");
            return;
        }
        if (_content_is_error_body(content)) {
            logger().error(title_type() + ": server returned an error response instead of the item file: " +
                           sanitize_for_log(pyfmt::py_repr(content.substr(0, 200))));
            remove_file_logged(file, "Could not remove error-body download {}");
            if (turn_ == 1) {
                queue_retry();
                exit_trace("error_body_retry");
                end();
            }
            fail_final("Server returned an error response instead of the item file");
            exit_trace("error_body_final");
            end("Backup error - server returned an error response");
        }
        bool valid = !content.empty();
        if (fgdb) valid = download::validate_zip_file(file);
        if (!valid) {
            remove_file_logged(file, "Could not remove invalid small download {}");
            fail_final("Invalid file content (small file with bad signature)");
            exit_trace("invalid_zip_small_file_final");
            end("Invalid file");
        }
    } else {
        // Covers a missing file as well as one over 1024 bytes; the missing one starts out invalid
        // and is not sniffed.
        bool valid = exists && size > 0;
        if (valid && !fgdb) {
            try {
                auto head = read_head(file, kHeadBytes);
                if (_content_is_error_body(head)) {
                    logger().error(title_type() + ": server returned an HTML page instead of the item file: " +
                                   sanitize_for_log(pyfmt::py_repr(head.substr(0, 200))));
                    valid = false;
                }
            } catch (const std::system_error& e) {
                // A head that cannot be read leaves the verdict as it was; only a recognised error
                // body turns the file down at this point.
                logger().debug(fmt::format("Could not sniff download head {}: {}", file, _sanitize_error(e)));
            }
        }
        if (fgdb) valid = download::validate_zip_file(file);
        if (!valid) {
            remove_file_logged(file, "Could not remove invalid large download {}");
            queue_retry();
            exit_trace("invalid_zip_large_file_retry");
            end();
        }
    }
    finish_direct(download_path, item_title, ext, file);
}

void StaticRoute::finish_direct(const std::string& download_path, const std::string& item_title,
                                const std::string& ext, const std::string& file) {
    if (!state_->_cancelled.load()) sleep_for(1.0);
    // The final name differs from the download name by one underscore: title_id.zip becomes
    // title__id.zip.
    const auto final_path = (fs::path(download_path) / (item_title + "__" + item_.id + ext)).string();
    // Paths with the extended-length prefix get the larger limit. Otherwise a final path of 260
    // characters is still renamed, while one of 261 keeps the download name.
    const std::size_t limit = download_path.rfind("\\\\?\\", 0) == 0 ? 32767 : 260;
    if (final_path.size() > limit) {
        logging::root().warning(fmt::format(
            "{} ({}): keeping the download filename. The double-underscore name is {} characters, over this path's {} "
            "limit. The export is complete; only the file's name differs.",
            item_.title, item_.id, final_path.size(), limit));
    } else {
        std::string kind, text;
        bool moved = false;
        // Each failed attempt is followed by a 5 second pause unless the run is cancelled, so a
        // lasting failure costs about 15 seconds. It does not fail the item, whose data is already
        // complete under the download name.
        for (int k = 1; k <= 3 && !moved; ++k) {
            moved = rename_no_replace(file, final_path, kind, text);
            if (moved) break;
            logging::root().info(fmt::format("{} ({}): rename to the double-underscore name failed on attempt {} of 3: {}: {}",
                                             item_.title, item_.id, k, kind, _sanitize_error(text)));
            if (!state_->_cancelled.load()) sleep_for(5.0);
        }
        if (!moved)
            logging::root().warning(fmt::format(
                "{} ({}): keeping the download filename after 3 failed renames (last error: {}). The export is complete; "
                "only the file's name differs.",
                item_.title, item_.id, _sanitize_error(text)));
    }
    if (same_item_type(item_.type, "File Geodatabase") || same_item_type(item_.type, "Notebook"))
        logger().info(item_.title + " (" + item_.type + ") exported (" + progress() + ")");
    state_->add_item_by_type(item_.type, item_.id);
    _mark_item_success(state_, item_);
    {
        // An entry that an earlier attempt left on the retry queue is taken off now that the item
        // is exported.
        std::lock_guard lock(state_->threadLock);
        state_->retry_items.remove_first(item_.id);
    }
    exit_trace("direct_download_success");
    end("Success");
}

}  // namespace vellumir::harvest::static_route
