// The default search's quick scan over HTTP on the fake clock: its query, the cap warning, the
// merge of its two searches, its retries and their exhaustion, time-outs and cancellation.

#include "scan_fixture.hpp"

#include "companions/runtime/errors.hpp"
#include "discovery/discover.hpp"
#include "support/held_clock.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>

namespace vellumir::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;


// The counts here are what the tests rely on: alice's 3 items and bob's 2 make the 5 that a
// complete default scan returns. The two esri_livingatlas items exist to be left out by the query,
// so a result of 7 would mean the owner exclusion was lost.
FakeOrg quick_org() {
    auto org = admin_org();
    org.users.push_back(member("alice"));
    org.users.push_back(member("bob"));
    org.users.push_back(member("esri_livingatlas"));
    add_owned_items(org, "alice", 3);
    add_owned_items(org, "bob", 2);
    add_owned_items(org, "esri_livingatlas", 2);
    return org;
}

class QuickScanTest : public ScanTest {
protected:
    QuickScanTest() : ScanTest(quick_org()) {}

    // Calls the scan directly rather than through discover_items and keeps the ids in the order
    // returned, so a size of 5 stands for a complete result in the tests below.
    std::vector<std::string> run_quick(const BackupConfig& config) {
        std::vector<std::string> ids;
        for (const auto& i : dd::_quick_scan(state, config)) ids.push_back(i.id);
        return ids;
    }
};

TEST_F(QuickScanTest, QueryFollowsTheOwnerFilter) {
    struct Case {
        std::string filter;
        std::string q;
        std::size_t found;
    };
    // An exclude filter sends the same query as an empty one and still returns alice's items, so
    // this step does not apply the exclusion. A list of names is split at the comma, trimmed,
    // quoted and joined with OR inside parentheses. The case is kept as typed, and BOB still finds
    // bob's 2 items, giving 3 + 2 = 5.
    const Case cases[] = {
        {"", "!owner:esri_*", 5},
        {"exclude:alice", "!owner:esri_*", 5},
        {"alice", R"(owner:"alice")", 3},
        {"alice, BOB", R"((owner:"alice" OR owner:"BOB"))", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        // The portal's request log runs on across cases, so without this the count of 2 would hold
        // for the first case only.
        portal.clear_requests();
        BackupConfig config;
        config.owner_filter = c.filter;
        EXPECT_EQ(run_quick(config).size(), c.found);
        const auto calls = portal.requests(kSearch);
        ASSERT_EQ(calls.size(), 2u) << "one search each for search 1 and search 2";
        for (const auto& call : calls) {
            EXPECT_EQ(call.param_or("q", ""), c.q);
            EXPECT_EQ(call.param_or("num", ""), "100");
        }
    }
}

// On the real clock: a search of 100 pages takes longer in real time than a fake clock lets a
// timed call live.
TEST(QuickScanCap, WarningAtTheLimitOnly) {
    ScopedLogCapture logs;
    FakePortal portal(quick_org());
    SearchFakes search(portal);
    auto state = signed_in_state(portal);
    Console console(*state);
    // The two counts sit on either side of the boundary: exactly 10,000 results warn, one fewer
    // does not. The same state serves both rounds, so the warnings are cleared at the start of
    // each.
    for (const int count : {10000, 9999}) {
        SCOPED_TRACE(count);
        state->discovery_warnings.clear();
        // Both searches get the same generated ids, so the merge must bring twice the hits back
        // down to the count itself.
        search.set_hits([count](const std::string&, const std::string&) {
            return RecordSource::generated(count, [](std::int64_t i) { return small_record(fmt::format("g{}", i), "alice"); });
        });
        EXPECT_EQ(dd::_quick_scan(state, BackupConfig{}).size(), static_cast<std::size_t>(count));
        const std::string warning =
            "Discovery incomplete: the quick scan hit Esri's 10,000-result query limit. Items beyond it were not backed "
            "up. Re-run with the Deep scan option to capture all items.";
        if (count == 10000) {
            // Comparing the whole vector proves that one warning is left although both searches
            // reach the limit. The 9,999 round checks only the state's warnings, because the
            // captured log still holds the line from this round.
            EXPECT_EQ(state->discovery_warnings, std::vector<std::string>{warning});
            EXPECT_TRUE(logs->has_exact(logging::WARNING, warning));
        } else {
            EXPECT_TRUE(state->discovery_warnings.empty());
        }
    }
}

TEST_F(QuickScanTest, TwoSearchesMergeByIdLaterObjectFirstPosition) {
    // The shared pointer keeps one count however often the callback is copied, and the atomic
    // allows calls from another thread.
    auto calls = std::make_shared<std::atomic<int>>(0);
    search.set_hits([calls](const std::string&, const std::string&) {
        // Each answer fits on one page, so the first call belongs to search 1 and the next to
        // search 2. Merging A, B, C with B, D gives A, B, C, D: B stays in second place but
        // becomes the object from search 2, and D is appended.
        const bool first = (*calls)++ == 0;
        std::vector<ordered_json> records =
            first ? std::vector<ordered_json>{small_record("A", "alice"), small_record("B", "alice"), small_record("C", "bob")}
                  : std::vector<ordered_json>{small_record("B", "bob"), small_record("D", "bob")};
        if (!first) records[0]["title"] = "B as search 2 saw it";
        return RecordSource::of(records);
    });
    const auto items = dd::_quick_scan(state, BackupConfig{});
    std::vector<std::string> ids;
    for (const auto& i : items) ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(items[1].title, "B as search 2 saw it");
}

TEST_F(QuickScanTest, SixFailuresBackOffThenStopTheRun) {
    // One fault is enough for each attempt, because a failed search 1 ends the attempt before
    // search 2 is sent.
    portal.script(kSearch, std::vector<Fault>(6, Fault::status(500)));
    const auto folder = tmp.path() / "backup";
    std::filesystem::create_directories(folder);
    // The run gets a real folder so that the last check can show that giving up also removes it.
    state->dirName = folder.string();
    try {
        dd::_quick_scan(state, BackupConfig{});
        FAIL() << "expected ConfigurationError";
    } catch (const ConfigurationError& e) {
        EXPECT_EQ(e.message(), "Could not query items after several attempts.");
    }
    const std::vector<std::string> expected = {
        "quick_scan failed (attempt 1/6): The portal at 127.0.0.1 answered HTTP 500 for search; retrying in 10s.",
        "quick_scan failed (attempt 2/6): The portal at 127.0.0.1 answered HTTP 500 for search; retrying in 30s.",
        "quick_scan failed (attempt 3/6): The portal at 127.0.0.1 answered HTTP 500 for search; retrying in 60s.",
        "quick_scan failed (attempt 4/6): The portal at 127.0.0.1 answered HTTP 500 for search; retrying in 120s.",
        "quick_scan failed (attempt 5/6): The portal at 127.0.0.1 answered HTTP 500 for search; retrying in 300s.",
        "quick_scan failed (attempt 6/6): The portal at 127.0.0.1 answered HTTP 500 for search; retrying in 300s."};
    EXPECT_EQ(lines_starting("quick_scan"), expected);
    for (const auto& line : expected) EXPECT_TRUE(logs->has_exact(logging::WARNING, line));
    // The sum is 10 + 30 + 60 + 120 + 300 + 300, so the wait after the sixth failure is included.
    EXPECT_DOUBLE_EQ(waited(), 820.0);
    EXPECT_EQ(portal.requests(kSearch).size(), 6u) << "a failed search 1 skips search 2";
    EXPECT_TRUE(logs->has_exact(logging::CRITICAL, "Could not query items after several attempts."));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(QuickScanTest, RateLimitThenAnotherError) {
    // Ten rate-limit retries inside the timed call, then the outer rate-limit wait; then a plain failure.
    std::vector<Fault> faults(11, Fault::status(429));
    // The outer rate-limit retry uses up attempt 1, so this failure is reported as attempt 2/6 and
    // waits the second step, 30 s, instead of 10 s. The third attempt meets no fault and returns
    // all 5 items.
    faults.push_back(Fault::status(500));
    portal.script(kSearch, faults);
    EXPECT_EQ(run_quick(BackupConfig{}).size(), 5u);
    EXPECT_EQ(lines_starting("quick_scan"),
              (std::vector<std::string>{
                  "quick_scan: outer rate-limit retry 1/6 - waiting 60s before retry.",
                  "quick_scan failed (attempt 2/6): The portal at 127.0.0.1 answered HTTP 500 for search; retrying in 30s."}));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "quick_scan: outer rate-limit retry 1/6 - waiting 60s before retry."));
}

// An HTTP date `seconds` after the clock's time now, as a server writes it.
std::string http_date_in(double seconds) {
    const auto at = static_cast<std::time_t>(wall_now() + seconds);
    std::tm parts{};
    gmtime_r(&at, &parts);
    char text[40];
    // An HTTP date is in GMT with English day and month names, hence gmtime_r and the default C
    // locale. The text is 29 characters long, so it fits the buffer with its terminator.
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// A throttled search is asked again only after the Retry-After the portal answered, given in
// seconds or as a date, and never sooner than the back-off's own first step (10 s).
TEST_F(QuickScanTest, RetryAfterIsAFloorOnTheRateLimitWait) {
    // Only the scan's own waits move time: the date is still 40 s ahead when the answer is read.
    ScopedHeldWaiterClock held;
    // The expected wait is the larger of 10 s and the header's value, held to 300 s at most: 3
    // gives 10, 40 gives 40 and 900 gives 300. A past date or unreadable text leaves the 10 s
    // step.
    const struct {
        const char* name;
        std::string retry_after;
        double wait;
    } cases[] = {
        {"3 s, shorter than the back-off", "3", 10},
        {"40 s", "40", 40},
        {"a date 40 s ahead", http_date_in(40), 40},
        {"a date already past", http_date_in(-40), 10},
        {"longer than the cap", "900", 300},
        {"neither seconds nor a date", "soon", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        portal.clear_requests();
        portal.script(kSearch, {Fault::status(429).retry_after(c.retry_after)});
        // Sleeps and console lines pile up across the cases, so both positions are noted here and
        // only what follows them is judged.
        const std::size_t before = held->sleeps().size();
        const std::size_t lines_before = console->lines().size();
        EXPECT_EQ(run_quick(BackupConfig{}).size(), 5u);
        // The scan waits in slices of 5 s; the timed calls' polls are a second at most.
        double waited = 0;
        const auto sleeps = held->sleeps();
        for (std::size_t i = before; i < sleeps.size(); ++i)
            if (sleeps[i] > 1.0) waited += sleeps[i];
        EXPECT_DOUBLE_EQ(waited, c.wait);
        const auto lines = console->lines();
        ASSERT_EQ(lines.size(), lines_before + 1);
        EXPECT_EQ(lines.back(), "Portal rate-limited on quick_scan search 1; waiting " +
                                    std::to_string(static_cast<int>(c.wait)) + "s before retry 1/10.\n");
        EXPECT_EQ(portal.requests(kSearch).size(), 3u) << "search 1 twice, then search 2";
    }
}

TEST_F(QuickScanTest, BothSearchesTimingOutFailTheAttempt) {
    // Slow answers (in real time) outlive the 3600 s limit on the fake clock.
    portal.script(kSearch, {Fault::delay(5s), Fault::delay(5s)});
    EXPECT_EQ(run_quick(BackupConfig{}).size(), 5u);
    EXPECT_EQ(lines_starting("quick_scan"),
              std::vector<std::string>{"quick_scan failed (attempt 1/6): Query timed out; retrying in 10s."});
    EXPECT_EQ(state->discovery_warnings.size(), 2u) << "each timed-out search leaves its own warning";
    EXPECT_NE(state->discovery_warnings[0].find("Discovery step 'quick_scan search 1' timed out after 3600s"),
              std::string::npos);
}

TEST_F(QuickScanTest, OneSearchTimingOutIsNotAFailure) {
    portal.script(kSearch, {Fault::delay(5s)});
    // Search 2 sends the same query, so it alone supplies all 5 items. The attempt counts as a
    // success, and the single warning is the only trace of the lost search.
    EXPECT_EQ(run_quick(BackupConfig{}).size(), 5u);
    EXPECT_TRUE(lines_starting("quick_scan").empty());
    EXPECT_EQ(state->discovery_warnings.size(), 1u);
}

TEST_F(QuickScanTest, CancelDuringALongWaitEndsTheRunSoon) {
    portal.script(kSearch, std::vector<Fault>(6, Fault::status(500)));
    // The user cancels 7 s into the fourth wait (120 s).
    const double cancel_at = 10 + 30 + 60 + 7;
    FakeClock* c = &*clock;
    // Counted in the scan's own waits: a timed call's polling moves the fake clock too.
    state->cancel_check = [c, cancel_at] {
        double waited = 0;
        for (double s : c->sleeps())
            if (s > 1.0) waited += s;
        return waited >= cancel_at;
    };
    BackupConfig config;
    try {
        // This goes through discover_items to show that the interrupt leaves the whole discovery
        // step and is not taken for one more failed attempt.
        discovery::discover_items(state, config);
        FAIL() << "expected the cancellation interrupt";
    } catch (const CancelledInterrupt& e) {
        EXPECT_EQ(e.message(), "Cancelled by user");
    }
    // With slices of 5 s the running total goes 100, 105, 110, so the cancellation is noticed at
    // 110 s, inside the limit of 112 s.
    EXPECT_LE(waited(), cancel_at + 5);
    EXPECT_EQ(portal.requests(kSearch).size(), 4u);
    // A cancelled run must not be reported as one that found nothing.
    EXPECT_FALSE(console->has("No items match"));
}

}  // namespace
}  // namespace vellumir::testing
