// The item search paged straight from the portal's REST API on the discovery thread: one owner's
// items for the deep scan (token renewal on refusals, its own doubling back-off, never a silent
// truncation), and the organization-wide sweep (Retry-After honoured, each page announced).

#include "discovery/scan_detail.hpp"

#include "companions/net/http_failure.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/net/trusted_host.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/text/redact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vellumir::discovery::detail {

namespace {

// Reads search results page by page in two separate loops that share send_get, kept_results and
// whole_number. OwnerScan keeps its position, token and counters in members: run repeats
// one_request until a Turn says the owner is complete or given up, and finished pages go straight
// into the caller's list. The organization-wide sweep keeps its state in locals and returns its
// records only at the end, so an exception discards what it had gathered. Both follow nextStart
// and refuse one that does not move forward, since that would read the same page again.
constexpr int kMaxRetries = 20;
// Counted afresh for each page of the sweep, not over the whole sweep.
constexpr int kSweepPageAttempts = 4;

// What a page answer that does not have the expected form is raised as.
class UnexpectedAnswer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string error_message(const RawRecord& error) {
    if (!error.is_object()) return {};
    const auto it = error.find("message");
    if (it == error.end() || it->is_null()) return {};
    return text_of(*it);
}

// A missing or null member gives the fallback, while a member of another type raises, so a
// malformed answer is not mistaken for the last page.
long long whole_number(const RawRecord& body, const char* key, long long fallback) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return fallback;
    if (!it->is_number()) throw UnexpectedAnswer(fmt::format("the search answer's '{}' is not a number", key));
    return json_integer(*it).value_or(fallback);  // out of range: unknown, as a missing one
}

// The answer's text for an excerpt: the body as received, read as UTF-8.
std::string excerpt(const HttpResponse& resp) { return utf8_prefix(resp.body, 200); }

// A page's results as the scans keep them: copies made once the page is parsed, so the kept
// records never sit among the page's own memory, which is freed when the page is done (kept in
// between, they would hold that freed memory resident).
std::vector<ItemJson> kept_results(const RawRecord& body) {
    std::vector<ItemJson> kept;
    // Missing or null results count as an empty page; the callers decide what an empty page means.
    if (const auto results = body.find("results"); results != body.end() && !results->is_null()) {
        if (!results->is_array()) throw UnexpectedAnswer("the search answer's results are not a list");
        kept.reserve(results->size());
        for (const auto& r : *results) kept.push_back(scanned_record(r));
    }
    return kept;
}

std::string search_url(const StatePtr& state) {
    auto gis = state->gis.get();
    if (!gis) throw std::runtime_error("the run has no portal connection");
    return gis->url() + "/sharing/rest/search";
}

HttpResponse send_get(const StatePtr& state, const std::string& url, const Params& params) {
    if (!state->session) throw std::runtime_error("the run has no HTTP session");
    HttpRequest req;
    req.url = url;
    req.params = params;
    req.connect_timeout = tunables().search_connect_timeout;
    req.read_timeout = tunables().search_read_timeout;
    return state->session->request(req);
}

// One owner's scan: the request parameters, the counters and the back-off of one call.
class OwnerScan {
public:
    // all_items is held by reference and must outlive the scan. The token is read from the run
    // once here; later ones come in through renew.
    OwnerScan(const StatePtr& state, const Owner& owner, std::vector<ItemJson>& all_items)
        : state_(state), name_(owner.username), all_items_(all_items) {
        params_ = {{"q", owner_term(owner.username)},
                   {"num", "100"},
                   {"start", "1"},
                   {"sortField", "modified"},
                   {"sortOrder", "desc"},
                   {"f", "json"},
                   {"token", state->global_token.get()}};
    }

    bool run();

private:
    // Next asks run for another request, which may be the following page or the same one again,
    // depending on whether start was moved. True means the owner was read to the end, False that
    // it was given up.
    enum class Turn { Next, True, False };

    void wait(double seconds) {
        if (_cancellable_sleep(seconds, state_, 5)) throw CancelledInterrupt("Cancelled during item discovery");
    }
    // The back-off's step, or what the portal asked with Retry-After when that is longer.
    void wait_backoff(std::optional<double> asked = std::nullopt) {
        wait(retry_wait(backoff_, asked));
        // Doubled after the wait, so the scan's own steps are 10, 20, 40, 80, 160 and then 300
        // seconds. The cap applies to the stored step.
        backoff_ = std::min(backoff_ * 2, 300.0);
    }
    // A new token goes into this scan's parameters and into the run's shared token, so requests
    // built later from the shared one use it too. When renewal fails or gives an empty token the
    // old one stays, and the caller's retry counter limits how often this repeats.
    void renew(const std::string& source) {
        try {
            const std::string fresh = renew_token(state_, source);
            if (!fresh.empty()) {
                set_param(params_, "token", fresh);
                state_->global_token.set(fresh);
            }
        } catch (const std::exception& e) {
            log().warning(sanitize_for_log(fmt::format("Could not refresh token for {}: {}", name_, _sanitize_error(e))));
        }
        sleep_for(kRenewalPause);  // a plain pause: the renewal itself is bounded
    }
    // Ends this owner only: run returns false and nothing is raised. Records of pages already read
    // stay in the caller's list.
    Turn give_up(const std::string& message) {
        log().error(sanitize_for_log(message));
        return Turn::False;
    }
    logging::Logger& log() { return module_logger(); }

    Turn one_request();

    StatePtr state_;
    std::string name_;
    std::vector<ItemJson>& all_items_;
    Params params_;
    // Kept beside the "start" parameter as a number, so that nextStart can be compared with it;
    // the two must change together.
    long long start_ = 1;
    double backoff_ = 10;
    // Counts failed requests and is cleared by an answer that gets past the rate-limit and
    // authorization checks.
    int retry_count_ = 0;
    // This counter and the next one cover refusals that arrive with HTTP 200. Such an answer has
    // already cleared retry_count_, which therefore could not limit them. Neither is cleared
    // between pages, so both add up over the whole owner.
    int embedded_count_ = 0;
    int expiry_count_ = 0;
};

bool OwnerScan::run() {
    for (;;) {
        // The cancel and budget checks stand outside the try block, so what they throw leaves the
        // scan instead of being counted as a failed request and retried.
        if (_is_cancelled(state_)) throw CancelledInterrupt("Cancelled during item discovery");
        _check_discovery_budget(state_, fmt::format("per-user scan ({})", name_));
        Turn turn;
        try {
            turn = one_request();
        } catch (const ConfigurationError&) {
            throw;
        } catch (const std::exception& e) {
            const std::string error = _sanitize_error(e);
            // The count is raised before the test, so the 20th failure gives up without another
            // wait.
            if (++retry_count_ >= kMaxRetries) {
                give_up(fmt::format("Max retries ({}) exceeded for {} due to {}. Skipping remaining items for this user.",
                                    kMaxRetries, name_, error));
                return false;
            }
            // Built before wait_backoff, which doubles the step; built afterwards, the message
            // would name the next wait instead of this one.
            const std::string msg = fmt::format("Item scan request failed for {}: {} (attempt {}/{}); retrying in {}s.",
                                                name_, error, retry_count_, kMaxRetries, seconds_text(backoff_));
            log().error(sanitize_for_log(msg));
            print_console(state_, msg);
            wait_backoff();
            continue;
        }
        if (turn == Turn::True) return true;
        if (turn == Turn::False) return false;
    }
}

OwnerScan::Turn OwnerScan::one_request() {
    const std::string url = search_url(state_);
    // A copy, so that dropping the token for this request leaves it in params_.
    Params params = params_;
    // The token goes only where the trusted-host rule lets it.
    if (!should_add_token_to_portal_call(url, state_->portal_url)) std::erase_if(params, [](const auto& kv) { return kv.first == "token"; });
    const HttpResponse resp = send_get(state_, url, params);
    const int status = resp.status;

    // Status 400 is handled with 429 because a rate limit is recognised by the words in the body
    // as well as by the status. The attempt is counted before the body is read.
    if (status == 400 || status == 429) {
        if (++retry_count_ >= kMaxRetries)
            return give_up(fmt::format("Max retries ({}) exceeded for {}. Skipping remaining items for this user.",
                                       kMaxRetries, name_));
        // Retry-After is consulted for 429 only; a 400 waits for the scan's own step.
        const auto asked = status == 429 ? retry_after_of(resp) : std::nullopt;
        RawRecord body;
        try {
            body = parse_answer<RawRecord>(resp.body);
        } catch (const RawRecord::parse_error& e) {
            // A body that is not JSON cannot show whether this was a rate limit, so it is logged
            // and the same page is asked for again.
            log_http_failure(log(), fmt::format("scan_owner_items:{}:non_json_on_error_status", name_),
                             HttpFailure{"GET", resp.url, &resp, &e, std::nullopt});
            wait_backoff(asked);
            return Turn::Next;
        }
        // Without an error object the message is empty, the phrase test fails, and the answer goes
        // on to the status check below, which gives the owner up.
        const std::string message =
            body.is_object() && body.contains("error") ? error_message(body["error"]) : std::string();
        if (message.find("Too many requests") != std::string::npos) {
            warn_and_print(state_, fmt::format("Portal rate-limited on item scan for {} (attempt {}/{}); waiting {}s.",
                                               name_, retry_count_, kMaxRetries, seconds_text(retry_wait(backoff_, asked))));
            wait_backoff(asked);
            return Turn::Next;
        }
        // Any other answer with these statuses is not a rate limit: reported below.
    }
    // Retried with a renewed token after the short renewal pause; the back-off step is neither
    // used nor raised. The attempts share retry_count_ with rate limits and failed requests, so a
    // mix of them reaches the limit together.
    if (status == 401 || status == 403) {
        if (++retry_count_ >= kMaxRetries)
            return give_up(fmt::format("Max retries ({}) exceeded for {} (HTTP {} - auth). Items for this user will be "
                                       "missing.",
                                       kMaxRetries, name_, status));
        log().warning(sanitize_for_log(fmt::format("HTTP {} for {}; refreshing token and retrying (attempt {}/{})", status,
                                                   name_, retry_count_, kMaxRetries)));
        renew(fmt::format("per-owner {} retry", status));
        return Turn::Next;
    }

    // Past the refusals, so the next one starts again at attempt 1 with a 10-second step: 19
    // refusals followed by an accepted answer leave no trace.
    backoff_ = 10;
    retry_count_ = 0;

    // Statuses not handled above, 5xx among them, end the owner at once without a retry.
    if (status != 200)
        return give_up(fmt::format("Unexpected status {}: {}", status, excerpt(resp)));

    RawRecord body;
    try {
        body = parse_item_page<RawRecord>(resp.body);
    } catch (const RawRecord::parse_error& e) {
        log_http_failure(log(), fmt::format("scan_owner_items:{}:non_json_on_200", name_),
                         HttpFailure{"GET", resp.url, &resp, &e, std::nullopt});
        return give_up(fmt::format("Non-JSON response for {} search: {}", name_, excerpt(resp)));
    }
    if (!body.is_object()) throw UnexpectedAnswer("the search answer is not a JSON object");

    // An HTTP 200 answer can still carry an error in its body, so this is tested before the
    // results are read.
    if (const auto err = body.find("error"); err != body.end() && truthy(*err)) {
        const RawRecord code = err->is_object() && err->contains("code") ? (*err)["code"] : RawRecord(0);
        // A code that is not an integer, or does not fit an int, becomes -1 and so cannot be taken
        // for one of the token codes below.
        const int code_n = code.is_number_integer() ? json_integer<int>(code).value_or(-1) : -1;
        const std::string message = error_message(*err);
        if (code_n == 498 || code_n == 499) {
            if (++expiry_count_ >= kMaxRetries)
                return give_up(fmt::format("Token expired for {} after {} refresh attempts. Skipping.", name_, kMaxRetries));
            log().warning(sanitize_for_log(fmt::format("Token expired for {} (code {}); refreshing and retrying (attempt {}/{})",
                                                       name_, code_n, expiry_count_, kMaxRetries)));
            renew(fmt::format("per-owner {} retry", code_n));
            return Turn::Next;
        }
        if (message.find("Too many requests") != std::string::npos) {
            if (++embedded_count_ >= kMaxRetries)
                return give_up(fmt::format("Max retries ({}) exceeded for {} (embedded rate limit). Skipping remaining "
                                           "items for this user.",
                                           kMaxRetries, name_));
            // Attempts 1 to 5 wait 10, 20, 40, 80 and 160 seconds. From attempt 6 the exponent
            // stays at 5, and 10 * 32 = 320 is cut to 300. The step comes from the counter because
            // backoff_ was reset above.
            const double wait_s = std::min(300.0, 10.0 * std::pow(2.0, std::min(embedded_count_ - 1, 5)));
            warn_and_print(state_, fmt::format("Portal rate-limited on item scan for {} (embedded HTTP 200; attempt {}/{}); "
                                               "waiting {}s.",
                                               name_, embedded_count_, kMaxRetries, seconds_text(wait_s)));
            wait(wait_s);
            return Turn::Next;
        }
        return give_up(fmt::format("ArcGIS error for {}: code={} msg={}", name_, text_of(code), _sanitize_error(message)));
    }

    // Both numbers and the page's results are read before anything is appended. Each of these
    // steps can raise, and run then asks for the same page again, so appending earlier would leave
    // duplicates in the caller's list.
    const long long total = whole_number(body, "total", 0);
    const long long next_start = whole_number(body, "nextStart", -1);
    const long long start = start_;
    std::vector<ItemJson> page = kept_results(body);
    const std::size_t count = page.size();
    for (auto& r : page) all_items_.push_back(std::move(r));
    if (count == 0) {
        // An empty page is the normal end when no nextStart is given or the total is 0, as for an
        // owner without items. With total=250 and nextStart=101 the portal still promises results,
        // so the owner counts as failed rather than complete.
        if (next_start != -1 && total > 0)
            return give_up(fmt::format("Empty results for {} at start={} despite nextStart={}, total={}. Treating as "
                                       "failure to avoid silent truncation.",
                                       name_, start, next_start, total));
        return Turn::True;
    }
    // A missing nextStart was read as -1, so it ends the scan here as a completed one. This comes
    // before the progress test, which would otherwise report the last page as stuck.
    if (next_start <= 0) return Turn::True;
    // With start=101, a nextStart of 101 or less would repeat results already appended and could
    // loop without end. This page's own records have been kept by now.
    if (next_start <= start)
        return give_up(fmt::format("Paging did not advance for {} at start={} (nextStart={}, total={}). Treating as "
                                   "failure to avoid reading the same page again.",
                                   name_, start, next_start, total));
    start_ = next_start;
    set_param(params_, "start", std::to_string(next_start));
    return Turn::Next;
}

}  // namespace

bool _scan_owner_items(const StatePtr& state, const Owner& owner, std::vector<ItemJson>& all_items) {
    return OwnerScan(state, owner, all_items).run();
}

std::vector<ItemJson> _supplemental_content_search_via_rest(const StatePtr& state, const std::string& query,
                                                            int max_items) {
    // Fetched once and used for the URL of all pages. The sweep does not renew the token itself.
    auto gis = state->gis.get();
    if (!gis) throw std::runtime_error("the run has no portal connection");
    std::string url = gis->resturl();
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/search";
    // The redacted form is for error texts; requests use the full URL.
    const std::string shown = redact_url(url);

    auto wait = [&](double seconds, double chunk) {
        if (_cancellable_sleep(seconds, state, chunk)) throw CancelledInterrupt("Cancelled during orgwide supplement search");
    };
    auto announce = [&](const std::string& msg, bool warning) {
        if (warning)
            module_logger().warning(sanitize_for_log(msg));
        else
            module_logger().info(sanitize_for_log(msg));
        print_console(state, msg);
    };

    std::vector<ItemJson> records;
    long long start = 1;
    int page = 0;
    while (start != -1 && static_cast<long long>(records.size()) < max_items) {
        ++page;
        if (_is_cancelled(state)) throw CancelledInterrupt("Cancelled during orgwide supplement search");
        // The last page asks only for what is still wanted: with max_items 250 the full pages
        // request 100, 100 and then 50.
        const long long num = std::min<long long>(100, max_items - static_cast<long long>(records.size()));
        // Rebuilt for each page, so a token changed in the run meanwhile is picked up at the next
        // page. The attempts within one page reuse the same parameters.
        Params params{{"q", query}, {"num", std::to_string(num)}, {"start", std::to_string(start)}, {"f", "json"}};
        if (should_add_token_to_portal_call(url, state->portal_url)) params.emplace_back("token", state->global_token.get());

        // Empty until a usable answer has been parsed; the attempt loop runs while it is empty.
        std::optional<RawRecord> body;
        for (int attempt = 1; attempt <= kSweepPageAttempts && !body; ++attempt) {
            // Declared outside the try block so that the handler can pass the answer to
            // unavailable_wait. If send_get threw, it is still a default-constructed response.
            HttpResponse resp;
            try {
                resp = send_get(state, url, params);
                if (resp.status == 429) {
                    // A missing header is read as 30 seconds. This branch uses up an attempt like
                    // the others.
                    const int seconds = retry_after_wait(resp.header("retry-after").value_or("30"), 30);
                    announce(fmt::format("  Orgwide sweep page {}: rate-limited (HTTP 429, attempt {}/{}); waiting {}s "
                                         "per Retry-After.",
                                         page, attempt, kSweepPageAttempts, seconds),
                             true);
                    wait(seconds, 5);
                    continue;
                }
                // Thrown inside the try block so that an HTTP error takes the same retry path as a
                // failed connection or an unreadable body.
                if (resp.status >= 400)
                    throw HttpError(HttpFailureKind::HttpStatus,
                                    fmt::format("{} {} Error for url: {}", resp.status,
                                                resp.status < 500 ? "Client" : "Server", shown),
                                    resp.status);
                body = parse_item_page<RawRecord>(resp.body);
            } catch (const std::exception& e) {
                if (attempt == kSweepPageAttempts) throw;
                // The wait handed over grows with the attempt: 5, 10, then 15 seconds. The fourth
                // failure has already been rethrown.
                const int seconds = static_cast<int>(unavailable_wait(resp, 5 * attempt));
                announce(fmt::format("  Orgwide sweep page {}: HTTP error (attempt {}/{}): {}; retrying in {}s.", page,
                                     attempt, kSweepPageAttempts, _sanitize_error(e), seconds),
                         true);
                wait(seconds, 2);
                continue;
            }
            // Outside the try block, so an answer of the wrong shape ends the sweep at once
            // instead of being retried.
            if (!body->is_object()) throw UnexpectedAnswer("the search answer is not a JSON object");
            if (const auto err = body->find("error"); err != body->end()) {
                if (!err->is_object()) throw UnexpectedAnswer("the search answer's error is not an object");
                std::string message = server_words(error_message(*err));
                if (!err->contains("message")) message = "REST error";
                if (attempt == kSweepPageAttempts) throw std::runtime_error(sanitize_for_log("Search API error: " + message));
                const int seconds = 5 * attempt;
                announce(fmt::format("  Orgwide sweep page {}: REST error '{}' (attempt {}/{}); retrying in {}s.", page,
                                     message, attempt, kSweepPageAttempts, seconds),
                         true);
                // Must be emptied before the next round: a filled body ends the attempt loop, and
                // the error answer would then be read as a page of results.
                body.reset();
                wait(seconds, 2);
            }
        }
        // Reached with an empty body only when the last attempt was answered with 429; other
        // failures on that attempt have already thrown from the loop.
        if (!body)
            throw std::runtime_error(fmt::format("Supplement search page {} failed after {} attempts", page, kSweepPageAttempts));

        std::vector<ItemJson> kept = kept_results(*body);
        const std::size_t count = kept.size();
        for (auto& r : kept) records.push_back(std::move(r));
        announce(fmt::format("  Orgwide sweep page {}: {} items ({} total so far)", page, count, records.size()), false);
        const long long next = whole_number(*body, "nextStart", -1);
        // Zero, a negative value or a missing nextStart marks the last page. An empty page does
        // not end the sweep by itself; it goes on while nextStart moves forward.
        if (next <= 0) break;
        // Raised rather than ending quietly, so a sweep that is stuck is not returned as a
        // complete one.
        if (next <= start)
            throw std::runtime_error(fmt::format("Supplement search page {} failed: nextStart {} does not move past start {}",
                                                 page, next, start));
        start = next;
    }
    announce(fmt::format("  Orgwide sweep complete: {} items across {} page(s).", records.size(), page), false);
    return records;
}

}  // namespace vellumir::discovery::detail
