#pragma once
// One diagnostic line for a failed HTTP exchange, written by whoever saw it fail.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "companions/runtime/logging.hpp"

namespace vellumir {

struct HttpResponse;

// What the caller knows about the exchange; every field may be left out.
struct HttpFailure {
    std::string_view method;
    std::string_view url;                      // logged redacted, token masked
    const HttpResponse* response = nullptr;    // the answer, when one arrived
    const std::exception* exception = nullptr; // the failure, when there was one
    std::optional<double> elapsed_s;
};

// Writes at WARNING: "HTTP failure [<label>]: <method> <url> status=<n> elapsed=<s>s
// body='<first 200 characters, redacted>' error=<kind>: <redacted text>" with the parts that
// are known. Never throws.
void log_http_failure(logging::Logger& logger, std::string_view label, const HttpFailure& failure = {}) noexcept;

// The error's kind as these lines name it: the class name without its namespace, and for a
// transport failure of the session also its kind ("HttpError(ReadTimeout)").
std::string error_type_name(const std::exception& e);

// The length of the body excerpt.
inline constexpr std::size_t kHttpFailureBodyChars = 200;

}  // namespace vellumir
