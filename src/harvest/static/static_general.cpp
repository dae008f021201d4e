// General file items: the probe of the item's /data (no file, an unpublished form, an export
// item's pointer), the file's name from the answer, its download and the checks of what arrived.

#include "harvest/static/static_route.hpp"

#include "companions/item/item_types.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"
#include "download/download.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/verification/verification.hpp"

namespace vellumir::harvest::static_route {
namespace {

// The most of a JSON-typed answer the item probe reads.
constexpr std::uint64_t kProbeJsonBytes = 1 << 20;

}  // namespace

// Puts off an item whose refusal will pass with time, without counting it as failed. The turn is
// not looked at, so even an item on its last turn goes back into the retry list. The refusal is
// noted first, because the wait that probe_general_item makes before its next request belongs to
// an earlier refusal of the same item.
void StaticRoute::hand_on_refusal(const Refusal& refusal, const std::string& outcome) {
    _note_passing_refusal(state_, item_, refusal);
    logger().warning(title_type() + ": " + refusal_text(refusal) + "; asked again on a later attempt. (item " +
                     progress() + ")");
    {
        // The lookup and the append share one hold of threadLock. Split in two, another worker
        // could add the same item in between and it would be retried twice.
        std::lock_guard lock(state_->threadLock);
        if (!state_->retry_items.contains(item_.id)) state_->retry_items.push_back(item_);
    }
    exit_trace(outcome);
    end();
}

// Decides a general item in up to three steps: probe the item's /data, download the file, or
// follow an export pointer to another item. The branches rely on end() not coming back: without
// that, a first-turn item would be queued for retry and then marked as finally failed by the lines
// below.
void StaticRoute::handle_general_items(const std::string& download_path, const std::string& item_title,
                                       const std::string& base) {
    // A pointer that is already known makes the probe and the plain download unnecessary.
    // Otherwise the variable stays empty unless the download step finds a pointer in the probed
    // body.
    std::optional<std::string> export_id = export_item_id_;
    if (!export_id) {
        auto [url, response] = probe_general_item(base);
        if (response.status == 200) {
            export_id = download_general_item(url, response, !response.body.empty(), download_path, item_title);
        } else {
            _log_http_failure(logger(), "download_static:" + item_.title + ":" + item_.id + ":non_200",
                              {.method = "GET", .url = url, .response = &response});
            // Busy or unavailable for a while: not this item's fault, on no turn.
            if (is_passing_refusal(response.status)) hand_on_refusal(*refusal_of(response), "http_refused_retry");
            // Turn 1 only queues the item; a later turn records the failure for good. A 404 that
            // is not a passing refusal, for example, is queued on turn 1 and on turn 2 ends with
            // "HTTP 404 error accessing item data".
            if (turn_ == 1) {
                queue_retry();
                exit_trace("http_error_retry");
                end();
            }
            print("[!] " + title_type() + " could not be accessed. (item " + progress() + ") [9821] ");
            logger().error(title_type() + " could not be accessed. (item " + progress() + ") [9821]");
            fail_final(fmt::format("HTTP {} error accessing item data", response.status));
            exit_trace("http_error_final");
            end("Backup error");
        }
    }
    // With no pointer, or an empty one, the method returns with the item still undecided, which is
    // the case handle_fallthrough exists for.
    if (export_id && !export_id->empty()) handle_fgdb_redirect(*export_id, base, download_path, item_title);
}

// Returns the address last asked and its answer. The body is non-empty only when a JSON answer was
// read whole, and the caller uses exactly that to decide whether there is a pointer to look for.
// Items without a file are ended here and never reach the caller.
std::pair<std::string, HttpResponse> StaticRoute::probe_general_item(const std::string& base) {
    // Only a JSON answer is read, and of it no more than one of the portal's notes takes (no file,
    // an export's pointer: a few hundred bytes); any other answer, a large JSON file among them, is
    // left to the download, which streams it.
    const auto probe = [this](const std::string& address) {
        HttpRequest req;
        req.url = address;
        req.connect_timeout = 10;
        req.read_timeout = 60;
        req.total_timeout = kAnswerTotalTimeout;
        detail::follow_redirects(*state_, req);
        // The type is searched for as lower-case text within the header, so "Application/JSON;
        // charset=utf-8" is accepted as well.
        req.on_headers = [](const HttpResponse& r) {
            return lower(r.header("content-type").value_or("")).find("application/json") != std::string::npos;
        };
        std::string body;
        bool whole = true;
        // The limit is checked before appending, so the buffer never exceeds 1,048,576 bytes. With
        // 1,048,000 bytes held, a chunk of 1,000 would make 1,049,000, so the transfer stops
        // there.
        req.on_data = [&](const char* data, std::size_t n) {
            if (body.size() + n > kProbeJsonBytes) {
                whole = false;
                return false;
            }
            body.append(data, n);
            return true;
        };
        auto response = state_->session->request(req);
        // A cut-off body is not handed on, since half a JSON text would neither parse nor show
        // reliably whether a pointer is in it.
        if (whole) response.body = std::move(body);
        return response;
    };
    // A refusal on an earlier attempt asked for a wait: the portal is not asked again sooner.
    if (!_wait_out_refusal(state_, item_.id)) {
        exit_trace("cancelled");
        end();
    }
    auto url = item_url(base, item_.id, "/data", "f=json");
    auto response = probe(url);
    const auto content_type = lower(response.header("content-type").value_or(""));
    if (content_type.find("application/json") != std::string::npos) {
        try {
            const auto parsed = response.json();
            // The whole answer is turned back into text and searched, so the note is found in
            // whichever field it stands. This comes before any look at the status, so the note
            // decides the item even when it arrives with an error status.
            if (parsed.dump().find("Item does not have a file") != std::string::npos) {
                const bool form = same_item_type(item_.type, "Form");
                if (form)
                    print("[!] " + title_type() +
                          " appears to be an unpublished form. Only published forms can be backed up. (" + progress() +
                          ") ");
                else
                    print("[OK] " + title_type() +
                          " does not have an associated file. This is expected for some item types and is not an "
                          "error. Nothing was backed up for this item. (" +
                          progress() + ") ");
                logger().info(title_type() + " does not have an associated file. (" + progress() + ") [149]");
                // Both outcomes are skips, not failures, and nothing is queued for retry. Only the
                // category and the wording differ: a form without a file counts as unpublished,
                // other types as having no file.
                if (form) {
                    _mark_item_skipped(state_, item_, "Unpublished Survey123 form",
                                       {.skip_category = SkipCategory::EMPTY_FORM, .add_to_skipped_list = false});
                    exit_trace("unpublished_form");
                    end("Unpublished Survey123 form");
                }
                _mark_item_skipped(state_, item_, "No associated file (expected for some item types)",
                                   {.skip_category = SkipCategory::NO_FILE, .add_to_skipped_list = false});
                exit_trace("no_associated_file");
                end("No associated file. This is expected for some items and is not an error.");
            }
        } catch (const std::exception&) {
            // JSON by its header but not parseable: emptying the body makes the caller treat the
            // answer as an ordinary file and download it.
            response.body.clear();
        }
    } else {
        response.body.clear();
    }
    if (response.status == 498) {
        // The token is renewed once and the probe repeated. A failed renewal is only logged, and
        // the second probe still runs; its status is what the caller judges, so a second 498 is
        // handled like any other non-200 answer.
        try {
            auth::create_token(state_, "download_static 498 retry");
        } catch (const std::exception& e) {
            logger().debug("Token refresh after download_static 498 failed: " + _sanitize_error(e));
        }
        url = item_url(base, item_.id, "/data", "f=json");
        response = probe(url);
    }
    return {url, response};
}

// Returns the export item's id when the probed body holds a plausible one, before anything is
// downloaded. Otherwise it downloads the file and ends the item, and returns nothing only when the
// file passed the checks but the status was not "completed".
std::optional<std::string> StaticRoute::download_general_item(const std::string& url, const HttpResponse& response,
                                                              bool body_read, const std::string& download_path,
                                                              const std::string& item_title) {
    const auto content_type = response.header("content-type").value_or("");
    // Affects only the debug line below. A JSON object without a pointer, such as a GeoJSON file,
    // and a body that is no object are both downloaded the same way.
    bool handled_json = false;
    if (body_read) {
        try {
            auto parsed = parse_answer(response.body);
            if (parsed.is_object()) {
                handled_json = true;
                auto it = parsed.find("exportItemId");
                if (it != parsed.end() && it->is_string() && plausible_item_id(it->get<std::string>()))
                    return it->get<std::string>();
                // An object without a usable pointer is the item's own file.
            }
        } catch (const std::exception&) {
        }
    }
    if (!handled_json) logger().debug("Response was not JSON exportItemId payload; treating as file body");

    std::string ext;
    try {
        ext = static_file_extension(response.header("content-disposition").value_or(""), content_type);
    } catch (const std::exception&) {
        logger().info("Could not parse file extension for " + title_type());
    }
    // The id keeps items with equal titles apart: title "Roads", id "abc1" and extension ".csv"
    // give "Roads_abc1.csv". If no extension could be found, the name ends with the id.
    const auto target = (fs::path(download_path) / (item_title + "_" + item_.id + ext)).string();
    const auto status = tracked_download(url, target, "general").value_or("");

    if (status == download::kPermissions) {
        permission_queued("permissions error on general static download", "general static download");
    }
    if (status == download::kCancelled) {
        exit_trace("cancelled");
        end();
    }
    if (status == download::kFailed) {
        // An error body the engine left behind is no backup.
        if (file_size_or_zero(target) > 0 && _sdk_file_is_error_body(target))
            remove_file_logged(target, "Could not remove interception page {}");
        if (turn_ == 1) {
            queue_retry();
            exit_trace("general_download_failed_retry");
            end();
        }
        print("[!] " + title_type() + " could not be accessed. (item " + progress() + ") [1829] ");
        logger().error(title_type() + " could not be accessed. (item " + progress() + ") [1829]");
        fail_final("Download failed - item could not be retrieved from server");
        exit_trace("general_download_failed_final");
        end("Backup error");
    }
    // The size on disk is checked whatever the status says, and a missing file is expected to
    // count as 0 here too, so an empty result cannot reach the success branch.
    const auto size = file_size_or_zero(target);
    if (size == 0) {
        if (turn_ == 1) {
            queue_retry();
            exit_trace("zero_bytes_retry");
            end();
        }
        print("[!] " + title_type() + " downloaded as 0kb; marking as failed. Check item. (item " + progress() +
              ") [12] ");
        fail_final("Server returned empty file (0 bytes - item may be missing data on server)");
        exit_trace("zero_bytes_final");
        end("Backup error");
    }
    // A failed read is only logged; the check below then judges an empty head.
    std::string head;
    try {
        head = read_head(target, kHeadBytes);
    } catch (const std::system_error& e) {
        logger().debug(fmt::format("Could not sniff download head {}: {}", target, _sanitize_error(e)));
    }
    // A sign-in or proxy page can arrive as a normal answer with a full body, so neither status
    // nor size reveals it. The file is removed before the turn is considered, so the page does not
    // stay behind under the item's name on either path.
    if (_content_is_error_body(head)) {
        logger().error(title_type() +
                       ": server returned an HTML page instead of the item file (often a proxy or sign-in page): " +
                       sanitize_for_log(pyfmt::py_bytes_repr(head.substr(0, 200))));
        remove_file_logged(target, "Could not remove interception page {}");
        if (turn_ == 1) {
            queue_retry();
            exit_trace("html_interception_retry");
            end();
        }
        fail_final("Server returned an HTML page instead of the item file (often a proxy or sign-in page)");
        exit_trace("html_interception_final");
        end("Backup error - server returned an HTML page");
    }
    // Success is recorded only here, after the size and content checks. Any other status leaves
    // the item undecided.
    if (status == download::kCompleted) {
        logger().info(title_type() + " exported (" + progress() + ")");
        mark_success_and_cleanup("general_download_success");
        end("Success");
    }
    return std::nullopt;
}

}  // namespace vellumir::harvest::static_route
