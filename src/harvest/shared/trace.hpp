#pragma once
// The item trace line and error redaction. Every deliverable that records item events (harvest,
// courier, retry) uses these with its own component logger, so that a line reads the same
// whichever component wrote it and every error text passes the same redactor.

#include "companions/net/http_failure.hpp"
#include "companions/item/portal_item.hpp"
#include "companions/runtime/logging.hpp"

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace vellumir::harvest {

// The harvest deliverable's logger ("vellumir.harvest"); its records reach the run's log
// through the root logger.
logging::Logger& logger();

// What a trace line is about: a portal item, a bare item id, or nothing.
struct TraceSubject {
    TraceSubject(std::nullptr_t) {}
    TraceSubject(const PortalItem& item) : id(item.id), title(item.title), type(item.type) {}
    TraceSubject(std::string item_id) : id(std::move(item_id)) {}
    TraceSubject(const char* item_id) : id(item_id ? item_id : "") {}

    std::string id;
    std::string title;
    std::string type;
};

// Writes "ITEM_TRACE: <id> | <title> | <type> | <event> | <detail>" at INFO on `log`; "?" for
// a missing id. The line is written as passed: callers redact error texts in `detail` first.
void _trace(logging::Logger& log, const TraceSubject& item, std::string_view event, std::string_view detail = {});

// The error text through the shared redactor, nothing added, cut or changed. An exception is
// taken by its message.
std::string _sanitize_error(std::string_view err);
std::string _sanitize_error(const std::exception& err);

// One diagnostic record of a failed HTTP exchange on `log`; the caller's values are passed on
// unchanged and nothing is filled in.
void _log_http_failure(logging::Logger& log, std::string_view label, const HttpFailure& failure = {});

}  // namespace vellumir::harvest
