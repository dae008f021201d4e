/*
 * Turns a server's Retry-After into a number of seconds and uses it to repeat requests that were
 * refused for the moment. A header value is read as plain digits or as one of three date forms,
 * and refusal_of pairs that wait with a 429 or 503 found in the status, in a JSON error envelope
 * or in an exception. ask_past_refusals runs the loop of sending, judging and waiting, and
 * request_past_refusals wraps it for a session and adds the log lines. Dates are measured against
 * the current time passed in, so the result holds only for the moment of reading.
 */
#include "companions/net/retry_after.hpp"

#include "companions/net/portal_client.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/redact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>

namespace vellumir {

namespace {

// A number of seconds no cap comes near: longer ones count as this.
constexpr double kLongest = 1e9;

// Unlike std::isdigit, it is defined for negative char values, which bytes from a header may have.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Reads the text of a date field by field; any mismatch leaves it failed.
class Fields {
public:
    // Only a view is kept, so the text must outlive this object.
    explicit Fields(std::string_view text) : text_(text) {}

    bool ok() const { return ok_; }
    // Text left over after the last field also counts as a mismatch.
    bool at_end() const { return ok_ && pos_ == text_.size(); }

    void literal(std::string_view word) {
        // The position moves only over characters already matched, so it never passes the end and
        // substr cannot throw.
        if (ok_ && text_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
        } else {
            ok_ = false;
        }
    }
    // Exactly `digits` digits, or between `least` and `digits` with `least` given.
    int number(std::size_t digits, std::size_t least = 0) {
        if (least == 0) least = digits;
        int value = 0;
        std::size_t n = 0;
        while (ok_ && n < digits && pos_ < text_.size() && is_digit(text_[pos_])) {
            value = value * 10 + (text_[pos_++] - '0');
            ++n;
        }
        // After a failure the value returned is only partial; callers rely on at_end before using
        // it.
        if (n < least) ok_ = false;
        return value;
    }
    // One of `names`, as its index.
    template <std::size_t N>
    int name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; ok_ && i < N; ++i) {
            // Matches a prefix only: "Friday" is accepted as "Fri" from the short names, and the
            // literal that follows then fails on "day".
            if (text_.substr(pos_, names[i].size()) == names[i]) {
                pos_ += names[i].size();
                return static_cast<int>(i);
            }
        }
        ok_ = false;
        return 0;
    }
    void blanks(std::size_t least, std::size_t most) {
        std::size_t n = 0;
        while (ok_ && n < most && pos_ < text_.size() && text_[pos_] == ' ') {
            ++pos_;
            ++n;
        }
        if (n < least) ok_ = false;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // The year is counted from March, which puts the leap day at its end; January and February
    // belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // Rounds down for negative years too, so the year within the 400-year era stays between 0 and
    // 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = y - era * 400;
    // Day of the year counted from 1 March: 15 January gives 306 + 14 = 320.
    const auto doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const auto doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 days lie between 1 March of year 0 and 1970-01-01. For 15
    // January 2027: 5 * 146097 + 9816 - 719468 = 20833.
    return era * 146097 + doe - 719468;
}

// The month is an index from 0, as Fields::name returns it, so 1 is February.
bool valid_date(int year, int month, int day, int hour, int minute, int second) {
    static constexpr std::array<int, 12> kLengths = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day < 1 || day > kLengths[static_cast<std::size_t>(month)] || (month == 1 && day == 29 && !leap)) return false;
    // Second 60 is let through for leap seconds; the sum in http_date carries it into the next
    // minute.
    return hour <= 23 && minute <= 59 && second <= 60;
}

// "hh:mm:ss"
void clock_time(Fields& f, int& hour, int& minute, int& second) {
    hour = f.number(2);
    f.literal(":");
    minute = f.number(2);
    f.literal(":");
    second = f.number(2);
}

// An HTTP date in any of its three forms, as seconds since the epoch.
std::optional<double> http_date(std::string_view text, double now) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Each form starts again at the beginning of the text. A failed form may leave some of the
    // variables changed, which is harmless because every form sets all six when it succeeds.
    const auto read = [&](auto&& form) {
        Fields f(text);
        form(f);
        return f.at_end();
    };
    const bool imf = read([&](Fields& f) {  // Fri, 15 Jan 2027 08:00:40 GMT
        // The weekday must be a known name but is not compared with the date.
        f.name(kDays);
        f.literal(", ");
        day = f.number(2);
        f.literal(" ");
        month = f.name(kMonths);
        f.literal(" ");
        year = f.number(4);
        f.literal(" ");
        clock_time(f, hour, minute, second);
        f.literal(" GMT");
    });
    const bool rfc850 = !imf && read([&](Fields& f) {  // Friday, 15-Jan-27 08:00:40 GMT
        f.name(kLongDays);
        f.literal(", ");
        day = f.number(2);
        f.literal("-");
        month = f.name(kMonths);
        f.literal("-");
        year = f.number(2);
        f.literal(" ");
        clock_time(f, hour, minute, second);
        f.literal(" GMT");
    });
    const bool asctime = !imf && !rfc850 && read([&](Fields& f) {  // Fri Jan 15 08:00:40 2027 ("Jan  5")
        f.name(kDays);
        f.literal(" ");
        month = f.name(kMonths);
        f.blanks(1, 2);
        // A one-digit day is allowed because this form pads it with a blank, which blanks has just
        // read.
        day = f.number(2, 1);
        f.literal(" ");
        clock_time(f, hour, minute, second);
        f.literal(" ");
        year = f.number(4);
    });
    if (!imf && !rfc850 && !asctime) return std::nullopt;
    if (rfc850) {
        // A two-digit year is the latest year with those digits not more than 50 years ahead.
        const auto this_year = static_cast<int>(std::floor(now / 31556952.0)) + 1970;
        // With this year 2027, "27" becomes 2027, "76" becomes 2076, and "94" becomes 2094, which
        // is past 2077 and so falls back to 1994.
        year += this_year - this_year % 100;
        if (year > this_year + 50) year -= 100;
    }
    // Must follow the century step, since whether 29 February exists depends on the full year.
    if (!valid_date(year, month, day, hour, minute, second)) return std::nullopt;
    // days_from_civil counts months from 1, the name index from 0.
    const auto days = days_from_civil(year, month + 1, day);
    return static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
}

}  // namespace

std::optional<double> parse_retry_after(std::string_view value, double now) {
    const std::string_view text = trimmed(value);
    if (text.empty()) return std::nullopt;
    // A sign or a decimal point fails this test, and the date forms too, so "-5" and "1.5" give
    // none.
    if (std::all_of(text.begin(), text.end(), is_digit)) {
        double seconds = 0;
        // Capped at each digit, so a very long run of digits stays at kLongest instead of growing
        // to infinity.
        for (const char c : text) seconds = std::min(seconds * 10 + (c - '0'), kLongest);
        return seconds;
    }
    const auto at = http_date(text, now);
    if (!at) return std::nullopt;
    // Rounding up keeps the next try from coming early: 24.2 s left gives 25.
    return std::clamp(std::ceil(*at - now), 0.0, kLongest);
}

std::optional<double> retry_after_of(const HttpResponse& response) {
    const auto header = response.header("retry-after");
    if (!header) return std::nullopt;
    return parse_retry_after(*header, wall_now());
}

std::optional<double> retry_after_of(const std::exception& error) {
    // A PortalError without a wait does not end the search; the exception nested in it may carry
    // one.
    if (const auto* portal = dynamic_cast<const PortalError*>(&error); portal && portal->retry_after())
        return portal->retry_after();
    try {
        // Does nothing when no exception is nested, and control then reaches the nullopt below.
        std::rethrow_if_nested(error);
    } catch (const std::exception& inner) {
        return retry_after_of(inner);
    }
    return std::nullopt;
}

double retry_wait(double own_wait, std::optional<double> asked, double cap) {
    if (!asked) return own_wait;
    // With an own wait of 5 and a cap of 300, asking 2 gives 5, asking 25 gives 25 and asking 900
    // gives 300. An own wait of 400 stays 400.
    return std::max(own_wait, std::min(*asked, cap));
}

bool is_passing_refusal(long long status) { return status == 429 || status == 503; }

namespace {

// The number code of an error envelope ({"error": {"code": 429, ...}}), in a small answer only.
std::optional<long long> envelope_code(const HttpResponse& response) {
    constexpr std::size_t kLargestEnvelope = 64 * 1024;
    if (response.body.empty() || response.body.size() > kLargestEnvelope) return std::nullopt;
    const auto first = response.body.find_first_not_of(" \t\r\n");
    // Looking for the opening brace first spares parsing a body that cannot be an envelope.
    if (first == std::string::npos || response.body[first] != '{') return std::nullopt;
    // A body that is not valid JSON is simply no envelope, so the exception ends here and the
    // answer counts as a normal one.
    try {
        const auto body = response.json();
        const auto error = body.find("error");
        if (error == body.end() || !error->is_object()) return std::nullopt;
        const auto code = error->find("code");
        if (code == error->end()) return std::nullopt;
        if (code->is_number_integer()) return code->get<long long>();
        if (code->is_number()) return static_cast<long long>(code->get<double>());
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

std::optional<Refusal> refusal_of(const HttpResponse& response) {
    if (is_passing_refusal(response.status)) return Refusal{response.status, retry_after_of(response)};
    if (response.status != 200) return std::nullopt;
    const auto code = envelope_code(response);
    if (!code || !is_passing_refusal(*code)) return std::nullopt;
    // The status reported is the envelope's code, not the 200; it fits an int because only 429 and
    // 503 get this far.
    return Refusal{static_cast<int>(*code), retry_after_of(response)};
}

std::optional<Refusal> refusal_of(const std::exception& error) {
    // Unlike retry_after_of, the outermost matching error settles it, even when it carries no
    // wait. Any other error is searched for a nested one.
    if (const auto* portal = dynamic_cast<const PortalError*>(&error);
        portal && is_passing_refusal(portal->code()) &&
        (portal->kind() == PortalError::Kind::Throttled || portal->kind() == PortalError::Kind::Http ||
         portal->kind() == PortalError::Kind::Portal))
        return Refusal{portal->code(), portal->retry_after()};
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& inner) {
        return refusal_of(inner);
    }
    return std::nullopt;
}

std::string refusal_text(const Refusal& refusal) {
    const std::string refused = fmt::format("the portal refused with HTTP {}", refusal.status);
    // A wait of 0, as from a date already past, is worded as if none was asked.
    if (!refusal.asked || *refusal.asked <= 0) return refused;
    return fmt::format("{} and asked to wait {:g} s", refused, std::ceil(std::min(*refusal.asked, kRetryAfterCap)));
}

bool is_refusal_text(std::string_view text) {
    // Must stay the lower-case form of the words refusal_text writes, or its texts are no longer
    // recognised.
    constexpr std::string_view kWords = "the portal refused with http ";
    std::string lower(text);
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find(kWords) != std::string::npos;
}

bool wait_retry(double seconds, const std::function<bool()>& stop) {
    return !sleep_interruptible(std::max(seconds, 0.0), 1.0, stop);
}

RefusedAnswer ask_past_refusals(const std::function<HttpResponse()>& send, const RefusalTries& tries,
                                const std::function<bool()>& stop) {
    RefusedAnswer out;
    // Counts answers, not waits: three tries mean at most two waits, and one request is sent even
    // when tries is below 1.
    for (int tried = 1;; ++tried) {
        out.response = send();
        out.refusal = refusal_of(out.response);
        // With envelopes off, a 200 carrying a refusal code is handed back as a normal answer for
        // the caller to judge.
        if (out.refusal && !tries.envelopes && !is_passing_refusal(out.response.status)) out.refusal.reset();
        // Tested before the wait, so no time is spent waiting after the last try.
        if (!out.refusal || tried >= tries.tries) return out;
        if (!wait_retry(retry_wait(tries.own_wait, out.refusal->asked), stop)) {
            // The response and refusal from before the wait stay in place, so the caller still
            // sees why it was waiting.
            out.stopped = true;
            return out;
        }
    }
}

HttpResponse request_past_refusals(HttpSession& session, const HttpRequest& request, const std::function<bool()>& stop,
                                   const RefusalTries& tries) {
    int tried = 0;
    const auto send = [&] {
        auto response = session.request(request);
        // Repeats the loop's own conditions so that a line is logged only when another try is due.
        // With three tries the first two refusals are logged and the third is not, since 3 < 3
        // fails. The count goes up only on a refusal, and any other answer ends the loop, so it
        // keeps step with the loop's counter.
        if (const auto refusal = refusal_of(response);
            refusal && (tries.envelopes || is_passing_refusal(response.status)) && ++tried < tries.tries)
            logging::root().info(sanitize_for_log(fmt::format("{} {}: {}; asking again in {:g} s.", request.method,
                                                              request.url, refusal_text(*refusal),
                                                              retry_wait(tries.own_wait, refusal->asked))));
        return response;
    };
    return ask_past_refusals(send, tries, stop).response;
}

}  // namespace vellumir
