// The static download route. One StaticRoute object is one call's context: every step reads the
// same item, state and attempt number, and a step that decides the item throws EarlyReturn with
// the route's result. Only errors are caught by the guards here; the run's cancellation
// interrupt is no std::exception and leaves the route untouched.

#include "harvest/static/static_download.hpp"

#include "auth/auth.hpp"
#include "auth/token.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/net/connection_check.hpp"
#include "companions/net/session.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "companions/runtime/synchronized.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"
#include "download/body_stream.hpp"
#include "download/download.hpp"
#include "harvest/details/details.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/verification/verification.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdio.h>

namespace fs = std::filesystem;

namespace vellumir::harvest {
namespace {

// The event name that the route's closing trace lines carry; what happened follows in the detail
// as "outcome=...".
constexpr const char* kExit = "EXIT_DOWNLOAD_STATIC";
// Inclusive limit up to which a direct download is read whole and searched for portal notes before
// it is accepted as a file.
constexpr std::uintmax_t kSmallFileBytes = 1024;
// How much of a larger file is read to recognise an error page, so that a big download is never
// loaded into memory for this check.
constexpr std::size_t kHeadBytes = 512;
// The most of a JSON-typed answer the item probe reads.
constexpr std::uint64_t kProbeJsonBytes = 1 << 20;

// Allocated once and deliberately not destroyed, so a transfer that still runs while the process
// shuts down finds the slot intact.
Synchronized<StaticTransfer>& transfer_slot() {
    static auto* slot = new Synchronized<StaticTransfer>();
    return *slot;
}

std::string run_transfer(const StatePtr& state, const std::string& url, const std::string& save_path,
                         const PortalItem& item) {
    // An installed function stands in for the download engine entirely; with an empty slot the
    // resuming engine is used.
    auto fn = transfer_slot().get();
    if (fn) return fn(state, url, save_path, item);
    return download::download_with_resume(state, url, save_path, item);
}

// The route's early return: carries the result; no std::exception, so no error guard takes it.
struct EarlyReturn {
    // Text for an outcome that is decided, such as "Success" or "Backup error". The exits for a
    // queued retry, a cancelled run and a superseded download leave it empty.
    RouteAnswer value;
};

// Takes off one entry only. Every call adds its own entry to the lists of running work, so when
// two attempts at an item overlap, each removes one and the other's stays.
void remove_first(std::vector<PortalItem>& list, const std::string& id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const PortalItem& p) { return p.id == id; });
    if (it != list.end()) list.erase(it);
}

// Takes no lock itself; the callers hold threadLock while the shared list is searched.
bool contains_id(const std::vector<PortalItem>& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const PortalItem& p) { return p.id == id; });
}

// An id read from a portal answer goes into a URL only when it is plainly an item id.
bool plausible_item_id(const std::string& id) {
    // One to 64 letters or digits pass. A value such as "ab/cd" or "ab?x=1" is refused, so a
    // portal answer cannot change the path or the query of the URL built from it.
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The characters go through unsigned char because tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Only the text is lowered, so the suffix has to be passed in lower case: "DATA.ZIP" matches
// ".zip", but nothing would match ".ZIP".
bool ends_with_ci(const std::string& s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return lower(s.substr(s.size() - suffix.size())) == suffix;
}

std::string read_head(const std::string& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    // A failed open is not bound to set errno, so EIO stands in when it is zero; a system_error
    // with code 0 would read as success.
    if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot open " + path);
    std::string buf(n, '\0');
    in.read(buf.data(), static_cast<std::streamsize>(n));
    // A file shorter than n gives just the bytes it has, and an empty file an empty string;
    // without the resize the rest would be NUL padding.
    buf.resize(static_cast<std::size_t>(in.gcount()));
    return buf;
}

// Zero stands for a missing path, something that is no regular file, a size that cannot be read
// and a file that really is empty; the callers treat all four as nothing downloaded.
std::uintmax_t file_size_or_zero(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return 0;
    auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

// A rename that never replaces an existing file.
bool rename_no_replace(const std::string& from, const std::string& to, std::string& error_kind, std::string& error_text) {
    // Test and rename are one kernel operation, so no other process can slip a file in between
    // them. An existing target fails with EEXIST, which is reported as FileExistsError.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    std::error_code ec(errno, std::generic_category());
    error_kind = ec == std::errc::file_exists ? "FileExistsError" : "OSError";
    error_text = ec.message();
    return false;
}

// The item's own folder as a normalised absolute path, for the inside-the-folder check.
bool lies_inside(const fs::path& folder, const fs::path& candidate) {
    // Both paths are made absolute and normalised first, so that ".." parts are resolved before
    // the comparison. Only a direct child passes: for folder /b/x, /b/x/a.zip is accepted, while
    // /b/x/sub/a.zip and /b/x/../a.zip are not.
    auto base = fs::absolute(folder).lexically_normal();
    auto full = fs::absolute(candidate).lexically_normal();
    if (full.parent_path() != base) return false;
    auto name = full.filename().string();
    return !name.empty() && name != "." && name != "..";
}

// The header is the server's and can be 100 KB long: plain scans, as a recursive matcher runs
// out of stack on a long name. The first `filename="…"` with a non-empty name on one line.
std::optional<std::string> quoted_disposition_name(const std::string& cd) {
    static constexpr std::string_view key = "filename=\"";
    for (auto at = cd.find(key); at != std::string::npos; at = cd.find(key, at + 1)) {
        const auto begin = at + key.size();
        // A key at the very end of the header or followed by a line break has no name; the search
        // goes on one character further and may find a later key.
        if (begin >= cd.size() || cd[begin] == '\n' || cd[begin] == '\r') continue;
        const auto end = cd.find_first_of("\"\n\r", begin + 1);
        // The closing quote has to come before a line break. In attachment; filename="a.zip" the
        // name runs from the 'a' to that quote and gives a.zip.
        if (end != std::string::npos && cd[end] == '"') return cd.substr(begin, end - begin);
    }
    return std::nullopt;
}

// Else the first `filename=` followed by a name up to the next ';'.
std::optional<std::string> bare_disposition_name(const std::string& cd) {
    static constexpr std::string_view key = "filename=";
    for (auto at = cd.find(key); at != std::string::npos; at = cd.find(key, at + 1)) {
        const auto begin = at + key.size();
        if (begin >= cd.size() || cd[begin] == ';') continue;
        // Without a ';' the find gives npos and substr takes the rest of the header.
        // filename=a.zip; size=3 gives a.zip.
        return cd.substr(begin, cd.find(';', begin) - begin);
    }
    return std::nullopt;
}

// A quoted name wins even when a bare one stands before it. The extended form filename*= contains
// neither key and is not read.
std::optional<std::string> disposition_name(const std::string& cd) {
    if (auto name = quoted_disposition_name(cd)) return name;
    return bare_disposition_name(cd);
}

// The context of one attempt at one item. The void steps return when they have not decided the
// item and call end() when they have; end() throws EarlyReturn, which passes the guards for
// std::exception and is turned into the route's result in run(). Shared lists live in the run's
// state and are changed under threadLock.
class StaticRoute {
public:
    StaticRoute(StatePtr state, ConfigPtr config, PortalItem item, std::string folder_for_path, int turn)
        : state_(std::move(state)),
          config_(std::move(config)),
          item_(std::move(item)),
          folder_for_path_(std::move(folder_for_path)),
          turn_(turn) {}

    RouteAnswer run();

private:
    // ---- small helpers ----
    void print(const std::string& text) const { print_line(state_.get(), sanitize_for_log(text)); }
    // Binds the item and the harvest logger, so that every trace line of the route names the same
    // subject.
    void trace(std::string_view event, std::string_view detail) const { _trace(logger(), item_, event, detail); }
    void exit_trace(const std::string& outcome) const { trace(kExit, "outcome=" + outcome); }
    // Throws, so nothing after a call runs. A step that ends the route does its queueing, marking
    // and tracing before it calls this.
    [[noreturn]] void end(RouteAnswer value = std::nullopt) const { throw EarlyReturn{std::move(value)}; }
    std::string progress() const { return fmt::format("{} of {}", state_->item_no.load(), state_->item_count.load()); }
    std::string title_type() const { return item_.title + " (" + item_.type + ")"; }
    void queue_retry() const {
        // Appends a copy of the item. disposition_check later looks for its id in this list to
        // tell a queued item from an unresolved one.
        std::lock_guard lock(state_->threadLock);
        state_->retry_items.push_back(item_);
    }
    void queue_permission_retry() const {
        std::lock_guard lock(state_->threadLock);
        state_->permission_retry_items.push_back(item_);
    }
    [[noreturn]] void permission_queued(const std::string& detail, const std::string& where) const {
        // The item is queued before it is traced and logged, so those records describe something
        // that has already happened.
        queue_permission_retry();
        trace("PERMISSION_RETRY_QUEUED", detail);
        logger().info(item_.title + " queued for permission retry (" + where + ")");
        end();
    }
    // The shared ending for a file that try_sdk_fallback fetched and accepted. The result text
    // differs from the ordinary "Success", so the caller can tell which way the file came.
    [[noreturn]] void sdk_fallback_succeeded(const std::string& outcome) const {
        logger().info(title_type() + " exported via SDK fallback (" + progress() + ")");
        state_->add_item_by_type(item_.type, item_.id);
        _mark_item_success(state_, item_, {.console_message = title_type() + " exported using an alternate method"});
        exit_trace(outcome);
        end("Success (SDK fallback)");
    }
    // Records a failure that gets no further attempt. The steps call it instead of queue_retry
    // once no retry is due.
    void fail_final(const std::string& reason) const {
        _mark_item_failed(state_, item_, reason, {.is_final = true});
    }
    std::string portal_base_url() const {
        return state_->is_agol ? auth::online_endpoints().portal_base_url : state_->portal_url;
    }
    // base + "/sharing/rest/content/items/" + id + suffix, with the current token where it may go.
    std::string item_url(const std::string& base, const std::string& id, const std::string& suffix,
                         const std::string& extra_query = {}) const {
        // The token is chosen for the URL without its query and appended afterwards. With a token
        // and the extra query f=json the URL ends in ?token=...&f=json, with only the extra query
        // in ?f=json, and with neither it has no question mark.
        std::string url = base + "/sharing/rest/content/items/" + id + suffix;
        std::string query;
        if (const auto token = token_for_url(*state_, url); !token.empty()) query = "token=" + url_encode(token);
        if (!extra_query.empty()) query += (query.empty() ? "" : "&") + extra_query;
        return query.empty() ? url : url + "?" + query;
    }
    // The text is a format string with one {} for the path. A file that is already gone is no
    // error to fs::remove, so only a removal that really failed is logged, and the route carries
    // on either way.
    void remove_file_logged(const std::string& path, const char* debug_text) const {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) logger().debug(fmt::format(fmt::runtime(debug_text), path) + ": " + ec.message());
    }

    // ---- steps ----
    void determine_item_size();
    void disposition_check() noexcept;
    void check_temp_artifact();
    std::string build_download_path(const std::string& item_title);
    std::optional<std::string> tracked_download(const std::string& url, const std::string& save_path,
                                                const std::string& trace_prefix);
    void mark_success_and_cleanup(const std::string& trace_outcome);
    void handle_metadata_stub(const std::string& check_path);
    void handle_direct_download(const std::string& download_path, const std::string& item_title, const std::string& url);
    void finish_direct(const std::string& download_path, const std::string& item_title, const std::string& ext,
                       const std::string& file);
    void handle_general_items(const std::string& download_path, const std::string& item_title, const std::string& base);
    std::pair<std::string, HttpResponse> probe_general_item(const std::string& base);
    std::optional<std::string> download_general_item(const std::string& url, const HttpResponse& response,
                                                     bool body_read, const std::string& download_path,
                                                     const std::string& item_title);
    void handle_fgdb_redirect(const std::string& export_id, const std::string& base, const std::string& download_path,
                              const std::string& item_title);
    void fgdb_redirect_transfer(const std::string& url, const std::string& target, const std::string& download_path);
    bool sdk_file_check(const std::optional<std::string>& path, bool full_zip_check, bool delete_error_body) const;
    std::optional<std::string> sdk_download(const std::string& folder, const char* cancelled_outcome);
    bool try_sdk_fallback(const std::string& download_path, const std::string& log_context,
                          const char* cancelled_outcome, std::optional<std::string>& sdk_path_out);
    [[noreturn]] void outer_sdk_fallback(const std::exception& e);
    [[noreturn]] void handle_inner_exception(const std::exception& e);
    [[noreturn]] void handle_fallthrough();

    // Shared with the other workers of the run; its plain lists are touched under threadLock,
    // while the counters and the cancel flag are read through load().
    StatePtr state_;
    ConfigPtr config_;
    // The route's own copy, so the item stays unchanged for the whole attempt whatever happens to
    // the caller's lists.
    PortalItem item_;
    std::string folder_for_path_;
    // 1 is the first attempt, anything else a repeat. Many failures are queued on the first
    // attempt and recorded as final on a repeat.
    int turn_;
    // Set when a direct download turns out to be a pointer to an export item; handle_general_items
    // then goes to that item without probing first.
    std::optional<std::string> export_item_id_;
    // Decides whether a failed export is reported as an empty item. Only a known 0 does that: an
    // undetermined size is 1, and a size the item gives as null is nullopt.
    std::optional<std::int64_t> item_size_ = 1;
    // Written while outer_sdk_fallback handles a failed fallback; it stays false when the
    // connection check itself throws.
    bool conn_problem_ = false;
};

// ---------------------------------------------------------------------------------------------
// Entry, prologue and the three error layers

RouteAnswer StaticRoute::run() {
    // Only the repeat is announced on the console; the log gets the call on every attempt.
    if (turn_ != 1) {
        logger().info("Retrying export for " + title_type());
        print("[" + local_time_text("%H:%M:%S") + "] [INFO] Retrying export for " + title_type() + " ");
    }
    logger().info("Export function called for " + title_type());
    trace("ENTER_DOWNLOAD_STATIC", fmt::format("type={} turn={}", item_.type, turn_));
    // Every attempt starts with a 4 second pause, which is left out once the run is cancelled.
    if (!state_->_cancelled.load()) sleep_for(4.0);
    {
        std::lock_guard lock(state_->threadLock);
        // The matching removal is in disposition_check, which the guard below runs when the route
        // is left.
        state_->in_dl_func.push_back(item_);
    }
    determine_item_size();

    // Declared after the entry is made and before the first step that can end the route, so its
    // destructor runs on every way out from here: a normal end, an EarlyReturn, an error or the
    // cancellation interrupt.
    struct Disposition {
        StaticRoute* route;
        ~Disposition() { route->disposition_check(); }
    } disposition{this};

    // Three layers. This one takes only EarlyReturn, so an error in the description, metadata,
    // relationship or thumbnail steps leaves run(). The next one sends errors around the download
    // to outer_sdk_fallback, and the innermost sends those of the general route to
    // handle_inner_exception.
    try {
        // Comes first so that nothing, not even a description or a thumbnail, is written for a
        // leftover of another run.
        check_temp_artifact();
        const auto item_title = sanitize_title(item_.title, state_->replace_list);
        const auto base = portal_base_url();
        // Built once, with the token that is current now; the general route builds its own URLs
        // and can renew the token in between.
        const auto url = item_url(base, item_.id, "/data");
        route_item_description(state_, *config_, item_, item_.id, item_title, folder_for_path_);
        _get_item_metadata(state_, *config_, item_, item_.id, item_title, folder_for_path_);
        _get_item_relationships(state_, *config_, item_, item_.id, item_title, folder_for_path_);
        route_thumbnail(state_, *config_, item_, folder_for_path_);

        try {
            const auto download_path = build_download_path(item_title);
            // For these types the call comes back normally only when the answer was an export
            // item's pointer; all other outcomes end the route. The general route then follows the
            // pointer.
            if (item_.type == "Notebook" || item_.type == "File Geodatabase" || item_.type == "GeoJson")
                handle_direct_download(download_path, item_title, url);
            try {
                // handle_inner_exception ends the route by EarlyReturn, which is no
                // std::exception, so the fallback in the outer guard is not tried for errors of
                // the general route.
                handle_general_items(download_path, item_title, base);
            } catch (const std::exception& e) {
                handle_inner_exception(e);
            }
            // Reached when the general route came back without deciding the item, for instance
            // because the export item did not answer with 200.
            handle_fallthrough();
        } catch (const std::exception& e) {
            outer_sdk_fallback(e);
        }
    } catch (const EarlyReturn& done) {
        return done.value;
    }
}

// Fills item_size_ from the cheapest source: the item's own record, else a request for the item's
// description. A size of 0 is kept as 0, null becomes nullopt, and anything that cannot be
// determined becomes 1, so that a failed lookup never makes an item look empty.
void StaticRoute::determine_item_size() {
    item_size_ = 1;
    auto it = item_.raw.find("size");
    if (it != item_.raw.end() && it->is_number_integer()) {
        if (const auto size = json_integer(*it, 0)) {
            item_size_ = size;
            return;
        }
    }
    // Null is an answer of its own and is not looked up; a missing or non-integer size goes on to
    // the request.
    if (it != item_.raw.end() && it->is_null()) {
        item_size_ = std::nullopt;
        return;
    }
    try {
        HttpRequest req;
        req.url = item_url(portal_base_url(), item_.id, "", "f=pjson");
        req.connect_timeout = 10;
        req.read_timeout = 60;
        // An answer without a numeric size leaves the 1 set above in place. A failed request or a
        // body that does not parse is caught below, because the size only serves a later message.
        auto answer = state_->session->request(req).json();
        if (auto s = answer.find("size"); s != answer.end() && s->is_number()) item_size_ = json_integer(*s, 0).value_or(1);
    } catch (const std::exception&) {
        item_size_ = 1;
    }
}

// Runs from the guard's destructor, possibly while an exception is unwinding, so nothing may
// escape: noexcept would end the process. Ordinary errors are therefore caught and logged.
void StaticRoute::disposition_check() noexcept {
    try {
        {
            // The list and the retry queue are visited under separate short locks, and the logging
            // below is done with neither held.
            std::lock_guard lock(state_->threadLock);
            remove_first(state_->in_dl_func, item_.id);
        }
        bool queued;
        {
            std::lock_guard lock(state_->threadLock);
            queued = contains_id(state_->retry_items, item_.id);
        }
        // Changes nothing about the item: it leaves a trace and a warning, so that an item that
        // left the route undecided can be found in the log.
        if (!is_processed(*state_, item_.id) && !queued) {
            exit_trace("unresolved_no_disposition");
            logger().warning("download_static exited without resolving " + title_type() + " " + item_.id +
                             ": not marked success/failed/skipped and not queued for retry. Orphan sweep at finalize "
                             "is the backstop.");
        }
    } catch (const std::exception& e) {
        logger().debug(fmt::format("download_static finally disposition-check failed for {}: {}",
                                   item_.id.empty() ? "?" : item_.id, _sanitize_error(e)));
    }
}

void StaticRoute::check_temp_artifact() {
    static const std::vector<std::string> kTypes = {"File Geodatabase", "CSV", "CSV Collection", "Shapefile",
                                                    "GeoPackage"};
    // Both tests must hold. A notebook whose title contains the marker is still backed up, and so
    // is a CSV without it.
    if (std::find(kTypes.begin(), kTypes.end(), item_.type) == kTypes.end()) return;
    if (item_.title.find("_TEMP_FOR_BACKUP_") == std::string::npos) return;
    print("[SKIP] " + title_type() + " skipped because it's just a temp export from another backup run. (item " +
          progress() + ") ");
    logger().info(title_type() + " skipped because it's just a temp export from another backup run. (" + progress() +
                  ")");
    {
        // append_if_absent instead of push_back, so that an item met again does not appear twice
        // in the list.
        std::lock_guard lock(state_->threadLock);
        append_if_absent(state_->temp_backup_artifacts, item_);
    }
    _mark_item_skipped(state_, item_, "Temp export from another backup run", {.add_to_skipped_list = false});
    exit_trace("temp_artifact_excluded");
    end("Excluded (temp backup artifact)");
}

// Tests the path length with a sample name before anything is downloaded, because the real
// extension may not be known yet. Returns the directory, created if need be; the steps that
// download build their file names on it themselves.
std::string StaticRoute::build_download_path(const std::string& item_title) {
    auto directory = build_export_path(*state_, *config_, item_, folder_for_path_);
    const auto probe_name = item_title + "_" + item_.id + ".ipynb";
    auto [dir, fitted, adjusted] = ensure_path_fits(directory, probe_name, item_);
    if (adjusted) {
        print("[NOTE] Path adjusted for " + title_type() +
              " - using extended path or truncated filename to fit within limits.");
        logger().warning("Path adjusted for " + item_.title + ": " + probe_name + " -> " + fitted);
        // The path can be adjusted without touching the name, by the extended form alone. Only a
        // changed name is recorded, as the pair of wanted and fitted name under the item's id.
        if (fitted != probe_name) {
            std::lock_guard lock(state_->threadLock);
            append_if_absent(state_->too_long, item_);
            state_->too_long_names[item_.id] = {probe_name, fitted};
        }
    }
    return safe_makedirs(dir, true);
}

// ---------------------------------------------------------------------------------------------
// Tracked download and success marking

std::optional<std::string> StaticRoute::tracked_download(const std::string& url, const std::string& save_path,
                                                         const std::string& trace_prefix) {
    {
        // Marks the transfer as running before the engine starts. The guard below takes the mark
        // off again, so it covers exactly the time of the transfer.
        std::lock_guard lock(state_->threadLock);
        state_->active_downloads.push_back(item_);
    }
    // Removes the entry on every exit, whether the transfer returns or throws. It refers to
    // members of the route, which outlive this call.
    struct Untrack {
        const StatePtr& state;
        const RecordText& id;
        ~Untrack() {
            std::lock_guard lock(state->threadLock);
            remove_first(state->active_downloads, id);
        }
    } untrack{state_, item_.id};

    std::string status;
    try {
        status = run_transfer(state_, url, save_path, item_);
    } catch (const std::system_error& e) {
        // Only a refused file access is handled here. Other system errors, a full disk among them,
        // go up to the caller's guards.
        if (e.code() != std::errc::permission_denied) throw;
        logger().info(fmt::format("PermissionError on download for {} (turn={}) - another thread likely owns this file",
                                  title_type(), turn_));
        // The first direct attempt returns no status at all. None of the caller's status tests
        // matches then, and the file on disk is judged instead. With any other prefix this
        // function always returns a status, ends the route or throws.
        if (trace_prefix == "direct" && turn_ == 1) return std::nullopt;
        if (state_->verbose) print("Download already in process for " + title_type() + ". ");
        queue_retry();
        // The direct route uses the bare outcome name, the others put their prefix in front, as in
        // "general_permission_error_to_retry".
        exit_trace(trace_prefix == "direct" ? "permission_error_to_retry" : trace_prefix + "_permission_error_to_retry");
        end();
    }
    // The engine reports that a completed export made this download needless. The route ends
    // without marking or queueing, so the item is not counted twice.
    if (status == download::kSuperseded) {
        trace(kExit, "outcome=superseded_by_completed_export (" + trace_prefix + ")");
        end();
    }
    return status;
}

// Records the success but does not end the route; the callers do that with their own result text.
void StaticRoute::mark_success_and_cleanup(const std::string& trace_outcome) {
    // Forms are kept whole in a list of their own, while other types are recorded by type and id.
    if (item_.type == "Form") {
        std::lock_guard lock(state_->threadLock);
        state_->form_items.push_back(item_);
    } else {
        state_->add_item_by_type(item_.type, item_.id);
    }
    _mark_item_success(state_, item_);
    {
        std::lock_guard lock(state_->threadLock);
        // A repeat attempt may still find the entry that queued it; it goes once the item is done.
        remove_first(state_->retry_items, item_.id);
    }
    exit_trace(trace_outcome);
}

// ---------------------------------------------------------------------------------------------
// Export-metadata stubs

void StaticRoute::handle_metadata_stub(const std::string& check_path) {
    // Returns without effect when the file is no stub or names no source service. Otherwise the
    // item is recorded as invalid and the route ends, so code after a call deals with the
    // remaining causes.
    auto source = _is_export_metadata_stub(check_path);
    if (!source || source->empty()) return;
    print("[INVALID] " + title_type() + " - contains export metadata instead of data. (item " + progress() + ")");
    logger().info(title_type() + " is an invalid export metadata stub (source service: " + *source + "). (item " +
                  progress() + ")");
    {
        std::lock_guard lock(state_->threadLock);
        // Test and increment share one lock, so an item that another attempt has already processed
        // does not advance the counter again.
        if (!is_processed(*state_, item_.id)) state_->increment_item_no();
    }
    try {
        // A run without a registry skips this, and a failing registry is only logged: the item is
        // reported as invalid in either case.
        if (state_->item_registry)
            state_->item_registry->update_status(item_.id, ItemStatus::SKIPPED,
                                                 {.skip_category = SkipCategory::INVALID,
                                                  .error_message = "Invalid item (export metadata stub)"});
    } catch (const std::exception& e) {
        logger().debug(fmt::format("registry update_status SKIPPED(INVALID) failed for {}: {}", item_.id,
                                   _sanitize_error(e)));
    }
    exit_trace("export_metadata_stub");
    end("Invalid item (export metadata stub)");
}

// ---------------------------------------------------------------------------------------------
// Direct download of notebooks, file geodatabases and GeoJSON

void StaticRoute::handle_direct_download(const std::string& download_path, const std::string& item_title,
                                         const std::string& url) {
    const std::string ext = item_.type == "File Geodatabase" ? ".zip" : item_.type == "Notebook" ? ".ipynb" : ".geojson";
    // One underscore marks the file as a download that has not passed its checks; finish_direct
    // gives the final name with two.
    const std::string file = (fs::path(download_path) / (item_title + "_" + item_.id + ext)).string();
    const bool fgdb = item_.type == "File Geodatabase";

    auto status = tracked_download(url, file, "direct");
    // The status tests come before any look at the file, because after one of these outcomes
    // whatever lies on disk is no proof of a good download.
    if (status == download::kPermissions) {
        permission_queued("permissions error on static download", "static download");
    }
    if (status == download::kCancelled) {
        exit_trace("direct_cancelled");
        end();
    }
    if (status == download::kFailed) {
        std::optional<std::string> sdk_path;
        // Success ends the route inside the call that follows. If the fallback fails, the code
        // goes on to find the reason: first a metadata stub, then an error body to clear away, and
        // at last the attempt number.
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
    // Taken only for an existing file, since file_size without an error code throws for a missing
    // one. An error here goes to the outer guard and so to the fallback.
    const auto size = exists ? fs::file_size(file) : 0;
    if (exists && size <= kSmallFileBytes) {
        std::string content;
        try {
            content = read_head(file, kSmallFileBytes);
        } catch (const std::exception&) {
            content.clear();
        }
        // Parsing is tried on every small file, as a portal note is JSON while most genuine files
        // are not. On failure the permission phrases are still searched for in the raw text.
        nlohmann::json parsed;
        bool is_object = false;
        try {
            parsed = parse_answer(content);
            is_object = parsed.is_object();
        } catch (const std::exception&) {
        }
        // Tested before the JSON cases because the notice can come as an HTML page, which does not
        // parse.
        if (content.find("do not have permissions to access this resource") != std::string::npos ||
            content.find("ArcGIS Portal Directory") != std::string::npos) {
            remove_file_logged(file, "Could not remove permissions-error stub {}");
            logger().error("Permissions error on " + title_type() + ". Will reattempt later.");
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
        // Only the error object is searched, not the whole answer. {"error":{"message":"Item does
        // not exist"}} counts, while the same words in another member do not.
        if (is_object) {
            auto err = parsed.find("error");
            gone = err != parsed.end() && err->is_object() && err->dump().find("does not exist") != std::string::npos;
        }
        if (gone) {
            remove_file_logged(file, "Could not remove does-not-exist stub {}");
            print("[!] " + title_type() + " could not be accessed. [877] (item " + progress() + ") ");
            logger().error(title_type() + " could not be accessed. [877] (item " + progress() + ")");
            // Final on the first attempt too: a repeat would not bring back an item that the
            // portal says is gone.
            fail_final("Item does not exist or has been deleted");
            exit_trace("item_does_not_exist");
            end("Backup error - item does not exist or is inaccessible");
        }
        if (is_object && parsed.contains("exportItemId")) {
            const auto& v = parsed["exportItemId"];
            // Without a plausible id the member stays empty, and the general route asks the portal
            // anew instead of following a pointer.
            if (v.is_string() && plausible_item_id(v.get<std::string>()))
                export_item_id_ = v.get<std::string>();
            else
                logger().debug("exportItemId stub parse failed");
            remove_file_logged(file, "Could not remove exportItemId stub {}");
            return;
        }
        // Comes after the specific notes above, which are error answers too but have outcomes of
        // their own.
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
        // Replaces the verdict for a File Geodatabase: being non-empty is not enough, the file
        // must pass as a zip archive.
        if (fgdb) valid = download::validate_zip_file(file);
        if (!valid) {
            remove_file_logged(file, "Could not remove invalid small download {}");
            fail_final("Invalid file content (small file with bad signature)");
            exit_trace("invalid_zip_small_file_final");
            end("Invalid file");
        }
    } else {
        bool valid = exists && size > 0;
        // A File Geodatabase is not sniffed, because its zip check already rules out a page of
        // text.
        if (valid && !fgdb) {
            try {
                auto head = read_head(file, kHeadBytes);
                if (_content_is_error_body(head)) {
                    logger().error(title_type() + ": server returned an HTML page instead of the item file: " +
                                   sanitize_for_log(pyfmt::py_repr(head.substr(0, 200))));
                    valid = false;
                }
            } catch (const std::system_error& e) {
                logger().debug(fmt::format("Could not sniff download head {}: {}", file, _sanitize_error(e)));
            }
        }
        // Runs outside the test above, so for this type the archive check alone gives the verdict.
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
    // A short pause between the checks and the rename, left out once the run is cancelled.
    if (!state_->_cancelled.load()) sleep_for(1.0);
    const auto final_path = (fs::path(download_path) / (item_title + "__" + item_.id + ext)).string();
    // Compares the whole path, not just the name. Under the plain limit a download path of 260
    // characters would become 261 with the second underscore and therefore keeps its name.
    const std::size_t limit = download_path.rfind("\\\\?\\", 0) == 0 ? 32767 : 260;
    if (final_path.size() > limit) {
        logging::root().warning(fmt::format(
            "{} ({}): keeping the download filename. The double-underscore name is {} characters, over this path's {} "
            "limit. The export is complete; only the file's name differs.",
            item_.title, item_.id, final_path.size(), limit));
    } else {
        std::string kind, text;
        bool moved = false;
        // A target that already exists fails like any other cause and is tried again, because the
        // rename does not replace files. After the third failure the export still counts, under
        // the name it was downloaded with.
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
    if (item_.type == "File Geodatabase" || item_.type == "Notebook")
        logger().info(item_.title + " (" + item_.type + ") exported (" + progress() + ")");
    // Reached whether or not the rename worked: the item's data passed its checks, and only the
    // file's name is at stake.
    state_->add_item_by_type(item_.type, item_.id);
    _mark_item_success(state_, item_);
    {
        std::lock_guard lock(state_->threadLock);
        remove_first(state_->retry_items, item_.id);
    }
    exit_trace("direct_download_success");
    end("Success");
}

// ---------------------------------------------------------------------------------------------
// General file items: probe, naming, download and checks

void StaticRoute::handle_general_items(const std::string& download_path, const std::string& item_title,
                                       const std::string& base) {
    // A pointer from the direct route saves the probe. Without one the portal is asked, and the
    // answer is either such a pointer or the file itself.
    std::optional<std::string> export_id = export_item_id_;
    if (!export_id) {
        auto [url, response] = probe_general_item(base);
        if (response.status == 200) {
            // Comes back with an id when the answer is a pointer. Success and the known failures
            // end the route inside the call.
            export_id = download_general_item(url, response, !response.body.empty(), download_path, item_title);
        } else {
            // Logged on the first attempt as well, so the status behind a queued retry can be read
            // later.
            _log_http_failure(logger(), "download_static:" + item_.title + ":" + item_.id + ":non_200",
                              {.method = "GET", .url = url, .response = &response});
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
    // With no id there is nothing to follow; the step returns and run() goes to
    // handle_fallthrough.
    if (export_id && !export_id->empty()) handle_fgdb_redirect(*export_id, base, download_path, item_title);
}

// Asks for the item's data and returns the URL last used with its answer. The body is kept only
// for a JSON answer within the size limit, so an empty body tells download_general_item to fetch
// the file itself.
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
        // Decided from the headers alone: false turns the body down before it is received. Case is
        // ignored, and a parameter such as "; charset=utf-8" after the type does not matter.
        req.on_headers = [](const HttpResponse& r) {
            return lower(r.header("content-type").value_or("")).find("application/json") != std::string::npos;
        };
        std::string body;
        bool whole = true;
        req.on_data = [&](const char* data, std::size_t n) {
            // The limit is 1,048,576 bytes. With 1,048,570 bytes held, a chunk of 6 still fits and
            // one of 7 stops the reading.
            if (body.size() + n > kProbeJsonBytes) {
                whole = false;
                return false;
            }
            body.append(data, n);
            return true;
        };
        auto response = state_->session->request(req);
        // A body that was cut off is dropped, not passed on, since half a JSON text could only
        // fail to parse.
        if (whole) response.body = std::move(body);
        return response;
    };
    auto url = item_url(base, item_.id, "/data", "f=json");
    auto response = probe(url);
    const auto content_type = lower(response.header("content-type").value_or(""));
    if (content_type.find("application/json") != std::string::npos) {
        try {
            const auto parsed = response.json();
            if (parsed.dump().find("Item does not have a file") != std::string::npos) {
                const bool form = item_.type == "Form";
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
                if (form) {
                    _mark_item_skipped(state_, item_, "Unpublished Survey123 form",
                                       {.skip_category = SkipCategory::EMPTY_FORM, .add_to_skipped_list = false});
                    exit_trace("unpublished_form");
                    // Leaves through the catch below untouched, because EarlyReturn does not
                    // derive from std::exception.
                    end("Unpublished Survey123 form");
                }
                _mark_item_skipped(state_, item_, "No associated file (expected for some item types)",
                                   {.skip_category = SkipCategory::NO_FILE, .add_to_skipped_list = false});
                exit_trace("no_associated_file");
                end("No associated file. This is expected for some items and is not an error.");
            }
        } catch (const std::exception&) {
            // An answer that claims to be JSON but does not parse is treated as the item's file
            // and left to the download.
            response.body.clear();
        }
    } else {
        response.body.clear();
    }
    // The token is renewed once and the probe repeated once. If the renewal fails, the second
    // probe still goes out and its answer decides.
    if (response.status == 498) {
        try {
            auth::create_token(state_, "download_static 498 retry");
        } catch (const std::exception& e) {
            logger().debug("Token refresh after download_static 498 failed: " + _sanitize_error(e));
        }
        // Has to be rebuilt: the token is part of the URL text, so the old one would send the
        // refused token again.
        url = item_url(base, item_.id, "/data", "f=json");
        response = probe(url);
    }
    return {url, response};
}

// Either returns the id of an export item or downloads the item's own file and ends the route. An
// empty result means that the engine gave a status none of the tests below knows.
std::optional<std::string> StaticRoute::download_general_item(const std::string& url, const HttpResponse& response,
                                                              bool body_read, const std::string& download_path,
                                                              const std::string& item_title) {
    const auto content_type = response.header("content-type").value_or("");
    bool handled_json = false;
    if (body_read) {
        try {
            auto parsed = parse_answer(response.body);
            if (parsed.is_object()) {
                // Set before the pointer is looked for, so the flag means "an object came", not "a
                // pointer was found"; it only controls the debug line below.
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
        // May be empty when neither the header nor the content type tells; the file is then saved
        // without an extension.
        ext = static_file_extension(response.header("content-disposition").value_or(""), content_type);
    } catch (const std::exception&) {
        logger().info("Could not parse file extension for " + title_type());
    }
    const auto target = (fs::path(download_path) / (item_title + "_" + item_.id + ext)).string();
    // For this prefix tracked_download gives a status whenever it returns, so the empty default
    // only unwraps the optional.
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
    const auto size = file_size_or_zero(target);
    // The engine can report success for an answer without content, so the size is tested as well.
    // Zero also covers a file that is missing or cannot be read.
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
    // Stays empty when the file cannot be opened, which is logged and not treated as a failure of
    // the download.
    std::string head;
    try {
        head = read_head(target, kHeadBytes);
    } catch (const std::system_error& e) {
        logger().debug(fmt::format("Could not sniff download head {}: {}", target, _sanitize_error(e)));
    }
    // A sign-in or proxy page arrives with status 200 and a plausible size, so only the content
    // gives it away. The file is removed before the item is queued or failed, so it cannot be
    // taken for the backup.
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
    // Only this status counts as success. Any other one returns without a verdict, and run()
    // treats the item as a fallthrough.
    if (status == download::kCompleted) {
        logger().info(title_type() + " exported (" + progress() + ")");
        mark_success_and_cleanup("general_download_success");
        end("Success");
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Export-item redirect

void StaticRoute::handle_fgdb_redirect(const std::string& export_id, const std::string& base,
                                       const std::string& download_path, const std::string& item_title) {
    // Sent with the status request only; the transfer that follows goes through tracked_download,
    // which takes just the URL.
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
        // Zero means that no headers have arrived. It separates a stop made on purpose after the
        // headers from a request that failed before them.
        int status = 0;
        req.on_headers = [&status](const HttpResponse& head) {
            // With redirects followed, the value is set for the headers this hook is given, and
            // returning false ends the request there.
            status = head.status;
            return false;
        };
        req.on_data = [](const char*, std::size_t) { return false; };
        try {
            const auto answer = state_->session->request(req);
            return status != 0 ? status : answer.status;
        } catch (const HttpError&) {
            if (status == 0) throw;  // stopping after the headers on purpose is no failure
            return status;
        }
    };
    // The address is that of the export item, while the file name and all records further down use
    // the original item's id.
    auto url = item_url(base, export_id, "/data");
    int status = status_of(url);
    if (status == 498) {
        try {
            auth::create_token(state_, "download_static FGDB 498 retry");
        } catch (const std::exception& e) {
            logger().debug("Token refresh after FGDB redirect 498 failed: " + _sanitize_error(e));
        }
        // Built again so that it carries the renewed token; this second address also asks for
        // f=json, and it is the one the transfer then uses.
        url = item_url(base, export_id, "/data", "f=json");
        status = status_of(url);
    }
    // Not treated as an error here: the route goes back to run(), whose fallthrough queues the
    // item or fails it by attempt number.
    if (status != 200) return;

    const auto target = (fs::path(download_path) / (item_title + "_" + item_.id + ".zip")).string();
    try {
        fgdb_redirect_transfer(url, target, download_path);
    } catch (const std::system_error& e) {
        // A full disk concerns the whole run, so it is flagged and passed on. Any other system
        // error is logged and the step returns without a verdict. EarlyReturn from the transfer
        // passes both.
        if (is_disk_full(e)) {
            print("\nFull disk error encountered. Stopping process.\n");
            logger().critical("Full disk error encountered. Stopping process.");
            _flag_disk_full(state_, "a static item download");
            throw;
        }
        logger().warning("OSError during FGDB redirect for " + title_type() + ": " + _sanitize_error(e));
    }
}

void StaticRoute::fgdb_redirect_transfer(const std::string& url, const std::string& target,
                                         const std::string& download_path) {
    // The prefix goes into the outcome names and also makes a refused file access queue the item
    // at once, on the first attempt too.
    const auto status = tracked_download(url, target, "fgdb_redirect").value_or("");
    if (status == download::kPermissions) {
        permission_queued("permissions error on FGDB redirect download", "FGDB redirect download");
    }
    if (status == download::kCancelled) {
        exit_trace("fgdb_redirect_cancelled");
        end();
    }
    // Measured before the fallback runs, so it describes what the engine left at the target and
    // not a file the fallback may write.
    const auto size = file_size_or_zero(target);
    if (status == download::kFailed) {
        std::optional<std::string> holder;
        if (try_sdk_fallback(download_path, "FGDB redirect failed", "fgdb_redirect_cancelled", holder))
            sdk_fallback_succeeded("fgdb_redirect_sdk_fallback_success");
        // Examines the fallback's file when there is one, else the engine's. A recognised stub
        // ends the route here, before the first attempt is queued again.
        handle_metadata_stub(holder && !holder->empty() ? *holder : target);
        if (size > 0 && _sdk_file_is_error_body(target))
            remove_file_logged(target, "Could not remove error-body download {}");
        // A transfer failure that nothing explains gets its retry before the item is called invalid.
        if (turn_ == 1) {
            queue_retry();
            exit_trace("fgdb_redirect_failed_retry");
            end();
        }
        print("[INVALID] " + title_type() + " - contains export metadata instead of data. (item " + progress() + ")");
        logger().error(title_type() + " returned export metadata instead of data (FGDB redirect path). (item " +
                       progress() + ")");
        {
            std::lock_guard lock(state_->threadLock);
            // Counted under the same lock as the test, so that an item which was already processed
            // does not move the progress on twice.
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
    // Placed after the failed status, which has its own handling, so this is a transfer the engine
    // did not report as failed but which left nothing.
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
    // Another status returns to handle_fgdb_redirect and from there to the fallthrough in run().
    if (status == download::kCompleted) {
        logger().info(title_type() + " exported (" + progress() + ")");
        mark_success_and_cleanup("fgdb_redirect_success");
        end("Success");
    }
}

// ---------------------------------------------------------------------------------------------
// SDK-style fallbacks

bool StaticRoute::sdk_file_check(const std::optional<std::string>& path, bool full_zip_check,
                                 bool delete_error_body) const {
    // An empty path is what item_download gives when the server did not answer with 200, so it is
    // an ordinary result here and not an error.
    if (!path || path->empty() || file_size_or_zero(*path) == 0) {
        logger().warning("SDK fallback: file missing or empty for " + item_.title +
                         " (returned path: " + (path ? *path : std::string("None")) + ")");
        return false;
    }
    // A zip is judged by its archive check alone and is not removed when it fails; the search for
    // an error body is for the other files.
    if (ends_with_ci(*path, ".zip")) {
        // try_sdk_fallback asks for the full validation, outer_sdk_fallback for the lighter
        // archive test.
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
    try {
        return item_download(state_, item_, folder);
    } catch (const ItemDownloadStopped&) {
        exit_trace(cancelled_outcome);
        // Throws, so the function needs no return after the catch. The item is neither marked nor
        // queued.
        end();
    }
}

// Returns true only for a file that passed its check. The path goes out through sdk_path_out even
// when the file is rejected, so the caller can examine it; after an exception it keeps its old
// value. A cancellation leaves as EarlyReturn and is not turned into false.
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

// The last resort after an error outside the general route: clears the tracking list, rules out a
// full disk, then tries the client-style download. If that fails too, the causes are tried in
// order: lost connection, empty item, then the attempt number.
void StaticRoute::outer_sdk_fallback(const std::exception& e) {
    try {
        std::lock_guard lock(state_->threadLock);
        auto& list = state_->active_downloads;
        // An absent entry is the usual case, since the guard in tracked_download removes it while
        // the error unwinds. The exception only serves to reach the debug line.
        if (!contains_id(list, item_.id)) throw std::runtime_error("not in list");
        remove_first(list, item_.id);
    } catch (const std::exception& err) {
        logger().debug(fmt::format("active_downloads.remove({}) failed in outer_sdk_fallback: {}", item_.id, err.what()));
    }
    logger().error("Exception on export for " + title_type() + ". Exception: " + _sanitize_error(e) +
                   ". Will attempt again. [098]");
    // The words may come from the server's answer and not from the local drive. The text only
    // starts the check; the run stops when disk_stop is set, and otherwise the fallback goes
    // ahead.
    if (lower(e.what()).find("no space left") != std::string::npos) {
        _flag_disk_full_if_enospc(state_, e, "an item export download");
        if (state_->disk_stop.load()) {
            print("\nFull disk error encountered. Stopping process.\n");
            logger().critical("Full disk error encountered. Stopping process.");
            // Thrown out of a catch handler, so the outer layer in run() sees it next. That takes
            // only EarlyReturn, and the error leaves the route.
            throw disk_full_error("No space left on device");
        }
        logger().warning("'No space left' text from the server during an item export download for " + item_.title +
                         "; the local drive is roomy, so continuing with the fallback export attempt.");
    }
    try {
        logger().info("Attempting SDK export for " + title_type());
        const auto folder = safe_makedirs(build_export_path(*state_, *config_, item_, folder_for_path_), true);
        const auto path = sdk_download(folder, "cancelled");
        // A rejected file is thrown as an error, so it shares the handling below with a download
        // that failed outright.
        if (!sdk_file_check(path, false, true))
            throw std::runtime_error("SDK download produced invalid file for " + item_.title);
        _mark_item_success(state_, item_, {.download_path = *path});
        // The marking can be declined, so its effect is read back. If the item is not a success,
        // it is not added to the lists of exported items and the route ends without a result text.
        if (!is_success(*state_, item_.id)) {
            exit_trace("sdk_gate_declined");
            end();
        }
        logger().info(title_type() + " exported (" + progress() + ")");
        if (item_.type == "Form") {
            std::lock_guard lock(state_->threadLock);
            state_->form_items.push_back(item_);
        } else {
            // Done after the check above, unlike in mark_success_and_cleanup, so a declined item
            // does not reach the record by type.
            state_->add_item_by_type(item_.type, item_.id);
        }
        exit_trace("sdk_fallback_success");
        end("Success");
    } catch (const std::exception& sdk_error) {
        try {
            // Asked first because a lost connection makes the other explanations worthless: the
            // item is then queued whatever the attempt, and no failure is recorded against it.
            conn_problem_ = !check_connection(state_->session.get(), state_->portal_url);
        } catch (const std::exception& err) {
            logger().debug("check_connection failed in outer SDK fallback error path: " + _sanitize_error(err));
        }
        if (conn_problem_) {
            logger().warning(title_type() + " lost connection during download_static (inner). Queuing for retry.");
            trace("CONN_LOSS_RETRY", "download_static inner → retry_items");
            queue_retry();
            exit_trace("inner_connection_loss_retry");
            end();
        }
        // The optional is tested first, so an unknown size is not read as zero. The placeholder 1
        // keeps an item whose size could not be found on the normal failure path.
        if (item_size_ && *item_size_ == 0) {
            // An empty form is most often one that was never published, so it gets a category and
            // a message of its own.
            if (item_.type == "Form") {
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
        if (turn_ != 1) {
            logger().error("Export exception for " + title_type() + " " + item_.id + ": " +
                           demangled_type_name(sdk_error) + ": " + text + " [02]");
            print("[!] " + title_type() + " could not be accessed. (item " + progress() + ") [822] ");
            // The recorded reason is cut to the first 100 bytes of the redacted text; the log line
            // above holds all of it.
            fail_final("Export exception: " + text.substr(0, 100));
            exit_trace("sdk_exception_final");
            end("Backup error");
        }
        queue_retry();
        exit_trace("sdk_exception_retry");
        end();
    }
}

// Decides by attempt number alone: the first attempt queues the item, a later one records the
// failure. Both paths end the route, so run() never continues behind it.
void StaticRoute::handle_inner_exception(const std::exception& e) {
    const auto text = _sanitize_error(e);
    logger().error("Export exception for " + title_type() + " " + item_.id + ": " + demangled_type_name(e) + ": " +
                   text + " [01]");
    if (turn_ != 1) {
        print("[!] " + title_type() + " could not be accessed. (item " + progress() + ") [9822] ");
        logger().error(title_type() + " could not be accessed. (item " + progress() + ") [9822]");
        fail_final("Export exception: " + text.substr(0, 100));
        exit_trace("inner_exception_final");
        end("Backup error");
    }
    queue_retry();
    exit_trace("inner_exception_retry");
    end();
}

// The end for a general download that neither succeeded nor failed in a known way. The trace is
// written before the attempts part, so both show the same outcome.
void StaticRoute::handle_fallthrough() {
    logger().warning("Fallthrough: file missing or empty for " + item_.title + " (save_path=unset)");
    exit_trace("fallthrough_invalid_file");
    if (turn_ != 1) {
        fail_final("Server returned an invalid file (missing, empty, or corrupt)");
        end("Backup error");
    }
    queue_retry();
    end();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

RouteAnswer static_download_route(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                  const std::string& folder_for_path, int turn) {
    // Tested before the route object exists, so a cancelled run makes no request, waits for
    // nothing and leaves no entry in the lists of running work.
    if (state->_cancelled.load()) {
        logger().info("download_static: skipping " + item.title + " - cancelled");
        _trace(logger(), item, kExit, "outcome=cancelled");
        return std::nullopt;
    }
    StaticRoute route(state, config, item, folder_for_path, turn);
    return route.run();
}

// Passing an empty function brings the download engine back, because run_transfer tests the slot
// before calling it.
void set_static_transfer(StaticTransfer transfer) { transfer_slot().set(std::move(transfer)); }

// Reads the extension from a quoted file name first and from the content type second; the bare
// form of the header is not used here. "a.tar.gz" gives ".gz", and an unknown type gives an empty
// string.
std::string static_file_extension(const std::string& content_disposition, const std::string& content_type) {
    if (const auto quoted = quoted_disposition_name(content_disposition)) {
        const auto& name = *quoted;
        const auto dot = name.rfind('.');
        // A name without a dot is taken whole, so filename="data" gives ".data".
        const auto tail = dot == std::string::npos ? name : name.substr(dot + 1);
        // At most 10 letters or digits. A longer tail or one with other characters is no
        // extension, and the content type decides instead.
        const bool plain = !tail.empty() && tail.size() <= 10 &&
                           std::all_of(tail.begin(), tail.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
        if (plain) return "." + tail;
    }
    // Searched for as a part of the text, so "Text/CSV; charset=utf-8" gives ".csv".
    const auto ct = lower(content_type);
    if (ct.find("application/zip") != std::string::npos) return ".zip";
    if (ct.find("text/csv") != std::string::npos) return ".csv";
    if (ct.find("application/pdf") != std::string::npos) return ".pdf";
    return "";
}

// Reduces a supplied name to one plain file name: the part after the last slash or backslash,
// without control characters and colons, and without leading dots. "x/..b:c.zip" becomes
// "..b:c.zip", then "..bc.zip", then "bc.zip". Bytes above 127 stay, so UTF-8 names survive.
std::string item_download_name(const std::string& supplied) {
    auto name = supplied;
    const auto cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    std::string out;
    for (unsigned char c : name)
        if (c >= 0x20 && c != 0x7f && c != ':' && c != '/' && c != '\\') out.push_back(static_cast<char>(c));
    const auto first = out.find_first_not_of('.');
    // A name made of dots alone, such as "..", has nothing left and gives an empty string.
    return first == std::string::npos ? std::string() : out.substr(first);
}

namespace {

// The extension of a name the server or the item supplied: its part after the last dot when
// that is 1-10 ASCII letters or digits, else none.
std::string supplied_extension(const std::string& supplied) {
    // Cleaned first, so a dot in a folder part is not mistaken for the start of an extension:
    // "v1.2/data" becomes "data" and has none.
    const auto name = item_download_name(supplied);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    const auto tail = name.substr(dot + 1);
    const bool plain = !tail.empty() && tail.size() <= 10 &&
                       std::all_of(tail.begin(), tail.end(), [](unsigned char c) { return c < 0x80 && std::isalnum(c); });
    // The case is kept, so "photo.JPG" gives ".JPG", while "report.final-v2" gives none because of
    // the hyphen.
    return plain ? "." + tail : std::string();
}

}  // namespace

// Fetches the item's file in one streamed request and returns its path. An answer other than 200
// gives nullopt, a stop throws ItemDownloadStopped, and an incomplete body is an error. The
// headers decide the name, so the lock and the temporary file are set up inside the header hook.
std::optional<std::string> item_download(const StatePtr& state, const PortalItem& item, const std::string& folder) {
    const auto base = state->is_agol ? auth::online_endpoints().portal_base_url : state->portal_url;
    std::string url = base + "/sharing/rest/content/items/" + url_encode_path_segment(item.id) + "/data";
    if (const auto token = token_for_url(*state, url); !token.empty()) url += "?token=" + url_encode(token);

    const auto must_stop = [state] { return download::stream_must_stop(*state); };
    std::string path;
    // Declared out here because the hook fills them while the code after the transfer reads them.
    // Being declared before the body, the lock is destroyed after it, so it is still held while
    // the temporary file is given up.
    std::optional<download::DownloadTargetLock> lock;
    std::optional<download::TempBody> body;
    HttpRequest req;
    req.url = url;
    req.connect_timeout = 10;
    req.read_timeout = 60;
    req.headers = {{"User-Agent", kItemDownloadAgent}};
    detail::follow_redirects(*state, req);
    download::BodyStreamHooks hooks;
    hooks.on_headers = [&](const HttpResponse& r) -> download::BodyPlan {
        // An empty plan takes no body, and with no temporary file made the function returns
        // nullopt further down.
        if (r.status != 200) return {};
        // Named as every route names an item's file: its title and id, with the extension of the
        // name the server (else the item) gives the file.
        std::string ext;
        if (auto cd = r.header("content-disposition"))
            if (auto n = disposition_name(*cd)) ext = supplied_extension(*n);
        // The server's name has priority, then the item's own "name", then the content type. Each
        // source is asked only while the extension is still empty.
        if (ext.empty()) {
            auto it = item.raw.find("name");
            if (it != item.raw.end() && it->is_string()) ext = supplied_extension(it->get<std::string>());
        }
        if (ext.empty()) ext = static_file_extension("", r.header("content-type").value_or(""));
        const auto name = sanitize_title(item.title, state->replace_list) + "_" + item.id + ext;
        auto [dir, fitted, adjusted] = ensure_path_fits(folder, name, item);
        (void)adjusted;
        const auto candidate = fs::path(dir) / fitted;
        // Tested after fitting, because that step may change both the directory and the name. The
        // error is raised before anything is created.
        if (!lies_inside(folder, candidate)) throw std::runtime_error("item file name leaves its folder: " + fitted);
        path = candidate.string();
        require_inside_backup(*state, path);
        // Taken before the temporary file is made, so two attempts at one item do not write at the
        // same time. The stop test is handed over so that a cancelled run need not go on waiting.
        lock.emplace(path, std::nullopt, must_stop);
        if (!lock->acquired()) return {};
        // The body's own hidden name, drawn at random and created exclusively: an item's file
        // always carries "_<id>", which that name never does, and a file already there is never
        // opened.
        body.emplace(folder);
        return {&body->file(), true};
    };
    download::StreamedBody streamed;
    try {
        streamed = download::stream_body(*state->session, std::move(req), must_stop, hooks);
        // Has to come before the test for a missing body: without the lock there is no body
        // either, and the stop would pass for an item without a file.
        if (lock && !lock->acquired()) {
            logging::root().info("Download cancelled while another attempt held its file: " + item.title);
            throw ItemDownloadStopped{};
        }
        if (streamed.stopped) {
            logging::root().info("Download cancelled mid-stream: " + item.title + " (" + item.type + ")");
            throw ItemDownloadStopped{};
        }
        if (streamed.response.status != 200 || !body) return std::nullopt;
        // Only a whole body takes the item's name: every byte announced arrived and reached the disk.
        if (!streamed.whole) throw std::runtime_error("incomplete transfer of " + path);
        // Gives the finished temporary file its real name. Every exit before this point leaves the
        // final path as it was.
        body->publish(path);
    } catch (const std::system_error& e) {
        // Translated into the one error text that outer_sdk_fallback searches for; other system
        // errors go up unchanged.
        if (is_disk_full(e)) throw disk_full_error("No space left on device");
        throw;
    }
    return path;
}

}  // namespace vellumir::harvest
