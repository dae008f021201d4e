#pragma once
// The wait a throttled (429) or unavailable (503) answer asks for with Retry-After, in either of
// its forms: a number of seconds ("120") or an HTTP date ("Fri, 15 Jan 2027 08:00:40 GMT", or the
// obsolete "Friday, 15-Jan-27 08:00:40 GMT" and "Fri Jan 15 08:00:40 2027"). What the server asks
// is a floor: the next try never comes sooner, and never sooner than the code's own wait either.

#include "companions/net/session.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellumir {

// The longest wait a Retry-After is honoured for, unless a caller's own bound is shorter.
inline constexpr double kRetryAfterCap = 300;

// The seconds `value` asks to wait after `now` (seconds since the epoch): its number of seconds,
// or the time until its date (0 for a date already past, rounded up to whole seconds). None for an
// empty value or one in neither form.
std::optional<double> parse_retry_after(std::string_view value, double now);
// The same for an answer's Retry-After header, read now on the replaceable clock; none without it.
std::optional<double> retry_after_of(const HttpResponse& response);
// The Retry-After a failure carries: that of a PortalError, the failure itself or one nested in it.
std::optional<double> retry_after_of(const std::exception& error);

// The wait before the next try: the code's own wait, or what the server asked when that is
// longer, at most `cap` (the own wait is never shortened).
double retry_wait(double own_wait, std::optional<double> asked, double cap = kRetryAfterCap);

// ---- Passing refusals ----
// A 429 (too many requests) or 503 (unavailable for a while) says "not now", never "no": the
// request is asked again after the wait, and an item it leaves undone is not failed for it until
// its retries are spent.

// A status (or an error envelope's code) that is such a refusal.
bool is_passing_refusal(long long status);

// One refusal: its status, and what its Retry-After asked (none when it asked nothing usable).
struct Refusal {
    int status = 0;
    std::optional<double> asked;
};
// The refusal an answer is: its HTTP status, or the code of the error envelope a 200 answer may
// carry (the header read either way); none for any other answer.
std::optional<Refusal> refusal_of(const HttpResponse& response);
// The same for a failure: a PortalError with such a status or code, or one nested in it.
std::optional<Refusal> refusal_of(const std::exception& error);

// What the portal said, for a reason and a row: "the portal refused with HTTP 429 and asked to
// wait 25 s" (the wait as asked, capped), or "the portal refused with HTTP 503" when it asked none.
std::string refusal_text(const Refusal& refusal);
// True for a text that holds refusal_text's words (in any letter case).
bool is_refusal_text(std::string_view text);

// Waits `seconds` on the replaceable clock in slices of at most a second, testing `stop` before
// each; false when `stop` ended it early.
bool wait_retry(double seconds, const std::function<bool()>& stop);

// The tries of one request that a passing refusal may be asked again within, and the request's
// own wait between them (Retry-After may only lengthen it).
struct RefusalTries {
    int tries = 3;
    double own_wait = 5;
    // Off: only the HTTP status counts, not an error envelope's code in a 200 answer (which a
    // step's own loop judges by its own rules).
    bool envelopes = true;
};
// The tries of one plain request asked past refusals by HTTP status (request_past_refusals).
inline constexpr RefusalTries kRequestRefusalTries{3, 5, false};
// What the last of a step's tries answered; `refusal` is set when that was still a passing
// refusal (the step hands its item on for it instead of failing it).
struct RefusedAnswer {
    HttpResponse response;
    std::optional<Refusal> refusal;
    bool stopped = false;  // `stop` ended a wait: the answer is the refusal it waited after
};
// Sends with `send` until an answer is no passing refusal or `tries.tries` answers were had,
// waiting retry_wait(own_wait, asked) between them (cancellable, on the replaceable clock).
// A transport error of `send` leaves at once.
RefusedAnswer ask_past_refusals(const std::function<HttpResponse()>& send, const RefusalTries& tries,
                                const std::function<bool()>& stop);
// One request on `session` asked past passing refusals within `tries` (ask_past_refusals), each
// wait named in the log with the address (redacted). Answers the last answer: a refusal still
// when the tries ran out or `stop` ended a wait. A transport error leaves at once.
HttpResponse request_past_refusals(HttpSession& session, const HttpRequest& request, const std::function<bool()>& stop,
                                   const RefusalTries& tries = kRequestRefusalTries);

// Calls `fn` (a portal client's call, say) until it raises no passing refusal (refusal_of) or
// `tries` calls were made, waiting as ask_past_refusals does between them; the last refusal, or
// the one a stop ended the wait after, is raised again. Other failures leave at once.
template <class F>
auto call_past_refusals(F&& fn, const std::function<bool()>& stop, const RefusalTries& tries = {}) -> decltype(fn()) {
    for (int tried = 1;; ++tried) {
        try {
            return fn();
        } catch (const std::exception& e) {
            const auto refusal = refusal_of(e);
            if (!refusal || tried >= tries.tries || !wait_retry(retry_wait(tries.own_wait, refusal->asked), stop)) throw;
        }
    }
}

}  // namespace vellumir
