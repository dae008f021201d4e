// The resumable download driver. One call is one download: a per-download object holds the
// shared variables (URL, token, target path, announced size) and its member functions are the
// steps around each attempt: supersession, the large-download gate, token renewal, streaming to
// the file, the completion checks, back-off and throttling.

#include "auth/token.hpp"
#include "companions/item/item_types.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/net/http_failure.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/memory_manager.hpp"
#include "companions/files/containment.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/text/redact.hpp"
#include "companions/net/session.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/run/state.hpp"
#include "download/body_stream.hpp"
#include "download/detail.hpp"
#include "download/download.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace vellumir::download {

namespace {

// Body bytes that may pass between two looks at the item's registry state while streaming. With
// 512 KiB pieces the check runs before the 17th piece, once 16 pieces (8 MiB) have passed.
constexpr std::uint64_t _MIDSTREAM_SUP_CHECK_BYTES = 8388608;
// An attempt has to leave the file more than this many bytes (1 MiB) larger than it found it
// before its failure earns another attempt.
constexpr std::int64_t _PROGRESS_THRESHOLD = 1048576;
// Ceiling for the extended retry limit. It bounds the extension alone: a caller that passes a
// higher max_attempts keeps its own number.
constexpr int _ABSOLUTE_MAX_ATTEMPTS = 50;
constexpr double kConnectTimeout = 10;
constexpr double kReadTimeout = 60;
// Seconds one try for a large-download slot blocks. Cancellation and supersession are looked at
// between tries, so a waiting download may notice them up to this much later.
constexpr double kSlotWaitStep = 15;
constexpr double kCompletionPause = 5;
constexpr double kStreamMemoryPause = 30;
// Counted per piece, since the count returns to zero once a piece passes. The 120th check ends the
// wait without a pause of its own, so a piece is held for 119 pauses of 30 seconds, just under an
// hour, unless memory is critical by then.
constexpr int kMaxMemoryWaits = 120;

using logging::root;
logging::Logger& component_logger() { return logging::get_logger("download"); }

std::string _sanitize_error(const std::exception& e) { return sanitize_for_log(e.what()); }

// The comparison is case-sensitive and a suffix longer than the text answers false; the size test
// also keeps the subtraction from wrapping around. The driver uses it to choose between the
// archive checks and the plain-file checks.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string upper(std::string s) {
    // The cast to unsigned char is required: toupper is undefined for negative values, which plain
    // char can hold for non-ASCII bytes of a file name.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// "bytes <start>-…": the header is the server's, so a plain scan (a recursive matcher runs out of
// stack on a long run of digits or blanks).
std::optional<std::uint64_t> content_range_start(const HttpResponse& r) {
    auto cr = r.header("content-range");
    if (!cr) return std::nullopt;
    const std::string_view text = *cr;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    while (i < text.size() && blank(text[i])) ++i;
    static constexpr std::string_view unit = "bytes";
    // i never passes the end of the text, so this subtraction cannot wrap, and the loop below may
    // index five characters without a further bounds check.
    if (text.size() - i < unit.size()) return std::nullopt;
    for (std::size_t k = 0; k < unit.size(); ++k)
        if ((text[i + k] | 0x20) != unit[k]) return std::nullopt;  // ASCII letters, any case
    i += unit.size();
    const auto after_unit = i;
    while (i < text.size() && blank(text[i])) ++i;
    // At least one blank must separate the unit from the number, so "bytes100-" is refused.
    if (i == after_unit) return std::nullopt;
    const auto first = i;
    while (i < text.size() && digit(text[i])) ++i;
    const auto digits = i - first;
    while (i < text.size() && blank(text[i])) ++i;
    // The limit of 19 digits keeps stoull from throwing: the largest such number,
    // 9999999999999999999, still fits in 64 bits. The dash must be there, or the digits are not a
    // range start.
    if (digits == 0 || digits > 19 || i >= text.size() || text[i] != '-') return std::nullopt;
    return std::stoull(std::string(text.substr(first, digits)));
}

// A server the run sends no token to may refuse a download in an error envelope with HTTP 200. A
// body that could still be one (nothing but blanks, or an object of envelope size so far) is held
// back; one that is, refusing the request for its token (498 or 499), is never written.
constexpr std::size_t kMaxHeldBytes = 64 << 10;

// Judges the bytes gathered so far, so the answer can turn from true to false as more arrive. An
// empty or blank text stays a candidate, and the npos test comes first so that held[first] is
// never read without a valid index. Over 64 KiB the answer is false whatever the text starts with.
bool could_be_refusal(std::string_view held) {
    const auto first = held.find_first_not_of(" \t\r\n");
    return held.size() <= kMaxHeldBytes && (first == std::string_view::npos || held[first] == '{');
}

// Looks for the two token codes alone. An envelope with another code, or a body that is no
// envelope, answers nothing, and the caller then writes the body to the file like any other data.
std::optional<int> refusal_code(std::string_view body) {
    const auto envelope = find_error_envelope(parse_answer_or_discarded(body));
    if (envelope && (envelope->code == 498 || envelope->code == 499)) return envelope->code;
    return std::nullopt;
}

// Made for one call and used by one thread, so its own members need no lock; what it shares with
// other downloads lives in state_. The order is check_url(), normalise_path(), the path lock on
// save_path(), then run(). url_ changes during the run, as tokens are renewed and redirects are
// taken over from a saved body.
class Download {
public:
    Download(std::shared_ptr<BackupState> state, std::string url, std::string save_path, const PortalItem& item)
        : state_(std::move(state)), item_(item), url_(std::move(url)), save_path_(std::move(save_path)) {}

    // The steps before the target's path lock: the URL check (a failure answer when the URL
    // cannot be downloaded), then the path fitted to the path limits.
    std::optional<std::string> check_url() const;
    void normalise_path();
    // The path that is written: the one passed in, fitted to the path limits.
    const std::string& save_path() const { return save_path_; }

    // Expects the caller to hold the lock of save_path() for the whole call, because it reads the
    // file's size, appends to the file and deletes it without taking a lock itself.
    std::string run(int max_attempts);

private:
    // ---- small readers ----
    // The run's flag, or the route worker this download runs on was told to stop (its time limit
    // passed and nobody waits for the file any more).
    bool cancelled() const { return stream_must_stop(*state_); }
    std::string tt() const { return item_.title + " (" + item_.type + ")"; }
    std::string item_id() const { return item_.id.empty() ? "?" : item_.id; }

    // ---- nested steps ----
    bool _superseded() const;
    void _cleanup_superseded_partial() const;
    std::string _cleanup_cancelled() const;
    std::int64_t _current_file_size() const;
    // First the announced size, empty when unknown; second a final status when the file on disk is
    // already complete, otherwise nothing and the download goes on.
    std::pair<std::optional<std::uint64_t>, std::optional<std::string>> _probe_size_and_check_complete(
        HttpSession* session, std::int64_t file_sz);
    std::optional<std::string> _wait_for_memory(int attempt_num);
    // True means the run was cancelled during the wait, so the caller has to give up instead of
    // retrying.
    bool _throttle_sleep(long seconds) const;
    void _backoff_sleep(int attempt_num) const;
    int _maybe_extend_retries(std::int64_t size_before, int effective_max, std::int64_t progress_threshold,
                              int absolute_max) const;
    std::string _rebuild_url_if_not_cloud(const std::string& u, const std::string& tok) const;
    std::pair<std::string, std::string> _refresh_token_for_range_retry(const std::string& current_url,
                                                                       const std::string& current_token);
    // What follows a token refusal: the URL and token to go on with, and the new number of token
    // steps used. early_return ends the download with that status; should_continue repeats the
    // request without counting an attempt.
    struct Answer498 {
        std::string url, token;
        int count = 0;
        bool should_continue = false;
        std::optional<std::string> early_return;
    };
    Answer498 _handle_498(const std::string& current_url, const std::string& current_token, int token_retry_count,
                          int code = 498);
    // The URL for the next attempt, and a final status. An empty status asks run() for another
    // attempt.
    std::pair<std::string, std::optional<std::string>> _validate_zip_result(const std::string& current_url);
    std::optional<std::string> _finalise_non_zip();
    // The run's stop flags and the truncated file; the caller raises the error again.
    void disk_full();

    // One request of an attempt: the status and headers, and for 200/206 the body streamed to
    // the file. Answers (status, headers) and sets the stream's outcome.
    struct StreamOutcome {
        // Starts as the offset the request asked for, falls to 0 when the answer forces a restart,
        // and ends as the size of the file after the stream.
        std::int64_t file_size = 0;
        bool cancelled = false;
        bool superseded = false;
        std::optional<int> refused;  // a held body refused the request for its token (its code)
    };
    HttpResponse request_and_stream(HttpSession* session, std::int64_t file_size, int current_chunk_kb,
                                    StreamOutcome& out);

    std::shared_ptr<BackupState> state_;
    PortalItem item_;
    std::string url_;
    std::string save_path_;
    // Set once by run() from the probe. It decides on the large-download slot and is the yardstick
    // for truncation of non-zip files; empty means neither can rely on a size.
    std::optional<std::uint64_t> _size_from_header;
    // Empty results in a row, counted where the server had announced a size above zero; a
    // truncated result with some bytes in it sets the count back to 0.
    int _zero_len_finalises = 0;
};

// ---------------------------------------------------------------- set-up

void Download::normalise_path() {
    // Fits the path to the limits and makes its folder. Failure is logged, not raised: the
    // download goes on with whatever path is set by then, and a path that cannot be written shows
    // up when the file is opened.
    try {
        const fs::path p(save_path_);
        const std::string _save_dir = p.parent_path().string();
        const std::string _save_name = p.filename().string();
        if (_save_dir.empty() || _save_name.empty()) return;
        auto [_new_dir, _new_name, _was_modified] = ensure_path_fits(_save_dir, _save_name, item_);
        if (_was_modified) {
            // A changed folder alone is not reported; the record for the user concerns names that
            // differ from the item's expected one.
            if (_new_name != _save_name) {
                root().warning("Filename shortened for " + tt() + " to fit path length: '" + _save_name + "' -> '" +
                               _new_name + "'");
                try {
                    // too_long and too_long_names are shared by the downloads of the run, so both
                    // are changed under one lock and stay in step. A failure here costs the
                    // record, not the download.
                    std::lock_guard lock(state_->threadLock);
                    append_if_absent(state_->too_long, item_);
                    state_->too_long_names[item_.id] = {_save_name, _new_name};
                } catch (const std::exception&) {
                    root().exception("Could not record long-path item in state.too_long");
                }
            }
            save_path_ = (fs::path(_new_dir) / _new_name).string();
        }
        // Runs whether or not the path was changed, so that the folder exists before the first
        // attempt opens the file.
        safe_makedirs(_new_dir, true);
    } catch (const std::exception& e) {
        root().warning("Pre-write path normalization failed for " + tt() + ": " + e.what());
    }
}

// ---------------------------------------------------------------- supersession and clean-up

bool Download::_superseded() const {
    // Answers true when the registry holds the item as SUCCESS by a result that makes this
    // download needless. An item without an id, one not in the registry and a lookup that throws
    // all answer false, so trouble in the registry does not stop a download.
    try {
        const auto reg = state_->item_registry;
        if (!reg || item_.id.empty()) return false;
        // One lookup: this runs every few mebibytes of every download.
        const auto ist = reg->get(item_.id);
        if (!ist || ist->status() != ItemStatus::SUCCESS) return false;
        // A success that has one of these three flags set is a fallback result. It does not count
        // as superseding, so this download continues and can still deliver the better file.
        const bool _fallback_win = ist->gpkg_only.load() || ist->shp_only.load() || ist->csv_only.load();
        return !_fallback_win;
    } catch (const std::exception&) {
        return false;
    }
}

// Called once the item is known to be superseded. Removes this attempt's file only when the winner
// has one of the three partial flags: with the winner at "PARTIAL_Roads.zip", a bare "Roads.zip"
// is this attempt's leftover. Without such a flag the file at this path may be the winner itself,
// so it stays.
void Download::_cleanup_superseded_partial() const {
    try {
        // When this attempt's own target carries the PARTIAL_ prefix, in any letter case, the file
        // there may be the winning artifact, so nothing is deleted.
        if (upper(fs::path(save_path_).filename().string()).rfind("PARTIAL_", 0) == 0) return;
        const auto reg = state_->item_registry;
        std::shared_ptr<ItemState> ist;
        if (reg && !item_.id.empty()) ist = reg->get(item_.id);
        const bool _partial_name_win = ist && (ist->exported_without_attachments.load() ||
                                               ist->exported_with_exceptions.load() ||
                                               ist->exported_with_excluded_layers.load());
        if (_partial_name_win && fs::exists(save_path_)) {
            fs::remove(save_path_);
            root().info("Removed own bare partial for " + tt() +
                        ": the winning artifact is at a PARTIAL_ filename, so " +
                        fs::path(save_path_).filename().string() + " was this attempt's incomplete download.");
        }
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG, "Superseded-partial cleanup skipped");
    }
}

// Removes the incomplete file after a cancellation. The supersession check has to come first:
// another export may have finished the item at this very path, and deleting would then destroy a
// good result. The answer is the cancelled status in each case, even when the deletion fails.
std::string Download::_cleanup_cancelled() const {
    try {
        if (_superseded()) {
            root().info("Cancelled download for " + item_.title +
                        " left file in place: item already completed by another export path.");
            return kCancelled;
        }
        if (fs::exists(save_path_)) {
            fs::remove(save_path_);
            root().info("Deleted incomplete download: " + save_path_);
        }
    } catch (const std::exception& e) {
        root().warning("Could not delete incomplete download " + save_path_ + ": " + e.what());
    }
    return kCancelled;
}

// The size on disk is the resume point, and a missing file counts as 0. Other file system errors
// are thrown, so callers outside a try block pass them on.
std::int64_t Download::_current_file_size() const {
    if (!fs::exists(save_path_)) return 0;
    return static_cast<std::int64_t>(fs::file_size(save_path_));
}

// ---------------------------------------------------------------- size probe

std::pair<std::optional<std::uint64_t>, std::optional<std::string>> Download::_probe_size_and_check_complete(
    HttpSession* session, std::int64_t file_sz) {
    // Compares the file on disk with the size the server announces, to save a request for a file
    // that is already whole. An exception in here is logged and answered as an unknown size, so a
    // failing probe never ends the download.
    try {
        // The stop function lets the probe wait out a passing refusal (429 or 503) and still end
        // that wait as soon as the run is cancelled.
        const auto size_from_header =
            probe_total_size(url_, session, redirect_tokens(*state_), 10, 30, [this] { return cancelled(); });
        if (!size_from_header) {
            root().info("No reliable total size from server for " + tt() + "; proceeding without size precheck.");
            return {std::nullopt, std::nullopt};
        }
        root().info("Server reports total size for " + tt() + ": " + std::to_string(*size_from_header) + " bytes");
        // Equality is required. A shorter file is left to be resumed, and a longer one is not
        // taken for complete either.
        if (!(file_sz > 0 && fs::exists(save_path_) && static_cast<std::uint64_t>(file_sz) == *size_from_header))
            return {size_from_header, std::nullopt};
        // For a file that is not a zip the matching size is the whole proof; an archive has to
        // pass validation as well.
        if (!ends_with(save_path_, ".zip")) {
            root().info("File already fully downloaded: " + save_path_);
            return {size_from_header, std::string(kCompleted)};
        }
        try {
            if (validate_zip_file(save_path_)) {
                root().info("ZIP already fully downloaded and valid: " + save_path_);
                return {size_from_header, std::string(kCompleted)};
            }
            root().info("Complete-size ZIP failed validation; re-downloading: " + save_path_);
        } catch (const std::exception& e) {
            root().debug("ZIP precheck validation error for " + save_path_ + ": " + e.what());
        }
        // The size matches but the archive is not valid. With no status the attempts begin, and
        // the first asks for the range after the last byte; a server that answers 416 makes run()
        // delete the file and start from nothing.
        return {size_from_header, std::nullopt};
    } catch (const std::exception& e) {
        root().warning("Size probe failed for " + tt() + ": " + e.what());
        return {std::nullopt, std::nullopt};
    }
}

// ---------------------------------------------------------------- pacing

bool Download::_throttle_sleep(long seconds) const {
    // Sleeps in steps of one second so that a cancellation is noticed within about a second even
    // in a wait of several minutes. The check after the loop catches a cancellation during the
    // last step.
    long waited = 0;
    while (waited < seconds) {
        if (cancelled()) return true;
        sleep_for(1.0);
        ++waited;
    }
    return cancelled();
}

// Doubles with the attempt number up to 30 seconds. retry_step() passes the number already raised,
// so the first failure waits 2^2 = 4 seconds, the next 8, then 16, and from attempt 5 on (32) the
// cap of 30 applies.
void Download::_backoff_sleep(int attempt_num) const {
    if (cancelled()) return;
    sleep_for(std::min(std::pow(2.0, attempt_num), 30.0));
}

// Gives back the attempt that a broken but useful transfer cost. If the file held 10 MiB before
// and holds 14 MiB now, a limit of 10 becomes 11; a gain of exactly the threshold changes nothing.
// A slow link can thus finish a large file over many breaks, up to absolute_max.
int Download::_maybe_extend_retries(std::int64_t size_before, int effective_max, std::int64_t progress_threshold,
                                    int absolute_max) const {
    try {
        const std::int64_t _sz = _current_file_size();
        const std::int64_t _progress = _sz - size_before;
        if (_progress > progress_threshold && effective_max < absolute_max) {
            ++effective_max;
            root().info("Download progressed (+" + std::to_string(_progress / 1048576) +
                        " MB). Extending retry limit to " + std::to_string(effective_max) + " for " + tt());
        }
    } catch (const std::system_error&) {
    }
    return effective_max;
}

// Blocks before an attempt until memory pressure eases, and answers a status when the download
// must end instead. Waiting uses up no attempt. There is no limit on the number of waits; the loop
// ends when pressure drops, the breaker trips or the run is cancelled. A partial file stays on
// disk in the last two cases.
std::optional<std::string> Download::_wait_for_memory(int attempt_num) {
    const auto _breaker = state_->mem_circuit_breaker;
    while (!memory_pressure_ok()) {
        if (_breaker) {
            // Pressure is reported before the breaker is asked, so this very report can be the one
            // that trips it. The breaker is optional, hence the null checks.
            _breaker->note_pressure();
            if (_breaker->tripped()) {
                root().info("Memory circuit breaker tripped; standing down from the memory wait for " + item_.title +
                            " instead of holding a pool thread while the run aborts.");
                return std::string(kCancelled);
            }
        }
        if (cancelled()) {
            root().info("Download cancelled during memory wait: " + item_.title);
            return std::string(kCancelled);
        }
        root().warning("High memory pressure. Pausing 60 seconds before download attempt " +
                       std::to_string(attempt_num) + " for " + item_.title + ".");
        if (_throttle_sleep(60)) {
            root().info("Download cancelled during memory wait: " + item_.title);
            return std::string(kCancelled);
        }
    }
    if (_breaker) _breaker->note_progress();
    return std::nullopt;
}

// ---------------------------------------------------------------- tokens

std::string Download::_rebuild_url_if_not_cloud(const std::string& u, const std::string& tok) const {
    // A token goes back only where the run's token router gives one: never to a cloud store,
    // never over plain http; `tok` to the portal's hosts, a server's own token to its root.
    if (detail::_is_cloud_url(u)) return u;
    // An empty token leaves the URL exactly as it came, including a token it may already carry.
    const auto token = token_for_url(*state_, u, tok);
    return token.empty() ? u : detail::_rebuild_url_with_token(u, token);
}

// Used before a resumed attempt, since the token may have expired while the earlier part was
// downloading. An empty new token changes nothing.
std::pair<std::string, std::string> Download::_refresh_token_for_range_retry(const std::string& current_url,
                                                                             const std::string& current_token) {
    std::string url = current_url, token = current_token;
    try {
        std::string fresh = auth::create_token(state_, "download loop (retry w/Range)", false);
        if (!fresh.empty()) {
            token = fresh;
            url = _rebuild_url_if_not_cloud(current_url, fresh);
            root().info("Refreshed LOCAL token for Range retry.");
        }
    } catch (const std::exception& e) {
        root().warning("Local token refresh failed; proceeding with existing token: " + _sanitize_error(e));
        // Returns the pair that was passed in, not the local copies: the new token may already be
        // set when rebuilding the URL throws, and URL and token must match.
        return {current_url, current_token};
    }
    return {url, token};
}

// Handles a refused token in steps chosen by token_retry_count: at 0 the URL is rebuilt with the
// run's current token, at 1 a new token is created, and after that the download fails. run() never
// sets the count back, so one download gets two token retries in total, however many attempts lie
// between them.
Download::Answer498 Download::_handle_498(const std::string& current_url, const std::string& current_token,
                                          int token_retry_count, int code) {
    // A host the run sends no token to (withheld, or its check undecided): no token of any kind
    // would go there, so none is asked for, and the reason is the item's.
    if (const auto withheld = token_withheld_reason(*state_, current_url)) {
        root().error("Download of " + tt() + " refused without a token (" + std::to_string(code) + "): " + *withheld +
                     ". Not retried.");
        if (!item_.id.empty()) {
            // A server still being checked may prove itself: the item is then done again.
            const bool may_come = token_may_come(*state_, current_url);
            std::lock_guard lock(state_->threadLock);
            // try_emplace keeps the first reason recorded for an item; a later refusal does not
            // overwrite it.
            state_->token_withheld_items.try_emplace(item_.id, *withheld);
            if (may_come) state_->token_skips.try_emplace(item_.id, BackupState::TokenSkip{current_url, {}});
        }
        return {current_url, current_token, token_retry_count, false, std::string(kFailed)};
    }
    if (token_retry_count == 0) {
        root().warning("Token may be missing or stale. Rebuilding URL with global_token and retrying download of " +
                       tt());
        // The run's shared token may have been renewed by another worker since this download
        // started, so it is tried before a new one is created. current_token is passed back
        // unchanged.
        return {_rebuild_url_if_not_cloud(current_url, state_->global_token.get()), current_token, 1, true,
                std::nullopt};
    }
    if (token_retry_count == 1) {
        root().warning("Token still invalid. Refreshing token and retrying " + tt());
        std::string token = current_token;
        std::string fresh = auth::create_token(state_, "download loop", false);
        // An empty answer means no new token was made; the old one is then tried once more, and
        // the step still counts.
        if (!fresh.empty()) token = fresh;
        return {_rebuild_url_if_not_cloud(current_url, token), token, 2, true, std::nullopt};
    }
    root().error("Token retry for " + tt() + " download failed twice. Aborting download and sending to retry logic.");
    return {current_url, current_token, token_retry_count, false, std::string(kFailed)};
}

// ---------------------------------------------------------------- completion

std::pair<std::string, std::optional<std::string>> Download::_validate_zip_result(const std::string& current_url) {
    // Judges a finished archive. Validation is the test here, not the announced size. An invalid
    // file is examined for what was saved in its place, and that gives a redirect to follow, a
    // final status, or another attempt at the same URL.
    sleep_for(kCompletionPause);
    root().info("Validating ZIP file: " + save_path_);
    if (validate_zip_file(save_path_)) {
        root().info("ZIP validation succeeded for " + save_path_ + ".");
        collect_garbage(0);
        return {current_url, std::string(kCompleted)};
    }
    root().warning("Invalid ZIP file. Attempting resume for " + tt() + ".");
    auto [is_unrecoverable, redirect_url] = detail::_handle_invalid_zip(save_path_);
    // A redirect goes ahead of the verdict in is_unrecoverable: as long as there is another URL to
    // try, the download is not over.
    if (redirect_url && !redirect_url->empty()) {
        root().info("Following redirect URL for " + item_.title + ": " + sanitize_for_log(*redirect_url));
        const std::string redirect_host = detail::_host_of(*redirect_url);
        std::string next = *redirect_url;
        // A cloud store's URL carries its own signature and never gets the portal token.
        if (!detail::_is_cloud_host(redirect_host))
            if (const auto token = token_for_url(*state_, *redirect_url); !token.empty())
                next = detail::_rebuild_url_with_token(*redirect_url, token);
        // The empty status makes run() loop with this URL in place of the old one; the new URL is
        // also what later token steps rebuild.
        return {next, std::nullopt};
    }
    // The verdict is one of three words, not a flag, so it is compared as text. "false" falls
    // through to the last return and means that another attempt is worthwhile.
    if (is_unrecoverable == "permissions") return {current_url, std::string(kPermissions)};
    if (is_unrecoverable == "true") return {current_url, std::string(kFailed)};
    return {current_url, std::nullopt};
}

// Judges a finished file that is not a zip. Size comes first and content second; nothing is
// returned when the file is short, so that run() tries again and resumes from the bytes on disk.
std::optional<std::string> Download::_finalise_non_zip() {
    sleep_for(kCompletionPause);
    const auto downloaded_size = static_cast<std::uint64_t>(fs::file_size(save_path_));
    // An unknown size or an announced size of 0 skips the truncation test, and a file larger than
    // announced passes it.
    if (_size_from_header && *_size_from_header != 0 && downloaded_size < *_size_from_header) {
        if (downloaded_size == 0) {
            ++_zero_len_finalises;
            // The third empty result in a row ends the download early. Without this, a server that
            // announces 5000 bytes and delivers none would use up each remaining attempt.
            if (_zero_len_finalises >= 3) {
                root().error("Download for " + tt() + " returned no data on " + std::to_string(_zero_len_finalises) +
                             " consecutive attempts (0 of " + std::to_string(*_size_from_header) +
                             " bytes); giving up early.");
                return std::string(kFailed);
            }
        } else {
            _zero_len_finalises = 0;
        }
        root().error("Truncated download for " + tt() + ": " + std::to_string(downloaded_size) + " of " +
                     std::to_string(*_size_from_header) + " bytes; retrying.");
        return std::nullopt;
    }
    // Reached when the size gives no objection, or none was known. An error body ends the download
    // at once, without further attempts.
    if (detail::_looks_like_error_body(save_path_)) {
        root().error("Download for " + tt() +
                     " is a server error body, not data (throttle or sign-in response); failing.");
        return std::string(kFailed);
    }
    root().info("Download complete: " + tt() + " - Size: " + std::to_string(downloaded_size));
    return std::string(kCompleted);
}

// ---------------------------------------------------------------- streaming

HttpResponse Download::request_and_stream(HttpSession* session, std::int64_t file_size, int current_chunk_kb,
                                          StreamOutcome& out) {
    // Sends one request and streams its answer. stream_body() calls back into the lambdas below:
    // on_headers opens the target, and on_piece checks each piece before it is written. The
    // lambdas hold references to these locals, which is sound because the stream ends before this
    // function returns.
    out = StreamOutcome{file_size, false, false, std::nullopt};
    std::unique_ptr<BodyFile> file;
    std::uint64_t _bytes_since_sup_check = 0;
    int memory_wait_count = 0;
    // Copy of the status and headers. A held body opens its target long after on_headers has
    // returned, and open_target() needs them then.
    HttpResponse seen;
    // From a host the token is withheld from, a 200 body that could still be a refusal is held in
    // memory, the target untouched; it is written only once it cannot be one.
    const bool hold_refusal = token_withheld(*state_, url_);
    bool holding = false;
    std::string held;

    // The file from the offset the answer starts at; none when the answer cannot be appended and
    // does not start at byte 0 either.
    auto open_target = [&](const HttpResponse& r) -> BodyPlan {
        if (r.status != 200 && r.status != 206) return {};  // the status decides; the body is not needed
        std::int64_t offset = out.file_size;
        bool skip_body = false;
        // A 200 answer to a range request carries the whole resource from byte 0. Appending it
        // would put a second beginning after the bytes on disk, so the offset drops to 0 and the
        // file is overwritten.
        if (offset > 0 && r.status == 200) {
            root().warning("Server returned 200 (not 206) for Range request on " + tt() + ". Restarting from scratch.");
            offset = 0;
        } else if (r.status == 206) {
            // Appending is only right when the part starts exactly where the file ends.
            const auto start = content_range_start(r);
            const std::uint64_t expected = static_cast<std::uint64_t>(offset);
            // A missing Content-Range is accepted only when the file is empty. With 1000 bytes on
            // disk, a part that starts at 1000 is appended; one that starts at 500, or does not
            // say, fails this test.
            if (start.value_or(expected) != expected || (!start && offset > 0)) {
                root().warning("Server answered the range request for " + tt() + " from byte " +
                               (start ? std::to_string(*start) : std::string("(unknown)")) + " instead of " +
                               std::to_string(offset) + ". Restarting from scratch.");
                // A part that starts at byte 0 is still usable and goes into the emptied file. Any
                // other start, and an unknown one (taken as 1), has its body dropped, because its
                // bytes would land at the wrong position.
                skip_body = start.value_or(1) != 0;
                offset = 0;
            }
        }
        out.file_size = offset;
        // Opening without append empties the file. This happens for a skipped body too, so the
        // next attempt finds size 0 and sends no range.
        file = std::make_unique<BodyFile>(save_path_, offset > 0);
        if (skip_body) return {};
        return {file.get(), false};
    };

    // The checks of one whole piece before it is written: false when the transfer stops before it.
    auto check_piece = [&](std::string_view piece) -> bool {
        // The counter grows after a piece has been accepted, so the registry is asked before the
        // first piece past each 8 MiB and not at every piece.
        if (_bytes_since_sup_check >= _MIDSTREAM_SUP_CHECK_BYTES) {
            _bytes_since_sup_check = 0;
            if (_superseded()) {
                root().info("Another export attempt completed " + tt() + " mid-stream; stopping this write.");
                // The stream itself sees only that a hook said no. The reason is passed on in the
                // outcome, and run() needs it to choose the right clean-up.
                out.superseded = true;
                return false;
            }
        }
        // Holds the piece back while memory is short, which also keeps the transfer from bringing
        // in more. Cancellation is looked at before each pause, so it can take one pause of 30
        // seconds to act.
        while (!memory_pressure_ok()) {
            if (auto b = state_->mem_circuit_breaker) b->note_pressure();
            ++memory_wait_count;
            if (cancelled()) {
                out.cancelled = true;
                return false;
            }
            if (memory_wait_count >= kMaxMemoryWaits) {
                // At the wait limit the piece is let through when memory is merely tight. When it
                // is critical the loop keeps holding, with an error logged at every tenth further
                // wait, until pressure eases or the run is cancelled.
                if (!memory_critical()) {
                    root().error("Memory pressure did not resolve after " + std::to_string(kMaxMemoryWaits) +
                                 " waits during download of " + tt() + ". Proceeding anyway to avoid indefinite stall.");
                    break;
                }
                if ((memory_wait_count - kMaxMemoryWaits) % 10 == 0)
                    root().error("Memory critically low after " + std::to_string(kMaxMemoryWaits) +
                                 " waits during download of " + tt() + "; holding instead of proceeding.");
            }
            root().warning("High memory pressure inside download loop for " + tt() +
                           ". Pausing chunk write for 30 seconds. (wait " + std::to_string(memory_wait_count) + "/" +
                           std::to_string(kMaxMemoryWaits) + ")");
            sleep_for(kStreamMemoryPause);
        }
        if (!piece.empty()) {
            _bytes_since_sup_check += piece.size();
            // A piece that got through proves the download is moving, so the wait limit starts
            // afresh for the next one and the breaker is told of progress.
            memory_wait_count = 0;
            if (auto b = state_->mem_circuit_breaker) b->note_progress();
        }
        return true;
    };
    // A held body's bytes go to the file themselves (the stream only reads them): checked as
    // pieces are, then written.
    auto write_held = [&](std::string_view bytes) -> bool {
        if (!check_piece(bytes)) return false;
        // reserve() gives room at the end of the buffer and commit() makes the same number of
        // bytes part of the file; the two calls have to agree on the size.
        std::memcpy(file->reserve(bytes.size()), bytes.data(), bytes.size());
        file->commit(bytes.size());
        return true;
    };
    // The held body is data after all: the target opens and takes it as if it had just arrived.
    auto release = [&]() -> bool {
        // Cleared before anything is written, so that on_piece sends later pieces to write_held()
        // and does not gather them again. False from here ends the transfer, as it does from any
        // piece check.
        holding = false;
        if (!open_target(seen).file) return false;
        const std::string bytes = std::move(held);
        return write_held(bytes);
    };

    HttpRequest req;
    req.url = url_;
    req.connect_timeout = kConnectTimeout;
    req.read_timeout = kReadTimeout;
    // Without bytes on disk no range is asked for, and a plain 200 answer is then the expected
    // one.
    if (file_size > 0) req.range_start = static_cast<std::uint64_t>(file_size);
    // Item data and results are often served from a cloud store the answer redirects to.
    req.follow_redirects = true;
    req.token_for_redirect = redirect_tokens(*state_);
    // The body arrives in whatever sizes the connection delivers; it is gathered into pieces of
    // the memory manager's chunk size, and each whole piece is checked once.
    BodyStreamHooks hooks;
    hooks.on_headers = [&](const HttpResponse& r) -> BodyPlan {
        seen = r;
        // Only a 200 is held. A 206 from the same host goes to the target directly, and other
        // statuses open no file.
        if (hold_refusal && r.status == 200) {
            holding = true;
            // No file but read = true: the stream delivers the pieces to on_piece without writing
            // them, and the target keeps its earlier content for now.
            return {nullptr, true};
        }
        return open_target(r);
    };
    hooks.on_piece = [&](std::string_view piece) -> bool {
        if (holding) {
            held.append(piece);
            // While the text can still be a refusal the transfer goes on and nothing is written.
            // The first piece that rules it out triggers release(), which writes all that was
            // gathered, this piece included.
            return could_be_refusal(held) || release();
        }
        // Once released, a held body's later pieces are written here too.
        if (seen.status == 200 && hold_refusal) return write_held(piece);
        return check_piece(piece);
    };
    // The lower bound of 1 keeps the piece size above zero if the memory manager answers 0 or
    // less.
    hooks.piece_size = static_cast<std::size_t>(std::max(1, current_chunk_kb)) * 1024;

    StreamedBody streamed;
    try {
        streamed = stream_body(*session, std::move(req), [this] { return cancelled(); }, hooks);
    } catch (...) {
        // A released body's file is the stream's to write but this call's to close: what passed
        // stays on disk as the resume point.
        if (file && hold_refusal) file->close_after_error();
        throw;
    }
    // Covers a stop seen by the stream. A stop seen inside check_piece() ends the stream by the
    // hook and has set out.cancelled already.
    if (streamed.stopped) {
        if (file) root().info("Download cancelled mid-stream: " + tt());
        out.cancelled = true;
    }
    // A held body that ended within the hold: a refusal is never written, anything else is now.
    if (hold_refusal && seen.status == 200 && !streamed.stopped && !streamed.ended_by_hook) {
        if (holding) {
            out.refused = refusal_code(held);
            // The target was never opened, so a partial file from an earlier attempt is still
            // intact and can be resumed once a token is accepted. run() treats this like a plain
            // 498, with the code found in the body.
            if (out.refused) return streamed.response;
            // A short body that turned out to be data, or an empty one, is written now; no later
            // piece would trigger it.
            release();
        }
        // The stream was given no file for a held body, so it did not sync one. This is the step
        // that puts the finished file on disk.
        if (file) file->sync_and_close();
    } else if (file && hold_refusal) {
        file->close_after_error();
    }
    // Takes the size from the file object, so the resumed part and the new bytes are both counted,
    // also after a transfer that broke off.
    if (file) out.file_size = static_cast<std::int64_t>(file->size());
    return streamed.response;
}

// ---------------------------------------------------------------- disk full

void Download::disk_full() {
    // Sets the flags that stop the whole run, then removes the truncated file to give its space
    // back.
    root().critical("Disk full. Aborting download of " + tt() + ".");
    state_->disk_stop = true;
    state_->disk_stop_reason.with([](std::string& reason) {
        // The first reason stays: several downloads can hit the full disk at nearly the same time.
        if (reason.empty()) reason = "the drive ran out of space during a download";
    });
    state_->_cancelled = true;
    if (!save_path_.empty()) {
        // The error_code forms do not throw for file system errors. run() rethrows the disk-full
        // error after this call, and a failed deletion must not take its place.
        std::error_code ec;
        if (fs::exists(save_path_, ec)) {
            if (fs::remove(save_path_, ec) && !ec)
                root().info("Deleted truncated download after disk-full: " + save_path_);
            else
                root().warning("Could not delete truncated download " + save_path_ + ": " + ec.message());
        }
    }
}

// ---------------------------------------------------------------- the driver

std::optional<std::string> Download::check_url() const {
    // The match is on the lowercase scheme at position 0, so "http:", a relative path and an empty
    // text are all refused before any folder is made or lock taken.
    if (url_.empty() || url_.rfind("https:", 0) != 0) {
        root().error("Invalid URL for " + tt() + ": " + sanitize_for_log(url_));
        return std::string(kFailed);
    }
    return std::nullopt;
}

// Drives the attempts. Set-up comes first (token, supersession, claim, probe, slot), then a loop
// in which each pass either returns a status or goes round again. An answer or an error counts as
// an attempt; a token refusal that can be retried does not, as _handle_498() limits those itself.
std::string Download::run(int max_attempts) {
    std::shared_ptr<HttpSession> session = state_->session;
    if (!session) session = std::make_shared<HttpSession>(1);  // one-off requests for this call

    std::string token = state_->global_token.get();
    if (const auto chosen = token_for_url(*state_, url_, token); !chosen.empty())
        url_ = detail::_rebuild_url_with_token(url_, chosen);

    // Checked before the claim and the probe, so that a needless download neither touches the
    // target nor sends a request.
    if (_superseded()) {
        root().info("Another export attempt already completed " + tt() + " at full fidelity; standing down without touching " +
                    save_path_ + ".");
        _cleanup_superseded_partial();
        return kSuperseded;
    }
    // The claim ties the target to this source. It comes before the size is read, because those
    // bytes are about to be used as the start of this download.
    if (!detail::_claim_download_target(url_, save_path_)) {
        root().error("Could not claim download target for " + tt() +
                     "; aborting this attempt rather than resuming onto a foreign file.");
        return kFailed;
    }
    std::int64_t file_size = _current_file_size();
    if (file_size > 0)
        root().info("Resuming download for " + tt() + ". Initial file size: " + std::to_string(file_size));
    auto [size_from_header, early_result] = _probe_size_and_check_complete(session.get(), file_size);
    _size_from_header = size_from_header;
    if (early_result) return *early_result;

    // Large-download gate.
    bool _big_dl_acquired = false;
    const auto _big_gate = state_->big_download_semaphore;
    // A slot is needed strictly above 2147483648 bytes; a file of exactly that size goes straight
    // on. Without a known size, Feature Service items are treated as large and other types are
    // not.
    const bool _gate_needed = _size_from_header.value_or(0) > BIG_DOWNLOAD_GATE_BYTES ||
                              (!_size_from_header && same_item_type(item_.type, "Feature Service"));
    if (_big_gate && _gate_needed) {
        bool _gate_logged = false;
        // Waits in steps rather than without end, so a cancelled or superseded download leaves the
        // queue without having held a slot.
        while (!_big_gate->try_acquire_for(kSlotWaitStep)) {
            if (!_gate_logged) {
                const std::string _size_desc = _size_from_header.value_or(0) != 0
                                                   ? std::to_string(*_size_from_header) + " bytes"
                                                   : std::string("size unknown");
                root().info("Waiting for a large-download slot for " + tt() + " (" + _size_desc + "; at most " +
                            std::to_string(BIG_DOWNLOAD_SLOTS) + " large downloads run at once).");
                _gate_logged = true;
            }
            if (cancelled()) {
                root().info("Download cancelled while waiting for a large-download slot: " + item_.title);
                return kCancelled;
            }
            if (_superseded()) {
                root().info("Another export attempt completed " + tt() + " while waiting for a large-download slot; standing down.");
                _cleanup_superseded_partial();
                return kSuperseded;
            }
        }
        _big_dl_acquired = true;
    }
    // Gives the slot back on every way out of run(), including the rethrown disk-full error. held
    // is false when no slot was taken, and releasing then would raise the count beyond its limit.
    // The destructor swallows errors, since one thrown during unwinding would end the process.
    struct SlotRelease {
        std::shared_ptr<BoundedSemaphore> gate;
        bool held;
        ~SlotRelease() {
            if (!held) return;
            try {
                gate->release();
            } catch (const std::exception&) {
                logging::root().log_exception(logging::DEBUG, "Big-download slot release failed");
            }
        }
    } release_guard{_big_gate, _big_dl_acquired};

    int attempt = 1;
    int token_retry_count = 0;
    int effective_max = max_attempts;
    std::int64_t size_before_attempt = 0;

    while (attempt <= effective_max) {
        if (_superseded()) {
            root().info("Another export attempt completed " + tt() + " mid-download; standing down without touching " +
                        save_path_ + ".");
            _cleanup_superseded_partial();
            return kSuperseded;
        }
        // Taken anew on each pass; retry_step() measures the progress of this one attempt against
        // it.
        size_before_attempt = _current_file_size();
        // Tells the handlers below whether this pass has been counted. The count is raised once an
        // answer is in, and an error thrown later, in the completion checks for instance, must not
        // raise it again.
        bool _attempt_counted = false;
        // The common path after a broken transfer. The limit is extended before the count is
        // raised, so a last attempt that made progress still gets a successor; the pause then uses
        // the raised number.
        auto retry_step = [&] {
            effective_max = _maybe_extend_retries(size_before_attempt, effective_max, _PROGRESS_THRESHOLD,
                                                  _ABSOLUTE_MAX_ATTEMPTS);
            if (!_attempt_counted) ++attempt;
            _backoff_sleep(attempt);
        };
        try {
            if (auto mem_result = _wait_for_memory(attempt)) return *mem_result;
            // The memory wait can take many minutes, so the item may have been finished by another
            // export since the check at the top of the loop.
            if (_superseded()) {
                root().info("Another export attempt completed " + tt() + " during the memory wait; standing down.");
                _cleanup_superseded_partial();
                return kSuperseded;
            }
            const int current_chunk_kb = get_chunk_size_kb();
            file_size = _current_file_size();
            // A first attempt keeps the token chosen at the start, and an attempt with nothing on
            // disk has no part to continue; neither asks for a new token here.
            if (file_size > 0 && attempt > 1) std::tie(url_, token) = _refresh_token_for_range_retry(url_, token);
            if (attempt != 1)
                root().info("Attempt " + std::to_string(attempt) + " - " + tt() + " - File size: " +
                            std::to_string(file_size) + " - Chunk: " + std::to_string(current_chunk_kb) + " KB");

            StreamOutcome streamed;
            HttpResponse response = request_and_stream(session.get(), file_size, current_chunk_kb, streamed);
            // Cancelled before any answer arrived (a stalled connection): nothing was written.
            if (streamed.cancelled && response.status != 200 && response.status != 206) return _cleanup_cancelled();

            if (response.status == 498 || streamed.refused) {
                auto a = _handle_498(url_, token, token_retry_count, streamed.refused.value_or(498));
                url_ = a.url;
                token = a.token;
                token_retry_count = a.count;
                if (a.early_return) return *a.early_return;
                // Goes round without raising the count. This cannot loop forever, because the
                // third token refusal returns a failure.
                if (a.should_continue) continue;
            }

            ++attempt;
            _attempt_counted = true;
            const int status = response.status;
            if (status == 200 || status == 206) {
                file_size = streamed.file_size;
                // Both endings come before the completion checks, since the file is incomplete and
                // would be judged as a truncated or invalid result.
                if (streamed.superseded) {
                    _cleanup_superseded_partial();
                    return kSuperseded;
                }
                if (streamed.cancelled) return _cleanup_cancelled();
                if (ends_with(save_path_, ".zip")) {
                    auto [next_url, zip_result] = _validate_zip_result(url_);
                    // Stored even when no final status came back, as it may be the redirect target
                    // the next attempt has to use.
                    url_ = next_url;
                    if (zip_result) return *zip_result;
                } else if (auto nz_result = _finalise_non_zip()) {
                    return *nz_result;
                }
                continue;
            }
            if (status == 416) {
                // Asked again before the deletion below: a 416 can also mean that another export
                // has meanwhile put the finished file at this path.
                if (_superseded()) {
                    root().info("416 for " + tt() + " with the item already completed by another attempt; standing down and leaving " +
                                save_path_ + " in place.");
                    _cleanup_superseded_partial();
                    return kSuperseded;
                }
                root().warning("Range request failed (416). Restarting " + tt() + " download from scratch.");
                // With the file gone the next attempt finds size 0 and asks without a range. A
                // failed deletion is only logged; the attempt has been counted, so repeated 416
                // answers end at the limit.
                std::error_code ec;
                if (fs::exists(save_path_, ec)) {
                    fs::remove(save_path_, ec);
                    if (ec) root().warning("Could not delete partial file after 416 error: " + ec.message());
                }
                continue;
            }
            // Busy (429) or unavailable for a while (503): the portal says when to come back.
            if (is_passing_refusal(status)) {
                // Stays 0 unless Retry-After is a whole number of seconds. "120 " is trimmed to
                // 120, while "12x" stops after two of three characters and a date makes stol
                // throw, so both end as 0.
                long _wait = 0;
                try {
                    const std::string ra = response.header("retry-after").value_or("");
                    std::size_t used = 0;
                    const std::string trimmed = ra.substr(0, ra.find_last_not_of(" \t") + 1);
                    if (!trimmed.empty()) {
                        _wait = std::stol(trimmed, &used);
                        if (used != trimmed.size()) _wait = 0;
                    }
                } catch (const std::exception&) {
                    _wait = 0;
                }
                if (_wait == 0) {
                    // The back-off's step; a Retry-After date asks to wait until then, when that is longer.
                    const auto until = retry_after_of(response);
                    // The count has already been raised, so a refusal of the first attempt gives 1
                    // << 2 = 4 seconds, and the step stops growing at 1 << 5 = 32.
                    _wait = static_cast<long>(retry_wait(static_cast<double>(1L << std::min(attempt, 5)), until));
                }
                // Bounds what the server can ask for: 3600 becomes 300 seconds, and a negative
                // number becomes 1.
                _wait = std::clamp(_wait, 1L, 300L);
                root().warning("Portal rate-limited the download of " + item_.title + "; waiting " +
                               std::to_string(_wait) + "s before retrying.");
                std::cout << "[i] " << item_.title << ": the portal is rate-limiting downloads. Waiting " << _wait
                          << "s and retrying." << std::endl;
                if (_throttle_sleep(_wait)) return kCancelled;
                continue;
            }
            // Any other status is final. It is logged with the answer and fails without a retry,
            // whatever number of attempts is left.
            log_http_failure(component_logger(),
                             "download:non_2xx:" + item_id() + ":attempt_" + std::to_string(attempt),
                             {.method = "GET", .url = url_, .response = &response});
            root().error("Failed to download " + tt() + ". HTTP Status: " + std::to_string(status));
            return kFailed;
        } catch (const HttpError& e) {
            if (e.kind() == HttpFailureKind::ChunkedEncoding) {
                root().warning("ChunkedEncodingError: " + _sanitize_error(e) + ". Retrying " + tt() + " (Attempt " +
                               std::to_string(attempt) + ")");
            } else {
                log_http_failure(component_logger(),
                                 "download:request_exception:" + item_id() + ":attempt_" + std::to_string(attempt),
                                 {.method = "GET", .url = url_, .exception = &e});
                root().warning("Request error: " + _sanitize_error(e) + ". Retrying " + tt() + " (Attempt " +
                               std::to_string(attempt) + ")");
            }
            // Bytes that arrived before the failure are already in the file, so the next pass
            // resumes after them.
            retry_step();
        } catch (const IncompleteBody& e) {
            root().warning("IncompleteRead: " + _sanitize_error(e) + ". Retrying " + tt() + " (Attempt " +
                           std::to_string(attempt) + ")");
            retry_step();
        } catch (const std::system_error& e) {
            // The one file error that ends the run and not just the attempt, because each further
            // download would meet it too. It is thrown on after the clean-up so that the caller
            // can tell it from an ordinary failure.
            if (e.code() == std::errc::no_space_on_device) {
                disk_full();
                throw;
            }
            root().error("OSError on attempt " + std::to_string(attempt) + ": " + e.what() + " for " + tt());
            // Other file errors, including those from reading the file's size inside the loop,
            // cost one attempt and are retried without a back-off pause.
            if (!_attempt_counted) ++attempt;
        } catch (const std::exception& e) {
            root().error("General error on attempt " + std::to_string(attempt) + ": " + _sanitize_error(e) + " for " +
                         tt());
            if (!_attempt_counted) ++attempt;
        }
    }
    // The loop ends with attempt one above the last counted try, hence the subtraction: after ten
    // attempts it stands at 11.
    root().error("Download failed after " + std::to_string(attempt - 1) + " attempts: " + tt());
    return kFailed;
}

}  // namespace

// Runs the checks that need no lock, then holds the path lock until run() has returned. scope is
// declared after download and lives to the end of the function, so no return from run() can leave
// the file written but unlocked.
std::string download_with_resume(const std::shared_ptr<BackupState>& state, const std::string& url,
                                 const std::string& save_path, const PortalItem& item, int /*chunk_size*/,
                                 int /*min_chunk_size*/, int /*max_chunk_size*/, int max_attempts) {
    Download download(state, url, save_path, item);
    if (auto refused = download.check_url()) return *refused;
    try {
        // Checked on the path as it was passed in, before normalise_path() can create a folder for
        // it.
        require_inside_backup(*state, save_path);
    } catch (const UnsafePathError& e) {
        root().error(sanitize_for_log(std::string(e.what())) + " (" + item.title + ", " + item.id + ")");
        return kFailed;
    }
    // The lock is taken on the path that is written, after it was fitted to the path limits:
    // two calls whose long names shorten to one file are serialised like two calls on one name,
    // so two attempts never interleave their bytes or delete each other's file.
    download.normalise_path();
    // There is no time bound, so the wait ends when the lock is free or when the run or its route
    // is told to stop. In the second case the file belongs to the holder, and this call returns
    // without touching it.
    auto scope = download_target_lock(download.save_path(), std::nullopt, [&state] { return stream_must_stop(*state); });
    if (!scope.acquired()) {
        root().info("Download cancelled while another attempt held its file: " + item.title);
        return kCancelled;
    }
    return download.run(max_attempts);
}

}  // namespace vellumir::download
