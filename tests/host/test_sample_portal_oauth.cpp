// The sample portal rehearses a nightly run's sign-in as docs/scheduling.md walks it: the demo
// application's authorize page shows a one-use code, the code grant turns it into a refresh
// token, and the sample portal program's options make it rotate its refresh tokens, retire the
// ones it exchanged and shorten token lives, so that a renewal can be watched within minutes
// instead of days.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "companions/net/session.hpp"
#include "host/child_process.hpp"
#include "support/fake_portal.hpp"
#include "support/test_env.hpp"

namespace vellumir::testing {
namespace {

using nlohmann::json;

constexpr const char* kRehearsalRedirect = "urn:ietf:wg:oauth:2.0:oob";
constexpr std::int64_t kTwoWeeksInSeconds = 14 * 24 * 3600;

// The example configuration the demo application and its token are there for.
json rehearsal_example() { return json::parse(read_file(source_dir() / "examples" / "sample-portal-oauth.json")); }

// The authorize page's parameters as the walk-through's address gives them.
Params rehearsal_authorize_params(const std::string& client_id, std::optional<std::string> expiration = std::nullopt) {
    Params params = {{"client_id", client_id}, {"response_type", "code"}, {"redirect_uri", kRehearsalRedirect}};
    if (expiration) params.emplace_back("expiration", *expiration);
    return params;
}

// The code as the walk-through picks it off the page; empty when the page shows none.
std::string rehearsal_code_on_page(const std::string& html) {
    static const std::regex code_re(R"re(id="code" value="([^"]*)")re");
    std::smatch m;
    return std::regex_search(html, m, code_re) ? m[1].str() : std::string();
}

// Requests as the walk-through's curl commands send them: the page with a GET, the token
// endpoint with a form POST, trusting the build's test certificate authority.
class RehearsalClient {
public:
    explicit RehearsalClient(std::string base) : base_(std::move(base)) {
        session_.set_ca_bundle((test_ca_dir() / "ca.pem").string());
    }
    HttpResponse authorize(const Params& params) { return session_.get(base_ + "/sharing/rest/oauth2/authorize", params); }
    json token(const Params& form) { return json::parse(session_.post(base_ + "/sharing/rest/oauth2/token", form).body); }

    // The code the demo application's page shows; empty when it shows none.
    std::string code(const std::string& client_id, std::optional<std::string> expiration = std::nullopt) {
        return rehearsal_code_on_page(authorize(rehearsal_authorize_params(client_id, std::move(expiration))).body);
    }
    json code_grant(const std::string& client_id, const std::string& code) {
        return token({{"client_id", client_id},
                      {"grant_type", "authorization_code"},
                      {"redirect_uri", kRehearsalRedirect},
                      {"code", code}});
    }
    json refresh(const std::string& client_id, const std::string& refresh_token) {
        return token({{"client_id", client_id}, {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
    }
    json exchange(const std::string& client_id, const std::string& refresh_token) {
        return token({{"client_id", client_id},
                      {"grant_type", "exchange_refresh_token"},
                      {"redirect_uri", kRehearsalRedirect},
                      {"refresh_token", refresh_token}});
    }

private:
    std::string base_;
    HttpSession session_{2};
};

std::string rehearsal_refusal(const json& answer) { return answer.value("error_description", ""); }

// The sample organization served in this process, so a test can move the clock codes and tokens
// are read by.
struct InProcessSample {
    FakePortal portal{FakeOrg::load(source_dir() / "examples" / "sample-org.json"), {.https = true}};
    RehearsalClient client{portal.base_url()};
};

// ---------------------------------------------------------------------------------------------
// The authorize page: a code for the demo application, an error page for anything else.

TEST(RehearsalAuthorizePage, ShowsACodeOnlyForTheDemoApplicationsOutOfBandSignIn) {
    const auto example = rehearsal_example();
    const auto client_id = example.at("oauth_client_id").get<std::string>();
    const auto account = example.at("username").get<std::string>();
    struct Case {
        const char* name;
        Params params;
        std::string refusal;  // empty: the page shows a code
    };
    const auto with = [&](const std::string& key, const std::string& value) {
        auto params = rehearsal_authorize_params(client_id);
        for (auto& [k, v] : params)
            if (k == key) v = value;
        if (key == "expiration") params.emplace_back(key, value);
        return params;
    };
    const std::vector<Case> cases = {
        {"the demo application for 90 days", rehearsal_authorize_params(client_id, "129600"), ""},
        {"the demo application for the portal's own lifetime", rehearsal_authorize_params(client_id), ""},
        {"an application the organization does not have", rehearsal_authorize_params("another-app"), "Invalid client_id"},
        {"no client id", {{"response_type", "code"}, {"redirect_uri", kRehearsalRedirect}}, "Invalid client_id"},
        {"a token instead of a code", with("response_type", "token"), "Invalid response_type"},
        {"a redirect to a web address", with("redirect_uri", "https://app.example.com/callback"), "Invalid redirect_uri"},
        {"an expiration in words", with("expiration", "90days"), "Invalid expiration"},
        {"an expiration of no minutes", with("expiration", "0"), "Invalid expiration"},
    };
    InProcessSample sample;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = sample.client.authorize(c.params);
        const auto code = rehearsal_code_on_page(page.body);
        if (!c.refusal.empty()) {
            EXPECT_EQ(page.status, 400) << page.body;
            EXPECT_TRUE(contains(page.body, c.refusal)) << page.body;
            EXPECT_TRUE(code.empty()) << page.body;
            continue;
        }
        EXPECT_EQ(page.status, 200) << page.body;
        EXPECT_TRUE(contains(page.body, "<b id=\"user\">" + account + "</b>")) << page.body;
        ASSERT_FALSE(code.empty()) << page.body;
        // The code is the portal's own: it signs in as the account the page named.
        const auto granted = sample.client.code_grant(client_id, code);
        EXPECT_EQ(granted.value("username", ""), account) << granted.dump();
        EXPECT_FALSE(granted.value("refresh_token", "").empty()) << granted.dump();
    }
}

// ---------------------------------------------------------------------------------------------
// The code grant: once, within the code's minutes, for the application it was shown for.

TEST(RehearsalCodeGrant, AnswersARefreshTokenOnceWithinTheCodesMinutes) {
    const auto client_id = rehearsal_example().at("oauth_client_id").get<std::string>();
    InProcessSample sample;
    auto& client = sample.client;

    const auto code = client.code(client_id, "3");
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(rehearsal_refusal(client.code_grant("another-app", code)), "Invalid authorization code");
    const auto granted = client.code_grant(client_id, code);
    const auto refresh_token = granted.value("refresh_token", "");
    ASSERT_FALSE(refresh_token.empty()) << granted.dump();
    EXPECT_EQ(granted.value("refresh_token_expires_in", 0), 180) << "the page's expiration, in seconds";
    EXPECT_TRUE(sample.portal.token_valid(granted.value("access_token", ""))) << granted.dump();
    EXPECT_EQ(rehearsal_refusal(client.code_grant(client_id, code)), "Invalid authorization code") << "a code works once";
    // The refresh token it answered signs a run in.
    const auto refreshed = client.refresh(client_id, refresh_token);
    EXPECT_TRUE(sample.portal.token_valid(refreshed.value("access_token", ""))) << refreshed.dump();

    // Without an expiration the token lives as long as the portal gives, two weeks.
    const auto unasked = client.code_grant(client_id, client.code(client_id));
    EXPECT_EQ(unasked.value("refresh_token_expires_in", std::int64_t{0}), kTwoWeeksInSeconds) << unasked.dump();

    // A code copied too late.
    const auto late = client.code(client_id);
    ASSERT_FALSE(late.empty());
    sample.portal.advance_token_clock(FakePortal::kAuthorizationCodeLife + std::chrono::seconds(1));
    const auto refused = client.code_grant(client_id, late);
    EXPECT_EQ(rehearsal_refusal(refused), "Authorization code expired") << refused.dump();
    EXPECT_FALSE(refused.contains("refresh_token"));
}

// ---------------------------------------------------------------------------------------------
// The sample portal program: token lives and rotation as its options ask, from the authorize page
// on, in the order a first night and its renewals use them.

struct RehearsalProgramCase {
    const char* name;
    std::vector<std::string> options;
    bool rotates;                  // a refresh answers a new refresh token, and the old one stops working
    bool retires_exchanged;        // a refresh token exchanged for a new one stops working
    std::int64_t access_seconds;   // expires_in of an access token
    std::int64_t refresh_seconds;  // refresh_token_expires_in of a refresh token it issues
};
const RehearsalProgramCase kRehearsalProgramCases[] = {
    {"AsItsOrganizationSays", {}, false, false, 7200, kTwoWeeksInSeconds},
    {"RotatingWithShortLives",
     {"--rotate-refresh-tokens", "--access-token-seconds", "30", "--refresh-token-minutes", "2"},
     true,
     false,
     30,
     120},
    {"RetiringExchangedTokens", {"--retire-exchanged-refresh-tokens", "--refresh-token-minutes", "2"}, false, true, 7200, 120},
};

void PrintTo(const RehearsalProgramCase& c, std::ostream* os) { *os << c.name; }

class RehearsalProgram : public ::testing::TestWithParam<RehearsalProgramCase> {};

TEST_P(RehearsalProgram, IssuesTokensAsItsOptionsAsk) {
    const auto& c = GetParam();
    const auto client_id = rehearsal_example().at("oauth_client_id").get<std::string>();
    TempDir tmp("vellumir-rehearsal");
    std::vector<std::string> args = {std::string(VELLUMIR_BINARY_DIR) + "/bin/vellumir-sample-portal", "--port", "0",
                                     "--https"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ChildProcess program(args, tmp.path() / "portal.out", tmp.path() / "portal.err");
    const auto base = wait_for_first_line(tmp.path() / "portal.out");
    ASSERT_FALSE(base.empty()) << read_file(tmp.path() / "portal.err");
    RehearsalClient client(base);

    const auto granted = client.code_grant(client_id, client.code(client_id));
    EXPECT_EQ(granted.value("expires_in", std::int64_t{0}), c.access_seconds) << granted.dump();
    EXPECT_EQ(granted.value("refresh_token_expires_in", std::int64_t{0}), c.refresh_seconds) << granted.dump();
    const auto first = granted.value("refresh_token", "");
    ASSERT_FALSE(first.empty()) << granted.dump();

    // A run's sign-in.
    const auto signed_in = client.refresh(client_id, first);
    EXPECT_FALSE(signed_in.value("access_token", "").empty()) << signed_in.dump();
    EXPECT_EQ(signed_in.value("expires_in", std::int64_t{0}), c.access_seconds) << signed_in.dump();
    EXPECT_EQ(signed_in.contains("refresh_token"), c.rotates) << signed_in.dump();
    auto current = first;
    if (c.rotates) {
        current = signed_in.value("refresh_token", "");
        ASSERT_FALSE(current.empty());
        EXPECT_NE(current, first);
        EXPECT_EQ(signed_in.value("refresh_token_expires_in", std::int64_t{0}), c.refresh_seconds) << signed_in.dump();
    }
    // The token the sign-in left is the one that works now; a rotated one no longer does.
    const auto again = client.refresh(client_id, first);
    EXPECT_EQ(rehearsal_refusal(again), c.rotates ? "Invalid refresh_token" : "") << again.dump();

    // The run's renewal.
    const auto renewed = client.exchange(client_id, current);
    const auto next = renewed.value("refresh_token", "");
    ASSERT_FALSE(next.empty()) << renewed.dump();
    EXPECT_NE(next, current);
    EXPECT_EQ(renewed.value("refresh_token_expires_in", std::int64_t{0}), c.refresh_seconds) << renewed.dump();
    EXPECT_EQ(renewed.value("username", ""), rehearsal_example().at("username").get<std::string>());
    // The next night signs in with the renewed one; the one it replaced works only where the
    // portal keeps exchanged tokens.
    const auto next_night = client.refresh(client_id, next);
    EXPECT_FALSE(next_night.value("access_token", "").empty()) << next_night.dump();
    const auto replaced = client.refresh(client_id, current);
    EXPECT_EQ(rehearsal_refusal(replaced), c.retires_exchanged ? "Invalid refresh_token" : "") << replaced.dump();

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Options, RehearsalProgram, ::testing::ValuesIn(kRehearsalProgramCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellumir::testing
