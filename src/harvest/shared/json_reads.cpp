// Small readers of decoded portal answers, the one GET that the live service reads share, and the
// small helpers several routes share.

#include "harvest/shared/detail.hpp"

#include "auth/auth.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/net/session.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/run/console.hpp"
#include "companions/text/redact.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace vellumir::harvest::detail {

namespace {

// Truth in the Python sense for both JSON flavours: null, false, zero, "" and an empty array or
// object are false, anything else is true. So the string "0" and the array [0] count as true.
template <typename Json>
bool truthy_value(const Json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: return false;
        case nlohmann::json::value_t::boolean: return value.template get<bool>();
        case nlohmann::json::value_t::number_integer: return value.template get<std::int64_t>() != 0;
        case nlohmann::json::value_t::number_unsigned: return value.template get<std::uint64_t>() != 0;
        case nlohmann::json::value_t::number_float: return value.template get<double>() != 0.0;
        case nlohmann::json::value_t::string: return !value.template get_ref<const std::string&>().empty();
        default: return !value.empty();
    }
}

// The HTTP status and the numeric code inside an error body are both tested against this one set;
// refused_for_token repeats it as strings, so the two lists must change together.
bool token_code(std::int64_t code) { return code == 401 || code == 403 || code == 498 || code == 499; }

}  // namespace

std::string now_text() { return local_time_text("%H:%M:%S"); }
std::string clock_text() { return "[" + now_text() + "]"; }
// With item_no 3 and item_count 10 this gives "3 of 10"; progress wraps it as " (3 of 10)",
// leading space included, ready to be appended to a message.
std::string position(const BackupState& state) {
    return std::to_string(state.item_no.load()) + " of " + std::to_string(state.item_count.load());
}
std::string progress(const BackupState& state) { return " (" + position(state) + ")"; }

bool truthy(const nlohmann::json& value) { return truthy_value(value); }
bool truthy(const nlohmann::ordered_json& value) { return truthy_value(value); }

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty input gives one empty string, so
// the result has at least one element.
std::vector<std::string> split_names(std::string_view joined) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto comma = joined.find(',', start);
        // On the last part comma is npos, and substr clamps the huge length to the end of the
        // text.
        out.emplace_back(joined.substr(start, comma - start));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

std::string text_of(const nlohmann::json& value) { return value.is_null() ? std::string() : pyfmt::py_str_value(value); }

std::string trim(std::string_view text) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto begin = text.find_first_not_of(ws);
    // A text of white space alone has no first character to keep and comes back empty.
    if (begin == std::string_view::npos) return {};
    return std::string(text.substr(begin, text.find_last_not_of(ws) - begin + 1));
}

// Changes A to Z only, whatever the locale, so the bytes of a UTF-8 character pass through
// untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Cuts after n UTF-8 characters, not bytes: the inner loop takes continuation bytes (10xxxxxx)
// along with their lead byte, so no character is split. With n = 2, "aéb" keeps 3 bytes, the 'a'
// and the two of 'é'.
std::string cut_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

// The separator is added only when a token is chosen for this URL, so a URL that gets none is left
// without a dangling "?" or "&".
std::string token_param(const BackupState& state, const std::string& url, const std::string& token, std::string_view sep) {
    const auto chosen = token_for_url(state, url, token);
    if (chosen.empty()) return {};
    return std::string(sep) + "token=" + url_encode(chosen);
}

void follow_redirects(const BackupState& state, HttpRequest& req) {
    req.follow_redirects = true;
    req.token_for_redirect = redirect_tokens(state);
}

nlohmann::json get_json(const BackupState& state, const std::string& url, double connect_timeout, double read_timeout) {
    bool refused = false;
    return get_json(state, url, connect_timeout, read_timeout, refused);
}

// The flag is raised here but never cleared, so the caller sets it to false first. It is raised
// from the status before the body is parsed, and so holds even when parsing throws.
nlohmann::json get_json(const BackupState& state, const std::string& url, double connect_timeout, double read_timeout,
                        bool& refused) {
    if (!state.session) throw std::runtime_error("the run has no HTTP session");
    HttpRequest req;
    req.url = url;
    req.connect_timeout = connect_timeout;
    req.read_timeout = read_timeout;
    const auto response = request_past_refusals(*state.session, req, [&state] { return state.is_cancelled(); });
    // The status first: a refusal whose body is no JSON still is one.
    if (token_code(response.status)) refused = true;
    auto answer = response.json();
    if (refused_for_token(response.status, answer)) refused = true;
    return answer;
}

// The refusal may sit in the body of an answer whose HTTP status is 200, so both places are read:
// status 200 with {"error":{"code":498}} gives true. A body that is no object, or whose error has
// no code, gives false.
bool refused_for_token(int http_status, const nlohmann::json& answer) {
    if (token_code(http_status)) return true;
    if (!answer.is_object()) return false;
    const auto error = answer.find("error");
    if (error == answer.end() || !error->is_object()) return false;
    const auto code = error->find("code");
    if (code == error->end()) return false;
    if (code->is_string()) {
        const auto& text = code->get_ref<const std::string&>();
        return text == "401" || text == "403" || text == "498" || text == "499";
    }
    const auto n = json_integer(*code);
    return n && token_code(*n);
}

std::string path_join(const std::string& folder, const std::string& name) {
    return (std::filesystem::path(folder) / name).string();
}

std::string join(const std::vector<std::string>& names, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? std::string(sep) : "") + names[i];
    return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty search text matches at every position, so the loop below could run on without end.
    if (from.empty()) return text;
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text, such as "a" to "aa", is not replaced again.
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

bool has_keyword(const std::vector<std::string>& keywords, std::string_view keyword) {
    return std::find(keywords.begin(), keywords.end(), keyword) != keywords.end();
}

// Lowers the whole text before raising its first letter: "FEATURE Layer" becomes "Feature layer".
std::string capitalized(const std::string& text) {
    std::string out = ascii_lower(text);
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

// Converts by writing the value out and parsing it again. The plain json type sorts its keys, so
// the order of the ordered value is lost here.
nlohmann::json plain(const nlohmann::ordered_json& value) { return nlohmann::json::parse(json_dumps(value)); }

// Removes one entry at most: an id listed twice stays listed once.
void erase_first(std::vector<PortalItem>& list, const std::string& id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const PortalItem& i) { return i.id == id; });
    if (it != list.end()) list.erase(it);
}

std::string portal_base(const BackupState& state) {
    return state.is_agol ? auth::online_endpoints().portal_base_url : state.portal_url;
}

void set_api_status(BackupState& state, const std::string& id, const std::string& text) {
    std::lock_guard lock(state.threadLock);
    state.api_status[id] = text;
}

// Compared as portable conditions, so both EACCES and EPERM count.
bool is_permission_error(const std::system_error& e) {
    return e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
}

void print_verbose(const BackupState& state, const std::string& text) {
    if (state.verbose) print_line(&state, sanitize_for_log(text));
}

}  // namespace vellumir::harvest::detail
