/*
 * Builds the HTML answer of the sign-in page from a request. The query is checked one parameter at
 * a time, and the first failure ends in an error page with status 400. When the checks pass, the
 * portal issues a code, stored with the client id, account and requested minutes, and the page
 * shows it for copying. Request and organization texts go through html_text before they are put
 * into markup.
 */
#include "support/fake_oauth_page.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>

namespace vellumir::testing {
namespace {

constexpr const char* kPageRedirect = "urn:ietf:wg:oauth:2.0:oob";

// Request parameters reach the page as typed; they must not become markup.
std::string html_text(const std::string& in) {
    std::string out;
    for (const char c : in) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The title is escaped here, but the body is inserted as it is, so callers must escape the values
// they put into it.
FakeResponse html_page(const std::string& title, const std::string& body, int status) {
    auto page = FakeResponse::bytes("<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>" + html_text(title) +
                                        "</title></head>\n<body>\n<h1>" + html_text(title) + "</h1>\n" + body +
                                        "</body>\n</html>\n",
                                    "text/html; charset=utf-8");
    page.status = status;
    return page;
}

FakeResponse authorize_refused(const std::string& error, const std::string& description) {
    return html_page("OAuth2 Error", "<p id=\"error\">" + html_text(error) + ": " + html_text(description) + "</p>\n", 400);
}

// Minutes as the page takes them: none (the portal's own refresh-token life), or a whole number
// from 1 up.
std::optional<int> expiration_minutes(const std::optional<std::string>& value, bool& valid) {
    valid = true;
    if (!value || value->empty()) return std::nullopt;
    // At most nine digits keep std::stoi in range: 999999999 still fits a 32-bit int. The cast
    // matters because std::isdigit is undefined for negative char values.
    valid = value->size() <= 9 &&
            std::all_of(value->begin(), value->end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (!valid) return std::nullopt;
    const int minutes = std::stoi(*value);
    // "0" passes the digit test and is turned down here; the caller must look at valid before
    // using the result.
    valid = minutes > 0;
    return minutes;
}

}  // namespace

FakeResponse oauth_authorize_page(FakePortal& portal, const FakeRequest& req) {
    const auto client_id = req.param_or("client_id", "");
    struct Registered {
        std::string username;
        std::string organization;
    };
    // Copies the two names out of the organization, so nothing below points into it after with_org
    // returns. The first refresh token with this client id decides the account, and that account
    // must still exist as a user.
    const auto registered = portal.with_org([&](const FakeOrg& org) -> std::optional<Registered> {
        const auto token = std::find_if(org.refresh_tokens.begin(), org.refresh_tokens.end(),
                                        [&](const FakeRefreshToken& t) { return t.client_id == client_id; });
        if (client_id.empty() || token == org.refresh_tokens.end() || !org.find_user(token->username)) return std::nullopt;
        return Registered{token->username, org.self.value("name", "")};
    });
    if (!registered) return authorize_refused("invalid_request", "Invalid client_id");
    if (req.param_or("response_type", "") != "code")
        return authorize_refused("unsupported_response_type", "Invalid response_type");
    if (req.param_or("redirect_uri", "") != kPageRedirect) return authorize_refused("invalid_request", "Invalid redirect_uri");
    bool valid = true;
    const auto minutes = expiration_minutes(req.param("expiration"), valid);
    if (!valid) return authorize_refused("invalid_request", "Invalid expiration");

    // Issued only after the checks, so an error page leaves no code behind. Without an expiration
    // the 0 passed here makes oauth_code_grant use the portal's refresh-token life.
    const auto code = portal.issue_authorization_code(client_id, registered->username, minutes.value_or(0));
    const auto life = std::chrono::duration_cast<std::chrono::minutes>(FakePortal::kAuthorizationCodeLife).count();
    std::string body;
    body += "<p>" + html_text(registered->organization) + " (the sample portal): signed in as <b id=\"user\">" +
            html_text(registered->username) +
            "</b>, the sample's demo account. This rehearsal page asks for no password.</p>\n";
    body += "<p>The application <b>" + html_text(client_id) + "</b> is allowed to sign in as this account" +
            (minutes ? " for " + std::to_string(*minutes) + " minutes." : ".") + "</p>\n";
    body += "<p>Copy this code into the application. It works once, within " + std::to_string(life) + " minutes:</p>\n";
    body += "<p><input id=\"code\" value=\"" + html_text(code) + "\" readonly size=\"56\"></p>\n";
    return html_page("OAuth2 Approval", body, 200);
}

}  // namespace vellumir::testing
