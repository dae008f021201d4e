// generateToken requests and the plain-words explanation of failed sign-ins.

#include "auth/auth.hpp"
#include "auth/detail.hpp"

#include "companions/net/http_failure.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/text/ascii.hpp"
#include "companions/text/redact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace vellumir::auth {
namespace {

using nlohmann::json;

// Posts sign-in forms to a portal's token endpoint and turns whatever comes back into a token or a
// category with a message in plain words. request_token sends the form and sorts the answer; its
// failures other than a refused address, an unreadable success page or a tokenless success go
// through classify_auth_failure, which reads either the server's JSON error or the transport
// exception. Credential errors and server errors without wording of their own take their text from
// _parse_auth_error. diagnose_password_failure sits on top: it repeats a password sign-in just to
// learn why it failed. The code here keeps no state between calls.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string user_text(const std::optional<std::string>& username) { return username ? *username : "None"; }

// The code of an error entry compared as a number; a code given as text is none of them.
std::optional<double> numeric_code(const json& error) {
    // The portal may send "error" as plain text; find would have no code to look up there, so such
    // an entry simply has no number.
    if (!error.is_object()) return std::nullopt;
    auto it = error.find("code");
    // A code of "400" in quotes gives none, while 400 and 400.0 both come back as 400.0 and
    // compare equal.
    if (it == error.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Which kind of transport failure an error is, looking through the portal client's wrapping.
std::optional<HttpFailureKind> transport_kind(const std::exception& e) {
    // The error's own kind wins. A PortalError without one falls through to the exception nested
    // inside it, and the search repeats there at any depth.
    if (const auto* h = dynamic_cast<const HttpError*>(&e)) return h->kind();
    if (const auto* p = dynamic_cast<const PortalError*>(&e); p && p->transport_kind()) return p->transport_kind();
    try {
        // rethrow_if_nested does nothing when the error carries no inner one, so control then
        // reaches the final return and the kind stays unknown. A nested object that is not a
        // std::exception ends there as well.
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        return transport_kind(inner);
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

// Builds the sentence for an error the server itself reported. A numeric 400 is first matched
// against known phrases; anything unmatched gets the general form with code, message and details.
// The unnamed second parameter takes no part in the result.
std::string _parse_auth_error(const json& response_dict, const std::optional<std::string>&,
                              const std::optional<std::string>& username) {
    // Starting from an empty object lets a reply with no "error" entry run through the same path
    // and end with the "unknown" code and "Unknown error" defaults.
    json error = json::object();
    if (response_dict.is_object())
        if (auto it = response_dict.find("error"); it != response_dict.end()) error = *it;
    // An error given as bare text, a list or null has no code or message to read, so the whole
    // value is rendered instead.
    if (!error.is_object()) return "Authentication failed: " + server_words(py_str(error));
    const json code = error.contains("code") ? error["code"] : json("unknown");
    const json message_v = error.contains("message") ? error["message"] : json("Unknown error");
    const std::string message = py_str(message_v);
    // is_number has to come first: get<double> throws on a code given as text. Such a code skips
    // the phrases and takes the general form.
    if (code.is_number() && code.get<double>() == 400) {
        if (contains(message, "Invalid username or password") || contains(message, "Unable to generate token"))
            return "Authentication failed for user '" + user_text(username) +
                   "'.\nThe username or password is incorrect.\n\nPlease verify:\n  - Username is spelled correctly "
                   "(case-sensitive)\n  - Password is current (if you recently changed it, update it here and\n    in "
                   "any scheduled backups that use this account)";
        if (contains(ascii::lower(message), "disabled")) return "Account '" + user_text(username) + "' is disabled.";
        if (contains(ascii::lower(message), "locked")) return "Account '" + user_text(username) + "' is locked.";
    }
    std::string detail_text;
    if (auto d = error.find("details"); d != error.end() && d->is_array()) {
        // Two details a and b become "a; b"; the separator goes before each entry but the first.
        for (std::size_t i = 0; i < d->size(); ++i) {
            if (i) detail_text += "; ";
            detail_text += py_str((*d)[i]);
        }
    }
    // The server's words, one line of them.
    std::string said = message + ". " + detail_text;
    // With no details the text ends in ". ", and this cuts the trailing blank. The full stop is
    // always there, so find_last_not_of always finds a character to stop at.
    said.erase(said.find_last_not_of(" \t\r\n") + 1);
    return "Authentication error (code " + server_words(py_str(code)) + "): " + server_words(said);
}

// Success is a non-empty token in the answer; otherwise category and message say what went wrong.
// The response is filled in once the server has answered, whatever it said, so a caller can tell a
// refusal from a request that got no reply. HttpError from the request is caught here and becomes
// a classified answer.
TokenAnswer request_token(const std::shared_ptr<HttpSession>& transport, const std::string& url, Params form,
                          const std::optional<std::string>& username, std::pair<double, double> timeout) {
    TokenAnswer answer;
    // This check must stay ahead of the request, because the form can hold the password. Nothing
    // has been sent when the "insecure" answer goes back.
    if (!secure_destination(url)) {
        answer.category = "insecure";
        answer.message = "Refusing to send the password to " + _host_of(url) +
                         " over an unencrypted connection: the portal must be reached over https.";
        return answer;
    }
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.form = std::move(form);
    req.connect_timeout = timeout.first;
    req.read_timeout = timeout.second;
    HttpResponse resp;
    try {
        // A caller that passes no session gets the one from environment_session.
        resp = (transport ? transport : environment_session())->request(req);
    } catch (const HttpError& e) {
        std::tie(answer.category, answer.message) = classify_auth_failure(&e, nullptr, url, username);
        return answer;
    }
    // Stored before the body is parsed, so that even an answer that is not JSON leaves its
    // response for the caller.
    answer.response = resp;
    json body;
    try {
        body = resp.json();
    } catch (const json::exception&) {
        if (!resp.ok()) {
            // The status is dressed up as a portal error so that one classifier words both cases:
            // an HTML page with status 503 becomes code 503 and is reported as a passing server
            // error.
            const json synthetic = {{"error", {{"code", resp.status}, {"message", fmt::format("HTTP {}", resp.status)}}}};
            std::tie(answer.category, answer.message) = classify_auth_failure(nullptr, &synthetic, url, username);
            return answer;
        }
        // A success status with a body that will not parse points to something other than the
        // portal having replied, hence the message of its own.
        answer.category = "server";
        answer.message = fmt::format(
            "The sign-in server at {} answered with something that is not JSON (HTTP {}). A proxy, firewall or "
            "captive portal may have intercepted the request.",
            _host_of(url), resp.status);
        return answer;
    }
    if (body.is_object()) {
        // An empty token string counts as no token, since callers test for emptiness to detect
        // failure. The type check keeps get<std::string> from throwing on a number or null.
        if (auto t = body.find("token"); t != body.end() && t->is_string() && !t->get<std::string>().empty()) {
            answer.token = t->get<std::string>();
            // Null stands for a reply that names no expiry.
            answer.expires = body.contains("expires") ? body["expires"] : json();
            return answer;
        }
        // Looked at whatever the HTTP status is: an error object inside a 200 reply is still a
        // failed sign-in.
        if (body.contains("error")) {
            std::tie(answer.category, answer.message) = classify_auth_failure(nullptr, &body, url, username);
            return answer;
        }
    }
    // Here the body is valid JSON with neither a usable token nor an error, so the status is all
    // there is to classify.
    if (!resp.ok()) {
        const json synthetic = {{"error", {{"code", resp.status}, {"message", fmt::format("HTTP {}", resp.status)}}}};
        std::tie(answer.category, answer.message) = classify_auth_failure(nullptr, &synthetic, url, username);
        return answer;
    }
    answer.category = "server";
    answer.message = "The sign-in server at " + _host_of(url) + " answered without a token.";
    return answer;
}

}  // namespace detail

// Returns the category and the message. A JSON object reply takes precedence over the exception,
// which is consulted only when there is no such reply. The tests run from specific to general and
// the first match decides, so moving one can change the category that callers see.
std::pair<std::string, std::string> classify_auth_failure(const std::exception* exc, const json* response_dict,
                                                          const std::optional<std::string>& url,
                                                          const std::optional<std::string>& username) {
    if (response_dict && response_dict->is_object()) {
        json error = json::object();
        if (auto it = response_dict->find("error"); it != response_dict->end()) error = *it;
        // An absent number compares unequal to 400.0 and 429.0 below, so a missing or textual code
        // needs no test of its own there.
        const auto code = numeric_code(error);
        std::string reply;
        if (error.is_object())
            reply = error.contains("message") ? detail::py_str(error["message"]) : std::string();
        else
            reply = detail::py_str(error);
        // Lower case here means the phrases below must be written in lower case too, or they would
        // never match.
        reply = ascii::lower(reply);
        if (code == 400.0 && (contains(reply, "invalid username or password") || contains(reply, "unable to generate token")))
            return {"credentials", detail::_parse_auth_error(*response_dict, url, username)};
        // Unlike the password phrases, these two words are accepted with any code.
        if (contains(reply, "disabled")) return {"credentials", "ArcGIS account '" + user_text(username) + "' is disabled."};
        if (contains(reply, "locked")) return {"credentials", "ArcGIS account '" + user_text(username) + "' is locked."};
        if (code == 429.0 || contains(reply, "too many requests"))
            return {"server",
                    "ArcGIS Online is rate-limiting sign-in requests (HTTP 429). This is transient - wait a minute and try "
                    "again."};
        // The code is a double, so the cast makes it print as a whole number: 503.0 is shown as
        // 503.
        if (code && (*code == 500 || *code == 502 || *code == 503 || *code == 504))
            return {"server", fmt::format("ArcGIS Online returned a server error ({}). This is usually transient - try "
                                          "again shortly.",
                                          static_cast<long long>(*code))};
        return {"server", detail::_parse_auth_error(*response_dict, url, username)};
    }
    if (!exc) return {"unknown", "Authentication failed for an unknown reason - see the log for details."};

    const std::string raw = exc->what();
    const std::string text = ascii::lower(raw);
    const std::string host = url ? detail::_host_of(*url) : std::string();
    const auto domain = online_endpoints().domain;
    // With no address to go by, the host is empty and the wording falls back to the online
    // service.
    const bool online = host.empty() || detail::_is_agol_host(host);
    const std::string service = online ? "ArcGIS Online" : "the portal";
    const std::string target = online ? domain : "the portal host";
    const auto kind = transport_kind(*exc);
    // False for every list when the kind is unknown; the text searches joined to it with || then
    // decide alone.
    const auto is = [&](std::initializer_list<HttpFailureKind> kinds) {
        return kind && std::find(kinds.begin(), kinds.end(), *kind) != kinds.end();
    };
    using K = HttpFailureKind;

    // Comes before the TLS test so that a proxy failure whose text also mentions "ssl" is still
    // blamed on the proxy.
    if (is({K::Proxy}) || contains(text, "cannot connect to proxy") || contains(text, "407"))
        return {"proxy", "Could not reach " + service + " through the proxy. Check the proxy address/port, that it allows " +
                             target +
                             ", and the proxy credentials (407 = proxy authentication required). This is a "
                             "network/proxy problem, not your ArcGIS credentials."};
    if (is({K::Tls}) || contains(text, "certificate") || contains(text, "ssl"))
        return {"tls", "TLS/SSL error reaching " + service +
                           " - usually an inspecting proxy or a missing root certificate on this machine. Install the "
                           "proxy's CA certificate or exclude " +
                           target + " from inspection. Not a credential problem."};
    // Tested before the connection kinds: a failed lookup may arrive as a plain connection error,
    // and only its text, such as "getaddrinfo", tells that the name was the trouble.
    static constexpr std::array<std::string_view, 5> dns_markers = {
        "nameresolution", "getaddrinfo", "failed to resolve", "name or service not known", "nodename nor servname"};
    for (auto marker : dns_markers)
        if (contains(text, marker))
            return {"dns", "Could not resolve " + target + " (DNS). Check this machine's DNS and that it can reach " + service +
                               ". Not a credential problem."};
    if (is({K::ConnectTimeout}))
        return {"connect", "Timed out connecting to " + service + " - this machine likely cannot reach " + target +
                               ". Check the firewall/network, and set a proxy in Settings if this machine requires one. "
                               "Not a credential problem."};
    if (is({K::ReadTimeout}))
        return {"timeout", service + " did not respond in time (slow network or proxy). Not a credential problem."};
    if (is({K::Proxy, K::Tls, K::ConnectTimeout, K::Connection}))
        return {"connect", "Could not connect to " + service +
                               ". Check the network/firewall, and set a proxy in Settings if this machine requires one. "
                               "Not a credential problem."};
    if (is({K::ConnectTimeout, K::ReadTimeout}))
        return {"timeout", "The request to " + service + " timed out (slow network or proxy). Not a credential problem."};
    // The exception's text is quoted here, so it passes through sanitize_for_log first.
    return {"network", "Could not reach " + service + " (network/transport error, not a credential problem): " +
                           sanitize_for_log(raw)};
}

std::string web_adaptor_hint(const std::string& endpoint) {
    const auto scheme_end = endpoint.find("://");
    const auto origin =
        scheme_end == std::string::npos ? endpoint : endpoint.substr(0, endpoint.find('/', scheme_end + 3));
    return sanitize_for_log("The portal answered HTTP 404 (not found) at " + endpoint +
                            ": the portal_url of a Portal for ArcGIS portal ends in its web adaptor's path, such as " +
                            origin + "/portal");
}

// Repeats the sign-in once and returns the explanation. None means this attempt got a token, so
// the earlier failure could not be reproduced and there is nothing to explain.
std::optional<std::string> diagnose_password_failure(const std::string& portal_url, bool is_agol,
                                                     const std::string& username, const std::string& password,
                                                     const std::shared_ptr<HttpSession>& session) {
    // The sign-in it repeats asked at the configured address, for that address as the referer.
    const std::string referer = sign_in_referer(portal_url);
    // The online service is asked at its configured base address, not at portal_url; the referer
    // above still comes from portal_url.
    const std::string url =
        (is_agol ? online_endpoints().portal_base_url : portal_url) + "/sharing/rest/generateToken";
    const Params form = {{"username", username},
                         {"password", password},
                         {"client", "referer"},
                         {"referer", referer},
                         {"f", "json"}};
    // Ten seconds to connect and thirty to read. The token itself is dropped; only its presence
    // matters.
    auto answer = detail::request_token(session, url, form, username, {10, 30});
    if (!answer.token.empty()) return std::nullopt;
    // No response means the request was refused locally or failed in transport; the category in
    // the log label tells which.
    if (!answer.response)
        log_http_failure(detail::auth_logger(), "diagnose_password_failure:" + answer.category, {.method = "POST", .url = url});
    return answer.message;
}

}  // namespace vellumir::auth
