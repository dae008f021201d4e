// The replica route's request sender. The portal sometimes answers createReplica and job-status
// calls with bodies that are not JSON (raw line breaks in strings, broken \u escapes, an error
// whose details embed a malformed object); the sender repairs what it can and always answers
// something the callers read like a portal answer. The repairs are small scanners, not regular
// expressions: a backtracking matcher recurses per character and overflows on long bodies.

#include "harvest/replica/replica_route.hpp"

#include "companions/text/answer_json.hpp"
#include "companions/net/http_failure.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/pyfmt.hpp"
#include "harvest/shared/trace.hpp"

#include <cctype>
#include <cmath>

namespace vellumir::harvest {

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size() && is_space(s[i])) ++i;
    return i;
}

std::string blank_line_breaks(std::string_view body) {
    std::string out(body);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

std::string double_bad_unicode_escapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'u') {
            bool four_hex = i + 6 <= s.size();
            for (std::size_t k = i + 2; four_hex && k < i + 6; ++k) four_hex = is_hex(s[k]);
            if (!four_hex) {
                out += "\\\\u";
                ++i;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Where a `"details": [ "{...}" ]` whose string holds no quote ends (one past its `]`), if one
// starts at `i`.
std::optional<std::size_t> embedded_details_end(std::string_view s, std::size_t i) {
    constexpr std::string_view name = "\"details\"";
    if (s.substr(i, name.size()) != name) return std::nullopt;
    std::size_t j = skip_space(s, i + name.size());
    if (j >= s.size() || s[j] != ':') return std::nullopt;
    j = skip_space(s, j + 1);
    if (j >= s.size() || s[j] != '[') return std::nullopt;
    j = skip_space(s, j + 1);
    if (s.substr(j, 2) != "\"{") return std::nullopt;
    const std::size_t quote = s.find('"', j + 2);
    // The string's last character before its closing quote must close the brace.
    if (quote == std::string_view::npos || quote < j + 3 || s[quote - 1] != '}') return std::nullopt;
    j = skip_space(s, quote + 1);
    if (j >= s.size() || s[j] != ']') return std::nullopt;
    return j + 1;
}

std::string replace_embedded_details(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (auto end = embedded_details_end(s, i)) {
            out += "\"details\": [\"[malformed embedded JSON]\"]";
            i = *end;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// The value of the first `"<name>" : "<value>"` pair with a non-empty value in the text.
std::optional<std::string> find_quoted_pair(std::string_view s, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\"";
    for (std::size_t at = s.find(key); at != std::string_view::npos; at = s.find(key, at + 1)) {
        std::size_t j = skip_space(s, at + key.size());
        if (j >= s.size() || s[j] != ':') continue;
        j = skip_space(s, j + 1);
        if (j >= s.size() || s[j] != '"') continue;
        const std::size_t close = s.find('"', j + 1);
        if (close == std::string_view::npos || close == j + 1) continue;
        return std::string(s.substr(j + 1, close - j - 1));
    }
    return std::nullopt;
}

nlohmann::ordered_json failure_answer(const std::exception& err) {
    nlohmann::ordered_json answer;
    answer["status"] = "Failed";
    // Redacted although the session keeps query strings out of its errors: the text may reach
    // the item's report reason.
    answer["error"] = nlohmann::ordered_json{{"message", _sanitize_error(err)}};
    return answer;
}

nlohmann::ordered_json fallback_answer(const HttpResponse& response, double elapsed_s) {
    const std::string sanitized = repair_replica_body(response.body);
    std::optional<nlohmann::ordered_json> parsed;
    try {
        parsed = parse_answer<nlohmann::ordered_json>(sanitized);
    } catch (const nlohmann::json::parse_error&) {
    }

    nlohmann::ordered_json status = "Failed";
    std::string message = "Unparseable server response";
    if (parsed && parsed->is_object() && !parsed->empty()) {
        if (auto it = parsed->find("status"); it != parsed->end()) status = *it;
        if (auto err = parsed->find("error"); err != parsed->end() && err->is_object()) {
            if (auto m = err->find("message"); m != err->end() && m->is_string() && !m->get_ref<const std::string&>().empty())
                message = m->get<std::string>();
        }
    } else {
        // Nothing usable parsed (a list or text counts too): take the first pairs the text shows.
        if (auto s = find_quoted_pair(sanitized, "status")) status = *s;
        if (auto m = find_quoted_pair(sanitized, "message")) message = *m;
    }

    nlohmann::ordered_json error;
    error["message"] = message;
    error["details"] = nlohmann::ordered_json::array({"Response could not be parsed", sanitized});
    error["httpStatus"] = response.status > 0 ? nlohmann::ordered_json(response.status) : nlohmann::ordered_json();
    error["bodyBytes"] = response.body.size();
    const double rounded = pyfmt::py_round(elapsed_s, 2);
    error["elapsedSeconds"] = std::isfinite(rounded) ? nlohmann::ordered_json(rounded) : nlohmann::ordered_json();

    nlohmann::ordered_json answer;
    answer["status"] = status;
    answer["error"] = std::move(error);
    return answer;
}

}  // namespace

std::string repair_replica_body(std::string_view body) {
    return replace_embedded_details(double_bad_unicode_escapes(blank_line_breaks(body)));
}

std::string replica_request_label(const ReplicaContext& ctx) { return "replica:" + ctx.item.title + ":" + ctx.item_id; }

nlohmann::ordered_json _send_request(const ReplicaContext& ctx, const std::string& replica_url,
                                     const std::optional<Params>& data) {
    const std::string method = data ? "POST" : "GET";
    const std::string label = replica_request_label(ctx);
    const double start_t = wall_now();

    HttpRequest req;
    req.method = method;
    req.url = replica_url;
    if (data) req.form = *data;
    req.connect_timeout = 10.0;
    req.read_timeout = 60.0;

    HttpResponse response;
    ctx.last_refusal.reset();
    try {
        // A refusal for now (429, 503) is asked again within the request's tries, no sooner than
        // the portal asked; the caller decides about one that stays.
        const auto waits = replica_waits();
        const auto answer = ask_past_refusals([&] { return ctx.state->session->request(req); },
                                              {waits.refused_tries, waits.refused_resend},
                                              [&ctx] { return ctx.state->is_cancelled(); });
        response = answer.response;
        ctx.last_refusal = answer.refusal;
    } catch (const std::exception& e) {
        log_http_failure(logger(), label, {.method = method, .url = replica_url, .exception = &e,
                                           .elapsed_s = wall_now() - start_t});
        return failure_answer(e);
    }
    const double elapsed_s = wall_now() - start_t;
    try {
        return parse_answer<nlohmann::ordered_json>(response.body);
    } catch (const nlohmann::json::parse_error& e) {
        log_http_failure(logger(), label, {.method = method, .url = replica_url, .response = &response, .exception = &e,
                                           .elapsed_s = elapsed_s});
        return fallback_answer(response, elapsed_s);
    }
}

}  // namespace vellumir::harvest
