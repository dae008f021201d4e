/*
 * Downloads one portal item over HTTP, with an SDK download as the fallback, and records the
 * outcome in the run's shared state. static_download_route builds the object and calls run(),
 * which works out the size, writes the accompanying details and then goes through the direct,
 * general and fallback steps. A step that returns normally hands the item to the next one. A step
 * that ends the route must first mark or queue the item, because disposition_check warns about one
 * that is neither processed nor waiting for a retry. The lists in the state are shared between
 * threads and are changed under threadLock.
 */
#pragma once
// The static download route's steps, shared by its files: one StaticRoute object is one call's
// context: every step reads the same item, state and attempt number, and a step that decides the
// item throws EarlyReturn with the route's result. Only errors are caught by the route's guards;
// the run's cancellation interrupt is no std::exception and leaves the route untouched.

#include "harvest/static/static_download.hpp"

#include "auth/auth.hpp"
#include "companions/net/session.hpp"
#include "companions/run/console.hpp"
#include "companions/run/state.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/text/redact.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vellumir::harvest::static_route {

namespace fs = std::filesystem;

// Used by exit_trace and by the cancelled exit in static_download_route, so both kinds of exit
// appear under one event name.
inline constexpr const char* kExit = "EXIT_DOWNLOAD_STATIC";
inline constexpr std::size_t kHeadBytes = 512;

// The route's early return: carries the result; no std::exception, so no error guard takes it.
struct EarlyReturn {
    // Empty when there is no result to report, as after an item was queued for another attempt.
    RouteAnswer value;
};

// Erases the first match and leaves later duplicates: removing a from [a, b, a] gives [b, a]. An
// absent id changes nothing. It takes no lock, so the caller must hold the one that guards the
// list.
inline void remove_first(std::vector<PortalItem>& list, const std::string& id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const PortalItem& p) { return p.id == id; });
    if (it != list.end()) list.erase(it);
}

// Compares ids alone and takes no lock of its own.
inline bool contains_id(const std::vector<PortalItem>& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const PortalItem& p) { return p.id == id; });
}

// An id read from a portal answer goes into a URL only when it is plainly an item id.
inline bool plausible_item_id(const std::string& id) {
    // 64 characters pass and 65 do not. A slash, question mark or ampersand fails the test below,
    // so an accepted id cannot add a path segment or a query parameter to the URL.
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can have.
inline std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

inline std::string read_head(const std::string& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    // A failed open need not set errno. EIO then stands in, so the thrown error never carries code
    // 0, which would read as success.
    if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot open " + path);
    std::string buf(n, '\0');
    in.read(buf.data(), static_cast<std::streamsize>(n));
    // A file shorter than n is no error: asking for 512 bytes of a 200-byte file gives 200, and an
    // empty file gives an empty string. Without the cut the rest would be zero bytes.
    buf.resize(static_cast<std::size_t>(in.gcount()));
    return buf;
}

inline std::uintmax_t file_size_or_zero(const std::string& path) {
    std::error_code ec;
    // Directories and missing paths count as 0, so callers can treat "nothing usable there" and
    // "empty" alike.
    if (!fs::is_regular_file(path, ec)) return 0;
    auto n = fs::file_size(path, ec);
    // On failure file_size returns the largest value of its type, which would pass for a huge file
    // if the error code were not tested.
    return ec ? 0 : n;
}

class StaticRoute {
public:
    // Parameters are taken by value and moved, so the route holds its own copies of the item and
    // folder text for its whole life.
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
    void trace(std::string_view event, std::string_view detail) const { _trace(logger(), item_, event, detail); }
    void exit_trace(const std::string& outcome) const { trace(kExit, "outcome=" + outcome); }
    // Nothing after this call runs in the step, so the outcome and the exit trace have to be
    // written before it.
    [[noreturn]] void end(RouteAnswer value = std::nullopt) const { throw EarlyReturn{std::move(value)}; }
    std::string progress() const { return fmt::format("{} of {}", state_->item_no.load(), state_->item_count.load()); }
    std::string title_type() const { return item_.title + " (" + item_.type + ")"; }
    // Takes threadLock itself, so the steps call it outside their own locked blocks. It neither
    // leaves the route nor looks for an earlier entry; the caller decides from turn_ whether
    // another attempt is due.
    void queue_retry() const {
        std::lock_guard lock(state_->threadLock);
        state_->retry_items.push_back(item_);
    }
    // Kept in a list apart from retry_items, so permission problems can be retried separately.
    void queue_permission_retry() const {
        std::lock_guard lock(state_->threadLock);
        state_->permission_retry_items.push_back(item_);
    }
    // Queues whatever the turn is and ends with an empty result.
    [[noreturn]] void permission_queued(const std::string& detail, const std::string& where) const {
        queue_permission_retry();
        trace("PERMISSION_RETRY_QUEUED", detail);
        logger().info(item_.title + " queued for permission retry (" + where + ")");
        end();
    }
    // The item is registered and marked before the throw; callers reach this only after
    // try_sdk_fallback returned true.
    [[noreturn]] void sdk_fallback_succeeded(const std::string& outcome) const {
        logger().info(title_type() + " exported via SDK fallback (" + progress() + ")");
        state_->add_item_by_type(item_.type, item_.id);
        _mark_item_success(state_, item_, {.console_message = title_type() + " exported using an alternate method"});
        exit_trace(outcome);
        end("Success (SDK fallback)");
    }
    // Marks the item but does not leave the route: the caller still has to trace the exit and call
    // end(), as the zero-byte branch does.
    void fail_final(const std::string& reason) const {
        _mark_item_failed(state_, item_, reason, {.is_final = true});
    }
    std::string portal_base_url() const {
        return state_->is_agol ? auth::online_endpoints().portal_base_url : state_->portal_url;
    }
    // base + "/sharing/rest/content/items/" + id + suffix, with the current token where it may go.
    std::string item_url(const std::string& base, const std::string& id, const std::string& suffix,
                         const std::string& extra_query = {}) const {
        std::string url = base + "/sharing/rest/content/items/" + id + suffix;
        std::string query;
        // The token is chosen for the bare address, before a query is attached, and encoded
        // because a character such as & or + would change the query. Token a+b with f=json gives
        // ?token=a%2Bb&f=json, no token gives ?f=json, and with neither the URL stays without a
        // question mark.
        if (const auto token = token_for_url(*state_, url); !token.empty()) query = "token=" + url_encode(token);
        if (!extra_query.empty()) query += (query.empty() ? "" : "&") + extra_query;
        return query.empty() ? url : url + "?" + query;
    }
    // debug_text must be a format string with a place for the path; it is checked only at run time
    // because it arrives as an argument. A file that is already gone counts as no error and logs
    // nothing.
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
    // Can come back without a value, which the redirect step turns into an empty status before
    // comparing.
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
    // sdk_path_out matters after a false result too: the redirect step inspects the file it names
    // for export metadata.
    bool try_sdk_fallback(const std::string& download_path, const std::string& log_context,
                          const char* cancelled_outcome, std::optional<std::string>& sdk_path_out);
    // This and the two steps after it must leave by throwing, since run() has no return value of
    // its own behind them.
    [[noreturn]] void outer_sdk_fallback(const std::exception& e);
    [[noreturn]] void handle_inner_exception(const std::exception& e);
    [[noreturn]] void handle_fallthrough();
    // A passing refusal (429, 503): noted with its wait and queued for a later attempt, whatever
    // the turn; the item fails for it only when no attempt is left to take it.
    [[noreturn]] void hand_on_refusal(const Refusal& refusal, const std::string& outcome);

    StatePtr state_;
    ConfigPtr config_;
    PortalItem item_;
    std::string folder_for_path_;
    // 1 is the first attempt. In the redirect step a plain failure is queued again only on that
    // turn, and later turns make it final.
    int turn_;
    std::optional<std::string> export_item_id_;
    // No value means the item's data held an explicit null. The value 1 is also what remains when
    // no size could be found, so it does not prove a one-byte item.
    std::optional<std::int64_t> item_size_ = 1;
    bool conn_problem_ = false;
};

}  // namespace vellumir::harvest::static_route
