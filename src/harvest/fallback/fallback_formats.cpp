// One export of a feature service in one lower-fidelity format through Export Item: the
// submission, the job's status polls, the download under our own file name, the copy's checks,
// the removal of the temporary item and the degraded success.

#include "harvest/fallback/fallback_route.hpp"

#include "auth/auth.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/ledgers/temp_items_left.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/job_status.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/run/console.hpp"
#include "download/download.hpp"
#include "export/capabilities.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/verification/verification.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace vellumir::harvest {

namespace fs = std::filesystem;

namespace {

using detail::now_text;
using detail::position;

// Counts polls in a row without a status. With the 10-second pause between polls, 30 of them span
// at least 29 pauses, about 290 seconds, plus the time of the requests. The status text in
// _attempt_format_export spells out the same 30.
constexpr int kStatuslessPollLimit = 30;
constexpr double kFallbackPollS = 10;
constexpr double kFallbackConnectTimeoutS = 10;
constexpr double kFallbackReadTimeoutS = 60;

using detail::portal_base;
using detail::set_api_status;
using detail::capitalized;

// The user whose content holds the source item (and, after an administrator's export, the
// temporary item): the item's owner, else the signed-in user.
std::string content_owner(const BackupState& st, const PortalItem& item) {
    return item.owner.empty() ? st.username : item.owner.str();
}

// One request to the portal; an error status raises FallbackHttpError with the answer attached.
HttpResponse portal_request(const BackupState& st, HttpRequest req, const std::string& what) {
    if (!st.session) throw std::runtime_error("the run has no HTTP session");
    // A POST carries the token in its form, which keeps it out of the address; other methods carry
    // it as a query parameter. When no token belongs to this address, the request goes out without
    // one.
    if (const auto token = token_for_url(st, req.url); !token.empty()) {
        if (req.method == "POST")
            req.form.emplace_back("token", token);
        else
            req.params.emplace_back("token", token);
    }
    req.connect_timeout = kFallbackConnectTimeoutS;
    req.read_timeout = kFallbackReadTimeoutS;
    // A refusal for now (429, 503) is asked again after the wait it asked, within three tries.
    HttpResponse resp = request_past_refusals(*st.session, req, [&st] { return st.is_cancelled(); });
    // Only the HTTP status is judged here. A portal can also report an error inside a 200 answer,
    // which is why callers expecting JSON pass the response on to portal_object.
    if (resp.status >= 400) throw FallbackHttpError(what + " failed: HTTP " + std::to_string(resp.status), req.url, resp);
    return resp;
}

// The JSON object a portal answer holds; its error envelope raises, naming the code.
nlohmann::ordered_json portal_object(const HttpResponse& resp, const std::string& url, const std::string& what) {
    nlohmann::ordered_json body;
    try {
        body = detail::parse_ordered(resp.body);
    } catch (const std::exception&) {
        throw FallbackHttpError(what + " failed: the answer is not JSON", url, resp);
    }
    if (!body.is_object()) throw FallbackHttpError(what + " failed: the answer is not a JSON object", url, resp);
    if (const auto* error = detail::error_object(body)) {
        // The error member need not be an object. In that case, or when it has no code, code_text
        // stays empty and the exception is still raised, only without a code in its text.
        const auto code = error->is_object() ? error->find("code") : error->end();
        const std::string code_text = error->is_object() && code != error->end() ? detail::text_of(nlohmann::json::parse(json_dumps(*code))) : "";
        throw FallbackHttpError(what + " failed: error " + server_words(code_text), url, resp);
    }
    return body;
}

// The shared pointer keeps the client alive for the caller's whole call, even if the run puts a
// new client in its place meanwhile.
std::shared_ptr<PortalClient> portal(const BackupState& st) {
    auto gis = st.gis.get();
    if (!gis) throw std::runtime_error("the run has no portal connection");
    return gis;
}

// The temporary item's record (none: the portal says it does not exist), asked again while the
// portal refuses for now (429, 503).
std::optional<PortalItem> look_up_past_refusals(const BackupState& st, const std::string& id) {
    // portal(st) is asked inside the lambda, so each new try uses the client the run holds at that
    // moment.
    return call_past_refusals([&] { return portal(st)->get_item(id); }, [&st] { return st.is_cancelled(); });
}

// Whether the temporary item may be deleted or tagged by us: the item this job made (its exact
// title) in the content of the signed-in user or of the source item's owner.
bool temp_item_is_ours(const BackupState& st, const PortalItem& source, const FormatJob& job) {
    std::optional<PortalItem> found;
    // Deleting needs positive proof, so a failed look-up, a missing item and a mismatch all answer
    // false. The item is then left on the portal and the reason is logged.
    try {
        found = look_up_past_refusals(st, job.temp_id);
    } catch (const std::exception& e) {
        logger().warning(job.fmt_id + " temporary export item " + job.temp_id + " could not be looked up: " +
                         _sanitize_error(e));
        return false;
    }
    if (!found) {
        logger().warning(job.fmt_id + " temporary export item " + job.temp_id + " was not found; left alone.");
        return false;
    }
    // The empty checks matter: without them an item that reports no owner would match a run
    // without a user name or a source without an owner.
    const bool owner_ok = (!st.username.empty() && found->owner == st.username) ||
                          (!source.owner.empty() && found->owner == source.owner);
    if (found->title != job.temp_title || !owner_ok) {
        logger().warning(job.fmt_id + " export item " + job.temp_id +
                         " is not the temporary item this export made; left alone.");
        return false;
    }
    return true;
}

// Streams the temporary item's data into `path` (our name, whatever the server calls it). A
// failed write raises the system's own error, so that a full disk is told as one.
void stream_to_file(const StatePtr& state, const std::string& temp_id, const std::string& path) {
    const auto& st = *state;
    HttpRequest req;
    req.url = portal_base(st) + "/sharing/rest/content/items/" + url_encode_path_segment(temp_id) + "/data";
    // Stays null until on_headers opens the file, and closes it on each way out, including an
    // exception from portal_request.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(nullptr, &std::fclose);
    int write_errno = 0;
    req.on_headers = [&](const HttpResponse& head) {
        // Tested before fopen, because "wb" truncates: an error answer neither creates the file
        // nor empties one that is already there.
        if (head.status >= 400) return false;
        out.reset(std::fopen(path.c_str(), "wb"));
        if (!out) {
            // A nonzero write_errno is the only sign of a failed write, so EIO stands in when the
            // library left errno at 0.
            write_errno = errno ? errno : EIO;
            return false;
        }
        return true;
    };
    req.on_data = [&](const char* data, std::size_t size) {
        // A short write keeps the system's error and returns false to stop the transfer; the error
        // itself is raised after the request, outside the callback.
        if (std::fwrite(data, 1, size, out.get()) != size) {
            write_errno = errno ? errno : EIO;
            return false;
        }
        return true;
    };
    req.should_abort = [state] { return state->_cancelled.load(); };
    detail::follow_redirects(st, req);
    portal_request(st, req, "download of " + temp_id);
    // fwrite may only have filled the buffer, so a full disk can show up first at this flush. The
    // flush is skipped after an earlier failure, which keeps the first error code.
    if (out && write_errno == 0 && (std::fflush(out.get()) != 0 || std::ferror(out.get()))) write_errno = errno ? errno : EIO;
    // Closed before the throw and before returning, so the caller can check or remove the file
    // without an open handle on it.
    out.reset();
    if (write_errno != 0)
        throw std::system_error(write_errno, std::generic_category(), "could not write " + path);
}

}  // namespace

// Returns the folder and the name to use, which can both differ from the ones asked for; callers
// must build the path from the answer. The adjustment is told on the console and in the log, while
// the too-long records are kept only when the name itself changed.
std::pair<std::string, std::string> fit_copy_path(BackupState& st, const PortalItem& item, const std::string& folder,
                                                  const std::string& file_name) {
    auto [fitted_dir, fitted_name, adjusted] = ensure_path_fits(folder, file_name, item);
    if (adjusted) {
        print_line(&st, "[NOTE] Path adjusted for " + item.title + " (" + item.type +
                            ") - using extended path or truncated filename to fit within limits.");
        logger().warning("Path adjusted for " + item.title + ": " + file_name + " -> " + fitted_name);
        if (fitted_name != file_name) {
            std::lock_guard lock(st.threadLock);
            // One item can pass here up to three times, once for each format. It is listed once in
            // too_long, while the names stored below are those of the latest format.
            if (!contains_item(st.too_long, item.id)) st.too_long.push_back(item);
            st.too_long_names[item.id] = {file_name, fitted_name};
        }
    }
    return {fitted_dir, fitted_name};
}

// The first match wins, and dynamic_cast also matches derived types, so a more specific type has
// to be tested before a type it derives from. The word returned opens the reason that the ladder
// logs.
std::string error_kind(const std::exception& e) {
    if (dynamic_cast<const FormatExportTimeout*>(&e)) return "TimeoutError";
    if (dynamic_cast<const PortalError*>(&e)) return "PortalError";
    if (dynamic_cast<const HttpError*>(&e)) return "HttpError";
    if (dynamic_cast<const FallbackHttpError*>(&e)) return "HttpError";
    if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
    return "Exception";
}

// Accepts 1 to 64 letters and digits. Slashes, dots, spaces and percent signs are all refused, so
// "a/b" or ".." cannot change an address or a path built from the id. The cast is needed because
// isalnum is undefined for negative char values.
bool is_plain_item_id(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    return std::ranges::all_of(id, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Does nothing unless both the writer and the file are there. The row describes the context's
// current item, so after a refresh it carries the refreshed record. The flush hands each row over
// at once instead of leaving it in the stream's buffer.
void FallbackContext::write_inv(const std::string& result) const {
    if (!csv_writer || !csv_file) return;
    write_to_inv(*state, item, item.id, result, *csv_writer, *csv_file);
    csv_file->flush();
}

// Sends the request and returns the job with the ids that polling, download and removal need. It
// throws when the run is stopping, when the portal refuses, or when the answer names no usable
// temporary item; it does not wait for the export.
FormatJob submit_format_export(const StatePtr& state, const PortalItem& item, const std::string& item_title,
                               const std::string& fmt_id) {
    auto& st = *state;
    FormatJob job;
    job.fmt_id = fmt_id;
    job.title = item.title;
    if (st.is_cancelled() || st.disk_stop.load()) throw std::runtime_error(fmt_id + " export cancelled for " + item.title);
    // The title is kept in the job because temp_item_is_ours later compares it exactly with the
    // title on the portal before anything is deleted or tagged.
    job.temp_title = build_temp_export_name(item_title, st.cleanup_time);
    job.owner = content_owner(st, item);
    HttpRequest submit;
    submit.method = "POST";
    submit.url = portal_base(st) + "/sharing/rest/content/users/" + url_encode_path_segment(job.owner) + "/export";
    submit.form = {{"itemId", item.id}, {"exportFormat", fmt_id}, {"title", job.temp_title}, {"f", "json"}};
    const std::string what = fmt_id + " export of " + item.id;
    // The portal makes the temporary item as it accepts the request: the run counts the request
    // while it is under way and records the item it made, and asks nothing once its last
    // clean-up has begun.
    HttpResponse accepted;
    {
        // The inner block bounds the life of this record to the request itself. answered receives
        // the body on success and on an HTTP error alike, since an error answer may also tell
        // about the item.
        TempItemCreation creation{st, job.temp_title, job.owner, fmt_id, item.id};
        // Refused here means that no request was sent, so there is no temporary item to remove.
        if (!creation.begun()) throw std::runtime_error(fmt_id + " export cancelled for " + item.title);
        try {
            accepted = portal_request(st, submit, what);
        } catch (const FallbackHttpError& e) {
            creation.answered(e.response().body);
            throw;
        }
        creation.answered(accepted.body);
    }
    // Parsed only after the body has gone to the creation record, so an unreadable answer or an
    // error envelope can throw here without skipping that step.
    const auto reply = portal_object(accepted, submit.url, what);
    // A missing or non-string member becomes an empty string, and an empty temporary id is refused
    // by the check below.
    const auto text_field = [&](const char* key) {
        const auto it = reply.find(key);
        return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    job.temp_id = text_field("exportItemId");
    job.job_id = text_field("jobId");
    // The temporary id goes into addresses and may be deleted: only a plain id of another item.
    if (!is_plain_item_id(job.temp_id) || job.temp_id == item.id)
        throw std::runtime_error(fmt_id + " export failed to start for " + item.title);
    return job;
}

// Returns in two cases: the job completed, or it stayed without a status for too many polls, which
// sets ended_without_status. A failed job, a vanished item, the time limit and cancellation all
// throw, and so may the before_poll callback. A normal return is therefore no proof of a good
// file; copy_is_usable decides that.
void wait_for_format_job(const StatePtr& state, FormatJob& job, const WaitOptions& options) {
    auto& st = *state;
    // A monotonic clock, so that a change of the system time neither shortens nor stretches the
    // limit.
    const double start = monotonic_now();
    const std::string status_url = portal_base(st) + "/sharing/rest/content/users/" +
                                   url_encode_path_segment(job.owner) + "/items/" +
                                   url_encode_path_segment(job.temp_id) + "/status";
    job.statusless = 0;
    while (true) {
        if (st._cancelled.load()) throw std::runtime_error(job.fmt_id + " export cancelled for " + job.title);
        // Runs before the time limit is tested, and before the first poll too. If another route
        // has already saved the item, the callback can leave by exception and the job is not
        // reported as timed out.
        if (options.before_poll) options.before_poll();
        // Tested once in each round, so the wait can overrun. With a cap of 600 seconds, a round
        // that starts at 595 still makes its requests and pauses, and the timeout is raised at the
        // head of the next one.
        if (monotonic_now() - start >= options.cap_seconds)
            throw FormatExportTimeout(job.fmt_id + " export timed out after " + std::to_string(options.cap_minutes) +
                                      " minutes for " + job.title);
        // Asked before the status, so that a deleted temporary item gives a plain message instead
        // of whatever error its status address would return.
        if (!look_up_past_refusals(st, job.temp_id))
            throw std::runtime_error(job.fmt_id + " export item " + job.temp_id + " vanished while polling for " +
                                     job.title);
        HttpRequest req;
        req.url = status_url;
        req.params = {{"jobId", job.job_id}, {"jobType", "export"}, {"f", "json"}};
        const std::string what = job.fmt_id + " export status of " + job.temp_id;
        const auto body = portal_object(portal_request(st, req, what), status_url, what);
        const auto it = body.find("status");
        const auto status =
            _normalize_job_status(it == body.end() ? nlohmann::json() : nlohmann::json::parse(json_dumps(*it)));
        // The counter is raised only further down, so the callback gets the value it is about to
        // reach: the first silent poll is told as 1, not 0.
        if (options.on_status) options.on_status(status, status ? 0 : job.statusless + 1);
        if (status && is_status_word(*status, "completed")) return;
        if (status && is_status_word(*status, "failed")) throw std::runtime_error(job.fmt_id + " export failed for " + job.title);
        // The word "null" counts as no status, like an absent one. Only an unbroken run reaches
        // the limit: 29 silent polls followed by "pending" set the count back to 0.
        if (!status || *status == "null") {
            if (++job.statusless >= kStatuslessPollLimit) {
                // Returns instead of throwing, because the file may exist although its job reports
                // nothing. The download is tried, and the flag lets unusable_reason explain a bad
                // result.
                job.ended_without_status = true;
                return;
            }
        } else {
            job.statusless = 0;
        }
        // The pause watches the cancel flag, and the head of the loop then turns a cancellation
        // into the exception.
        sleep_interruptible(kFallbackPollS, 1.0, [state] { return state->_cancelled.load(); });
    }
}

// Looks the item up once more, since a job that ended without a status says nothing about whether
// its item still exists.
void download_format_copy(const StatePtr& state, const FormatJob& job, const std::string& path) {
    if (!look_up_past_refusals(*state, job.temp_id))
        throw std::runtime_error(job.fmt_id + " export item not found after polling for " + job.title);
    stream_to_file(state, job.temp_id, path);
}

// The checks go from cheap to costly: a regular file, not empty, then the format's own test. A
// zipped format is judged as an archive whatever its extension; a format that is neither zipped
// nor "gpkg" only has to be non-empty. File system errors are taken as unusable, not thrown.
bool copy_is_usable(const std::string& path, bool is_zip, const std::string& file_ext) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    const auto size = fs::file_size(path, ec);
    if (ec || size == 0) return false;
    if (is_zip) return download::is_zip_archive(path);
    if (file_ext == "gpkg") return _gpkg_is_valid(path);
    return true;
}

// Uses the count that wait_for_format_job left in the job, so a run that reached the limit reads
// "no status for 30 polls".
std::string unusable_reason(const FormatJob& job) {
    if (job.ended_without_status)
        return "the export job reported no status for " + std::to_string(job.statusless) +
               " polls and the downloaded payload was not a usable " + job.fmt_id +
               " file; the server most likely never produced this export";
    return "download produced missing, empty, or invalid file";
}

// Deletes the temporary item and, if it is still there or that cannot be told, tags it with the
// run's clean-up time so that it stays recognizable as temporary. Failures are logged, not thrown,
// so the caller's own result or error stands.
void remove_temp_item(const StatePtr& state, const PortalItem& source, const FormatJob& job, int tag_tries,
                      const std::string& tag_failure_text) {
    if (!temp_item_is_ours(*state, source, job)) return;
    // The clean-up logs its own failures: the item still being there is what tells us.
    try {
        // A clean-up that timed out goes straight to tagging, without a look-up. An exception from
        // either call ends up there as well.
        if (!export_::inline_clean(state, job.temp_id).timed_out() && !look_up_past_refusals(*state, job.temp_id)) return;
    } catch (const std::exception&) {
    }
    // There are tag_tries attempts with a 2-second pause between them: three attempts make two
    // pauses, a single one makes none. Only the last failure is logged.
    for (int attempt = 1; attempt <= tag_tries; ++attempt) {
        try {
            portal(*state)->update_item(job.owner, job.temp_id,
                                        {{"tags", nlohmann::json::array({"___tempexport___" + state->cleanup_time})}});
            return;
        } catch (const std::exception&) {
            if (attempt == tag_tries) logger().log_exception(logging::DEBUG, tag_failure_text + " " + job.temp_id);
        }
        if (attempt < tag_tries) sleep_for(2);
    }
}

// For leaving early because the item is already saved by another route. It checks ownership as
// remove_temp_item does but neither confirms the removal nor tags the item. Its errors stop here,
// so the caller can go on to raise FallbackReturn.
void abandon_temp_item(const StatePtr& state, const PortalItem& source, const FormatJob& job,
                       const std::string& failure_text) {
    if (!temp_item_is_ours(*state, source, job)) return;
    try {
        export_::inline_clean(state, job.temp_id);
    } catch (const std::exception&) {
        logger().log_exception(logging::DEBUG, failure_text);
    }
}

// A file that is already gone is no error. Other failures are only logged, because callers use
// this while an export error or a FallbackReturn of their own is still to be thrown.
void remove_copy(const std::string& path, const std::string& failure_text) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    try {
        fs::remove(path);
    } catch (const std::exception&) {
        logger().log_exception(logging::DEBUG, failure_text + " " + path);
    }
}

// The answer has four forms. True means the copy was recorded; nullopt means the success was not
// accepted and the claim was undone; an ordinary exception lets the ladder try the next format;
// FallbackReturn ends the route because a better result exists.
FallbackAnswer _attempt_format_export(FallbackContext& ctx, const FallbackFormat& fmt, const std::string& item_title,
                                      const std::string& folder_for_path, const ExtraValidate& extra_validate) {
    const StatePtr& state = ctx.state;
    auto& st = *state;
    // A copy, so that all steps and both callbacks speak of the same record whatever happens to
    // the context's item.
    const PortalItem item = ctx.item;
    const std::string fmt_id(fmt.fmt_id);
    // Checked before any folder is made or request sent, since the id becomes part of the file
    // name and of the export request.
    if (!is_plain_item_id(item.id)) throw std::runtime_error("Unusable item id for " + item.title);

    // Paths: the format folder beside the item's usual folder, our own file name.
    const fs::path usual = build_export_path(st, *ctx.config, item, folder_for_path);
    // Only the last folder is exchanged: a usual folder "backup/ann/Layers" gives "backup/ann/"
    // followed by the format's folder name.
    const std::string format_folder = (usual.parent_path() / std::string(fmt.folder_name)).string();
    // The id keeps two items with the same title from writing to the same file.
    const std::string file_name = item_title + "_" + item.id + "." + std::string(fmt.file_ext);
    const auto [fitted_dir, fitted_name] = fit_copy_path(st, item, format_folder, file_name);
    const std::string path = (fs::path(fitted_dir) / fitted_name).string();
    // The fitted folder is created, not format_folder, since the fitting may have changed it.
    safe_makedirs(fitted_dir, true);

    FormatJob job = submit_format_export(state, item, item_title, fmt_id);
    set_api_status(st, item.id, fmt_id + ": Pending");
    WaitOptions wait;
    // The cap in seconds drives the wait and the minutes only appear in its message: 30 minutes
    // give 1800 seconds.
    wait.cap_seconds = fmt.max_minutes * 60.0;
    wait.cap_minutes = fmt.max_minutes;
    wait.before_poll = [&] {
        // The temporary item is given up before the throw, because nothing after the wait runs
        // once FallbackReturn passes through wait_for_format_job.
        if (_abandon_if_already_succeeded(state, item, "try_shp_or_csv._attempt_format_export[" + fmt_id + "] poll")) {
            abandon_temp_item(state, item, job, "inline_clean during " + fmt_id + " poll abandon failed");
            throw FallbackReturn{};
        }
    };
    wait.on_status = [&](const std::optional<std::string>& status, int statusless) {
        set_api_status(st, item.id,
                       status ? fmt_id + ": " + capitalized(*status)
                              : fmt_id + ": Waiting for server status (" + std::to_string(statusless) + "/30)");
    };
    wait_for_format_job(state, job, wait);

    // The last check inside the wait came before the final status request, and a full export may
    // have succeeded since. Asking again here spares a download that would be thrown away.
    if (_abandon_if_already_succeeded(state, item, "try_shp_or_csv._attempt_format_export[" + fmt_id + "] pre_download")) {
        abandon_temp_item(state, item, job, "inline_clean during " + fmt_id + " pre-download abandon failed");
        throw FallbackReturn{};
    }
    require_inside_backup(st, path);
    download_format_copy(state, job, path);

    // A bad file and its temporary item are both removed before the throw, so the next format
    // starts without leftovers from this one.
    if (!copy_is_usable(path, fmt.is_zip, std::string(fmt.file_ext))) {
        const std::string reason = unusable_reason(job);
        logger().warning(fmt_id + " export for " + item.title + ": " + reason);
        remove_copy(path, "Could not remove invalid " + fmt_id + " file");
        remove_temp_item(state, item, job, 1, "Tag-as-temp fallback after invalid " + fmt_id + " failed for");
        throw std::runtime_error(fmt_id + " export for " + item.title + ": " + reason);
    }
    // An empty function skips this step; the ladder supplies one for CSV only. It catches an
    // archive that opens correctly but holds no rows, which copy_is_usable accepts.
    if (extra_validate) {
        const auto [ok, detail_text] = extra_validate(path);
        if (!ok) {
            logger().warning(fmt_id + " export for " + item.title + " (" + item.id +
                             ") is structurally valid but contains no data rows: " + detail_text +
                             ". Treating as failure.");
            print_line(&st, "[!] " + item.title + " (" + item.type + ") " + fmt_id +
                                " export was empty (no data rows). (" + position(st) + ") ");
            remove_copy(path, "Could not remove empty " + fmt_id + " file");
            remove_temp_item(state, item, job, 1, "Tag-as-temp fallback after empty " + fmt_id + " failed for");
            throw std::runtime_error(fmt_id + " export contained no data rows for " + item.title);
        }
        logger().info(fmt_id + " export for " + item.title + " content check: " + detail_text);
    }
    // The data is on disk and checked by now, so the temporary item goes before the claim,
    // whichever way the claim ends.
    remove_temp_item(state, item, job, 1, "Tag-as-temp fallback for " + fmt_id + " temp export failed:");

    // Stays empty unless the registry shows an export timeout. Besides being added to the
    // messages, it decides below whether the inventory row mentions the timeout.
    std::string note;
    if (st.item_registry)
        if (auto record = st.item_registry->get(item.id); record && record->timed_out_during_export.load())
            note = " The FGDB export timed out - consider increasing the timeout value.";

    // Claim: no degraded copy over a full export that won meanwhile.
    {
        // The success test and the new list entry share one lock. If they were apart, another
        // thread could record a full export in between, and the item would be counted as degraded
        // too.
        std::lock_guard lock(st.threadLock);
        if (is_success(st, item.id)) {
            remove_copy(path, "Could not remove " + fmt_id + " file after FGDB upgrade race");
            throw FallbackReturn{};
        }
        (st.*fmt.count_list).push_back(item);
        if (st.item_registry)
            if (auto record = st.item_registry->get(item.id)) (record.get()->*fmt.flag).store(true);
    }
    {
        // The upgrade to a full export takes the entry out again.
        std::lock_guard lock(st.threadLock);
        if (!contains_item(st.*fmt.count_list, item.id)) throw FallbackReturn{};
    }

    const std::string label(fmt.label);
    print_line(&st, "[" + now_text() + "] [!] " + item.title + " (" + item.type +
                        ") - File Geodatabase export failed. Backed up as " + label +
                        " instead. This copy has no attachments or relationship classes. (item " + position(st) + ")" +
                        note);
    logger().warning(item.title + " (" + item.type + ") File Geodatabase export failed; backed up as " + label +
                     " instead (no attachments or relationship classes). (item " + position(st) + ")" + note);
    _mark_item_success(state, item,
                       {.download_path = path,
                        .console_message = item.title + " (" + item.type + ") backed up as " + label +
                                           " only, without attachments or relationship classes",
                        .degraded = true});

    // Asked again because marking can decline the copy: _mark_item_success gives no result here,
    // so the recorded state is what tells.
    if (is_success(st, item.id)) {
        _trace(logger(), item, "EXIT_TRY_SHP_CSV", "outcome=" + std::string(fmt.trace_outcome));
        ctx.write_inv(std::string(fmt.result_label) + (note.empty() ? "" : " (FGDB export timed out)"));
        return true;
    }
    print_line(&st, "[" + now_text() + "] [!] " + item.title + " (" + item.type + ") " + label +
                        " file failed validation after export; the item was not recorded as backed up. ");
    {
        // Takes back both parts of the claim, the entry in the format's list and the flag in the
        // registry. The nullopt below is passed on by the ladder as its answer, so no further
        // format is tried after a declined copy.
        std::lock_guard lock(st.threadLock);
        std::erase_if(st.*fmt.count_list, [&](const PortalItem& i) { return i.id == item.id; });
        if (st.item_registry)
            if (auto record = st.item_registry->get(item.id)) (record.get()->*fmt.flag).store(false);
    }
    _trace(logger(), item, "EXIT_TRY_SHP_CSV", "outcome=" + std::string(fmt.trace_outcome) + "_gate_declined");
    return std::nullopt;
}

}  // namespace vellumir::harvest
