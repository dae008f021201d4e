// Retry-After in each of its forms, what a failure carries of it, and the wait it leads to: the
// code's own wait, or the server's when that is longer, never past the cap.

#include "companions/net/retry_after.hpp"

#include "companions/net/portal_client.hpp"
#include "companions/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vellumir {
namespace {

// Fri, 15 Jan 2027 08:00:00 GMT.
constexpr double kNow = 1'800'000'000.0;

TEST(RetryAfter, SecondsOrADateInAnyOfItsForms) {
    const struct {
        const char* value;
        // The moment is passed in, so these cases need no fake clock. A date's result is its
        // distance from this value: 08:00:40 seen from 08:00:00 gives 40.
        double now;
        // Empty means the value could not be read in either form. It is kept apart from 0, which
        // is a readable answer asking for no wait, such as "0" or a date already past.
        std::optional<double> asked;
    } cases[] = {
        {"120", kNow, 120},
        {" 7\t", kNow, 7},
        {"0", kNow, 0},
        {"99999999999999999999999", kNow, 1e9},  // far past any cap, without overflow
        {"Fri, 15 Jan 2027 08:00:40 GMT", kNow, 40},
        {"Friday, 15-Jan-27 08:00:40 GMT", kNow, 40},
        {"Fri Jan 15 08:00:40 2027", kNow, 40},
        {"Fri Jan  1 08:00:00 2027", kNow - 14 * 86400.0, 0},
        {"Mon, 01 Mar 2027 00:00:00 GMT", kNow, 3859200},  // across February's end
        // Rounded up: the next try never comes before the date.
        {"Fri, 15 Jan 2027 08:00:40 GMT", kNow + 0.25, 40},
        {"Fri, 15 Jan 2027 07:59:00 GMT", kNow, 0},  // already past
        {"Wed, 21 Oct 2015 07:28:00 GMT", kNow, 0},
        // A two-digit year is the one at most fifty years ahead: 99 is 1999, not 2099.
        {"Friday, 15-Jan-99 08:00:40 GMT", kNow, 0},
        // Neither form.
        {"", kNow, std::nullopt},
        {"soon", kNow, std::nullopt},
        {"-5", kNow, std::nullopt},
        {"1.5", kNow, std::nullopt},
        {"Fri, 15 Jan 2027 08:00:40 UTC", kNow, std::nullopt},
        {"fri, 15 jan 2027 08:00:40 GMT", kNow, std::nullopt},
        {"Fri, 29 Feb 2027 08:00:40 GMT", kNow, std::nullopt},
        {"Fri, 15 Jan 2027 24:00:40 GMT", kNow, std::nullopt},
        {"Fri, 15 Jan 2027 08:00:40 GMT trailing", kNow, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Exact comparison of doubles works because the expected results are whole seconds. With
        // now a quarter second past kNow, 39.75 s remain and must come out as 40.
        EXPECT_EQ(parse_retry_after(c.value, c.now), c.asked);
    }
}

TEST(RetryAfter, AnAnswersHeaderIsReadOnTheClockInForce) {
    ScopedFakeClock clock;
    // The clock is moved by a difference, so it lands on 08:00:10 whatever it read before. The
    // date below is then 30 s away, not the 40 s counted from kNow.
    clock->advance(kNow + 10 - clock->time());
    HttpResponse answer;
    answer.status = 429;
    // A 429 status without the header asks for nothing.
    EXPECT_EQ(retry_after_of(answer), std::nullopt);
    answer.headers = {{"retry-after", "Fri, 15 Jan 2027 08:00:40 GMT"}};
    EXPECT_EQ(retry_after_of(answer), 30.0);
}

TEST(RetryAfter, AFailureCarriesItsPortalErrorsRetryAfter) {
    // The last argument is the wait in seconds that the error carries. The error built without it
    // further down must yield nothing, even though its status is also 429.
    const PortalError throttled(PortalError::Kind::Throttled, "HTTP 429", 429, std::nullopt, 40.0);
    EXPECT_EQ(retry_after_of(throttled), 40.0);
    try {
        // std::throw_with_nested captures the exception being handled, so it has to run inside a
        // handler. The outer catch takes a reference, which keeps the nested part that the lookup
        // has to unwrap to reach the 40.
        try {
            throw throttled;
        } catch (const PortalError&) {
            std::throw_with_nested(std::runtime_error("search failed"));
        }
    } catch (const std::exception& wrapped) {
        EXPECT_EQ(retry_after_of(wrapped), 40.0);
    }
    // The wait comes from the error's field and not from its words: a plain exception with the
    // same "HTTP 429" message carries none.
    EXPECT_EQ(retry_after_of(std::runtime_error("HTTP 429")), std::nullopt);
    EXPECT_EQ(retry_after_of(PortalError(PortalError::Kind::Throttled, "HTTP 429", 429)), std::nullopt);
}

TEST(RetryAfter, TheWaitIsTheLongerOfTheOwnAndTheAskedUpToTheCap) {
    // The cap applies to the asked wait first, and the longer of the two is taken after that. For
    // 10, 900 and 60, the asked 900 becomes 60, which beats 10. For 400, 40 and 300, the asked 40
    // stays below the own 400.
    const struct {
        double own;
        std::optional<double> asked;
        double cap;
        double wait;
    } cases[] = {
        {10, std::nullopt, 300, 10}, {10, 3, 300, 10},   {10, 40, 300, 40},  {10, 0, 300, 10},
        {10, 900, 300, 300},         {10, 900, 60, 60},  {300, 40, 300, 300},
        {400, 40, 300, 400},  // the own wait is never shortened, not even to the cap
    };
    for (const auto& c : cases) {
        // The -1 only marks an absent value in the failure message; the call below gets the
        // optional itself.
        SCOPED_TRACE(::testing::Message() << c.own << " / " << c.asked.value_or(-1) << " / " << c.cap);
        EXPECT_EQ(retry_wait(c.own, c.asked, c.cap), c.wait);
    }
}

TEST(PassingRefusal, TheStatusOrAn200EnvelopesCodeWithWhatItAsked) {
    ScopedFakeClock clock;
    const auto answer = [](int status, std::string body, std::optional<std::string> header) {
        HttpResponse r;
        r.status = status;
        r.body = std::move(body);
        if (header) r.headers = {{"retry-after", *header}};
        return r;
    };
    const struct {
        const char* name;
        HttpResponse response;
        // Empty means that no refusal is expected, and the row's asked value is then not compared.
        std::optional<int> status;
        std::optional<double> asked;
    } cases[] = {
        {"429 with seconds", answer(429, "<html>busy</html>", "25"), 429, 25},
        {"503 without a header", answer(503, "", std::nullopt), 503, std::nullopt},
        {"an envelope of 429 at 200", answer(200, R"({"error": {"code": 429, "message": "Too many requests"}})", "7"), 429, 7},
        {"an envelope of 503.0 at 200", answer(200, R"({"error": {"code": 503.0}})", std::nullopt), 503, std::nullopt},
        {"a 500 is no passing refusal", answer(500, "", "25"), std::nullopt, std::nullopt},
        {"an envelope of 498", answer(200, R"({"error": {"code": 498}})", std::nullopt), std::nullopt, std::nullopt},
        {"an answer that is no envelope", answer(200, R"([429])", std::nullopt), std::nullopt, std::nullopt},
        {"a 404 envelope of 429 is a 404", answer(404, R"({"error": {"code": 429}})", std::nullopt), std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refusal = refusal_of(c.response);
        // This must be an ASSERT: it leaves the test on a mismatch, so past the next line both
        // optionals are known to hold a value and can be dereferenced.
        ASSERT_EQ(refusal.has_value(), c.status.has_value());
        if (!refusal) continue;
        EXPECT_EQ(refusal->status, *c.status);
        EXPECT_EQ(refusal->asked, c.asked);
    }
    // The overload for errors has to accept a 503 of kind Http as well, while a transport failure
    // with status 0 gives no refusal.
    const PortalError unavailable(PortalError::Kind::Http, "HTTP 503", 503, std::nullopt, 30.0);
    ASSERT_TRUE(refusal_of(unavailable));
    EXPECT_EQ(refusal_of(unavailable)->asked, 30.0);
    EXPECT_FALSE(refusal_of(PortalError(PortalError::Kind::Transport, "connection refused", 0)));
}

TEST(PassingRefusal, ItsWordsSayTheStatusAndTheWaitHeldToTheCap) {
    // The wait is worded only when it is above zero, and it is capped in the text too: 3600 reads
    // as 300 s.
    EXPECT_EQ(refusal_text({429, 25.0}), "the portal refused with HTTP 429 and asked to wait 25 s");
    EXPECT_EQ(refusal_text({503, std::nullopt}), "the portal refused with HTTP 503");
    EXPECT_EQ(refusal_text({503, 0.0}), "the portal refused with HTTP 503");
    EXPECT_EQ(refusal_text({429, 3600.0}), "the portal refused with HTTP 429 and asked to wait 300 s");
    // The capital T shows that the text is still recognised when it opens a sentence. Naming HTTP
    // 429 is not enough, as the next check shows.
    EXPECT_TRUE(is_refusal_text("The portal refused with HTTP 429 and asked to wait 25 s"));
    EXPECT_FALSE(is_refusal_text("HTTP 429 error accessing item data"));
}

// A request is asked again within its tries, each time after the longer of its own wait and the
// one asked (held to the cap), the waits on the test clock.
TEST(PassingRefusal, ARequestIsAskedAgainWithinItsTriesAfterTheWaitAsked) {
    const struct {
        const char* name;
        std::vector<std::pair<int, std::optional<std::string>>> answers;  // status, Retry-After
        // Counts the first request too: with 3, a portal that keeps refusing is asked three times.
        int tries;
        int sent;
        // One entry fewer than the requests sent, since no wait follows the last answer. Three
        // refusals of 25 s give two waits, 50 s in total.
        std::vector<double> waits;
        bool refused;
    } cases[] = {
        {"seconds", {{429, "25"}, {200, std::nullopt}}, 3, 2, {25}, false},
        {"a date", {{503, "Fri, 15 Jan 2027 08:00:40 GMT"}, {200, std::nullopt}}, 3, 2, {40}, false},
        {"absent", {{429, std::nullopt}, {200, std::nullopt}}, 3, 2, {5}, false},
        {"zero", {{429, "0"}, {200, std::nullopt}}, 3, 2, {5}, false},
        {"past the cap", {{503, "3600"}, {200, std::nullopt}}, 3, 2, {300}, false},
        {"refused on every try", {{429, "25"}, {429, "25"}, {429, "25"}}, 3, 3, {25, 25}, true},
        {"another failure is no refusal", {{500, "25"}}, 3, 1, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock clock;
        // The dated row depends on this start: 08:00:40 is 40 s away only when the clock reads
        // kNow.
        clock->advance(kNow - clock->time());
        std::size_t sent = 0;
        // The 5 is the request's own wait, seen in the rows where the header is absent or zero; a
        // longer asked wait replaces it. The last callback never asks to stop.
        const auto answer = ask_past_refusals(
            [&] {
                HttpResponse r;
                // Each call takes the next scripted answer. Using at() makes a request beyond the
                // script throw instead of reading past the end.
                const auto& [status, header] = c.answers.at(sent++);
                r.status = status;
                if (header) r.headers = {{"retry-after", *header}};
                return r;
            },
            {c.tries, 5}, [] { return false; });
        EXPECT_EQ(sent, static_cast<std::size_t>(c.sent));
        // The refusal remains in the result only when the tries ran out on one. A 500 ends the
        // loop at once and leaves it empty.
        EXPECT_EQ(answer.refusal.has_value(), c.refused);
        EXPECT_FALSE(answer.stopped);
        double total = 0;
        for (double w : c.waits) total += w;
        // Only the sum of the waits is compared. It relies on advance() above not counting as time
        // slept.
        EXPECT_DOUBLE_EQ(clock->total_slept(), total);
    }
}

TEST(PassingRefusal, AStopEndsTheWaitWithoutAnotherTry) {
    ScopedFakeClock clock;
    int sent = 0;
    // The stop turns true once 10 s have been slept, in the middle of the 300 s asked for. It
    // therefore has to be polled during the wait and not only between tries.
    const auto answer = ask_past_refusals(
        [&] {
            ++sent;
            HttpResponse r;
            r.status = 429;
            r.headers = {{"retry-after", "300"}};
            return r;
        },
        {3, 5}, [&] { return clock->total_slept() >= 10; });
    EXPECT_EQ(sent, 1);
    EXPECT_TRUE(answer.stopped);
    // Leaves less than 2 s between the stop turning true at 10 s and the end of the wait, so the
    // sleep must be cut into short steps.
    EXPECT_LT(clock->total_slept(), 12);
}

}  // namespace
}  // namespace vellumir
