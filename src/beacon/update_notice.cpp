// The update check: one GET of the feed on a connection of its own, the hour-long cache that
// every run in the process shares, the version comparison and the notice text.

#include "beacon/update_notice.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "beacon/update_notice_detail.hpp"
#include "beacon/utf8.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/redact.hpp"
#include "companions/net/session.hpp"

#ifndef VELLUMIR_UPDATE_FEED_SCHEME
// Reads one record from a public feature service, compares its version with the caller's and words
// the outcome as a notice. check_for_update chains the two halves: get_update_info answers from
// the cache or queries the feed, and format_update_notice turns the record into text. Errors
// during the query become a failure record instead of reaching the caller. Cache and settings sit
// in one process-wide object under one mutex, which is not held during the request, so two runs
// that both find the cache stale may both ask. The macros are build-time defaults that
// set_update_feed_settings can replace.
#define VELLUMIR_UPDATE_FEED_SCHEME "https"
#endif
#ifndef VELLUMIR_UPDATE_FEED_HOST
#define VELLUMIR_UPDATE_FEED_HOST "services.arcgis.com"
#endif
#ifndef VELLUMIR_UPDATE_FEED_ORG_ID
#define VELLUMIR_UPDATE_FEED_ORG_ID ""
#endif
#ifndef VELLUMIR_DOWNLOAD_SITE
#define VELLUMIR_DOWNLOAD_SITE ""
#endif

namespace vellumir::beacon {

namespace {

using ojson = nlohmann::ordered_json;

constexpr double kCacheSeconds = 3600.0;
// Caps how much of a faulty reply goes into the log.
constexpr std::size_t kLoggedChars = 200;

logging::Logger& log() { return logging::get_logger("vellumir.beacon.update_notice"); }

// A failure of the check that names its own kind ("HTTPError", "FeedFormatError", ...).
class FeedError : public std::runtime_error {
public:
    FeedError(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
    const std::string& kind() const noexcept { return kind_; }

private:
    std::string kind_;
};

// The mutex guards both members, so they are reached through the small functions that take the
// lock, and those hold it only long enough to copy or replace a value.
struct Shared {
    std::mutex mutex;
    // Replaced whole, never changed in place: a reader holding the old table keeps a complete one.
    std::shared_ptr<const UpdateInfo> cache = std::make_shared<const UpdateInfo>();
    UpdateFeedSettings settings = default_update_feed_settings();
};

// A local static is initialised once even when several threads arrive together, so the first
// caller needs no lock.
Shared& shared() {
    static auto* s = new Shared();  // outlives detached run threads that check at exit
    return *s;
}

// The lock covers copying the pointer only. The record behind it is const, so it can be read
// afterwards without the lock.
std::shared_ptr<const UpdateInfo> load_cache() {
    std::lock_guard lock(shared().mutex);
    return shared().cache;
}

void store_cache(std::shared_ptr<const UpdateInfo> info) {
    std::lock_guard lock(shared().mutex);
    shared().cache = std::move(info);
}

// Python-style falsiness of a feed value: missing, null, empty text, zero, false, empty list.
bool truthy(const ojson& v) {
    switch (v.type()) {
        case ojson::value_t::null:
        case ojson::value_t::discarded: return false;
        case ojson::value_t::boolean: return v.get<bool>();
        case ojson::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case ojson::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case ojson::value_t::number_float: return v.get<double>() != 0.0;
        // Only emptiness counts for text: "0" is truthy although the number 0 is not.
        case ojson::value_t::string: return !v.get_ref<const std::string&>().empty();
        default: return !v.empty();  // lists and objects
    }
}

// A missing field and one set to null look the same to the caller.
ojson field(const ojson& attrs, const char* name) {
    const auto it = attrs.find(name);
    return it == attrs.end() ? ojson() : *it;
}

// The error's kind and its message, redacted: the failure record's `error` and the log's text.
std::string describe_error(const std::exception& e) {
    std::string kind;
    if (const auto* fe = dynamic_cast<const FeedError*>(&e)) {
        kind = fe->kind();
    } else if (const auto* he = dynamic_cast<const HttpError*>(&e)) {
        kind = he->is_timeout() ? "Timeout" : failure_kind_name(he->kind());
    } else if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
        // parse_error derives from json::exception, so it must be tested first; in the other order
        // a reply that is not JSON would be named "FeedFormatError".
        kind = "JSONDecodeError";
    } else if (dynamic_cast<const nlohmann::json::exception*>(&e)) {
        kind = "FeedFormatError";
    } else {
        kind = "Error";
    }
    return sanitize_for_log(fmt::format("{}: {}", kind, e.what()));
}

// The record goes to the caller but is not stored in the cache, so the next check asks the feed
// again instead of repeating the failure for an hour.
UpdateInfo failure_record(std::string error) {
    UpdateInfo info;
    info.checked = true;
    info.last_check = wall_now();
    info.error = std::move(error);
    return info;
}

// Returns the raw body or throws. Its connection is separate from the run's session and ends with
// this call. The one timeout setting applies to connecting and to reading separately, so a call
// may take longer than that setting.
std::string fetch_feed(const UpdateFeedSettings& settings) {
    HttpSession connection(1);
    HttpRequest req;
    req.url = update_feed_url(settings);
    req.connect_timeout = settings.timeout_seconds;
    req.read_timeout = settings.timeout_seconds;
    req.follow_redirects = true;  // the feed is public: no token to keep from another host
    const HttpResponse resp = connection.request(req);
    if (!resp.ok()) throw FeedError("HTTPError", fmt::format("HTTP Error {}", resp.status));
    // Checked before parsing, so that bad bytes are reported under their own kind and not as a
    // JSON error.
    if (!utf8::valid(resp.body)) throw FeedError("UnicodeDecodeError", "the feed's answer is not UTF-8 text");
    return resp.body;
}

// Steps of a check after the cache was found stale; any error here makes a failure record.
UpdateInfo query_feed(std::string_view version) {
    // One copy serves the whole query, so a change of settings meanwhile cannot mix two feeds.
    const UpdateFeedSettings settings = update_feed_settings();
    const ojson data = parse_answer<ojson>(fetch_feed(settings));
    if (!data.is_object()) throw FeedError("FeedFormatError", "the feed's answer is not a JSON object");

    const ojson features = field(data, "features");
    if (!truthy(features)) {
        // The reply is logged because it may hold the service's own error text; it is shortened
        // and redacted first.
        log().warning("Update check: feature service returned no features. Response: " +
                      sanitize_for_log(detail::first_chars(detail::render_value(data), kLoggedChars)));
        throw FeedError("FeedFormatError", "update feed returned no features");
    }
    // An empty list was turned away above, so at(0) has an element to find, and the || keeps it
    // from being called on anything but a list.
    if (!features.is_array() || !features.at(0).is_object())
        throw FeedError("FeedFormatError", "the feed's features are not a list of records");

    ojson attrs = field(features.at(0), "attributes");
    // A record without attributes is treated as one with no fields: the check still succeeds and
    // finds no version.
    if (!truthy(attrs)) attrs = ojson::object();
    if (!attrs.is_object()) throw FeedError("FeedFormatError", "the feed record's attributes are not an object");

    const ojson current_version = field(attrs, "current_version");
    if (!truthy(current_version)) {
        // A warning only: the check goes on, and its result is cached like any other.
        log().warning("Update check: 'current_version' field is null/missing in feature service record. attrs=" +
                      sanitize_for_log(detail::first_chars(detail::render_value(attrs), kLoggedChars)));
    }
    std::optional<std::string_view> published;
    if (truthy(current_version)) {
        // A number is refused because it could not tell 1.10 from 1.1.
        if (!current_version.is_string())
            throw FeedError("TypeError", "current_version is not text: " + detail::render_value(current_version));
        // This is a view into current_version, which must stay alive and unchanged until the
        // comparison below.
        published = current_version.get_ref<const std::string&>();
    }
    // Vectors compare part by part as numbers: 1.9 is {1, 9, 0} and 1.10 is {1, 10, 0}, so 1.10 is
    // newer, where comparing text would say the opposite. Equal versions are not an update, and a
    // missing one counts as {0, 0, 0}.
    const bool newer = detail::parse_version(version) < detail::parse_version(published);

    auto info = std::make_shared<UpdateInfo>();
    info->checked = true;
    info->update_available = newer;
    info->current_version = current_version;
    info->message = field(attrs, "message_new");
    info->message_all = field(attrs, "message_all");
    info->last_check = wall_now();
    // Reached only when every step above succeeded. Other threads can see the record from here on,
    // so it must not be changed after this call.
    store_cache(info);
    return *info;
}

// The result is a view into the argument; text of blanks alone gives an empty one.
std::string_view strip(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// A decimal whole number with blanks around it and an optional sign; anything else counts as 0.
long long segment_value(std::string_view seg) {
    seg = strip(seg);
    bool negative = false;
    if (!seg.empty() && (seg.front() == '+' || seg.front() == '-')) {
        negative = seg.front() == '-';
        seg.remove_prefix(1);
    }
    // Covers an empty part, as in "1..2", and a sign with nothing after it.
    if (seg.empty()) return 0;
    // One stray character voids the whole part: "7rc1" counts as 0, not 7. The cast matters
    // because isdigit is undefined for negative char values.
    for (const char c : seg)
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    unsigned long long magnitude = 0;
    // On overflow from_chars leaves magnitude at 0, so the error code must be looked at as well as
    // the value.
    const auto parsed = std::from_chars(seg.data(), seg.data() + seg.size(), magnitude);
    // Absurdly long numbers keep their order against every ordinary one.
    if (parsed.ec == std::errc::result_out_of_range || magnitude > static_cast<unsigned long long>(LLONG_MAX))
        return negative ? LLONG_MIN : LLONG_MAX;
    const auto value = static_cast<long long>(magnitude);
    // magnitude is at most LLONG_MAX here, so neither the cast nor the negation can overflow.
    return negative ? -value : value;
}

// Keeps empty lines: "a\n" gives "a" and an empty line, and empty text gives one empty line. The
// views point into text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) return lines;
        start = nl + 1;
    }
}

// Pads each line to the longest one between two rules. For "ab" and "abcd" the width is 4 and the
// rules are 8 long; "ab" gets 2 blanks before it and 4 after, which makes 8 as well.
std::string boxed_text(std::string_view text) {
    const auto lines = split_lines(text);
    std::size_t width = 0;
    // Measured with utf8::length and not in bytes, since multi-byte characters would otherwise
    // upset the padding. The padding below must use the same measure, or the subtraction could
    // wrap around.
    for (const auto line : lines) width = std::max(width, utf8::length(line));
    const std::string rule(width + 4, '=');
    std::string out = rule;
    for (const auto line : lines) {
        out += "\n  ";
        out += line;
        out.append(width - utf8::length(line) + 2, ' ');
    }
    out += '\n';
    out += rule;
    return out;
}

// A message to show: its text, or none when it is empty or missing.
std::optional<std::string> shown_text(const ojson& value, const char* name) {
    if (!truthy(value)) return std::nullopt;
    // This exception leaves through format_update_notice and check_for_update, because the catch
    // in get_update_info covers the query alone.
    if (!value.is_string())
        throw std::invalid_argument(fmt::format("update notice: {} is not text: {}", name, detail::render_value(value)));
    return value.get<std::string>();
}

}  // namespace

UpdateFeedSettings default_update_feed_settings() {
    return UpdateFeedSettings{VELLUMIR_UPDATE_FEED_SCHEME, VELLUMIR_UPDATE_FEED_HOST, VELLUMIR_UPDATE_FEED_ORG_ID,
                              VELLUMIR_DOWNLOAD_SITE, 30.0};
}

UpdateFeedSettings update_feed_settings() {
    std::lock_guard lock(shared().mutex);
    return shared().settings;
}

// Leaves the cache alone: a record fetched under the old settings still answers until it is an
// hour old or reset_update_cache is called.
void set_update_feed_settings(UpdateFeedSettings settings) {
    std::lock_guard lock(shared().mutex);
    shared().settings = std::move(settings);
}

std::string update_feed_url(const UpdateFeedSettings& settings) {
    // The %3D is an encoded equals sign, so the filter reads idd=1; outFields=* asks for all
    // fields of the record.
    return fmt::format("{}://{}/{}/ArcGIS/rest/services/Layer_1/FeatureServer/0/query?where=idd%3D1&outFields=*&f=json",
                       settings.scheme, settings.host, settings.org_id);
}

UpdateInfo get_update_info(const std::shared_ptr<HttpSession>& /*session*/, std::string_view version) {
    // A build without a feed has no address that could answer: asking would only wait and warn.
    if (const auto settings = update_feed_settings(); settings.host.empty() || settings.org_id.empty()) {
        log().debug("Update check skipped: no update feed is configured");
        return UpdateInfo{};
    }
    const auto cached = load_cache();
    // Age is counted from the last successful query, and at exactly 3600 seconds the feed is asked
    // again. A fresh record is returned as stored, without comparing versions anew.
    if (cached->checked && wall_now() - cached->last_check < kCacheSeconds) return *cached;
    try {
        return query_feed(version);
    } catch (const std::exception& e) {
        std::string error = describe_error(e);
        log().log_exception(logging::WARNING, "Update check failed: " + error, std::current_exception());
        return failure_record(std::move(error));
    }
}

// Joins up to three parts with blank lines between them: the version line and its message, shown
// only for an update, then the message for everyone, shown either way. None means there is nothing
// to say.
std::optional<std::string> format_update_notice(const UpdateInfo& info, bool boxed) {
    std::vector<std::string> parts;
    if (info.update_available) {
        // A hand-built table may lack the version; the feed's own checks always carry one.
        const std::string version = info.current_version.is_null()       ? "unknown"
                                    : info.current_version.is_string() ? info.current_version.get<std::string>()
                                                                       : detail::render_value(info.current_version);
        parts.push_back(fmt::format("UPDATE AVAILABLE: Version {} is now available.\nDownload at: {}/downloads", version,
                                    update_feed_settings().download_site));
        if (auto message = shown_text(info.message, "message")) parts.push_back(std::move(*message));
    }
    if (auto message_all = shown_text(info.message_all, "message_all")) parts.push_back(std::move(*message_all));
    if (parts.empty()) return std::nullopt;

    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "\n\n" : "") + parts[i];
    if (!boxed) return text;
    return boxed_text(text);
}

std::optional<std::string> check_for_update(const std::shared_ptr<HttpSession>& session, std::string_view version,
                                            bool boxed) {
    return format_update_notice(get_update_info(session, version), boxed);
}

namespace detail {

std::vector<long long> parse_version(std::optional<std::string_view> text) {
    if (!text || text->empty()) return {0, 0, 0};
    std::vector<long long> value;
    const std::string_view body = strip(*text);
    for (std::size_t start = 0;;) {
        const auto dot = body.find('.', start);
        value.push_back(segment_value(body.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    while (value.size() < 3) value.push_back(0);
    return value;
}

UpdateInfo cached_update_info() { return *load_cache(); }

// Swaps in a new default record, the same kind the process starts with; readers still holding the
// old one are not disturbed.
void reset_update_cache() { store_cache(std::make_shared<const UpdateInfo>()); }

}  // namespace detail

}  // namespace vellumir::beacon
