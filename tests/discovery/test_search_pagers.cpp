// The item search paged straight from the REST API over HTTP on the fake clock: one owner's scan
// with every row of its failure table, and the organization-wide sweep with its page lines,
// Retry-After waits and failures.

#include "scan_fixture.hpp"

#include "companions/runtime/errors.hpp"
#include "companions/item/item_id.hpp"
#include "support/live_blocks.hpp"

#include <chrono>
#include <functional>

namespace vellumir::testing {
namespace {

using namespace std::chrono_literals;

// The scan reads the message as well as the status. A 429 or a 400 with this text is waited out,
// while a 429 whose JSON says "Bad syntax" ends the scan at once, so changing the wording here
// moves rows to another branch.
const char* const kRateLimitBody = R"({"error": {"code": 429, "message": "Too many requests. Retry later.", "details": []}})";

// The counts choose the page shapes: at 100 a page, alice's 250 items end on a short page of 50,
// and the sweep over both owners reads 290 as 100, 100 and 90. Most record counts below follow
// from these two numbers.
FakeOrg owner_org() {
    auto org = admin_org();
    org.users.push_back(member("alice"));
    org.users.push_back(member("bob"));
    add_owned_items(org, "alice", 250);
    add_owned_items(org, "bob", 40);
    return org;
}

class OwnerScanTest : public ScanTest {
protected:
    OwnerScanTest() : ScanTest(owner_org()) {}

    // True means the owner was read to the end. After false the list still holds the pages read
    // before the failure, so the tests check the count as well as the answer.
    bool scan(const std::string& owner = "alice") { return dd::_scan_owner_items(state, dd::Owner{owner}, records); }

    std::vector<ItemJson> records;
};

// Returned by value, so a row can chain `retry_after` onto the result without holding on to the
// temporary the fault was built from.
Fault rate_limited(int status = 429) { return std::move(Fault::status(status).body(kRateLimitBody)); }
// `n` must not be negative: the cast would turn it into an enormous size.
std::vector<Fault> times(int n, const Fault& f) { return std::vector<Fault>(static_cast<std::size_t>(n), f); }
// Joins the parts in order, and that order is the order of the requests they meet. A `Fault::ok()`
// between two parts lets one page through, which is how a row places a failure on a later page.
std::vector<Fault> concat(std::initializer_list<std::vector<Fault>> parts) {
    std::vector<Fault> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The deep scan keeps every record it finds until the items are made, beside the items: at a
// large organization's scale that is the peak of a run's memory, so each kept record is one
// compact block, not a tree of the page's fields.
TEST_F(OwnerScanTest, EachKeptRecordIsOneBlock) {
    ASSERT_TRUE(scan());
    ASSERT_EQ(records.size(), 250u);
    EXPECT_EQ(records.back()["title"], "alice item 249");
    // Read after the checks above, so their temporaries are gone and only what the scan kept can
    // be freed between the two readings.
    const long held = live_blocks;
    // Swapping with a temporary gives back the list's own buffer too when the temporary dies at
    // the end of the statement. `clear()` would keep that capacity, and the count would come out
    // one short of 251.
    decltype(records)().swap(records);
    const long freed = held - live_blocks;
    EXPECT_EQ(freed, 250 + 1) << "one block per record and the list's own";
}

TEST_F(OwnerScanTest, PagesOfOneHundredSortedNewestFirst) {
    EXPECT_TRUE(scan());
    EXPECT_EQ(records.size(), 250u);
    EXPECT_EQ(records.front()["id"], "alice-000");
    const auto calls = portal.requests(kSearch);
    // Asserted, not just expected: 250 records need exactly the pages at 1, 101 and 201, and an
    // extra request would mean the scan went on after the short page.
    ASSERT_EQ(calls.size(), 3u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The search counts from 1, so the second page starts at 101 and not at 100.
        EXPECT_EQ(calls[i].param_or("start", ""), std::to_string(1 + 100 * i));
        EXPECT_EQ(calls[i].param_or("q", ""), R"(owner:"alice")");
        EXPECT_EQ(calls[i].param_or("num", ""), "100");
        EXPECT_EQ(calls[i].param_or("sortField", ""), "modified");
        EXPECT_EQ(calls[i].param_or("sortOrder", ""), "desc");
        EXPECT_EQ(calls[i].token, state->global_token.get());
    }
    records.clear();
    // An owner without items is a success with an empty list, unlike the empty page in the middle
    // of a result that the paging test treats as a failure.
    EXPECT_TRUE(scan("nobody"));
    EXPECT_TRUE(records.empty());
}

// Each row scripts faults for the first search requests and compares the scan's answer, records,
// waiting time, log line and token renewals. Once the scripted faults are used up, the portal
// answers normally, which is why a row with one fault can still end with 250 records.
TEST_F(OwnerScanTest, FailureTable) {
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        bool result;
        // Records left in the list, also when the scan fails. In the row that counts token
        // expiries, the two `ok` entries let two pages through before the twentieth expiry, so 200
        // records stay beside the false answer.
        std::size_t records;
        // The rate-limit back-off goes 10, 20, 40, 80, 160 and then stays at 300. Twenty failures
        // make 19 waits, since the last one gives up without waiting: 310 + 14 * 300 = 4510. Token
        // failures pause 2 s each, so 19 of them make 38.
        double waited;                     // fake seconds in the scan's waits and pauses
        std::string log;                   // a message that must be logged (prefix match)
        int level;
        // Twenty token failures give 19 renewals, because the twentieth ends the scan before
        // asking for another token.
        std::vector<std::string> renewals;  // sources of the forced renewals
    };
    // Two counters behave differently here. A normal page sets the rate-limit back-off to its
    // start again, so two limits with a page between them cost 10 + 10 and not 10 + 20. Token
    // expiries are added up over the whole call: 10 before the first page, 9 before the second and
    // 1 after it reach the limit of twenty. A Retry-After counts only when it is longer than the
    // back-off's step: 40 replaces 10, while 3 does not.
    const std::vector<Case> cases = {
        {"rate limit then the pages", {rate_limited()}, true, 250, 10,
         "Portal rate-limited on item scan for alice (attempt 1/20); waiting 10s.", logging::WARNING, {}},
        // The portal's Retry-After, when longer than the back-off's step, is waited out.
        {"rate limit with a longer Retry-After", {rate_limited().retry_after("40")}, true, 250, 40,
         "Portal rate-limited on item scan for alice (attempt 1/20); waiting 40s.", logging::WARNING, {}},
        {"rate limit with a shorter Retry-After", {rate_limited().retry_after("3")}, true, 250, 10,
         "Portal rate-limited on item scan for alice (attempt 1/20); waiting 10s.", logging::WARNING, {}},
        {"a 400 rate limit counts the same", {rate_limited(400)}, true, 250, 10,
         "Portal rate-limited on item scan for alice (attempt 1/20); waiting 10s.", logging::WARNING, {}},
        {"twenty rate limits give up", times(20, rate_limited()), false, 0, 4510,
         "Max retries (20) exceeded for alice. Skipping remaining items for this user.", logging::ERROR, {}},
        {"a rate-limit status with another message", {Fault::status(429).body(R"({"error": {"message": "Bad syntax"}})")},
         false, 0, 0, R"(Unexpected status 429: {"error": {"message": "Bad syntax"}})", logging::ERROR, {}},
        {"a rate-limit status without JSON waits", {Fault::status(429)}, true, 250, 10,
         "HTTP failure [scan_owner_items:alice:non_json_on_error_status]", logging::WARNING, {}},
        {"a normal page resets the back-off", concat({{rate_limited()}, {Fault::ok()}, {rate_limited()}}), true, 250, 20,
         "Portal rate-limited on item scan for alice (attempt 1/20); waiting 10s.", logging::WARNING, {}},
        {"401 renews the token", {Fault::status(401)}, true, 250, 2,
         "HTTP 401 for alice; refreshing token and retrying (attempt 1/20)", logging::WARNING, {"per-owner 401 retry"}},
        {"twenty 403 give up", times(20, Fault::status(403)), false, 0, 38,
         "Max retries (20) exceeded for alice (HTTP 403 - auth). Items for this user will be missing.", logging::ERROR,
         std::vector<std::string>(19, "per-owner 403 retry")},
        {"498 renews the token", {Fault::invalid_token()}, true, 250, 2,
         "Token expired for alice (code 498); refreshing and retrying (attempt 1/20)", logging::WARNING,
         {"per-owner 498 retry"}},
        {"499 renews the token", {Fault::token_required()}, true, 250, 2,
         "Token expired for alice (code 499); refreshing and retrying (attempt 1/20)", logging::WARNING,
         {"per-owner 499 retry"}},
        {"token expiries are counted over the whole call",
         concat({times(10, Fault::invalid_token()), {Fault::ok()}, times(9, Fault::invalid_token()), {Fault::ok()},
                 {Fault::invalid_token()}}),
         false, 200, 38, "Token expired for alice after 20 refresh attempts. Skipping.", logging::ERROR,
         std::vector<std::string>(19, "per-owner 498 retry")},
        {"an embedded rate limit", {Fault::envelope(400, "Too many requests")}, true, 250, 10,
         "Portal rate-limited on item scan for alice (embedded HTTP 200; attempt 1/20); waiting 10s.", logging::WARNING, {}},
        {"twenty embedded rate limits give up", times(20, Fault::envelope(400, "Too many requests")), false, 0, 4510,
         "Max retries (20) exceeded for alice (embedded rate limit). Skipping remaining items for this user.",
         logging::ERROR, {}},
        {"another portal error", {Fault::envelope(400, "Invalid query syntax")}, false, 0, 0,
         "ArcGIS error for alice: code=400 msg=Invalid query syntax", logging::ERROR, {}},
        {"a server error is not retried here", {Fault::status(500)}, false, 0, 0,
         "Unexpected status 500: <html><body><h1>500 Internal Server Error</h1></body></html>", logging::ERROR, {}},
        {"a page that is not JSON", {Fault::malformed_json()}, false, 0, 0,
         R"(Non-JSON response for alice search: {"results": [{"id": "0123456789abcdef", "title": )", logging::ERROR, {}},
        {"a dropped connection is retried", {Fault::drop()}, true, 250, 10, "Item scan request failed for alice: ",
         logging::ERROR, {}},
        {"twenty dropped connections give up", times(20, Fault::drop()), false, 0, 4510,
         "Max retries (20) exceeded for alice due to ", logging::ERROR, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        portal.clear_requests();
        // The clock runs on from row to row, so each row measures only the sleeps made after this
        // index.
        const std::size_t sleeps_before = clock->sleeps().size();
        // Assigning the new renewer directly would build it first and destroy the old one
        // afterwards, and the old one would then clear the hook just installed.
        renewer.reset();  // before the next one: a renewer clears the hook when it goes
        renewer = std::make_unique<ScopedTokenRenewer>(portal);
        portal.script(kSearch, c.faults);
        EXPECT_EQ(scan(), c.result);
        EXPECT_EQ(records.size(), c.records);
        EXPECT_DOUBLE_EQ(slept_since(*clock, sleeps_before), c.waited);
        EXPECT_FALSE(logs->find(c.log, c.level).empty()) << c.log << "\n" << logs->all();
        EXPECT_EQ(renewer->sources(), c.renewals);
        // Only rows that renewed and then finished have a repeated request to look at. Their fault
        // meets the first request, so `calls[1]` is the retry of page one.
        if (!c.renewals.empty() && c.result) {
            // The renewed token is the one the repeated request carries.
            const auto calls = portal.requests(kSearch);
            ASSERT_GE(calls.size(), 2u);
            EXPECT_EQ(calls[1].token, renewer->issued().front());
            EXPECT_EQ(state->global_token.get(), renewer->issued().back());
        }
        // Faults a row did not use up must not meet the next row's requests.
        portal.clear_scripts();
    }
}

// These answers are well formed but their paging fields contradict each other, so the scan has to
// decide from `nextStart`, `total` and the number of results whether it can trust the end it sees.
TEST_F(OwnerScanTest, PagingThatWouldTruncateOrLoopIsAFailure) {
    struct Case {
        const char* name;
        SearchQuirks quirks;
        bool result;
        std::size_t records;
        std::string error;  // empty: no ERROR line
    };
    // The empty page at 101 fails after 100 records because `nextStart` 201 and a total of 250
    // promise more. A `nextStart` of 0 is taken as the end even after a full first page, so that
    // row succeeds with 100. The repeated `nextStart` is noticed only after the page at 101 has
    // been kept, which gives 200 records and a failure.
    const Case cases[] = {
        {"an empty page while the portal claims more", {.query_contains = "owner:", .empty_page_at = {101}}, false, 100,
         "Empty results for alice at start=101 despite nextStart=201, total=250. Treating as failure to avoid silent "
         "truncation."},
        {"nextStart 0 on a full page ends the owner", {.query_contains = "owner:", .zero_next_start_at = {1}}, true, 100, ""},
        {"a repeating nextStart", {.query_contains = "owner:", .repeat_start_at = {101}}, false, 200,
         "Paging did not advance for alice at start=101 (nextStart=101, total=250). Treating as failure to avoid "
         "reading the same page again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row builds its own fake, so one row's quirk is not added to the next row's set.
        SearchFakes quirky(portal);
        quirky.add_quirks(c.quirks);
        records.clear();
        EXPECT_EQ(scan(), c.result);
        EXPECT_EQ(records.size(), c.records);
        if (!c.error.empty()) {
            EXPECT_TRUE(logs->has_exact(logging::ERROR, c.error)) << logs->all();
        }
    }
}

TEST_F(OwnerScanTest, NameWithQuotesAndCancellationDuringALongWait) {
    records.clear();
    // The quote is dropped from the search text, where it would end the quoted name early.
    // `al"ice` therefore searches for `alice` and finds her 250 items, while the log line checked
    // at the end keeps the name as it was given.
    EXPECT_TRUE(dd::_scan_owner_items(state, dd::Owner{"al\"ice"}, records));
    EXPECT_EQ(records.size(), 250u);
    EXPECT_EQ(portal.requests(kSearch).back().param_or("q", ""), R"(owner:"alice")");

    // The sixth rate limit waits 300 s; the user cancels 12 s into it.
    portal.script(kSearch, times(20, rate_limited()));
    const std::size_t from = clock->sleeps().size();
    // The first five waits add up to 310 s, so the cancel falls at 322 s, inside the sixth wait,
    // which would otherwise run to 610.
    const double cancel_at = 10 + 20 + 40 + 80 + 160 + 12;
    FakeClock* c = &*clock;
    // The hook captures by value because `state` belongs to the fixture and outlives the locals of
    // this test body.
    state->cancel_check = [c, from, cancel_at] { return slept_since(*c, from) >= cancel_at; };
    try {
        dd::_scan_owner_items(state, dd::Owner{"al\"ice"}, records);
        FAIL() << "expected the cancellation interrupt";
    } catch (const CancelledInterrupt& e) {
        EXPECT_EQ(e.message(), "Cancelled during item discovery");
    }
    // The slack of 5 s allows for a wait that looks for a cancel between slices: the scan has to
    // stop by 327 s.
    EXPECT_LE(slept_since(*clock, from), cancel_at + 5);
    EXPECT_TRUE(logs->has_exact(logging::WARNING, "Portal rate-limited on item scan for al\"ice (attempt 1/20); waiting 10s."));
}

// ---- the organization-wide sweep ----

class SweepTest : public OwnerScanTest {
protected:
    // Unlike the owner scan, the sweep hands back its list and reports failure by throwing, so a
    // failed sweep yields no partial list. The default cap is far above the 290 items, so only
    // tests that pass a cap of their own are cut short by it.
    std::vector<ItemJson> sweep(int max_items = 10000) {
        return dd::_supplemental_content_search_via_rest(state, "!owner:esri_* AND orgid:Org0123456789abc", max_items);
    }
    // Turns a thrown failure into its text and a finished sweep into an empty string, so a table
    // can hold both outcomes in one field.
    std::string sweep_error(int max_items = 10000) {
        try {
            sweep(max_items);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(SweepTest, PagesAndTheirLines) {
    struct Case {
        int max_items;
        // The page size asked for by each request. The last one shrinks to what the cap still
        // allows: with a cap of 150 the sweep asks for 100 and then 50. A cap of 0 sends no
        // request at all, yet still prints the closing line.
        std::vector<std::string> nums;
        std::size_t records;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {10000, {"100", "100", "100"}, 290,
         {"  Orgwide sweep page 1: 100 items (100 total so far)", "  Orgwide sweep page 2: 100 items (200 total so far)",
          "  Orgwide sweep page 3: 90 items (290 total so far)", "  Orgwide sweep complete: 290 items across 3 page(s)."}},
        {150, {"100", "50"}, 150,
         {"  Orgwide sweep page 1: 100 items (100 total so far)", "  Orgwide sweep page 2: 50 items (150 total so far)",
          "  Orgwide sweep complete: 150 items across 2 page(s)."}},
        {0, {}, 0, {"  Orgwide sweep complete: 0 items across 0 page(s)."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_items);
        portal.clear_requests();
        // The console keeps the lines of earlier rows, so this row's output starts at this index.
        const auto before = console->lines().size();
        EXPECT_EQ(sweep(c.max_items).size(), c.records);
        std::vector<std::string> nums;
        for (const auto& call : portal.requests(kSearch)) {
            nums.push_back(call.param_or("num", ""));
            EXPECT_EQ(call.param_or("q", ""), "!owner:esri_* AND orgid:Org0123456789abc");
            // The owner scan asks for newest first; the sweep sends no sort field.
            EXPECT_FALSE(call.param("sortField"));
        }
        EXPECT_EQ(nums, c.nums);
        std::vector<std::string> lines;
        const auto all = console->lines();
        // Console lines end in a newline that the log messages do not have. Cutting it lets one
        // expected list serve for both.
        for (std::size_t i = before; i < all.size(); ++i) lines.push_back(all[i].substr(0, all[i].size() - 1));
        EXPECT_EQ(lines, c.lines);
        for (const auto& l : c.lines) EXPECT_TRUE(logs->has_exact(logging::INFO, l));
    }
    // As for one owner, a `nextStart` of 0 ends the sweep quietly: 100 of the 290 items come back
    // and nothing is thrown.
    SearchFakes zero(portal);
    zero.add_quirks({.zero_next_start_at = {1}});
    EXPECT_EQ(sweep().size(), 100u);
}

TEST_F(SweepTest, RetryAfterWaits) {
    struct Case {
        const char* name;
        std::optional<std::string> header;
        double wait;
    };
    // A missing header and one that is not a number of seconds, such as a date, both fall back to
    // 30. Numbers are kept between 1 and 300, so "0" still waits a second and "900" is cut to 300.
    const Case cases[] = {{"absent", std::nullopt, 30}, {"zero", "0", 1}, {"beyond the cap", "900", 300},
                          {"a date", "Wed, 21 Oct 2015 07:28:00 GMT", 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fault f = Fault::status(429);
        if (c.header) f.retry_after(*c.header);
        portal.script(kSearch, {f});
        const std::size_t from = clock->sleeps().size();
        EXPECT_EQ(sweep().size(), 290u);
        EXPECT_DOUBLE_EQ(slept_since(*clock, from), c.wait);
        // The wait is formatted from a double, which prints 30 without decimals, so the expected
        // line reads "waiting 30s".
        EXPECT_TRUE(logs->has_exact(logging::WARNING, fmt::format("  Orgwide sweep page 1: rate-limited (HTTP 429, attempt "
                                                                  "1/4); waiting {}s per Retry-After.",
                                                                  c.wait)));
    }
}

// All kinds of failure draw on the same four attempts of a page, but their waits differ: a rate
// limit waits for its Retry-After, any other error for 5 s times the attempt number.
TEST_F(SweepTest, PageFailures) {
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        std::string error;  // empty: the sweep succeeds
        double waited;
        std::string line;
    };
    // Four rate limits wait after the last attempt too: 4 * 7 = 28. Other errors throw on the
    // fourth attempt without waiting: 5 + 10 + 15 = 30. The mixed row adds both kinds, 5 + 10 + 3
    // + 3 = 21, and its final message is the rate limit's because that came last.
    const std::vector<Case> cases = {
        {"four rate limits", times(4, Fault::status(429).retry_after("7")), "Supplement search page 1 failed after 4 attempts",
         28, "  Orgwide sweep page 1: rate-limited (HTTP 429, attempt 4/4); waiting 7s per Retry-After."},
        {"an expired token is not renewed here", times(4, Fault::invalid_token()), "Search API error: Invalid token.", 30,
         "  Orgwide sweep page 1: REST error 'Invalid token.' (attempt 3/4); retrying in 15s."},
        {"errors then rate limits", concat({times(2, Fault::envelope(500, "Busy")), times(2, Fault::status(429).retry_after("3"))}),
         "Supplement search page 1 failed after 4 attempts", 21,
         "  Orgwide sweep page 1: REST error 'Busy' (attempt 2/4); retrying in 10s."},
        {"a dropped connection then an answer", {Fault::drop()}, "", 5, "  Orgwide sweep page 1: HTTP error (attempt 1/4): "},
        {"four server errors", times(4, Fault::status(503)), "503 Server Error for url: http://127.0.0.1:", 30,
         "  Orgwide sweep page 1: HTTP error (attempt 3/4): 503 Server Error for url: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        portal.clear_requests();
        portal.script(kSearch, c.faults);
        const std::size_t from = clock->sleeps().size();
        // Compared as a prefix, because the server error's text goes on with the port and the
        // address of the request.
        EXPECT_EQ(sweep_error().rfind(c.error, 0), 0u) << sweep_error();
        EXPECT_DOUBLE_EQ(slept_since(*clock, from), c.waited);
        EXPECT_FALSE(logs->find(c.line, logging::WARNING).empty()) << logs->all();
        portal.clear_scripts();
    }
    // The same token on every attempt: the sweep renews none itself.
    portal.clear_requests();
    portal.script(kSearch, times(4, Fault::invalid_token()));
    sweep_error();
    // The owner scan would have renewed the token after the first of these answers; here the
    // retries go out with the token the state already holds.
    for (const auto& call : portal.requests(kSearch)) EXPECT_EQ(call.token, state->global_token.get());
}

TEST_F(SweepTest, RepeatingNextStartAndCancellation) {
    {
        SearchFakes looping(portal);
        looping.add_quirks({.repeat_start_at = {101}});
        // The page at 101 names itself as the next one. The sweep throws instead of reading it
        // again, and the message names the page, where the owner scan logs an error and answers
        // false.
        EXPECT_EQ(sweep_error(), "Supplement search page 2 failed: nextStart 101 does not move past start 101");
    }
    portal.script(kSearch, {Fault::status(429).retry_after("300")});
    const std::size_t from = clock->sleeps().size();
    FakeClock* c = &*clock;
    state->cancel_check = [c, from] { return slept_since(*c, from) >= 12; };
    try {
        sweep();
        FAIL() << "expected the cancellation interrupt";
    } catch (const CancelledInterrupt& e) {
        EXPECT_EQ(e.message(), "Cancelled during orgwide supplement search");
    }
    // The cancel is due at 12 s of a 300 s wait and may be noticed up to 5 s later.
    EXPECT_LE(slept_since(*clock, from), 17);
}

// A page holding one record nested past the answer bound (a member's hostile item, its tags
// 100,000 lists deep): that record is kept to fail alone as its item enters the run, and the scans
// read the rest of the page and go on to the next one.
TEST_F(SweepTest, ARecordNestedPastTheBoundFailsAloneAndTheScanGoesOn) {
    const std::size_t depth = 100000;
    // Built as text, since the nesting is the point: 100,000 opening brackets, one value and as
    // many closing ones. `nextStart` is 101, so the scan goes on to the portal's ordinary pages
    // after this one.
    const std::string page =
        R"({"total": 252, "start": 1, "num": 100, "nextStart": 101, "results": [{"id": "d0000000000000000000000000000001",)"
        R"( "title": "Deep", "type": "Web Map", "owner": "alice", "tags": )" + std::string(depth, '[') + "1" +
        std::string(depth, ']') + R"(}, {"id": "alice-900", "title": "Beside it", "type": "Web Map", "owner": "alice"}]})";
    struct Case {
        const char* name;
        std::function<std::vector<ItemJson>()> scan;
        // The scripted page stands in for the first hundred results. What follows is 250 - 100 =
        // 150 for alice and 290 - 100 = 190 for the organization.
        std::size_t found;  // the two records of the scripted page and those of the pages after it
    };
    // The owner row moves the list out of the fixture; a plain return of the member would copy
    // every record.
    const Case cases[] = {
        {"one owner's scan", [&] { EXPECT_TRUE(scan()); return std::move(records); }, 2 + 150},
        {"the organization-wide sweep", [&] { return sweep(); }, 2 + 190},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        portal.script(kSearch, {Fault::status(200).body(page)});
        const auto found = c.scan();
        ASSERT_EQ(found.size(), c.found);
        // Wrapping still gives an item with its id and title, so the deep record can be named when
        // it fails. Only the nesting check tells it from the others.
        const auto deep = dd::_safe_wrap(state, found[0]);
        ASSERT_TRUE(deep);
        EXPECT_EQ(deep->id, "d0000000000000000000000000000001");
        EXPECT_EQ(deep->title, "Deep");
        EXPECT_TRUE(is_nested_too_deep(*deep));
        for (std::size_t i = 1; i < found.size(); ++i) {
            const auto item = dd::_safe_wrap(state, found[i]);
            ASSERT_TRUE(item);
            EXPECT_FALSE(is_nested_too_deep(*item)) << item->id;
        }
        EXPECT_EQ(found[1]["title"], "Beside it");
        // The last request starts at 201, which shows that the deep record on page one stopped
        // neither scan from reading the two pages after it.
        EXPECT_EQ(portal.requests(kSearch).back().param_or("start", ""), "201");
        portal.clear_scripts();
        portal.clear_requests();
    }
}

}  // namespace
}  // namespace vellumir::testing
