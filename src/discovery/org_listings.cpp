// The organization's users and groups, paged straight from the portal's REST listings with
// per-page tries and whole-listing retries. The user listing is complete or stops the run; the
// group listing soft-fails with a discovery warning.

#include "discovery/portal_access_detail.hpp"
#include "discovery/scan_detail.hpp"

#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/net/http_failure.hpp"
#include "companions/text/ascii.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"
#include "companions/net/trusted_host.hpp"
#include "companions/item/item_id.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vellumir::discovery::detail {

namespace {

constexpr int kPageSize = 100;
// The page messages write this limit out as a literal 6, so a change here has to be made in those
// texts too.
constexpr int kPageTries = 6;
constexpr int kOuterAttempts = 5;
// One delay for each outer attempt except the last, indexed by attempt - 1. Raising kOuterAttempts
// needs a further entry, or the index runs past the end. If all five attempts fail, these waits
// alone add up to 2040 seconds, or 34 minutes.
constexpr double kOuterDelays[] = {60, 180, 600, 1200};

// What tells the two listings apart inside the shared page loop.
struct ListingKind {
    const char* noun;         // "users" / "groups"
    const char* results_key;  // the records member of a page
    const char* cancelled;    // the cancellation interrupt's text
    bool retry_non_json;      // users repeat a body that is not JSON; groups give the page up
};

// PageLoop keeps a reference to one of these two objects, and fetch recognises the user listing by
// comparing addresses with kUsers. Pass the object itself: a copy with equal fields would be
// treated as groups in the log texts.
const ListingKind kUsers{"users", "users", "Cancelled during user enumeration", true};
const ListingKind kGroups{"groups", "results", "Cancelled during group enumeration", false};

// A record that is not an object, a missing key and a null value all come back as empty text, so
// callers need to test only for empty.
std::string field_text(const RawRecord& record, const char* key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return {};
    return text_of(*it);
}

// Doubles from 10 seconds: attempts 1 to 5 give 10, 20, 40, 80 and 160, and attempt 6 would give
// 320 but is cut to 300. Attempts count from 1; 0 would shift by a negative amount.
double backoff(int attempt) { return std::min(10.0 * static_cast<double>(1LL << (attempt - 1)), 300.0); }

std::string join_first_three(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
        if (i) out += "; ";
        out += items[i];
    }
    return out;
}

void append_warning(const StatePtr& state, const std::string& sentence) {
    auto lock = state->lock();
    state->discovery_warnings.push_back(sentence);
}

// The outcome of one pass over the listing. A pass is complete when page_failures is empty and
// hit_page_cap is false; pages also counts the page that failed, and http_time leaves out the
// waits between tries.
struct Enumeration {
    std::vector<std::string> page_failures;
    int pages = 0;
    double http_time = 0.0;
    bool hit_page_cap = false;
};

// Runs the page walk for both listings. run follows nextStart from page to page, while fetch
// handles the tries of a single page. It keeps no records itself: they go to the callback as pages
// arrive, so a caller has to drop what it gathered if the pass later fails.
class PageLoop {
public:
    PageLoop(const StatePtr& state, const ListingKind& kind, std::string url)
        : state_(state), kind_(kind), url_(std::move(url)) {}

    // One enumeration from page 1; every record of every answered page goes to on_record.
    Enumeration run(const std::string& query, int max_pages, const std::function<void(RawRecord&&)>& on_record) {
        Enumeration e;
        long long start = 1;
        bool complete = false;
        while (e.pages < max_pages) {
            const int p = ++e.pages;
            // The parameters are built anew for each page, so a token renewed during one page is
            // picked up from global_token by the next.
            Params params{{"start", std::to_string(start)}, {"num", std::to_string(kPageSize)}, {"f", "json"}};
            if (should_add_token_to_portal_call(url_, state_->portal_url))
                params.emplace_back("token", state_->global_token.get());
            if (!query.empty()) params.emplace_back("q", query);

            auto answer = fetch(p, params, e);
            if (!answer) {
                // One lost page ends the pass, because the start of the next page is known only
                // from this page's answer.
                e.page_failures.push_back(fmt::format("page {}: gave up after 6 attempts", p));
                break;
            }
            std::size_t count = 0;
            if (auto it = answer->find(kind_.results_key); it != answer->end() && it->is_array()) {
                // The size is taken before the records are moved out. It decides below whether the
                // page was empty.
                count = it->size();
                for (auto& r : *it) on_record(std::move(r));
            }
            // A missing or unreadable nextStart becomes -1, which ends the listing like any value
            // of 0 or less. An empty page ends it too, even with a positive nextStart, so a portal
            // that keeps naming a next page without sending records cannot keep the loop going.
            long long next = -1;
            if (auto it = answer->find("nextStart"); it != answer->end()) next = json_integer(*it).value_or(-1);
            if (next <= 0 || count == 0) {
                complete = true;
                break;
            }
            start = next;
        }
        // Set when the last allowed page still pointed onward. With max_pages 3, a third page
        // naming nextStart 301 sets it, while one naming -1 had already marked the pass complete.
        e.hit_page_cap = !complete && e.page_failures.empty() && e.pages >= max_pages;
        return e;
    }

private:
    // A cancelled sleep becomes a CancelledInterrupt, which leaves fetch, run and the listing
    // function, so a cancelled run is not reported as a failed page.
    void wait_or_cancel(double seconds, double chunk = 5) {
        if (_cancellable_sleep(seconds, state_, chunk)) throw CancelledInterrupt(kind_.cancelled);
    }

    // Up to six tries of one page; the page's answer, or none when the page failed.
    std::optional<RawRecord> fetch(int p, Params& params, Enumeration& e) {
        auto& log = module_logger();
        const std::string noun = kind_.noun;
        const bool users = &kind_ == &kUsers;
        for (int a = 1; a <= kPageTries; ++a) {
            // Without a session no try could succeed, so this throws out of the whole listing
            // instead of counting as a page failure.
            if (!state_->session) throw std::runtime_error("the run has no HTTP session");
            HttpRequest req;
            req.url = url_;
            req.params = params;
            req.connect_timeout = tunables().listing_page_timeout;
            req.read_timeout = tunables().listing_page_timeout;
            HttpResponse resp;
            const double t0 = monotonic_now();
            try {
                resp = state_->session->request(req);
                e.http_time += monotonic_now() - t0;
            } catch (const HttpError& err) {
                // Failed requests add their time as well, so the total covers every request and
                // not just the answered ones.
                e.http_time += monotonic_now() - t0;
                if (err.is_timeout())
                    warn_and_print(state_, users ? fmt::format("users page {}: request timed out at 30s (attempt {}/6)", p, a)
                                                 : fmt::format("groups page {}: timed out at 30s (attempt {}/6)", p, a));
                else
                    warn_and_print(state_, fmt::format("{} page {}: network error (attempt {}/6): {}", noun, p, a,
                                                       _sanitize_error(err)));
                // The pause grows with the try: 10, 20, 30, 40 and 50 seconds. None follows the
                // sixth, since no further try would use it.
                if (a < kPageTries) wait_or_cancel(10.0 * a);
                continue;
            }
            const double own_elapsed = monotonic_now() - t0;

            // A rate limit uses up one of the six tries like any other failure, but its wait is
            // worked out from the Retry-After header and not from the try number.
            if (resp.status == 429) {
                const int wait = retry_after_wait(resp.header("retry-after"));
                warn_and_print(state_, fmt::format("Portal rate-limited on {} page {} (HTTP 429, attempt {}/6); waiting "
                                                   "{}s per Retry-After.",
                                                   noun, p, a, wait));
                wait_or_cancel(wait);
                continue;
            }
            if (resp.status >= 500 && resp.status <= 599) {
                const double wait = unavailable_wait(resp, backoff(a));
                warn_and_print(state_, fmt::format("Portal returned HTTP {} on {} page {} (attempt {}/6); backing off {}s.",
                                                   resp.status, noun, p, a, static_cast<int>(wait)));
                wait_or_cancel(wait);
                continue;
            }
            // The remaining 4xx answers are retried as well, with shorter pauses of 5 to 25
            // seconds. 429 has to be handled before this test, or it would lose its Retry-After
            // wait.
            if (resp.status >= 400) {
                log.warning(users ? fmt::format("users page {}: HTTP {} (attempt {}/6)", p, resp.status, a)
                                  : fmt::format("groups page {}: HTTP {}", p, resp.status));
                if (a < kPageTries) wait_or_cancel(5.0 * a);
                continue;
            }

            RawRecord body;
            try {
                body = parse_answer<RawRecord>(resp.body);
            } catch (const RawRecord::parse_error& err) {
                log_http_failure(log, fmt::format("{}_page_{}:non_json", noun, p),
                                 HttpFailure{"GET", resp.url, &resp, &err, std::nullopt});
                // For groups an unparsable body gives the page up at once; for users it costs one
                // try and the page is asked for again.
                if (!kind_.retry_non_json) {
                    e.page_failures.push_back(fmt::format("page {}: non-JSON response", p));
                    return std::nullopt;
                }
                if (a < kPageTries) wait_or_cancel(5.0 * a);
                continue;
            }

            if (body.is_object()) {
                // The portal can report a failure inside an HTTP 200 body, so the status alone
                // proves nothing. This test has to come before the records are counted, or an
                // error body would look like an empty last page.
                if (auto err = body.find("error"); err != body.end() && truthy(*err)) {
                    const RawRecord code = err->is_object() && err->contains("code") ? (*err)["code"] : RawRecord(0);
                    // A code that is not a JSON integer becomes -1 and so matches none of the
                    // token codes below. An error without a code counts as 0, with the same
                    // effect.
                    const int code_n = code.is_number_integer() ? json_integer<int>(code).value_or(-1) : -1;
                    std::string message;
                    if (err->is_object()) {
                        message = field_text(*err, "message");
                    } else if (err->is_string()) {
                        message = err->get<std::string>();
                    }
                    // These codes are treated as a token problem. renew puts a fresh token into
                    // params, which the next try sends; the renewal still costs one of the six
                    // tries.
                    if (code_n == 498 || code_n == 499 || code_n == 401 || code_n == 403) {
                        renew(p, code_n, params, users);
                        continue;
                    }
                    // This rate limit is recognised by its message text, in any letter case. There
                    // is no Retry-After handling here, so the wait comes from backoff.
                    if (ascii::lower(message).find("too many requests") != std::string::npos) {
                        const double wait = backoff(a);
                        warn_and_print(state_, fmt::format("Portal rate-limited on {} page {} (embedded HTTP 200, "
                                                           "attempt {}/6); backing off {}s.",
                                                           noun, p, a, static_cast<int>(wait)));
                        wait_or_cancel(wait);
                        continue;
                    }
                    const auto code_said = server_words(text_of(code));
                    const auto said = server_words(message);
                    if (users) log.warning(fmt::format("users page {}: arcgis error code={} msg={}", p, code_said, said));
                    // Any other portal error gives up the page without more tries. The listing
                    // function may still repeat the whole pass from page 1 after its longer wait.
                    e.page_failures.push_back(message.empty() ? fmt::format("page {}: code {}", p, code_said)
                                                              : fmt::format("page {}: {}", p, said));
                    return std::nullopt;
                }
            }

            std::size_t count = 0;
            if (body.is_object())
                if (auto it = body.find(kind_.results_key); it != body.end() && it->is_array()) count = it->size();
            log.info(fmt::format("{} page {}: HTTP 200 in {:.2f}s, {} {}", noun, p, own_elapsed, count, noun));
            // Only an object is an answer: null (or any other shape) leaves the page unanswered,
            // so a listing is never mistaken for complete.
            if (!body.is_object()) return std::nullopt;
            return body;
        }
        return std::nullopt;
    }

    // A fresh token is stored twice: in params for the remaining tries of this page, and in
    // global_token for later pages and other users of the state. An empty result or a failed
    // renewal changes neither, and the next try goes out with the old token.
    void renew(int p, int code, Params& params, bool users) {
        auto& log = module_logger();
        log.warning(users ? fmt::format("users page {}: token issue (code {}), refreshing and retrying", p, code)
                          : fmt::format("groups page {}: token issue (code {}), refreshing", p, code));
        try {
            auto fresh = renew_token(state_, fmt::format("{} page {} {} retry", kind_.noun, p, code));
            if (!fresh.empty()) {
                // The token is added only where should_add_token_to_portal_call allows it for this
                // URL, the same condition run applies when it first builds the parameters.
                if (should_add_token_to_portal_call(url_, state_->portal_url)) set_param(params, "token", fresh);
                state_->global_token.set(fresh);
            }
        } catch (const std::exception&) {
            log.log_exception(logging::DEBUG,
                              users ? fmt::format("Token refresh failed during users page {} retry.", p)
                                    : fmt::format("Token refresh failed during groups page {} retry; will retry with "
                                                  "the stale token.",
                                                  p));
        }
        sleep_for(kRenewalPause);  // a plain pause: the renewal itself is bounded
    }

    StatePtr state_;
    const ListingKind& kind_;
    std::string url_;
};

// Callers append their path directly, so the returned root has to end in a slash.
std::string rest_root(const StatePtr& state) {
    auto gis = state->gis.get();
    if (!gis) throw std::runtime_error("the run has no portal connection");
    return gis->resturl();
}

}  // namespace

// Fills two lists in one pass: the returned owners, which may leave out system accounts, and the
// raw records, which keep them and go to state->complete_user_dicts. Both are published only from
// a pass without failures or a page cap, because a missing user would mean missing items.
std::vector<Owner> _list_org_users_via_rest(const StatePtr& state, const std::string& query, bool exclude_system) {
    PageLoop loop(state, kUsers, rest_root(state) + "portals/self/users");
    const int max_pages = tunables().user_max_pages;
    std::string last_failure_summary;
    std::vector<Owner> owners;
    std::vector<RawRecord> raw;

    for (int n = 1; n <= kOuterAttempts; ++n) {
        _check_discovery_budget(state, "user enumeration");
        // Each attempt starts again from page 1, so what a failed pass gathered must go, or its
        // users would appear twice.
        owners.clear();
        raw.clear();
        auto e = loop.run(query, max_pages, [&](RawRecord&& record) {
            // The name is copied out before the record is moved into raw. A record whose username
            // is missing or blank enters neither list.
            const std::string name = strip(field_text(record, "username"));
            if (name.empty()) return;
            raw.push_back(std::move(record));
            // The prefix test ignores case, so "Esri_Nav" is left out of owners too. Its raw
            // record has already been kept.
            if (exclude_system && ascii::lower(name).rfind("esri_", 0) == 0) return;
            owners.push_back(Owner{name});
        });

        // Reaching the cap is not retried: the pages were answered, so this is treated as a
        // lasting paging problem and ends the run at once.
        if (e.hit_page_cap) {
            _fail_and_exit(state, fmt::format(
                "User enumeration did not finish after {} users ({} pages); the portal kept reporting more. No org has "
                "that many users, so this is almost certainly a server-side pagination problem. A deep scan needs the "
                "complete user list, so the backup was stopped rather than run with a partial one. Re-run the backup; "
                "if it persists, contact us for support.",
                pyfmt::py_thousands(static_cast<std::int64_t>(max_pages) * kPageSize), max_pages));
        }
        if (!e.page_failures.empty()) {
            last_failure_summary = join_first_three(e.page_failures);
            if (n < kOuterAttempts) {
                // After attempt 1 this is 60 seconds, shown as a 1m wait; after attempt 4 it is
                // 1200 seconds, shown as 20m. The fifth failure skips the wait and falls out of
                // the loop.
                const double wait = kOuterDelays[n - 1];
                warn_and_print(state, fmt::format("User enumeration failed on outer attempt {}/5 (loaded {} users in {} "
                                                  "pages before failure: {}). Waiting {}s before retrying the entire "
                                                  "enumeration from page 1.",
                                                  n, owners.size(), e.pages, last_failure_summary, static_cast<int>(wait)));
                _set_retry_status(state, fmt::format("Retrying user enumeration ({}/5, {}m wait)", n,
                                                     static_cast<int>(wait) / 60));
                if (_cancellable_sleep(wait, state, 10)) throw CancelledInterrupt(kUsers.cancelled);
            }
            continue;
        }
        module_logger().info(fmt::format("users.search via REST: loaded {} users in {} pages ({:.1f}s total HTTP time, "
                                         "outer attempt {}/5)",
                                         owners.size(), e.pages, e.http_time, n));
        state->complete_user_dicts = std::move(raw);
        return owners;
    }
    // No return follows, so this function relies on _fail_and_exit not coming back.
    _fail_and_exit(state, fmt::format("Could not enumerate the org's users after 5 attempts (last error: {}). A deep "
                                      "scan needs the complete user list; a partial one would miss items, so the "
                                      "backup was stopped. Re-run the backup; if it keeps failing, the portal may have "
                                      "an outage (check Esri's status page) or contact us for support.",
                                      last_failure_summary));
}

// Looks up one user, repeating only after rate-limit errors. Cancellation, another error and
// exhausted tries all give an empty result, so a caller cannot tell them apart by the value. A
// max_retries of 0 asks nothing.
std::optional<PortalUser> _users_get_with_retry(const StatePtr& state, const std::string& username, int max_retries) {
    double wait = 10;
    for (int a = 1; a <= max_retries; ++a) {
        if (_is_cancelled(state)) return std::nullopt;
        try {
            auto gis = state->gis.get();
            if (!gis) throw std::runtime_error("the run has no portal connection");
            return gis->get_user(username);
        } catch (const std::exception& e) {
            if (!is_rate_limit_text(e.what())) {
                module_logger().warning(
                    sanitize_for_log(fmt::format("users.get({}) failed (non-rate-limit): {}", username, _sanitize_error(e))));
                return std::nullopt;
            }
        }
        if (a < max_retries) {
            warn_and_print(state, fmt::format("Portal rate-limited on users.get({}) (attempt {}/{}); waiting {}s.", username,
                                              a, max_retries, static_cast<int>(wait)));
            if (_cancellable_sleep(wait, state, 5)) return std::nullopt;
            // The waits run 10, 20, 40, then 60 seconds for each later one. With max_retries 4
            // there are three waits, 70 seconds in all.
            wait = std::min(2 * wait, 60.0);
        } else {
            module_logger().warning(
                sanitize_for_log(fmt::format("users.get({}): rate limit persisted after {} retries", username, max_retries)));
        }
    }
    return std::nullopt;
}

// The three text fields are read from raw before it is moved into raw_. Members are initialised in
// the order the class declares them, so raw_ has to stay declared after id, title and owner.
RestGroupShim::RestGroupShim(RawRecord raw, StatePtr state)
    : id(field_text(raw, "id")),
      title(field_text(raw, "title")),
      owner(field_text(raw, "owner")),
      state_(std::move(state)),
      raw_(std::move(raw)) {}

// Failure here affects only folder sorting, so a std::exception becomes a warning and an empty
// list. Items from earlier pages are dropped as well when a later page fails, so the group is not
// sorted in part.
std::vector<PortalItem> RestGroupShim::content(int max_items) const {
    auto warn = [&](const std::string& sentence) {
        const std::string safe = sanitize_for_log(sentence);
        module_logger().warning(safe);
        if (state_) append_warning(state_, safe);
    };
    try {
        auto gis = state_ ? state_->gis.get() : nullptr;
        if (!gis) throw std::runtime_error("the run has no portal connection");
        if (!gis->get_group(id)) {
            warn(fmt::format("Could not read group '{}' ({}) for folder sorting, so its items go to the No Group folder "
                             "instead of a group folder. No items are missing from the backup.",
                             title, id));
            return {};
        }
        // The group's item listing, page by page up to max_items.
        std::vector<PortalItem> items;
        int start = 1;
        while (static_cast<int>(items.size()) < max_items) {
            // The last request is trimmed to what is still wanted: with max_items 250 and full
            // pages, it asks for 100, 100 and then 50.
            const int num = std::min(100, max_items - static_cast<int>(items.size()));
            const auto page = gis->search("group:" + id, start, num);
            const auto results = page.value("results", nlohmann::json::array());
            for (const auto& r : results) items.push_back(item_from_portal(r));
            const long long next = json_integer_member<int>(page, "nextStart").value_or(-1);
            // An empty page or a missing, zero or negative nextStart ends the listing, even when
            // fewer than max_items were found.
            if (results.empty() || next <= 0) break;
            start = static_cast<int>(next);
        }
        return items;
    } catch (const std::exception& e) {
        warn(fmt::format("Could not read group '{}' ({}) for folder sorting ({}), so its items go to the No Group folder "
                         "instead of a group folder. No items are missing from the backup.",
                         title, id, _sanitize_error(e)));
        return {};
    }
}

std::vector<RestGroupShim> _list_org_groups_via_rest(const StatePtr& state, const std::string& query, int max_pages) {
    PageLoop loop(state, kGroups, rest_root(state) + "community/groups");
    // A given query wins; otherwise the search is limited to the organization, as "orgid:" plus
    // its id, and without an id it falls back to "*".
    const std::string q = !query.empty() ? query : (!state->org_id.empty() ? "orgid:" + state->org_id : "*");
    std::string last_error;
    std::vector<RawRecord> groups;

    // Moves the raw records out of groups, so it can be used once, as the last step before
    // returning.
    auto shims = [&] {
        std::vector<RestGroupShim> out;
        out.reserve(groups.size());
        for (auto& g : groups) out.emplace_back(std::move(g), state);
        return out;
    };

    for (int n = 1; n <= kOuterAttempts; ++n) {
        _check_discovery_budget(state, "group enumeration");
        groups.clear();
        auto e = loop.run(q, max_pages, [&](RawRecord&& record) { groups.push_back(std::move(record)); });

        // Unlike the user listing, a capped pass still returns the groups it loaded, with a
        // warning. They are not cleared or fetched again.
        if (e.hit_page_cap) {
            const std::string sentence = fmt::format(
                "Group list did not finish loading after {} groups ({} pages); the portal kept reporting more, which "
                "points to a server-side pagination problem. Some items may be placed in the No Group folder instead of "
                "their group folder. This affects only the Group-Item Type folder sort; no items are missing from the "
                "backup.",
                pyfmt::py_thousands(static_cast<std::int64_t>(max_pages) * kPageSize), max_pages);
            module_logger().warning(sentence);
            append_warning(state, sentence);
            return shims();
        }
        if (!e.page_failures.empty()) {
            last_error = join_first_three(e.page_failures);
            if (n < kOuterAttempts) {
                const double wait = kOuterDelays[n - 1];
                warn_and_print(state, fmt::format("Group enumeration failed on outer attempt {}/5 (loaded {} groups in {} "
                                                  "pages before failure: {}). Waiting {}s before retrying the entire "
                                                  "enumeration from page 1.",
                                                  n, groups.size(), e.pages, last_error, static_cast<int>(wait)));
                _set_retry_status(state, fmt::format("Retrying group enumeration ({}/5, {}m wait)", n,
                                                     static_cast<int>(wait) / 60));
                if (_cancellable_sleep(wait, state, 10)) throw CancelledInterrupt(kGroups.cancelled);
            }
            continue;
        }
        module_logger().info(fmt::format("groups.search via REST: loaded {} groups in {} pages ({:.1f}s total HTTP time, "
                                         "outer attempt {}/5)",
                                         groups.size(), e.pages, e.http_time, n));
        return shims();
    }
    // After the fifth failure the caller gets what that last pass loaded before it broke off,
    // which may be nothing. If page 4 failed after three full pages, that is 300 groups; earlier
    // attempts add none, since each one starts with an empty list.
    const std::string sentence = sanitize_for_log(fmt::format(
        "Could not fully load the org's group list after 5 attempts (last error: {}). Some items may be placed in the "
        "No Group folder instead of their group folder. This affects only the Group-Item Type folder sort; no items are "
        "missing from the backup.",
        last_error));
    module_logger().warning(sentence);
    append_warning(state, sentence);
    return shims();
}

}  // namespace vellumir::discovery::detail
