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
        double now;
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
        EXPECT_EQ(parse_retry_after(c.value, c.now), c.asked);
    }
}

TEST(RetryAfter, AnAnswersHeaderIsReadOnTheClockInForce) {
    ScopedFakeClock clock;
    clock->advance(kNow + 10 - clock->time());
    HttpResponse answer;
    answer.status = 429;
    EXPECT_EQ(retry_after_of(answer), std::nullopt);
    answer.headers = {{"retry-after", "Fri, 15 Jan 2027 08:00:40 GMT"}};
    EXPECT_EQ(retry_after_of(answer), 30.0);
}

TEST(RetryAfter, AFailureCarriesItsPortalErrorsRetryAfter) {
    const PortalError throttled(PortalError::Kind::Throttled, "HTTP 429", 429, std::nullopt, 40.0);
    EXPECT_EQ(retry_after_of(throttled), 40.0);
    try {
        try {
            throw throttled;
        } catch (const PortalError&) {
            std::throw_with_nested(std::runtime_error("search failed"));
        }
    } catch (const std::exception& wrapped) {
        EXPECT_EQ(retry_after_of(wrapped), 40.0);
    }
    EXPECT_EQ(retry_after_of(std::runtime_error("HTTP 429")), std::nullopt);
    EXPECT_EQ(retry_after_of(PortalError(PortalError::Kind::Throttled, "HTTP 429", 429)), std::nullopt);
}

TEST(RetryAfter, TheWaitIsTheLongerOfTheOwnAndTheAskedUpToTheCap) {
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
        SCOPED_TRACE(::testing::Message() << c.own << " / " << c.asked.value_or(-1) << " / " << c.cap);
        EXPECT_EQ(retry_wait(c.own, c.asked, c.cap), c.wait);
    }
}

}  // namespace
}  // namespace vellumir
