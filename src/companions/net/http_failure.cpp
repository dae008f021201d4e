#include "companions/net/http_failure.hpp"

#include <fmt/format.h>

#include <string>

#include "companions/runtime/errors.hpp"
#include "companions/text/redact.hpp"
#include "companions/net/session.hpp"

namespace vellumir {

namespace {

// Enough of the body to hold the excerpt even after secrets are masked.
constexpr std::size_t kBodyScanBytes = 4096;

}  // namespace

std::string error_type_name(const std::exception& e) {
    if (const auto* http = dynamic_cast<const HttpError*>(&e)) return fmt::format("HttpError({})", failure_kind_name(http->kind()));
    return demangled_type_name(e);
}

namespace {

// The first characters of the redacted body on one line, not cut inside a UTF-8 sequence.
std::string body_excerpt(const std::string& body) {
    std::string text = sanitize_for_log(std::string_view(body).substr(0, kBodyScanBytes));
    if (text.size() > kHttpFailureBodyChars) {
        std::size_t cut = kHttpFailureBodyChars;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        text += "...";
    }
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return text;
}

}  // namespace

void log_http_failure(logging::Logger& logger, std::string_view label, const HttpFailure& failure) noexcept {
    try {
        std::string line = fmt::format("HTTP failure [{}]:", sanitize_for_log(label));
        if (!failure.method.empty()) line += fmt::format(" {}", failure.method);
        if (!failure.url.empty()) line += fmt::format(" {}", sanitize_for_log(redact_url(failure.url)));
        if (failure.response) line += fmt::format(" status={}", failure.response->status);
        if (failure.elapsed_s) line += fmt::format(" elapsed={:.2f}s", *failure.elapsed_s);
        if (failure.response) line += fmt::format(" body='{}'", body_excerpt(failure.response->body));
        if (failure.exception)
            line += fmt::format(" error={}: {}", error_type_name(*failure.exception),
                                sanitize_for_log(failure.exception->what()));
        logger.warning(line);
    } catch (const std::exception&) {
        // A diagnostic line must never turn into a failure of its own.
    }
}

}  // namespace vellumir
