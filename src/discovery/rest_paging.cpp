// Direct portal REST calls: one GET with a single token renewal, and the soft-failing pager over
// start/num/nextStart that the organization records export uses.

#include "discovery/portal_access_detail.hpp"

#include "companions/runtime/clock.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/net/http_failure.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/text/ascii.hpp"
#include "companions/net/trusted_host.hpp"
#include "companions/text/redact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vellumir::discovery::detail {

namespace {

// Tested at the top of each round of _paginate_rest, so a request or wait already begun can run
// past it. The messages there spell out 1800 themselves, as they do the 5 repeats and 2 renewals,
// and must change along with these constants.
constexpr double kPagerCapSeconds = 1800;
constexpr int kPagerRepeats = 5;
constexpr long long kPagerPageSize = 100;
constexpr int kPagerRenewals = 2;

// Removes each pair of that name, not just the first, so no second token stays behind in the list.
void drop_param(Params& params, const std::string& name) {
    std::erase_if(params, [&](const auto& kv) { return kv.first == name; });
}

// For messages only: the number 498 and the string "498" both read as 498, without quotes.
std::string code_text(const RawRecord& code) {
    if (code.is_string()) return code.get<std::string>();
    return code.dump();
}

// Gives -1 for anything but a JSON integer, including a quoted "498". Since -1 matches none of the
// codes tested below, such a reply is handled as an ordinary error and not as a token refusal.
int code_number(const RawRecord& code) {
    return code.is_number_integer() ? json_integer<int>(code).value_or(-1) : -1;
}

std::string message_text(const RawRecord& err) {
    auto it = err.find("message");
    if (it == err.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

std::string utf8_prefix(const std::string& text, std::size_t n) {
    std::size_t i = 0, chars = 0;
    while (i < text.size() && chars < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many bytes the character takes. A byte that is no valid lead
        // counts as one character of one byte, so the loop moves on through malformed text too.
        // For "aéb" and n = 2, "a" takes 1 byte and "é" takes 2, so the first 3 bytes are kept.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // Keeps the index inside the text when the last character is cut short.
        i = std::min(text.size(), i + len);
        ++chars;
    }
    return text.substr(0, i);
}

void set_param(Params& params, const std::string& name, const std::string& value) {
    for (auto& [k, v] : params)
        if (k == name) {
            // Changes the first pair of that name only and keeps its position in the list.
            v = value;
            return;
        }
    params.emplace_back(name, value);
}

std::string text_of(const RawRecord& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

bool truthy(const RawRecord& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    return !v.empty();
}

int retry_after_wait(const std::optional<std::string>& header, int fallback) {
    if (!header) return fallback;
    std::string v = *header;
    const auto b = v.find_first_not_of(" \t");
    if (b == std::string::npos) return fallback;
    v = v.substr(b, v.find_last_not_of(" \t") - b + 1);
    // Skips one leading sign. A sign with nothing after it is not a number and takes the branch
    // below.
    std::size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
    if (i == v.size() || !std::all_of(v.begin() + static_cast<long>(i), v.end(), [](unsigned char c) { return std::isdigit(c); })) {
        // An HTTP date: waited until then, and never less than the pager's own wait.
        const auto until = parse_retry_after(v, wall_now());
        // Any text that is not all digits arrives here, not just dates. One that parse_retry_after
        // cannot read gives the fallback.
        return until ? static_cast<int>(retry_wait(fallback, until)) : fallback;
    }
    // A negative number gets the minimum, so "-5" waits 1 second.
    if (v[0] == '-') return 1;
    const std::string digits = v.substr(i);
    // Seven or more digits go straight to the maximum, which keeps std::stoi within the range of
    // int. Shorter values are clamped: "0" gives 1, "120" stays 120, "999999" gives 300.
    if (digits.size() > 6) return 300;
    return std::clamp(std::stoi(digits), 1, 300);
}

double unavailable_wait(const HttpResponse& resp, double own_wait) {
    // Other statuses, such as 500 or 502, keep the caller's own step even if they carry the
    // header.
    return resp.status == 503 ? retry_wait(own_wait, retry_after_of(resp)) : own_wait;
}

// Sends one request, or two when the first was refused for its token. Any other status goes back
// to the caller unjudged, and a transport failure in either request is raised to the caller.
HttpResponse _rest_get(const StatePtr& state, const std::string& url, const Params& params, RequestTimeout timeout) {
    Params query = params;
    try {
        auto gis = state ? state->gis.get() : nullptr;
        if (!gis) throw std::runtime_error("the run has no portal connection");
        // Replaces a token the caller put in the parameters. When the connection is missing or its
        // token cannot be read, the caller's own token stays in place.
        set_param(query, "token", gis->token());
    } catch (const std::exception&) {
        module_logger().log_exception(logging::DEBUG,
                                      "Could not read fresh token; using whatever token was in params (if any).");
    }
    // The token goes only where the one trusted-host rule allows.
    if (!should_add_token_to_portal_call(url, state ? state->portal_url : std::string())) drop_param(query, "token");

    // A standalone request outside the run's pool: the process-wide proxy settings apply. Not
    // the run's session, so the token's referer is named here.
    auto send = [&] {
        HttpSession standalone(1);
        HttpRequest req;
        req.url = url;
        // The lambda holds query by reference and copies it at each call, so the second send
        // carries the token set after the renewal.
        req.params = query;
        if (state && std::any_of(query.begin(), query.end(), [](const auto& p) { return p.first == "token"; }))
            req.headers = {{"Referer", token_referer(*state)}};
        req.connect_timeout = timeout.connect;
        req.read_timeout = timeout.read;
        return standalone.request(req);
    };

    HttpResponse first = send();
    bool refused = first.status == 401 || first.status == 403;
    // The portal can also refuse a token inside a 200 answer, for example {"error": {"code":
    // 498}}, so the status alone does not settle it.
    if (!refused && first.status == 200) {
        try {
            const auto body = parse_answer<RawRecord>(first.body);
            if (body.is_object()) {
                auto err = body.find("error");
                if (err != body.end() && err->is_object()) {
                    // An error without a code reads as 0, which is not a refusal.
                    const int code = code_number(err->value("code", RawRecord(0)));
                    refused = code == 498 || code == 499;
                }
            }
        } catch (const std::exception&) {
            // A body that is not JSON leaves refused false, and the answer is returned as it came.
            module_logger().log_exception(
                logging::DEBUG,
                fmt::format("Could not parse JSON error code from {} response; assuming non-auth failure.",
                            sanitize_for_log(redact_url(url))));
        }
    }
    if (!refused) return first;

    std::string fresh;
    try {
        fresh = renew_token(state, "_get_with_token_refresh auth retry");
    } catch (const std::exception&) {
        // With no renewal to be had, the caller gets the refused answer itself and can read its
        // status.
        return first;
    }
    // An empty renewal leaves the old token in the query, yet the request is still sent once more.
    // That second answer is returned whatever it says, so there is never a third request.
    if (!fresh.empty() && should_add_token_to_portal_call(url, state->portal_url)) set_param(query, "token", fresh);
    return send();
}

// Each round asks for one page and then retries, stops or takes the records. There are four ways
// out: the last page, an early stop with stop_reason set, a cancellation that returns what was
// gathered without a warning, and an exception for a reply of the wrong shape, which loses the
// records gathered so far.
std::vector<RawRecord> _paginate_rest(const StatePtr& state, const std::string& url, const std::string& results_key,
                                      const Params& extra_params) {
    std::vector<RawRecord> records;
    const std::string shown = sanitize_for_log(redact_url(url));
    const double started = monotonic_now();
    // Set on each early stop and left empty on a normal end; it alone decides whether the
    // discovery warning is added after the loop.
    std::optional<std::string> stop_reason;
    // Positions count from 1: with pages of 100 the usual sequence is 1, 101, 201.
    long long start = 1;
    std::optional<long long> total;  // as the latest page reported it
    // One budget for 429 answers, 5xx answers and rate limits embedded in a 200 answer, so a page
    // that meets a mix of them still gets 5 repeats in total. Renewals are counted apart.
    int repeats = 0;
    int renewals = 0;
    auto& log = module_logger();

    // Shared by 5xx and embedded rate limits: one more repeat, or the stop.
    auto backoff_for = [](int n) { return std::min(10.0 * static_cast<double>(1LL << (n - 1)), 300.0); };

    for (;;) {
        if (state->_cancelled.load()) return records;
        if (monotonic_now() - started > kPagerCapSeconds) {
            stop_reason = "pagination loop exceeded 1800s";
            log.warning(fmt::format("Pagination timed out after 1800s for {}", shown));
            break;
        }

        // Rebuilt on each round so that a token renewed in the round before is picked up from
        // global_token, and because the list is moved into the request below.
        Params params{{"f", "json"},
                      {"token", state->global_token.get()},
                      {"start", std::to_string(start)},
                      {"num", std::to_string(kPagerPageSize)}};
        // A caller's parameter replaces a default of the same name. The token check comes after
        // this, so it also covers a token passed in by the caller.
        for (const auto& [k, v] : extra_params) set_param(params, k, v);
        if (!should_add_token_to_portal_call(url, state->portal_url)) drop_param(params, "token");

        // Stays Parse when none of the status branches below claims the answer, which leaves the
        // statuses under 400.
        enum class Next { Retry, Stop, Parse } next = Next::Parse;
        HttpResponse resp;
        try {
            if (!state->session) throw std::runtime_error("the run has no HTTP session");
            HttpRequest req;
            req.url = url;
            req.params = std::move(params);
            req.connect_timeout = 10;
            req.read_timeout = 30;
            resp = state->session->request(req);

            if (resp.status == 429) {
                if (repeats < kPagerRepeats) {
                    const int n = ++repeats;
                    // Without the header the wait is 60 seconds, otherwise between 1 and 300.
                    // Unlike the 5xx branch, it does not grow with the number of repeats.
                    const int wait = retry_after_wait(resp.header("retry-after"));
                    warn_and_print(state, fmt::format("Portal rate-limited on org metadata fetch ({}, retry {}/5); "
                                                      "waiting {}s per Retry-After.",
                                                      shown, n, wait));
                    // A cancellation during the wait returns the pages already read, as the check
                    // at the top of the loop does.
                    if (_cancellable_sleep(wait, state, 5)) return records;
                    next = Next::Retry;
                } else {
                    stop_reason = "HTTP 429 after rate-limit retries exhausted";
                    log.warning(fmt::format("Rate-limit retries exhausted on {}", shown));
                    print_console(state, fmt::format("WARNING: portal kept rate-limiting org metadata fetch ({}); "
                                                     "giving up after 5 retries.",
                                                     shown));
                    next = Next::Stop;
                }
            } else if (resp.status >= 500 && resp.status <= 599) {
                if (repeats < kPagerRepeats) {
                    const int n = ++repeats;
                    // n runs from 1 to 5, so the steps are 10, 20, 40, 80 and 160 seconds and the
                    // ceiling of 300 is not reached. A 503 can ask for a longer wait.
                    const double wait = unavailable_wait(resp, backoff_for(n));
                    warn_and_print(state, fmt::format("Portal returned HTTP {} on {} (retry {}/5); backing off {}s.",
                                                      resp.status, shown, n, static_cast<int>(wait)));
                    if (_cancellable_sleep(wait, state, 5)) return records;
                    next = Next::Retry;
                } else {
                    stop_reason = fmt::format("HTTP {} after retries exhausted", resp.status);
                    log.warning(fmt::format("Server-error retries exhausted on {}", shown));
                    next = Next::Stop;
                }
            } else if (resp.status == 401 || resp.status == 403) {
                if (renewals < kPagerRenewals) {
                    const int n = ++renewals;
                    log.warning(fmt::format("HTTP {} on {}; refreshing token and retrying (attempt {}/2)", resp.status,
                                            shown, n));
                    try {
                        auto fresh = renew_token(state, "paginate_rest 401/403 retry");
                        // Stored on the state because the next round reads its token there. An
                        // empty answer means no new token was obtained and must not overwrite the
                        // one in use.
                        if (!fresh.empty()) state->global_token.set(fresh);
                    } catch (const std::exception&) {
                        log.log_exception(logging::DEBUG,
                                          fmt::format("Token refresh failed during REST GET retry for {}; retrying "
                                                      "with stale token.",
                                                      shown));
                    }
                    // The pause and the retry follow even when the renewal failed; each try uses
                    // up one of the two renewals either way.
                    sleep_for(kRenewalPause);
                    next = Next::Retry;
                } else {
                    stop_reason = fmt::format("HTTP {} after token refresh", resp.status);
                    log.warning(fmt::format("Token refresh exhausted for {}: HTTP {}", shown, resp.status));
                    next = Next::Stop;
                }
            } else if (resp.status >= 400) {
                // Our own status error text: the listing's URL, never its query string.
                throw HttpError(HttpFailureKind::HttpStatus,
                                fmt::format("{} {} Error for url: {}", resp.status,
                                            resp.status < 500 ? "Client" : "Server", shown),
                                resp.status);
            }
        } catch (const std::exception& e) {
            // Transport failures land here, and so do the other 4xx answers raised just above,
            // such as 404. None of them is repeated: the listing ends with the records it has.
            const std::string err = _sanitize_error(e);
            stop_reason = "HTTP error: " + err;
            log.warning("Org metadata request failed: " + err);
            break;
        }
        if (next == Next::Retry) continue;
        if (next == Next::Stop) break;

        RawRecord body;
        try {
            body = parse_answer<RawRecord>(resp.body);
        } catch (const RawRecord::parse_error& e) {
            // Only a parse error ends the listing softly. The detailed entry goes to the failure
            // log, and the error line below shows at most the first 200 characters of the body.
            log_http_failure(log, "paginate_rest:non_json", HttpFailure{"GET", url, &resp, &e, std::nullopt});
            stop_reason = "non-JSON response";
            log.error(sanitize_for_log(fmt::format("Non-JSON response from {}: {}", shown, utf8_prefix(resp.body, 200))));
            break;
        }
        // Raised rather than recorded as a stop reason, so the caller does not take a partial list
        // for a usable one. The records export catches it and leaves the file concerned unwritten.
        if (!body.is_object()) throw std::runtime_error("unexpected reply from " + shown + ": not a JSON object");

        // A null or empty object under "error" counts as no error, and the page is read as usual.
        if (auto err = body.find("error"); err != body.end() && truthy(*err)) {
            if (!err->is_object()) throw std::runtime_error("unexpected reply from " + shown + ": malformed error member");
            const RawRecord code = err->contains("code") ? (*err)["code"] : RawRecord(0);
            const std::string message = message_text(*err);
            // Matched on the message, in any letter case, and tested before the code, so a
            // throttled answer is waited out instead of using up a renewal.
            if (ascii::lower(message).find("too many requests") != std::string::npos) {
                if (repeats < kPagerRepeats) {
                    const int n = ++repeats;
                    const double wait = backoff_for(n);
                    warn_and_print(state, fmt::format("Portal rate-limited on {} (HTTP 200 with embedded 'Too many "
                                                      "requests', retry {}/5); backing off {}s.",
                                                      shown, n, static_cast<int>(wait)));
                    if (_cancellable_sleep(wait, state, 5)) return records;
                    continue;
                }
                stop_reason = "embedded rate limit after retries exhausted";
                log.warning(fmt::format("Embedded-rate-limit retries exhausted on {}", shown));
                print_console(state, fmt::format("WARNING: portal kept rate-limiting {}; giving up after 5 retries.", shown));
                break;
            }
            const int code_n = code_number(code);
            // Once both renewals are spent, the same codes fall through to the general error below
            // and end the listing.
            if ((code_n == 498 || code_n == 499) && renewals < kPagerRenewals) {
                const int n = ++renewals;
                log.warning(fmt::format("Token expired on {} (code {}); refreshing and retrying (attempt {}/2)", shown,
                                        code_n, n));
                try {
                    auto fresh = renew_token(state, "paginate_rest 498/499 retry");
                    if (!fresh.empty()) state->global_token.set(fresh);
                } catch (const std::exception&) {
                    log.log_exception(logging::DEBUG,
                                      fmt::format("Token refresh failed during paginated REST retry for {}; retrying "
                                                  "with stale token.",
                                                  shown));
                }
                sleep_for(kRenewalPause);
                continue;
            }
            stop_reason = "ArcGIS error " + server_words(fmt::format("code={}: {}", code_text(code), message));
            log.error(sanitize_for_log(fmt::format("ArcGIS error from {}: {}", shown, *stop_reason)));
            break;
        }

        // A reply without the results key counts as an empty page, which ends the loop below as a
        // normal finish.
        std::size_t page_count = 0;
        if (auto it = body.find(results_key); it != body.end()) {
            if (!it->is_array()) throw std::runtime_error("unexpected reply from " + shown + ": records are not a list");
            page_count = it->size();
            for (auto& r : *it) records.push_back(std::move(r));
        }
        // -1 stands for "no further page" and also covers a nextStart that is missing or not an
        // integer.
        long long next_start = -1;
        if (auto it = body.find("nextStart"); it != body.end() && it->is_number_integer())
            next_start = json_integer(*it).value_or(-1);
        if (auto it = body.find("total"); it != body.end() && it->is_number_integer())
            if (const auto n = json_integer(*it, 0)) total = *n;
        // The normal end. The two checks after it therefore run only when the portal points to a
        // further page.
        if (next_start == -1 || page_count == 0) break;
        // A page that points back, or pages past what the portal says it holds, would keep the
        // loop and its memory growing for as long as the portal answers.
        if (next_start <= start) {
            stop_reason = fmt::format("nextStart {} does not advance past start {}", next_start, start);
            log.warning(fmt::format("Paging did not advance for {}: {}", shown, *stop_reason));
            break;
        }
        // One page of slack allows for a listing that grows while it is being read. With a
        // reported total of 250, the loop stops once 350 records are held and yet another page is
        // offered.
        if (total && static_cast<long long>(records.size()) >= *total + kPagerPageSize) {
            stop_reason = fmt::format("{} records passed the reported total of {}", records.size(), *total);
            log.warning(fmt::format("Paging ran past the reported total for {}: {}", shown, *stop_reason));
            break;
        }
        start = next_start;
        // Each page starts with its own 5 repeats and 2 renewals, so the time cap is what limits
        // retries over the whole listing.
        repeats = 0;
        renewals = 0;
    }

    if (stop_reason) {
        // Held only while the warning is added, after all requests and waits are over, because the
        // warnings list belongs to the shared state.
        auto lock = state->lock();
        state->discovery_warnings.push_back(sanitize_for_log(fmt::format(
            "Metadata export incomplete: pagination of {} stopped early ({}) after {} record(s), so users.json / "
            "groups.json may be truncated. Re-run the backup; if it persists, contact us for support.",
            shown, *stop_reason, records.size())));
    }
    return records;
}

}  // namespace vellumir::discovery::detail
