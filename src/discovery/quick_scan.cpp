// The default search and the quick scan: one organization-wide content search made twice and
// merged by item id (the portal's index answers a large search a little differently each time),
// with whole-attempt retries along a back-off.

#include "discovery/scan_detail.hpp"

#include "companions/net/retry_after.hpp"
#include "companions/text/redact.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vellumir::discovery::detail {

namespace {

constexpr int kAttempts = 6;
constexpr double kRateLimitWait = 60;

}  // namespace

Items _search_default(const StatePtr& state, const BackupConfig& config) {
    if (config.full_scan) return _deep_scan(state, config);
    return _quick_scan(state, config);
}

Items _quick_scan(const StatePtr& state, const BackupConfig& config) {
    auto& log = module_logger();
    std::string query = _owner_search_clause(config);
    if (query.empty()) query = "!owner:esri_*";

    // Reads the portal connection when it runs: a connection replaced between attempts is used.
    auto search = [state, query]() -> Items {
        auto gis = state->gis.get();
        if (!gis) throw std::runtime_error("the run has no portal connection");
        return gis->content_search(query, {}, kMaxItems);
    };

    Items result;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // An outage must end as an outage, not as an empty organization.
        _check_discovery_budget(state, "quick_scan retry loop");
        try {
            auto first = _call_with_timeout(search, "quick_scan search 1", _API_TIMEOUT, state);
            auto second = _call_with_timeout(search, "quick_scan search 2", _API_TIMEOUT, state);
            if (!first && !second) throw QueryTimeoutError("Query timed out");
            Items a = first ? std::move(*first) : Items{};
            Items b = second ? std::move(*second) : Items{};
            _warn_if_capped(state, "the quick scan", static_cast<std::int64_t>(std::max(a.size(), b.size())), 10000,
                            std::string("Re-run with the Deep scan option to capture all items."));
            // One item per id: the first position among both searches, search 2's object.
            for (auto& item : b) a.push_back(std::move(item));
            result = unique_by_id(std::move(a));
            return _apply_standard_filters(state, config, std::move(result));
        } catch (const ConfigurationError&) {
            throw;
        } catch (const std::exception& e) {
            const std::string text = e.what();
            // The portal's Retry-After, where it asks for longer than the pause or back-off step.
            const auto asked = retry_after_of(e);
            double wait;
            if (is_rate_limit_text(text)) {
                wait = retry_wait(kRateLimitWait, asked);
                const std::string msg = fmt::format("quick_scan: outer rate-limit retry {}/{} - waiting {}s before retry.",
                                                    attempt + 1, kAttempts, seconds_text(wait));
                print_console(state, msg);
                log.info(msg);
            } else {
                wait = retry_wait(kQueryBackoff[std::min(attempt, 5)], asked);
                const std::string msg = fmt::format("quick_scan failed (attempt {}/{}): {}; retrying in {}s.", attempt + 1,
                                                    kAttempts, _sanitize_error(e), seconds_text(wait));
                print_console(state, msg);
                log.warning(sanitize_for_log(msg));
            }
            if (_cancellable_sleep(wait, state, 5)) return _apply_standard_filters(state, config, std::move(result));
        }
    }
    _fail_and_exit(state, "Could not query items after several attempts.");
}

}  // namespace vellumir::discovery::detail
