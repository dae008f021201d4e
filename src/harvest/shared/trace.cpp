/*
 * Assembles the item trace line by plain appending and hands error texts and HTTP failures
 * straight on to the shared redactor and failure logger, so that components differ only in the
 * logger they pass.
 */
#include "harvest/shared/trace.hpp"

#include "companions/text/redact.hpp"

namespace vellumir::harvest {

// The lookup by name runs once, on the first call; later calls reuse the reference.
logging::Logger& logger() {
    static logging::Logger& log = logging::get_logger("vellumir.harvest");
    return log;
}

void _trace(logging::Logger& log, const TraceSubject& item, std::string_view event, std::string_view detail) {
    std::string line = "ITEM_TRACE: ";
    line += item.id.empty() ? std::string("?") : item.id;
    line += " | ";
    line += item.title;
    line += " | ";
    line += item.type;
    line += " | ";
    line += event;
    line += " | ";
    line += detail;
    log.info(line);
}

std::string _sanitize_error(std::string_view err) { return sanitize_for_log(err); }

std::string _sanitize_error(const std::exception& err) { return sanitize_for_log(err.what()); }

void _log_http_failure(logging::Logger& log, std::string_view label, const HttpFailure& failure) {
    log_http_failure(log, label, failure);
}

}  // namespace vellumir::harvest
