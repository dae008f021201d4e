// The capability ledger: its lock, leases and the two requests every capability operation makes,
// and the small helpers the deliverable's steps share.

#include <cctype>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/net/http_failure.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/redact.hpp"
#include "export/detail.hpp"

namespace vellumir::export_::detail {

// ---------------------------------------------------------------- values

std::string text_of(const json& value) {
    // A string comes back as it is, without JSON quotes. Other falsy values (null, false, 0, an
    // empty array or object) give an empty string, and the rest is dumped as JSON, so true becomes
    // "true".
    if (value.is_string()) return value.get<std::string>();
    if (!truthy(value)) return {};
    return json_dumps(value);
}

// Emptiness decides for strings, arrays and objects, so the string "false" and the array [0] both
// count as true. Integers are tested before the general number case, which leaves only
// floating-point values to the comparison with 0.0.
bool truthy(const json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get<std::string>().empty();
    return !value.empty();
}

// A missing key and a non-object both answer null, so calls can be nested without checks, as
// error_message_code does. The result is a copy: changing it does not change the object it came
// from.
json member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? json(nullptr) : *it;
}

// A number written as a string is not converted; it yields the fallback, as null does.
double number_or(const json& value, double fallback) { return value.is_number() ? value.get<double>() : fallback; }

// Accepts blanks around the number and one leading sign, then digits only: " -42 " gives -42,
// while "+-5", "4 2" and a lone "-" give nothing.
std::optional<std::int64_t> parse_int(std::string_view text) {
    // std::isspace is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes, hence the cast.
    auto is_blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Eighteen digits reach at most 999999999999999999, which fits in 64 bits, so the
    // multiplication below cannot overflow. Leading zeros count towards the limit.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// Success must be the boolean true: 1 or "true" is not enough. An "error" key refuses the answer
// whatever its value, even next to a true "success".
bool is_success(const json& answer) {
    if (!answer.is_object() || answer.contains("error")) return false;
    auto it = answer.find("success");
    return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// An answer without an error object, or one that is not an object at all, passes null to
// json_integer instead of throwing here.
std::optional<std::int64_t> error_code(const json& answer) {
    const json error = member(answer, "error");
    const json code = member(error, "code");
    return json_integer(code);
}

std::string error_message_code(const json& answer) {
    const json code = member(member(answer, "error"), "messageCode");
    return code.is_string() ? code.get<std::string>() : std::string();
}

// ---------------------------------------------------------------- logging and requests

logging::Logger& component_logger() { return logging::get_logger("export"); }

std::string describe(const std::exception& e) { return error_type_name(e) + ": " + sanitize_for_log(e.what()); }

HttpSession& session_of(const BackupState& state) {
    if (!state.session) throw std::runtime_error("the run has no HTTP session");
    return *state.session;
}

// The caller gets its own share of the client, so the object stays alive while it is used even if
// state.gis is pointed at another one.
std::shared_ptr<PortalClient> gis_of(const BackupState& state) {
    auto gis = state.gis.get();
    if (!gis) throw std::runtime_error("the run has no portal connection");
    return gis;
}

// An empty token becomes no value, which lets callers leave the token field out of the request
// instead of sending it blank.
std::optional<std::string> token_for(const BackupState& state, const std::string& url) {
    auto token = token_for_url(state, url);
    if (token.empty()) return std::nullopt;
    return token;
}

// The start hook captures the shared pointer by value, so the run state lives at least as long as
// the call that carries the hook.
TimedCall timed_call(const StatePtr& state, std::string operation, std::string item_id) {
    TimedCall call;
    call.folder = state->dirName;
    call.operation = std::move(operation);
    call.item_id = std::move(item_id);
    call.on_thread_start = [state] { state->register_log_thread(); };
    return call;
}

namespace {

// A form POST with 10 s to connect and 60 s to read, no redirects.
HttpRequest post_request(const std::string& url, Params form) {
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.form = std::move(form);
    req.connect_timeout = 10;
    req.read_timeout = 60;
    return req;
}

}  // namespace

HttpResponse post(const BackupState& state, const std::string& url, Params form) {
    return session_of(state).request(post_request(url, std::move(form)));
}

// Differs from post in handing request_past_refusals a cancellation test. The test holds the state
// by reference, so the state must outlive the call.
HttpResponse post_past_refusals(const BackupState& state, const std::string& url, Params form) {
    return request_past_refusals(session_of(state), post_request(url, std::move(form)),
                                 [&state] { return state.is_cancelled(); });
}

// A body that does not parse is logged with its response and then thrown again, so the caller
// still has to handle the exception. Other exception types pass through without this log entry.
json json_or_report(const HttpResponse& resp, const std::string& label, const std::string& url) {
    try {
        return resp.json();
    } catch (const json::exception& e) {
        log_http_failure(component_logger(), label, {.method = "POST", .url = url, .response = &resp, .exception = &e});
        throw;
    }
}

// Drops each query parameter named "token" in any letter case and keeps the order of the rest and
// the fragment: "x?f=json&TOKEN=abc&a=1#top" becomes "x?f=json&a=1#top". When nothing is kept, the
// question mark goes too.
std::string without_token(const std::string& url) {
    const auto q = url.find('?');
    if (q == std::string::npos) return url;
    const auto hash = url.find('#', q);
    const std::string query = url.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
    std::string kept;
    std::size_t start = 0;
    // The bound includes query.size() so that the last part is handled as well; start then becomes
    // size + 1, which ends the loop. Empty parts, as in "a=1&&b=2", are dropped.
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        const std::string part = query.substr(start, amp - start);
        const std::string name = part.substr(0, part.find('='));
        std::string lowered = name;
        for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!part.empty() && lowered != "token") kept += (kept.empty() ? "" : "&") + part;
        start = amp + 1;
    }
    std::string out = url.substr(0, q);
    if (!kept.empty()) out += "?" + kept;
    if (hash != std::string::npos) out += url.substr(hash);
    return out;
}

// ---------------------------------------------------------------- ledger

std::set<std::string> _capability_tokens(const json& value) {
    const std::string text = text_of(value);
    std::set<std::string> tokens;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string_view piece(text.data() + start, comma - start);
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
        // The piece only points into the local text; emplace makes the set's own copy before the
        // text goes away.
        if (!piece.empty()) tokens.emplace(piece);
        start = comma + 1;
    }
    return tokens;
}

// Guards the ledger and the flags inside its records. The mutex is recursive, so a thread already
// holding it may lock again. The request functions here run without it, and a slow portal
// therefore does not block other users of the ledger.
std::recursive_mutex& _capability_lock(BackupState& state) { return state.capability_ledger_lock; }

// Returns the definition or throws; an answer with an "error" key never reaches the caller as a
// definition. A body that is not JSON throws from the parse.
json _service_definition(const StatePtr& state, const std::string& service_url) {
    for (int attempt = 0;; ++attempt) {
        HttpRequest req;
        req.url = service_url;
        req.params = {{"f", "json"}};
        // The token is looked up anew in each round, which is how the second request picks up the
        // one created after a 498.
        if (auto token = token_for(*state, service_url)) req.params.emplace_back("token", *token);
        req.connect_timeout = 10;
        req.read_timeout = 60;
        const HttpResponse resp = request_past_refusals(session_of(*state), req, [&state] { return state->is_cancelled(); });
        const json answer = resp.json();
        // Code 498 may come as the HTTP status or inside a JSON body, so both are tested. Only the
        // first round renews the token; a repeated 498 falls through to the ordinary checks, which
        // keeps the loop to two requests.
        if ((resp.status == 498 || error_code(answer) == 498) && attempt == 0) {
            auth::create_token(state, "capability definition read");
            continue;
        }
        if (answer.is_object() && !answer.contains("error")) return answer;
        throw std::runtime_error("service definition read returned an error: " + sanitize_for_log(json_dumps(answer)));
    }
}

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text. This matters when the replacement contains the
    // searched text, as "/FeatureServer/updateDefinition" does: starting again at the same place
    // would match forever.
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

}  // namespace

// Turns "/rest/services/Roads/FeatureServer" into
// "/rest/admin/services/Roads/FeatureServer/updateDefinition". A URL lacking either fragment keeps
// that portion unchanged.
std::string _admin_update_url(const std::string& service_url) {
    return replace_all(replace_all(service_url, "/rest/services/", "/rest/admin/services/"), "/FeatureServer",
                       "/FeatureServer/updateDefinition");
}

// Returns the portal's answer even when it reports an error, so callers must test it with
// is_success. A body that is not JSON is logged and thrown. As in the definition read, one 498
// leads to a new token and one repeat.
json _capability_update(const StatePtr& state, const std::string& service_url, const std::string& capabilities) {
    const std::string admin_url = _admin_update_url(service_url);
    for (int attempt = 0;; ++attempt) {
        // The form is moved into the request, so each round has to build it afresh, which also
        // puts in the current token.
        Params form = {
            {"updateDefinition", json_dumps(json{{"capabilities", capabilities}})}, {"f", "json"}, {"async", "false"}};
        if (auto token = token_for(*state, admin_url)) form.emplace_back("token", *token);
        const HttpResponse resp = post_past_refusals(*state, admin_url, std::move(form));
        const json answer = json_or_report(resp, "capability_update:non_json", admin_url);
        if ((resp.status == 498 || error_code(answer) == 498) && attempt == 0) {
            auth::create_token(state, "reset capabilities");
            continue;
        }
        return answer;
    }
}

// Extends the lease, which keeps periodic sweeps away from a record whose restore is not yet due.
// An absent restore_due or definition leaves the stored fields alone. Nothing is created: an item
// without an object record is ignored.
void _touch_capability_record(const StatePtr& state, const std::string& item_id, std::optional<bool> restore_due,
                              const json* applied_definition) {
    std::lock_guard lock(_capability_lock(*state));
    auto& ledger = state->reset_capabilities_dict;
    if (!ledger.is_object() || ledger.empty()) return;
    auto it = ledger.find(item_id);
    if (it == ledger.end() || !it->is_object()) return;
    (*it)["lease_until"] = monotonic_now() + CAPABILITY_MUTATION_LEASE_SECONDS;
    if (restore_due) (*it)["restore_due"] = *restore_due;
    // These two fields are what a restore later compares with the live service to tell this run's
    // change from an administrator's. They are taken from a definition, not from the requested
    // text.
    if (applied_definition && applied_definition->is_object()) {
        (*it)["applied_capabilities"] = text_of(member(*applied_definition, "capabilities"));
        (*it)["applied_sync_enabled"] = truthy(member(*applied_definition, "syncEnabled"));
    }
}

// While the flag is true, a restore is refused with "mutation in progress" and a forced sweep
// waits for it to clear. Both setting and clearing renew the lease, so the lease runs on from the
// end of the update.
void _set_capability_mutation_in_progress(const StatePtr& state, const std::string& item_id, bool value) {
    std::lock_guard lock(_capability_lock(*state));
    auto& ledger = state->reset_capabilities_dict;
    if (!ledger.is_object() || ledger.empty()) return;
    auto it = ledger.find(item_id);
    if (it == ledger.end() || !it->is_object()) return;
    (*it)["mutation_in_progress"] = value;
    (*it)["lease_until"] = monotonic_now() + CAPABILITY_MUTATION_LEASE_SECONDS;
}

}  // namespace vellumir::export_::detail

namespace vellumir::export_ {

void touch_capability_change(const StatePtr& state, const std::string& item_id) {
    detail::_touch_capability_record(state, item_id);
}

}  // namespace vellumir::export_
