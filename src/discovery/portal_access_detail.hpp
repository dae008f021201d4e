#pragma once
// The discovery deliverable's portal access layer, for its sibling files and tests: cancellation
// and the discovery budget, query retries, direct REST requests and paging, the organization
// records export, and the user and group listings.

#include "companions/run/config.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/item/portal_item.hpp"
#include "companions/net/session.hpp"
#include "companions/run/state.hpp"
#include "discovery/portal_access.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellumir::discovery::detail {

using StatePtr = std::shared_ptr<BackupState>;
// A record exactly as the portal sent it, members in the order received.
using RawRecord = nlohmann::ordered_json;

// The module's own logger.
logging::Logger& module_logger();

// One console line (redacted), through the host's hook when the run has one.
void print_console(const StatePtr& state, std::string_view text);
// Logs `text` at warning level and prints it in the same words.
void warn_and_print(const StatePtr& state, const std::string& text);

// A number of seconds as the messages show it: "3600" for a whole number, "0.5" otherwise.
std::string seconds_text(double seconds);

// An error's text with secrets masked, safe for the log, the console and reports.
std::string _sanitize_error(const std::exception& err);
std::string _sanitize_error(std::string_view err);

// Prints and logs `message` (critical), removes the run's backup folder and raises
// ConfigurationError(message). Never returns.
[[noreturn]] void _fail_and_exit(const StatePtr& state, const std::string& message);

// Stops the run through _fail_and_exit when discovery has waited more than the budget since
// discovery_start_time (a start time of 0 or less means discovery never recorded one).
void _check_discovery_budget(const StatePtr& state, const std::string& context = "");
// Publishes `message` as the phase of a scheduled run; never fails the caller.
void _set_retry_status(const StatePtr& state, const std::string& message);

// ---- Query retries and capped results ----

// What an empty search answer is raised as.
class QueryTimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr double kQueryBackoff[] = {10, 30, 60, 120, 300, 300};
inline constexpr double kQueryRateLimitPause = 60;

void announce_query_failure(const StatePtr& state, int attempt, int max_attempts, const std::exception& error,
                            bool rate_limited, double wait);

// The outer retry loop around one content search. Answers the search's result; none only when
// max_attempts is 0 or less. Raises the last error when every attempt failed. `before_attempt`,
// when given, runs first at each attempt (a step that may be abandoned stops there).
template <class F>
auto _retry_query(const std::shared_ptr<PortalClient>& /*gis: the search already holds it*/, F query_func,
                  int max_attempts = 6, const StatePtr& state = nullptr,
                  const std::function<void()>& before_attempt = {})
    -> std::optional<typename unwrap_optional<std::invoke_result_t<F&>>::type> {
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        if (before_attempt) before_attempt();
        if (state && state->_cancelled.load()) throw CancelledInterrupt("Cancelled during content.search");
        if (state) _check_discovery_budget(state, "content.search retry loop");
        try {
            auto result = _call_with_timeout(query_func, "content.search", _API_TIMEOUT, state);
            if (!result) throw QueryTimeoutError("Query timed out");
            return result;
        } catch (const std::exception& e) {
            const bool rate_limited = is_rate_limit_text(e.what());
            // A longer Retry-After than the pause (a throttled or unavailable portal's) is waited out.
            const double wait =
                retry_wait(rate_limited ? kQueryRateLimitPause : kQueryBackoff[attempt < 5 ? attempt : 5], retry_after_of(e));
            announce_query_failure(state, attempt, max_attempts, e, rate_limited, wait);
            if (_cancellable_sleep(wait, state, 5)) throw CancelledInterrupt("Cancelled during content.search");
            if (attempt >= max_attempts - 1) throw;
        }
    }
    return std::nullopt;
}

// Adds a discovery warning when a query's result count reached the portal's per-query cap.
void _warn_if_capped(const StatePtr& state, const std::string& source_label, std::int64_t count,
                     std::int64_t cap = 10000, const std::optional<std::string>& mitigation = std::nullopt);

// The item id of one search result, read only from the record it already holds.
std::optional<std::string> _item_id_from_result(const nlohmann::json& it);
std::optional<std::string> _item_id_from_result(const PortalItem& it);

// ---- Settings tests shorten ----

struct Tunables {
    double listing_page_timeout = 30.0;  // one figure for connecting and reading, user and group pages
    int user_max_pages = 500;            // pages of one user enumeration at most
    double search_connect_timeout = 10.0;  // the item search pagers (per-owner scan, org-wide sweep)
    double search_read_timeout = 60.0;
};
Tunables& tunables();

// ---- Token renewal ----

// How a forced renewal is obtained; create_token(state, source, true, true) unless a test
// replaced it. Answers "" when no new token was obtained.
using TokenRenewer = std::function<std::string(const StatePtr&, const std::string& source)>;
void set_token_renewer(TokenRenewer renewer);  // empty: back to create_token
std::string renew_token(const StatePtr& state, const std::string& source);
// The pause after a forced renewal before the request is tried again.
inline constexpr double kRenewalPause = 2;

// ---- Direct REST requests and paging ----

struct RequestTimeout {
    double connect = 30.0;
    double read = 30.0;
    RequestTimeout(double both) : connect(both), read(both) {}  // NOLINT: a single figure limits both
    RequestTimeout(double c, double r) : connect(c), read(r) {}
};

// Sets the query parameter `name` in place, or appends it when absent.
void set_param(Params& params, const std::string& name, const std::string& value);
// Python's truthiness of a JSON value, as "present and not empty" reads it.
bool truthy(const RawRecord& v);
// A text value as it is, any other value as its JSON.
std::string text_of(const RawRecord& v);

// The "Retry-After" header as whole seconds clamped to 1-300; `fallback` when missing or not whole.
// An HTTP date waits until then (at most 300 s), never less than `fallback`.
int retry_after_wait(const std::optional<std::string>& header, int fallback = 60);
// The back-off step `own_wait` of an answer that failed, longer where a 503 asked for longer.
double unavailable_wait(const HttpResponse& resp, double own_wait);

// The first `n` characters of UTF-8 text (never cutting a character in two).
std::string utf8_prefix(const std::string& text, std::size_t n);

// One GET that renews the token once when the portal refuses it. The token sent is the one the
// portal connection holds; the caller's parameters are not changed.
HttpResponse _rest_get(const StatePtr& state, const std::string& url, const Params& params,
                       RequestTimeout timeout = 30.0);

// Pages through start/num/nextStart, soft-failing: answers the records gathered, and leaves a
// "Metadata export incomplete: ..." discovery warning when the listing stopped early.
std::vector<RawRecord> _paginate_rest(const StatePtr& state, const std::string& url, const std::string& results_key,
                                      const Params& extra_params = {});

// ---- Organization records export ----

// Saves self.json, users.json and groups.json beside the backup and sets org_id; never raises
// for a portal, network, JSON or file failure.
void _export_org_metadata(const StatePtr& state, const BackupConfig& config);

// JSON text indented by 2, ": " after keys, non-ASCII escaped, no line end after the last bracket.
std::string to_indented_json(const RawRecord& value);
// Writes `value` (or an array of `records`) in that form, replacing the file atomically.
void write_json_file(const std::filesystem::path& path, const RawRecord& value);
void write_json_records(const std::filesystem::path& path, const std::vector<RawRecord>& records);

// ---- Organization user listing ----

struct Owner {
    std::string username;
};

// Every user of the organization, complete, or the run is stopped. The raw records of the
// complete listing (system accounts included) go to the state's `complete_user_dicts`.
std::vector<Owner> _list_org_users_via_rest(const StatePtr& state, const std::string& query = "",
                                            bool exclude_system = true);

// One user looked up through the portal connection with a small rate-limit budget; none when
// the user is unknown, after a failure, or on cancellation.
std::optional<PortalUser> _users_get_with_retry(const StatePtr& state, const std::string& username,
                                                int max_retries = 5);

// ---- Organization group listing ----

// A group from the REST listing, standing in for the portal client's group object.
class RestGroupShim {
public:
    RestGroupShim(RawRecord raw, StatePtr state);

    std::string id;
    std::string title;
    std::string owner;

    const RawRecord& raw() const { return raw_; }
    // The group's items (at most max_items); an empty list with a discovery warning when the
    // group cannot be read.
    std::vector<PortalItem> content(int max_items = 10000) const;

private:
    StatePtr state_;
    RawRecord raw_;
};

// Every group of the organization, or what could be loaded with a discovery warning.
std::vector<RestGroupShim> _list_org_groups_via_rest(const StatePtr& state, const std::string& query = "",
                                                     int max_pages = 500);

// ---- Memory pressure probe ----

// The three memory readings the probe needs, in bytes. Failures raise.
class MemoryProbe {
public:
    virtual ~MemoryProbe() = default;
    virtual std::uint64_t rss_bytes() = 0;        // this process's resident memory
    virtual std::uint64_t total_bytes() = 0;      // the machine's physical memory
    virtual std::uint64_t available_bytes() = 0;  // memory available to new work
};
// Answers the probe, or null when none is available on this system.
using MemoryProbeLoader = std::function<std::shared_ptr<MemoryProbe>()>;
void set_memory_probe_loader(MemoryProbeLoader loader);  // empty: the /proc reader
// The "<key>: <n> kB" figure of /proc status-style text (/proc/meminfo, /proc/self/status), in
// bytes; none when the key is absent. A figure that is not a number raises.
std::optional<std::uint64_t> proc_kb_bytes(std::istream& text, const std::string& key);

}  // namespace vellumir::discovery::detail
