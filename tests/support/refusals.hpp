#pragma once
// Passing refusals for tests: an endpoint refused with 429 or 503 a given number of times, its
// Retry-After in each form (seconds, an HTTP date, absent, 0, past the cap), the time each
// request came in on the run's clock, and the check that every next request waited long enough.

#include "companions/runtime/clock.hpp"
#include "support/fake_portal.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace vellumir::testing {

// How a refusal's Retry-After is written.
enum class AskedForm { Seconds, Date, Absent, Zero, PastCap };

struct RefusalCase {
    const char* name;
    int status;  // 429 or 503
    AskedForm form;
};
inline void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Each status with each form.
inline std::vector<RefusalCase> refusal_cases() {
    return {
        {"429_seconds", 429, AskedForm::Seconds}, {"429_date", 429, AskedForm::Date},
        {"429_absent", 429, AskedForm::Absent},   {"429_zero", 429, AskedForm::Zero},
        {"429_past_cap", 429, AskedForm::PastCap}, {"503_seconds", 503, AskedForm::Seconds},
        {"503_date", 503, AskedForm::Date},       {"503_past_cap", 503, AskedForm::PastCap},
    };
}

// The seconds a Seconds refusal asks, and the gap between two Date refusals' dates.
inline constexpr double kAskedSeconds = 25;
inline constexpr double kDateStep = 40;
inline constexpr double kPastCap = 3600;

// An HTTP date ("Fri, 15 Jan 2027 08:00:40 GMT") for seconds since the epoch.
inline std::string http_date(double at) {
    const auto t = static_cast<std::time_t>(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// The wall times (on the clock in force) at which the requests of one endpoint arrived.
class Arrivals {
public:
    void note() {
        std::lock_guard lock(mutex_);
        times_.push_back(wall_now());
    }
    std::vector<double> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<double> times_;
};

// `times` refusals of `c`'s status and form, then `then` (an ordinary answer by default); every
// request's arrival noted in `arrivals`. Dates are absolute: the n-th asks for kDateStep * (n + 1)
// seconds after `start` (the clock's wall time when the script is made).
inline std::vector<Fault> refused(const RefusalCase& c, int times, const std::shared_ptr<Arrivals>& arrivals,
                                  Fault then = Fault::ok()) {
    const double start = wall_now();
    std::vector<Fault> faults;
    for (int n = 0; n < times; ++n) {
        Fault f = Fault::status(c.status);
        switch (c.form) {
            case AskedForm::Seconds: f.retry_after(std::to_string(static_cast<int>(kAskedSeconds))); break;
            case AskedForm::Date: f.retry_after(http_date(start + kDateStep * (n + 1))); break;
            case AskedForm::Absent: break;
            case AskedForm::Zero: f.retry_after("0"); break;
            case AskedForm::PastCap: f.retry_after(std::to_string(static_cast<int>(kPastCap))); break;
        }
        f.after([arrivals] { arrivals->note(); });
        faults.push_back(std::move(f));
    }
    then.after([arrivals] { arrivals->note(); });
    faults.push_back(std::move(then));
    return faults;
}

// Checks that the request after each refusal came no sooner than the portal asked, nor sooner than
// the step's own wait (`own`), and that a wait past the cap was held to `cap` (300 s unless the
// step's own bound is shorter).
inline void expect_waited(const RefusalCase& c, const std::vector<double>& times, double own, double start,
                          double cap = 300) {
    for (std::size_t n = 0; n + 1 < times.size(); ++n) {
        SCOPED_TRACE(::testing::Message() << "after refusal " << n + 1);
        const double gap = times[n + 1] - times[n];
        switch (c.form) {
            case AskedForm::Seconds: EXPECT_GE(gap, std::max(own, kAskedSeconds)); break;
            case AskedForm::Date:
                EXPECT_GE(times[n + 1], start + kDateStep * static_cast<double>(n + 1));
                EXPECT_GE(gap, own);
                break;
            case AskedForm::Absent:
            case AskedForm::Zero: EXPECT_GE(gap, own); break;
            case AskedForm::PastCap:
                EXPECT_GE(gap, std::max(own, cap));
                EXPECT_LT(gap, kPastCap);  // never the whole hour asked
                break;
        }
    }
}

}  // namespace vellumir::testing
