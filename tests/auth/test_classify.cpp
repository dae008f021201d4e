// Sign-in failure explanations: the classification table, the generateToken error sentence and
// the direct-request diagnosis of a refused password against the fake portal.
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "auth/detail.hpp"
#include "companions/net/session.hpp"
#include "support/auth_fakes.hpp"
#include "support/loopback_server.hpp"
#include "support/test_env.hpp"

#include <memory>
#include <stdexcept>

namespace vellumir::auth {
namespace {

using nlohmann::json;
using testing::Fault;
using testing::ScopedLogCapture;
using testing::OnlinePortal;

// Pins the wording and category of sign-in failures at three levels: classify_auth_failure on
// hand-made replies and exceptions, _parse_auth_error on single replies, and
// diagnose_password_failure, which makes the token request itself and turns its outcome into an
// explanation. This text is shared by the bad_password row and the refused-password test, so the
// table and the diagnosis must agree to the letter, and both have to use the user name 'ada'. The
// diagnosis tests also read the requests the fake portal recorded and the captured log.
constexpr const char* kCredentialsMessage =
    "Authentication failed for user 'ada'.\nThe username or password is incorrect.\n\nPlease verify:\n  - Username is "
    "spelled correctly (case-sensitive)\n  - Password is current (if you recently changed it, update it here and\n    in "
    "any scheduled backups that use this account)";

struct ClassifyCase {
    const char* name;
    // Absent is passed on as a null pointer and lets the exception decide; an empty object still
    // counts as a reply and gives the "code unknown" sentence.
    std::optional<json> reply;
    // Held by a pointer to the base, so that rows can be copied while the object behind it stays
    // an HttpError with its kind.
    std::shared_ptr<std::exception> exc;
    // Decides how the text names the other side: absent or an arcgis.com address reads "ArcGIS
    // Online", kPortalUrl reads "the portal".
    std::optional<std::string> url;
    std::string category;
    std::string message;
};
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

std::shared_ptr<std::exception> http(HttpFailureKind kind, const char* text) { return std::make_shared<HttpError>(kind, text); }
// A plain runtime_error carries no failure kind, so only its text is left to go by.
std::shared_ptr<std::exception> plain(const char* text) { return std::make_shared<std::runtime_error>(text); }

const std::string kPortalUrl = "https://gis.example.org/portal";

class ClassifyAuthFailure : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyAuthFailure, FirstMatchingRowDecides) {
    const auto& c = GetParam();
    const json* reply = c.reply ? &*c.reply : nullptr;
    const auto [category, message] = classify_auth_failure(c.exc.get(), reply, c.url, std::string("ada"));
    EXPECT_EQ(category, c.category);
    EXPECT_EQ(message, c.message);
}

// Several rows fix the order of the checks. Code 400 alone does not mean "credentials": "Bad
// referer" with 400 stays "server", and so does "400" given as text. "DISABLED" with 400 reports
// the account's state and not a wrong password, whatever its letter case. For exceptions the text
// can outweigh the kind: "HTTP 407" on a Tls failure gives "proxy", and "SSL" on a ConnectTimeout
// gives "tls". Checks put in another order show up here as a wrong category.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClassifyAuthFailure,
    ::testing::Values(
        ClassifyCase{"bad_password",
                     json{{"error", {{"code", 400}, {"message", "Unable to generate token."}}}},
                     nullptr, std::nullopt, "credentials", kCredentialsMessage},
        ClassifyCase{"disabled_wins_over_generic_400",
                     json{{"error", {{"code", 400}, {"message", "This account is DISABLED"}}}},
                     nullptr, std::nullopt, "credentials", "ArcGIS account 'ada' is disabled."},
        ClassifyCase{"locked", json{{"error", {{"code", 403}, {"message", "Account locked"}}}}, nullptr, std::nullopt,
                     "credentials", "ArcGIS account 'ada' is locked."},
        ClassifyCase{"rate_limited_by_text",
                     json{{"error", {{"code", 403}, {"message", "Too Many Requests"}}}}, nullptr, std::nullopt, "server",
                     "ArcGIS Online is rate-limiting sign-in requests (HTTP 429). This is transient - wait a minute and "
                     "try again."},
        ClassifyCase{"server_error", json{{"error", {{"code", 503}, {"message", "Unavailable"}}}}, nullptr,
                     std::nullopt, "server",
                     "ArcGIS Online returned a server error (503). This is usually transient - try again shortly."},
        ClassifyCase{"unrelated_400_is_server",
                     json{{"error", {{"code", 400}, {"message", "Bad referer"}, {"details", {"a", "b"}}}}}, nullptr,
                     std::nullopt, "server", "Authentication error (code 400): Bad referer. a; b"},
        ClassifyCase{"code_as_text_is_no_number",
                     json{{"error", {{"code", "400"}, {"message", "Unable to generate token"}}}}, nullptr,
                     std::nullopt, "server", "Authentication error (code 400): Unable to generate token."},
        ClassifyCase{"reply_without_error", json::object(), nullptr, std::nullopt, "server",
                     "Authentication error (code unknown): Unknown error."},
        ClassifyCase{"reply_decides_over_exception", json{{"error", {{"code", 500}}}},
                     http(HttpFailureKind::Proxy, "proxy"), std::nullopt, "server",
                     "ArcGIS Online returned a server error (500). This is usually transient - try again shortly."},
        ClassifyCase{"nothing", std::nullopt, nullptr, std::nullopt, "unknown",
                     "Authentication failed for an unknown reason - see the log for details."},
        ClassifyCase{"proxy_kind", std::nullopt, http(HttpFailureKind::Proxy, "boom"), std::nullopt, "proxy",
                     "Could not reach ArcGIS Online through the proxy. Check the proxy address/port, that it allows "
                     "arcgis.com, and the proxy credentials (407 = proxy authentication required). This is a "
                     "network/proxy problem, not your ArcGIS credentials."},
        ClassifyCase{"407_text_beats_tls_kind", std::nullopt, http(HttpFailureKind::Tls, "HTTP 407 from proxy"),
                     kPortalUrl, "proxy",
                     "Could not reach the portal through the proxy. Check the proxy address/port, that it allows the "
                     "portal host, and the proxy credentials (407 = proxy authentication required). This is a "
                     "network/proxy problem, not your ArcGIS credentials."},
        ClassifyCase{"ssl_text", std::nullopt, http(HttpFailureKind::ConnectTimeout, "SSL handshake stalled"),
                     std::string("https://myorg.maps.arcgis.com/sharing"), "tls",
                     "TLS/SSL error reaching ArcGIS Online - usually an inspecting proxy or a missing root certificate "
                     "on this machine. Install the proxy's CA certificate or exclude arcgis.com from inspection. Not a "
                     "credential problem."},
        ClassifyCase{"dns", std::nullopt, http(HttpFailureKind::Connection, "Could not resolve: Name or service not known"),
                     kPortalUrl, "dns",
                     "Could not resolve the portal host (DNS). Check this machine's DNS and that it can reach the "
                     "portal. Not a credential problem."},
        ClassifyCase{"connect_timeout_is_connect", std::nullopt, http(HttpFailureKind::ConnectTimeout, "no answer"),
                     kPortalUrl, "connect",
                     "Timed out connecting to the portal - this machine likely cannot reach the portal host. Check the "
                     "firewall/network, and set a proxy in Settings if this machine requires one. Not a credential "
                     "problem."},
        ClassifyCase{"read_timeout", std::nullopt, http(HttpFailureKind::ReadTimeout, "slow"), std::nullopt, "timeout",
                     "ArcGIS Online did not respond in time (slow network or proxy). Not a credential problem."},
        ClassifyCase{"connection", std::nullopt, http(HttpFailureKind::Connection, "refused"), kPortalUrl, "connect",
                     "Could not connect to the portal. Check the network/firewall, and set a proxy in Settings if this "
                     "machine requires one. Not a credential problem."},
        ClassifyCase{"anything_else_keeps_case", std::nullopt, plain("Weird Transport Thing"), std::nullopt, "network",
                     "Could not reach ArcGIS Online (network/transport error, not a credential problem): Weird "
                     "Transport Thing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClassifyAuthFailureUser, AbsentUserNameReadsNone) {
    const json reply = {{"error", {{"code", 400}, {"message", "user disabled"}}}};
    // Address and user name are left to their defaults; the missing name is printed as None and
    // not as an empty pair of quotes.
    EXPECT_EQ(classify_auth_failure(nullptr, &reply).second, "ArcGIS account 'None' is disabled.");
}

TEST(ClassifyAuthFailureUser, PortalClientTransportErrorIsSeenThrough) {
    // The text names no timeout and the status is 0, so the category has to come from the
    // ReadTimeout kind in the last argument.
    const PortalError e(PortalError::Kind::Transport, "Request failed", 0, HttpFailureKind::ReadTimeout);
    EXPECT_EQ(classify_auth_failure(&e, nullptr, kPortalUrl).first, "timeout");
}

TEST(ParseAuthError, TextErrorEntryAndTrailingBlank) {
    // The error entry is a plain string here, with no code or message to pick out, so its text
    // follows the lead directly.
    EXPECT_EQ(detail::_parse_auth_error(json{{"error", "nope"}}, std::nullopt, "ada"), "Authentication failed: nope");
    // Without details nothing may follow the full stop, not even a blank.
    EXPECT_EQ(detail::_parse_auth_error(json{{"error", {{"code", 498}, {"message", "Invalid token"}}}}, std::nullopt, "ada"),
              "Authentication error (code 498): Invalid token.");
    // A locked account reads "Account" here but "ArcGIS account" in the classifier's table, so a
    // change to one wording does not carry over to the other.
    EXPECT_EQ(detail::_parse_auth_error(json{{"error", {{"code", 400}, {"message", "Account locked out"}}}}, std::nullopt, "ada"),
              "Account 'ada' is locked.");
}

// ---- diagnose_password_failure against the fake portal ----

TEST(DiagnosePasswordFailure, GoodCredentialsAnswerNothingAndLogNothing) {
    OnlinePortal online;
    ScopedLogCapture logs;
    EXPECT_EQ(diagnose_password_failure(online.org_url(), true, "admin", testing::kAdminPassword), std::nullopt);
    const auto calls = online->requests("generateToken");
    ASSERT_EQ(calls.size(), 1u);
    // rfind from position 0 tests for a prefix, so a port after the host name does not matter.
    EXPECT_EQ(calls[0].host.rfind(testing::kPublicHost, 0), 0u) << "an online organization is checked at the public portal";
    // Asked for the referer the sign-in it repeats asked for: the organization's address.
    EXPECT_EQ(calls[0].param("client"), std::optional<std::string>("referer"));
    EXPECT_EQ(calls[0].param("referer"), online.org_url());
    for (const auto& r : logs->records()) EXPECT_LT(r.level, logging::INFO) << r.message;
}

TEST(DiagnosePasswordFailure, RefusedPasswordIsExplainedAndNeverLogged) {
    OnlinePortal online;
    ScopedLogCapture logs;
    // Unusual enough that a match in the log can only come from the password itself.
    const std::string wrong = "Wr0ng-Pa55word-77";
    // The false marks an address that is not an online organization, so the request goes to the
    // address given and not to the public portal.
    const auto text = diagnose_password_failure(online.portal_url(), false, "ada", wrong);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kCredentialsMessage);
    EXPECT_EQ(online->requests("generateToken").at(0).param("referer"), online.portal_url());
    EXPECT_FALSE(logs->any_contains(wrong));
    // A trailing slash of the address is kept, as the user gave it.
    diagnose_password_failure(online.portal_url() + "/", false, "ada", wrong);
    // This is the second request of the test. The address ends in a slash and
    // "/sharing/rest/generateToken" is put after it, which gives the double slash; trimming the
    // address would lose it.
    EXPECT_EQ(online->requests("generateToken").at(1).path, "/portal//sharing/rest/generateToken");
}

TEST(DiagnosePasswordFailure, NoAnswerLogsOneFailureLineWithTheCategory) {
    ScopedLogCapture logs;
    // A refused connection leaves no reply to classify, so the explanation has to come from the
    // transport error. The address is not at arcgis.com, hence "the portal" in the text.
    const auto url = "https://127.0.0.1:" + std::to_string(testing::refused_port());
    const auto text = diagnose_password_failure(url, false, "ada", "pw");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Could not connect to the portal."), std::string::npos) << *text;
    // The log line joins the function's name and the category with a colon. Counting such lines,
    // and not just looking for one, catches a failure that is logged twice.
    int lines = 0;
    for (const auto& r : logs->records())
        if (r.message.find("diagnose_password_failure:connect") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 1);
}

TEST(DiagnosePasswordFailure, PasswordIsNeverSentInTheClearToARemoteHost) {
    // Plain http together with a host other than this machine brings the refusal, which comes back
    // as the explanation and not as an exception.
    const auto text = diagnose_password_failure("http://gis.example.org/portal", false, "ada", "pw");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Refusing to send the password"), std::string::npos);
}

}  // namespace
}  // namespace vellumir::auth
