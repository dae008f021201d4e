// The export-item redirect: the file an export-metadata answer points to, fetched as the item's
// archive, with the checks of what arrived.

#include "harvest/static/static_route.hpp"

#include "companions/run/item_registry.hpp"
#include "companions/runtime/errors.hpp"
#include "download/download.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/verification/verification.hpp"

namespace vellumir::harvest::static_route {

// Probes the export item's data URL and starts the transfer only on status 200; with another
// status it returns and the caller carries on. When the transfer decides the item, its EarlyReturn
// passes straight through the std::system_error handler at the bottom.
void StaticRoute::handle_fgdb_redirect(const std::string& export_id, const std::string& base,
                                       const std::string& download_path, const std::string& item_title) {
    static const Params kHeaders = {
        {"User-Agent",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/94.0.4606.81 "
         "Safari/537.36"},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"},
        {"Accept-Encoding", "gzip, deflate, br"},
        {"Accept-Language", "en-US,en;q=0.5"},
        {"Connection", "keep-alive"},
        {"Upgrade-Insecure-Requests", "1"},
    };
    // The status alone, read from the headers: the archive itself is fetched by the download.
    auto status_of = [&](const std::string& url) {
        HttpRequest req;
        req.url = url;
        req.headers = kHeaders;
        req.connect_timeout = 10;
        req.read_timeout = 60;
        detail::follow_redirects(*state_, req);
        int status = 0;
        // The status is stored outside the callback because returning false can make the request
        // end in HttpError, and then no answer object is left to read it from.
        req.on_headers = [&status](const HttpResponse& head) {
            status = head.status;
            return false;
        };
        req.on_data = [](const char*, std::size_t) { return false; };
        try {
            const auto answer = state_->session->request(req);
            return status != 0 ? status : answer.status;
        } catch (const HttpError&) {
            // Headers with 498 followed by an HttpError still give 498. A failure before any
            // headers leaves 0 and is rethrown to the caller, as neither probe below is guarded.
            if (status == 0) throw;  // stopping after the headers on purpose is no failure
            return status;
        }
    };
    auto url = item_url(base, export_id, "/data");
    int status = status_of(url);
    if (status == 498) {
        try {
            // One refresh is tried. If it fails, the second probe is still made with whatever
            // token the state then holds.
            auth::create_token(state_, "download_static FGDB 498 retry");
        } catch (const std::exception& e) {
            logger().debug("Token refresh after FGDB redirect 498 failed: " + _sanitize_error(e));
        }
        // The URL has to be built again, because item_url writes the token into the text when it
        // is called; the old string would repeat the token that was just refused.
        url = item_url(base, export_id, "/data", "f=json");
        status = status_of(url);
    }
    if (status != 200) return;

    // The item id keeps items with equal titles apart: title Roads with id ab12 is saved as
    // Roads_ab12.zip.
    const auto target = (fs::path(download_path) / (item_title + "_" + item_.id + ".zip")).string();
    try {
        fgdb_redirect_transfer(url, target, download_path);
    } catch (const std::system_error& e) {
        // A full disk is flagged in the shared state and rethrown. Other system errors are logged
        // and the method returns normally, so the route can try its next step.
        if (is_disk_full(e)) {
            print("\nFull disk error encountered. Stopping process.\n");
            logger().critical("Full disk error encountered. Stopping process.");
            _flag_disk_full(state_, "a static item download");
            throw;
        }
        logger().warning("OSError during FGDB redirect for " + title_type() + ": " + _sanitize_error(e));
    }
}

// Turns the download's status into the item's outcome. The order matters: permission and
// cancellation leave before the file is looked at, a failed transfer is settled next, and only
// then does an empty file count as a problem of its own. It returns normally only for a non-empty
// file whose status is none of those tested here.
void StaticRoute::fgdb_redirect_transfer(const std::string& url, const std::string& target,
                                         const std::string& download_path) {
    const auto status = tracked_download(url, target, "fgdb_redirect").value_or("");
    if (status == download::kPermissions) {
        permission_queued("permissions error on FGDB redirect download", "FGDB redirect download");
    }
    if (status == download::kCancelled) {
        exit_trace("fgdb_redirect_cancelled");
        end();
    }
    // Measured before the SDK fallback runs, so the number describes what this transfer left at
    // the target.
    const auto size = file_size_or_zero(target);
    if (status == download::kFailed) {
        std::optional<std::string> holder;
        if (try_sdk_fallback(download_path, "FGDB redirect failed", "fgdb_redirect_cancelled", holder))
            sdk_fallback_succeeded("fgdb_redirect_sdk_fallback_success");
        // After an unsuccessful fallback, the file it reported is examined for export metadata if
        // it named one, otherwise the transfer's own target. This call does not return when a stub
        // is found.
        handle_metadata_stub(holder && !holder->empty() ? *holder : target);
        // Removal comes after the stub check, which is given this same path and would otherwise
        // have nothing to examine.
        if (size > 0 && _sdk_file_is_error_body(target))
            remove_file_logged(target, "Could not remove error-body download {}");
        // A transfer failure that nothing explains gets its retry before the item is called invalid.
        if (turn_ == 1) {
            // The item stays unprocessed here, and its entry in retry_items is what
            // disposition_check accepts as a resolution. On later turns this block is skipped and
            // the item is closed as invalid.
            queue_retry();
            exit_trace("fgdb_redirect_failed_retry");
            end();
        }
        print("[INVALID] " + title_type() + " - contains export metadata instead of data. (item " + progress() + ")");
        logger().error(title_type() + " returned export metadata instead of data (FGDB redirect path). (item " +
                       progress() + ")");
        {
            std::lock_guard lock(state_->threadLock);
            if (!is_processed(*state_, item_.id)) state_->increment_item_no();
        }
        try {
            if (state_->item_registry)
                state_->item_registry->update_status(
                    item_.id, ItemStatus::SKIPPED,
                    {.skip_category = SkipCategory::INVALID, .error_message = "Invalid item (export metadata, FGDB redirect)"});
        } catch (const std::exception& e) {
            logger().debug(fmt::format("registry update SKIPPED(INVALID) for FGDB-redirect failed for {}: {}", item_.id,
                                       _sanitize_error(e)));
        }
        exit_trace("fgdb_redirect_invalid_item");
        end("Invalid item (export metadata)");
    }
    // A missing or unreadable file also arrives here as 0, because file_size_or_zero maps those
    // cases to zero. The first turn queues a retry; a later one records a final failure.
    if (size == 0) {
        if (turn_ == 1) {
            queue_retry();
            exit_trace("fgdb_zero_bytes_retry");
            end();
        }
        print("[!] " + title_type() + " downloaded as 0kb; marking as failed. (item " + progress() + ") [12] ");
        fail_final("Server returned empty FGDB (0 bytes - likely server-side export failure)");
        exit_trace("fgdb_zero_bytes_final");
        end("Backup error");
    }
    if (status == download::kCompleted) {
        logger().info(title_type() + " exported (" + progress() + ")");
        mark_success_and_cleanup("fgdb_redirect_success");
        end("Success");
    }
}

}  // namespace vellumir::harvest::static_route
