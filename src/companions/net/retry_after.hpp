#pragma once
// The wait a throttled (429) or unavailable (503) answer asks for with Retry-After, in either of
// its forms: a number of seconds ("120") or an HTTP date ("Fri, 15 Jan 2027 08:00:40 GMT", or the
// obsolete "Friday, 15-Jan-27 08:00:40 GMT" and "Fri Jan 15 08:00:40 2027"). What the server asks
// is a floor: the next try never comes sooner, and never sooner than the code's own wait either.

#include "companions/net/session.hpp"

#include <exception>
#include <optional>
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

}  // namespace vellumir
