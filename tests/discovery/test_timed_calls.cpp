// Rate-limit back-off, per-call wall-clock time-outs with abandoned workers, the outer query
// retries and the capped-result warning.

#include "discovery_fixture.hpp"

#include "companions/runtime/errors.hpp"
#include "support/held_clock.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace vellumir::testing {
namespace {

using discovery::_call_with_timeout;
using discovery::_retry_on_rate_limit;

// Blocks workers until the test opens it; shared by the test and the workers.
struct CallGate {
    std::atomic<bool> open{false};
    // Raised before the worker blocks, so a test can count the attempts that started while all of
    // them are still held.
    std::atomic<int> entered{0};
    // The operations raise this themselves after their last step; `wait()` does not touch it.
    std::atomic<int> finished{0};
    // Polls in real time, not on the fake clock, so the fake waits of the caller cannot let a
    // worker through. Only `open` does that.
    void wait() {
        ++entered;
        while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// Waits in real time (at most a second) for the workers to finish.
bool wait_finished(const CallGate& gate, int n) {
    for (int i = 0; i < 1000 && gate.finished.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reads the counter once more, so a worker that finishes during the last sleep still counts.
    return gate.finished.load() >= n;
}

// A failing operation that answers `value` after `failures` errors with the given text.
std::function<int()> failing(int failures, std::string text, std::shared_ptr<int> calls, int value = 42) {
    // Everything is captured by value. The counter is shared through its pointer, so the test sees
    // the calls made by any copy of the function, also one that runs on a worker.
    return [=] {
        // The old count is compared, so with `failures` at 2 the calls numbered 0 and 1 throw and
        // the third answers, leaving the counter at 3. With 0 it answers at once.
        if ((*calls)++ < failures) throw std::runtime_error(text);
        return value;
    };
}

// The decision rests on the error's text alone: "429" or "too many requests" in any case, anywhere
// in the message. Every other error passes straight through.
TEST(RetryOnRateLimit, WhatCountsAsRateLimit) {
    struct Case {
        const char* text;
        bool retried;
    };
    const Case cases[] = {
        {"HTTP 429", true},
        {"Too Many Requests", true},
        {"error: TOO MANY REQUESTS (throttled)", true},
        {"HTTP 500 Internal Server Error", false},
        {"Connection timed out", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedFakeClock clock;
        auto calls = std::make_shared<int>(0);
        auto fn = failing(1, c.text, calls);
        if (c.retried) {
            EXPECT_EQ(_retry_on_rate_limit<int>(fn, "content.search"), 42);
            // The first wait of 10 s is slept as two slices of 5 s, so that a cancel can be
            // noticed between them.
            EXPECT_EQ(clock->sleeps(), (std::vector<double>{5, 5}));
        } else {
            EXPECT_THROW(_retry_on_rate_limit<int>(fn, "content.search"), std::runtime_error);
            EXPECT_TRUE(clock->sleeps().empty());
            // One call and no sleep: an error that is not a rate limit uses up no retry.
            EXPECT_EQ(*calls, 1);
        }
    }
}

TEST(RetryOnRateLimit, BackoffAnnouncedThenValue) {
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    auto state = std::make_shared<BackupState>();
    Console console(*state);
    auto calls = std::make_shared<int>(0);
    EXPECT_EQ(_retry_on_rate_limit<int>(failing(2, "HTTP 429", calls), "users.me", state), 42);
    // Two failures cost the first two steps of the schedule, 10 + 30.
    EXPECT_DOUBLE_EQ(clock->total_slept(), 40);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Portal rate-limited on users.me; waiting 10s before retry 1/10.\n",
                                                         "Portal rate-limited on users.me; waiting 30s before retry 2/10.\n"}));
    EXPECT_TRUE(logs->has("Portal rate-limited on users.me; waiting 30s before retry 2/10.", logging::WARNING));
}

TEST(RetryOnRateLimit, ElevenFailuresExhaustTheRetries) {
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    auto state = std::make_shared<BackupState>();
    Console console(*state);
    auto calls = std::make_shared<int>(0);
    try {
        // A hundred failures are more than the retries can use up, so the call has to end by
        // giving up.
        _retry_on_rate_limit<int>(failing(100, "HTTP 429 #", calls), "user.groups", state);
        FAIL() << "expected the last rate-limit error";
    } catch (const std::runtime_error& e) {
        // The caller gets the operation's own last error, not a new one about the retries.
        EXPECT_STREQ(e.what(), "HTTP 429 #");
    }
    // One first call and ten retries.
    EXPECT_EQ(*calls, 11);
    // The ten waits are 10, 30, 60 and 120, then 300 six times: 220 + 1800 = 2020. No wait follows
    // the eleventh failure.
    EXPECT_DOUBLE_EQ(clock->total_slept(), 2020);
    EXPECT_TRUE(logs->has("user.groups: rate-limit retries exhausted after 11 attempts", logging::WARNING));
    EXPECT_EQ(console.lines().back(), "WARNING: user.groups: portal kept rate-limiting after 11 attempts; giving up.\n");
}

TEST(RetryOnRateLimit, Cancellation) {
    {
        auto state = std::make_shared<BackupState>();
        // With the flag set beforehand the operation must not run even once, although it would
        // have answered at once.
        state->_cancelled = true;
        auto calls = std::make_shared<int>(0);
        try {
            _retry_on_rate_limit<int>(failing(0, "", calls), "content.search", state);
            FAIL();
        } catch (const CancelledInterrupt& c) {
            EXPECT_EQ(c.message(), "Cancelled during content.search");
        }
        EXPECT_EQ(*calls, 0);
    }
    {
        // A cancel during the fifth wait (300 s) is noticed within one 5 s slice.
        ScopedFakeClock clock;
        auto state = std::make_shared<BackupState>();
        const double before_fifth = 10 + 30 + 60 + 120;
        // The fake time is compared with a bare sum, so this relies on the clock starting at zero.
        // The hook turns true after 221 s, one second into the fifth wait.
        state->cancel_check = [before_fifth] { return monotonic_now() > before_fifth + 1; };
        auto calls = std::make_shared<int>(0);
        EXPECT_THROW(_retry_on_rate_limit<int>(failing(100, "429", calls), "groups", state), CancelledInterrupt);
        // Four waits were completed and a fifth begun, which takes five failed calls.
        EXPECT_EQ(*calls, 5);
        EXPECT_LE(clock->total_slept(), before_fifth + 5);
    }
}

TEST(CallWithTimeout, AnswersValuesAndPassesErrorsThrough) {
    // Decided by events: the caller's waits stand still on this clock, so the 30 s limit never
    // passes while a worker that a loaded machine starts late has yet to answer.
    ScopedHeldWaiterClock clock;
    ScopedLogCapture logs;
    auto state = std::make_shared<BackupState>();
    Console console(*state);

    // The answer comes back inside an optional, which leaves the empty value free to mean that
    // there is none.
    EXPECT_EQ(_call_with_timeout([] { return std::string("done"); }, "users.me", 30, state), "done");
    // An operation's own empty answer looks the same to the caller as a time-out. The checks at
    // the end, no "timed out" line and no discovery warning, tell the two apart.
    EXPECT_EQ(_call_with_timeout([]() -> std::optional<int> { return std::nullopt; }, "users.me", 30, state), std::nullopt);
    EXPECT_THROW(_call_with_timeout([]() -> int { throw std::invalid_argument("bad query"); }, "content.search", 30, state),
                 std::invalid_argument);
    // A cancellation inside the call is not carried back: the answer is empty.
    EXPECT_EQ(_call_with_timeout([]() -> int { throw CancelledInterrupt("inner"); }, "content.search", 30, state),
              std::nullopt);
    auto calls = std::make_shared<int>(0);
    // Rate limits are retried inside this call, so two of them followed by a value take three runs
    // of the operation and give one answer.
    EXPECT_EQ(_call_with_timeout(failing(2, "HTTP 429", calls), "content.search", 30, state), 42);
    EXPECT_EQ(*calls, 3);
    EXPECT_FALSE(logs->has("timed out"));
    EXPECT_TRUE(state->discovery_warnings.empty());
}

// Starts a call that outlives its limit from a frame that is gone when the worker finishes.
std::optional<std::string> abandoned_call(const std::shared_ptr<CallGate>& gate, const std::shared_ptr<BackupState>& state,
                                          double timeout) {
    std::string payload(4096, 'x');  // copied into the operation; the frame's own copy dies with it
    return _call_with_timeout(
        [gate, payload] {
            // Holds the worker until the test opens the gate, by which time the caller has given
            // up and its frame is gone.
            gate->wait();
            std::string late = payload + " answered late";
            // Counted after the payload has been read, so a finished worker has also shown that
            // its own copy was still intact.
            ++gate->finished;
            return late;
        },
        "group.content", timeout, state);
}

TEST(CallWithTimeout, TimeoutAnswersEmptyWarnsOnceAndAbandonsTheWorker) {
    ScopedLogCapture logs;
    auto gate = std::make_shared<CallGate>();
    {
        // This block ends before the gate opens, so the clock, the state's local pointer and the
        // console are gone while the workers still have to finish.
        ScopedFakeClock clock;
        auto state = std::make_shared<BackupState>();
        Console console(*state);
        EXPECT_EQ(abandoned_call(gate, state, 2), std::nullopt);
        EXPECT_EQ(gate->entered.load(), 1) << "a timed-out attempt is not retried";
        EXPECT_TRUE(logs->has("group.content: timed out after 2s (per-attempt wall-clock)", logging::WARNING));
        EXPECT_TRUE(console.has("WARNING: group.content: timed out after 2s (per-attempt wall-clock)"));
        // Comparing the whole list also proves that a time-out adds its warning just once. A later
        // step can then tell the user which part may be incomplete.
        EXPECT_EQ(state->discovery_warnings,
                  std::vector<std::string>{"Discovery step 'group.content' timed out after 2s without finishing, so its "
                                           "results may be incomplete. Re-run; usually transient. If it persists, "
                                           "contact us for support."});
        // Without a state the lines still appear and nothing else is touched.
        EXPECT_EQ(abandoned_call(gate, nullptr, 0.5), std::nullopt);
        EXPECT_TRUE(logs->has("group.content: timed out after 0.5s (per-attempt wall-clock)"));
    }
    // The workers go on after their callers left; they finish into memory they own.
    gate->open = true;
    // Two workers were left behind, one with a state and one without.
    EXPECT_TRUE(wait_finished(*gate, 2));
}

// Shows that the limit belongs to each attempt and not to the whole call. The 10 s back-off is
// already longer than the limit of 5 s, yet the second attempt still starts and gets its own 5 s
// before it times out.
TEST(CallWithTimeout, RateLimitedAttemptThenTimedOutRetry) {
    ScopedFakeClock clock;
    auto gate = std::make_shared<CallGate>();
    auto state = std::make_shared<BackupState>();
    Console console(*state);
    // Atomic, since the workers raise it while the test reads it from its own thread.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto result = _call_with_timeout(
        [gate, calls]() -> int {
            if ((*calls)++ == 0) throw std::runtime_error("HTTP 429");
            gate->wait();
            ++gate->finished;
            return 1;
        },
        "content.search", 5, state);
    EXPECT_EQ(result, std::nullopt);
    // The time-out ends the call: after the rate-limited attempt and the blocked one there is no
    // third.
    EXPECT_EQ(calls->load(), 2);
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"Portal rate-limited on content.search; waiting 10s before retry 1/10.\n",
                                        "WARNING: content.search: timed out after 5s (per-attempt wall-clock)\n"}));
    gate->open = true;
    EXPECT_TRUE(wait_finished(*gate, 1));
}

// A time-out gives an empty answer in the inner call, and the outer query treats that as a failure
// to retry. The first attempt blocks at the gate and the second answers at once while the first
// worker is still held.
TEST(RetryQuery, TimesOutOnceThenAnswers) {
    ScopedFakeClock clock(1e-6);
    auto gate = std::make_shared<CallGate>();
    auto state = std::make_shared<BackupState>();
    Console console(*state);
    ScopedLogCapture logs;
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto result = dd::_retry_query(
        nullptr,
        [gate, calls] {
            if ((*calls)++ == 0) {
                gate->wait();
                ++gate->finished;
            }
            return std::vector<std::string>{"item1"};
        },
        6, state);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::vector<std::string>{"item1"});
    EXPECT_TRUE(console.has("Query failed (attempt 1/6): Query timed out; retrying in 10s.\n"));
    EXPECT_TRUE(logs->has("Query failed (attempt 1/6): Query timed out; retrying in 10s.", logging::WARNING));
    // The warning from the timed-out first attempt stays on the state even though the second
    // attempt answered.
    EXPECT_EQ(state->discovery_warnings.size(), 1u);
    gate->open = true;
    EXPECT_TRUE(wait_finished(*gate, 1));
}

TEST(RetryQuery, FailureSchedules) {
    struct Case {
        const char* name;
        std::string error;
        // The failures count calls of the query, not outer attempts. For a rate limit one outer
        // attempt spends 11 calls, so 22 failures use up exactly two of them and the 23rd call
        // answers.
        int failures;
        int max_attempts;
        std::vector<std::string> lines;  // the outer loop's console lines
        bool raises;
    };
    // Ordinary errors wait 10, 30, 60, 120 and then 300 s, and the last attempt is announced like
    // the others before the error is thrown. Exhausted rate limits are announced with 60 s each
    // time instead. The token inside the error text has to be replaced before the line is shown.
    const Case cases[] = {
        {"six network errors",
         "Connection reset (token=abc123)",
         6,
         6,
         {"Query failed (attempt 1/6): Connection reset (token=<redacted>); retrying in 10s.",
          "Query failed (attempt 2/6): Connection reset (token=<redacted>); retrying in 30s.",
          "Query failed (attempt 3/6): Connection reset (token=<redacted>); retrying in 60s.",
          "Query failed (attempt 4/6): Connection reset (token=<redacted>); retrying in 120s.",
          "Query failed (attempt 5/6): Connection reset (token=<redacted>); retrying in 300s.",
          "Query failed (attempt 6/6): Connection reset (token=<redacted>); retrying in 300s."},
         true},
        {"one attempt",
         "boom",
         1,
         1,
         {"Query failed (attempt 1/1): boom; retrying in 10s."},
         true},
        {"inner rate-limit retries exhausted twice",
         "HTTP 429",
         22,
         6,
         {"Inner rate-limit retries exhausted; outer retry 1/6 - waiting 60s before trying the query again.",
          "Inner rate-limit retries exhausted; outer retry 2/6 - waiting 60s before trying the query again."},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock clock(1e-6);
        auto state = std::make_shared<BackupState>();
        Console console(*state);
        auto calls = std::make_shared<std::atomic<int>>(0);
        // Copies the row's values and shares the counter, because the query runs on a worker.
        auto query = [calls, err = c.error, failures = c.failures] {
            if ((*calls)++ < failures) throw std::runtime_error(err);
            return 7;
        };
        if (c.raises) {
            EXPECT_THROW(dd::_retry_query(nullptr, query, c.max_attempts, state), std::runtime_error);
        } else {
            EXPECT_EQ(dd::_retry_query(nullptr, query, c.max_attempts, state), 7);
        }
        std::vector<std::string> outer;
        for (const auto& l : console.lines())
            if (l.rfind("Query failed", 0) == 0 || l.rfind("Inner rate-limit", 0) == 0) outer.push_back(l.substr(0, l.size() - 1));
        EXPECT_EQ(outer, c.lines);
    }
}

TEST(RetryQuery, CancelledBeforeTheCallSkipsSearchAndBudget) {
    auto state = std::make_shared<BackupState>();
    state->_cancelled = true;
    state->discovery_start_time = 1.0;  // far over budget: a budget check would stop the run
    // Captured by reference, which is sound only because the query is never started here.
    bool called = false;
    try {
        dd::_retry_query(nullptr, [&called] { called = true; return 1; }, 6, state);
        FAIL();
    } catch (const CancelledInterrupt& c) {
        EXPECT_EQ(c.message(), "Cancelled during content.search");
    }
    EXPECT_FALSE(called);
    // With no attempts allowed the query is not run and the answer is empty, not an error. The
    // state may be null.
    EXPECT_EQ(dd::_retry_query(nullptr, [] { return 1; }, 0, nullptr), std::nullopt);
}

// A count equal to the cap already warns, because a result cut off at the cap cannot be told from
// one that just fits.
TEST(WarnIfCapped, SentenceAtOrAboveTheCap) {
    struct Case {
        std::int64_t count;
        std::int64_t cap;
        std::optional<std::string> mitigation;
        std::string expected;  // empty: no warning
    };
    // The sentence names the cap, not the count: 12000 results against 10000 still read
    // "10,000-result", with a separator for thousands. A given mitigation replaces the closing
    // advice to contact support.
    const Case cases[] = {
        {9999, 10000, std::nullopt, ""},
        {10000, 10000, std::nullopt,
         "Discovery incomplete: the quick scan hit Esri's 10,000-result query limit. Items beyond it were not backed "
         "up. Contact us for support."},
        {12000, 10000, "Re-run with the Deep scan option to capture all items.",
         "Discovery incomplete: the quick scan hit Esri's 10,000-result query limit. Items beyond it were not backed "
         "up. Re-run with the Deep scan option to capture all items."},
        {1000, 1000, std::nullopt,
         "Discovery incomplete: the quick scan hit Esri's 1,000-result query limit. Items beyond it were not backed up. "
         "Contact us for support."},
    };
    for (const auto& c : cases) {
        ScopedLogCapture logs;
        auto state = std::make_shared<BackupState>();
        dd::_warn_if_capped(state, "the quick scan", c.count, c.cap, c.mitigation);
        if (c.expected.empty()) {
            EXPECT_TRUE(state->discovery_warnings.empty());
        } else {
            // The whole list is compared, so one call must add exactly one sentence, and the log
            // must carry the same text.
            EXPECT_EQ(state->discovery_warnings, std::vector<std::string>{c.expected});
            EXPECT_TRUE(logs->has(c.expected, logging::WARNING));
        }
    }
}

TEST(ItemIdFromResult, ReadsOnlyTheHeldRecord) {
    EXPECT_EQ(dd::_item_id_from_result(nlohmann::json{{"id", "abc"}, {"title", "t"}}), "abc");
    EXPECT_EQ(dd::_item_id_from_result(nlohmann::json{{"title", "t"}}), std::nullopt);
    // A result that is not an object has no id field to read, so an array gives an empty answer
    // and does not throw.
    EXPECT_EQ(dd::_item_id_from_result(nlohmann::json::array({"abc"})), std::nullopt);
    PortalItem item = PortalItem::from_json({{"id", "fromraw"}});
    // The item's field and its raw record now disagree, which shows that the raw record's id wins.
    item.id = "field";
    EXPECT_EQ(dd::_item_id_from_result(item), "fromraw");
    PortalItem bare;
    // With an empty raw record the id field is the fallback. An empty field still counts as no id,
    // so the answer stays empty until a value is set below.
    bare.raw = ItemJson(nlohmann::json::object());
    EXPECT_EQ(dd::_item_id_from_result(bare), std::nullopt);
    bare.id = "plain";
    EXPECT_EQ(dd::_item_id_from_result(bare), "plain");
}

}  // namespace
}  // namespace vellumir::testing
