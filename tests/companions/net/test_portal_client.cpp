// The portal client against the fake portal over real HTTP and HTTPS: sign-in, lookups, paging,
// and how every kind of failure reaches the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "companions/net/connection_check.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"
#include "companions/runtime/clock.hpp"
#include "support/courier_fakes.hpp"
#include "support/fake_portal.hpp"
#include "support/loopback_server.hpp"
#include "support/test_env.hpp"

namespace vellumir {
namespace {

using testing::Fault;
using testing::FakeOrg;
using testing::FakePortal;
using testing::FakeRequest;
using testing::FakeResponse;
using namespace std::chrono_literals;

// Tests search error texts for this value, so sign-ins and checks must share the one constant.
constexpr const char* kAdminPassword = "adm!n-Secret-41";
// A name that is not loopback. session_for resolves it to the fake, so tests can use an
// organization's address without leaving the machine.
constexpr const char* kOrgHost = "myorg.maps.arcgis.com";

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// An administrator, a plain member, a group only the member is in, and items of both.
FakeOrg small_org(int alice_items = 2) {
    FakeOrg org;
    org.self = {{"id", "ORG1"}, {"name", "Test Org"}, {"isPortal", true}, {"currentVersion", "11.1"}};
    org.users.push_back({.username = "admin",
                         .password = kAdminPassword,
                         .role = "org_admin",
                         .roleId = "org_admin",
                         .privileges = {"portal:admin:viewItems", "portal:admin:viewUsers"},
                         .fullName = "Ada Admin",
                         .folders = {{"f-admin-1", "Operations"}, {"f-admin-2", "Archive"}}});
    org.users.push_back({.username = "alice", .password = "alice-pw-7", .role = "org_user", .fullName = "Alice"});
    org.groups.push_back({.id = "g-crew", .title = "Crew", .owner = "alice", .access = "private", .members = {"alice"}});
    // No access is given here, and alice's lookup of this item finds nothing, so it serves as the
    // hidden item of another owner.
    org.items.push_back({.id = "a0000000000000000000000000000001", .title = "Admin Notes", .type = "PDF", .owner = "admin"});
    for (int i = 0; i < alice_items; ++i) {
        char id[40];
        // Pads the number to 31 digits, so with the b each id has 32 characters and text order
        // equals numeric order: 24 becomes b, 29 zeros and 24. With its end mark the id takes 33
        // of the 40 bytes.
        std::snprintf(id, sizeof id, "b%031d", i);
        org.items.push_back({.id = id, .title = "Alice map " + std::to_string(i), .type = "Web Map", .owner = "alice",
                             .access = "org", .tags = {"field"}});
    }
    return org;
}

// Each call makes a new session, so two clients in one test share no connections. The test CA is
// what lets the HTTPS cases verify the fake's certificate.
std::shared_ptr<HttpSession> session_for(const FakePortal& portal) {
    auto session = std::make_shared<HttpSession>(4);
    session->set_ca_bundle((testing::test_ca_dir() / "ca.pem").string());
    session->add_resolve(portal.resolve_entry(kOrgHost));
    return session;
}

PortalClientOptions options_for(const FakePortal& portal, double read_timeout = 30.0) {
    PortalClientOptions o;
    o.session = session_for(portal);
    // A TLS handshake or an answer takes seconds under a sanitizer on a loaded machine: the limits
    // are wide, and the one case that waits out the read limit sets its own.
    o.connect_timeout = 30.0;
    o.read_timeout = read_timeout;
    return o;
}

// Keeps the order of the parameters, since tests compare the whole list. The values are left out
// because some, such as the token, differ from run to run.
std::vector<std::string> names(const testing::ParamList& params) {
    std::vector<std::string> out;
    for (const auto& p : params) out.push_back(p.first);
    return out;
}

// ---- sign-in -----------------------------------------------------------------------------------

struct SignInCase {
    const char* name;
    bool https;
    bool org_host;  // reach the fake under an organization's host name
};
// gtest finds this overload by the argument's type and prints the case by name; without it a
// failure would show the struct's raw bytes.
void PrintTo(const SignInCase& c, std::ostream* os) { *os << c.name; }

class PortalSignIn : public ::testing::TestWithParam<SignInCase> {};

// Looks at the sign-in from both ends: what the client reports, and what the fake logged.
// Constructing the client already sends the password form, so the log can be read without any
// further call to start it.
TEST_P(PortalSignIn, PasswordSignInIssuesTokenAndUsesItOnEveryCall) {
    const auto& c = GetParam();
    FakePortal portal(small_org(), {.https = c.https});
    const auto url = portal.base_url(c.org_host ? kOrgHost : "127.0.0.1");
    PortalClient gis(url, "admin", kAdminPassword, options_for(portal));

    EXPECT_EQ(gis.resturl(), url + "/sharing/rest/");
    EXPECT_TRUE(gis.is_portal());
    EXPECT_EQ(gis.portal_self().value("id", ""), "ORG1");
    ASSERT_FALSE(gis.token().empty());
    EXPECT_TRUE(portal.token_valid(gis.token()));

    const auto me = gis.me();
    EXPECT_EQ(me.username, "admin");
    EXPECT_EQ(me.role, "org_admin");
    EXPECT_EQ(me.roleId, "org_admin");
    EXPECT_EQ(me.privileges, (std::vector<std::string>{"portal:admin:viewItems", "portal:admin:viewUsers"}));

    const auto sign_in = portal.requests("generateToken");
    ASSERT_EQ(sign_in.size(), 1u);
    EXPECT_EQ(sign_in[0].method, "POST");
    EXPECT_NE(sign_in[0].body.find("password="), std::string::npos) << "the password travels in the form, not the URL";
    // Order counts in this comparison. No token is in the list, because this is the request that
    // obtains it.
    EXPECT_EQ(names(sign_in[0].params),
              (std::vector<std::string>{"username", "password", "client", "referer", "expiration", "f"}));
    EXPECT_EQ(sign_in[0].param("referer"), url);
    // The host can carry a port after the name, so only its beginning is compared.
    EXPECT_EQ(sign_in[0].host.rfind(c.org_host ? kOrgHost : "127.0.0.1", 0), 0u);

    // One request each, although is_portal() and portal_self() were both called above: the client
    // answers them from the record it already read.
    for (const auto& path : {"portals/self", "community/self"}) {
        const auto calls = portal.requests(path);
        ASSERT_EQ(calls.size(), 1u) << path;
        EXPECT_EQ(calls[0].token, gis.token()) << path;
        EXPECT_EQ(calls[0].param("f"), "json") << path;
        EXPECT_EQ(calls[0].status, 200) << path;
    }
}

// Plain HTTP with the organization's host name is not among the transports, because the client
// refuses to send credentials that way; RefusesToSendCredentialsInTheClearOrAlongRedirects covers
// it.
INSTANTIATE_TEST_SUITE_P(Transports, PortalSignIn,
                         ::testing::Values(SignInCase{"http_loopback", false, false},
                                           SignInCase{"https_loopback", true, false},
                                           SignInCase{"https_org_host", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused password must end the sign-in at its first step, with a kind of its own that callers
// can tell from a network or server failure.
TEST(PortalClient, WrongPasswordIsRefusedWithoutRevealingIt) {
    FakePortal portal(small_org());
    const std::string wrong = "Wr0ng-Passw0rd-99";
    try {
        PortalClient gis(portal.base_url(), "admin", wrong, options_for(portal));
        // FAIL returns from the test at once, so the check after the try block is reached only
        // when the constructor threw.
        FAIL() << "sign-in with a wrong password succeeded";
    } catch (const PortalError& e) {
        EXPECT_EQ(e.kind(), PortalError::Kind::Credentials);
        EXPECT_NE(lower(e.what()).find("invalid username or password"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find(wrong), std::string::npos) << e.what();
    }
    EXPECT_TRUE(portal.requests("portals/self").empty()) << "nothing is asked of a portal that refused the sign-in";
}

// ---- failures ----------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    const char* path;     // the endpoint that misbehaves
    // Used up in order, one for each request. The list must not be empty, since the failure
    // message reads its first entry with at(0).
    std::vector<Fault> faults;
    PortalError::Kind kind;
    const char* words;    // what the error text must say (lower case)
    // Set when no usable answer arrived, and then says how it was lost. Empty when the portal did
    // answer, even with an error status or with text that is not JSON.
    std::optional<HttpFailureKind> transport;
    // Only the slow case waits out the read limit; the others must fail on their own fault, so
    // they get a limit no loaded machine reaches.
    double read_timeout = 30.0;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PortalFailures : public ::testing::TestWithParam<FailureCase> {};

// Puts a fault at one of two steps of the sign-in, the token request or the first read of the
// portal's own record. Either way the constructor must throw a PortalError that names the cause
// and holds neither the password nor a token.
TEST_P(PortalFailures, SignInFailureNamesItsCauseAndHidesSecrets) {
    const auto& c = GetParam();
    FakePortal portal(small_org());
    // The script has to be in place before the client is built, because the constructor itself
    // sends these requests.
    portal.script(c.path, c.faults);
    try {
        PortalClient gis(portal.base_url(), "admin", kAdminPassword, options_for(portal, c.read_timeout));
        FAIL() << "sign-in succeeded despite " << c.faults.at(0).describe();
    } catch (const PortalError& e) {
        const std::string text = e.what();
        EXPECT_EQ(e.kind(), c.kind) << text;
        EXPECT_NE(lower(text).find(c.words), std::string::npos) << text;
        EXPECT_EQ(e.transport_kind(), c.transport) << text;
        EXPECT_EQ(text.find(kAdminPassword), std::string::npos) << text;
        for (const auto& r : portal.requests()) {
            // Requests sent before a token was issued carry none. They must be skipped, because
            // find reports an empty string as present in every text and the check would fail for
            // no reason.
            if (!r.token.empty()) {
                EXPECT_EQ(text.find(r.token), std::string::npos) << text;
            }
        }
    }
}

// A 429 as the HTTP status and a 429 inside an error envelope give the same kind, so callers need
// not look at where the number stood. The slow case answers after 3 seconds against a read limit
// of 0.4, which leaves a wide gap between the two.
INSTANTIATE_TEST_SUITE_P(
    Faults, PortalFailures,
    ::testing::Values(
        FailureCase{"throttled", "/sharing/rest/generateToken", {Fault::status(429).retry_after("5")},
                    PortalError::Kind::Throttled, "429", std::nullopt},
        FailureCase{"throttled_envelope", "/sharing/rest/portals/self", {Fault::envelope(429, "Too many requests.")},
                    PortalError::Kind::Throttled, "too many requests", std::nullopt},
        // curl silently repeats a request once when a reused connection closes unanswered.
        FailureCase{"dropped", "/sharing/rest/portals/self", {Fault::drop(), Fault::drop()}, PortalError::Kind::Transport,
                    "connection", HttpFailureKind::Connection},
        FailureCase{"slow", "/sharing/rest/generateToken", {Fault::delay(3000ms)}, PortalError::Kind::Transport, "timed out",
                    HttpFailureKind::ReadTimeout, 0.4},
        FailureCase{"server_error", "/sharing/rest/portals/self", {Fault::status(503)}, PortalError::Kind::Http, "http 503",
                    std::nullopt},
        FailureCase{"malformed", "/sharing/rest/portals/self", {Fault::malformed_json()}, PortalError::Kind::BadAnswer,
                    "not json", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A small compressed self record that inflates past the session's limit for an answer held in
// memory: sign-in fails on it as on any lost answer, naming the call and the limit.
TEST(PortalClient, AnswerInflatingPastTheSizeLimitFailsTheCallClearly) {
    FakePortal portal(small_org());
    // Blanks compress to a small body, so few bytes cross the wire. Only a limit that counts the
    // inflated bytes can stop this answer.
    const std::string inflating = testing::gzip_repeated(std::string(1 << 20, ' '), 96);  // 96 MiB of blanks
    portal.add_route("GET", "/sharing/rest/portals/self", [&](const FakeRequest&) {
        auto r = FakeResponse::bytes(inflating, "application/json; charset=utf-8");
        r.headers = {{"Content-Encoding", "gzip"}};
        return r;
    });
    try {
        PortalClient gis(portal.base_url(), "admin", kAdminPassword, options_for(portal));
        FAIL() << "a self record of 96 MiB was taken";
    } catch (const PortalError& e) {
        const std::string text = e.what();
        // Counts as a transport failure because no whole answer was obtained. Its transport kind
        // is Other, since neither the connection nor the read limit was at fault.
        EXPECT_EQ(e.kind(), PortalError::Kind::Transport) << text;
        EXPECT_EQ(e.transport_kind(), HttpFailureKind::Other) << text;
        EXPECT_NE(text.find("(portals/self) failed"), std::string::npos) << text;
        EXPECT_NE(text.find("Answer too large: GET " + portal.base_url() + "/sharing/rest/portals/self: more than the "
                            "limit of " + std::to_string(kMaxAnswerBytes) + " bytes"),
                  std::string::npos)
            << text;
    }
    // A single request shows that the client does not ask again for an answer that was too large.
    ASSERT_EQ(portal.requests("portals/self").size(), 1u);
}

// Throttles a call made after the sign-in and then repeats it on the same client, which must still
// be usable. The client does not retry by itself: the fake logs two searches for the two calls
// made here.
TEST(PortalClient, ThrottlingCarriesRetryAfterAndLaterCallsRecover) {
    FakePortal portal(small_org());
    PortalClient gis(portal.base_url(), "admin", kAdminPassword, options_for(portal));
    portal.script("/sharing/rest/search", {Fault::status(429).retry_after("5"), Fault::ok()});
    try {
        gis.search("owner:alice", 1, 10);
        FAIL() << "a 429 answer was taken as a result";
    } catch (const PortalError& e) {
        EXPECT_EQ(e.kind(), PortalError::Kind::Throttled);
        EXPECT_EQ(e.code(), 429);
        EXPECT_EQ(e.retry_after(), 5.0);
    }
    // small_org gives alice two items unless told otherwise, hence a total of 2.
    EXPECT_EQ(gis.search("owner:alice", 1, 10).value("total", 0), 2);
    const auto calls = portal.requests("search");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].status, 429);
    EXPECT_EQ(calls[0].fault, "status 429");
    EXPECT_EQ(calls[1].status, 200);
}

// A throttled or unavailable answer's failure carries its Retry-After in either form: the wait the
// caller's retry takes it from.
TEST(PortalClient, ThrottledAndUnavailableFailuresCarryRetryAfterInSecondsOrAsADate) {
    ScopedFakeClock clock;
    // Advancing by the difference puts the fake clock at this moment wherever it started. A
    // Retry-After date then lies a fixed time ahead: 08:00:40 gives 40 seconds, and 08:01:00 gives
    // 60.
    clock->advance(1'800'000'000.0 - clock->time());  // Fri, 15 Jan 2027 08:00:00 GMT
    FakePortal portal(small_org());
    PortalClient gis(portal.base_url(), "admin", kAdminPassword, options_for(portal));
    const struct {
        const char* name;
        Fault fault;
        PortalError::Kind kind;
        // Empty when the header holds neither a number nor a date, when there is no header, and
        // for a 500, whose header is passed over.
        std::optional<double> retry_after;
    } cases[] = {
        {"429 in seconds", Fault::status(429).retry_after("40"), PortalError::Kind::Throttled, 40.0},
        {"429 as a date", Fault::status(429).retry_after("Fri, 15 Jan 2027 08:00:40 GMT"), PortalError::Kind::Throttled,
         40.0},
        {"429 as an old-style date", Fault::status(429).retry_after("Fri Jan 15 08:01:00 2027"),
         PortalError::Kind::Throttled, 60.0},
        {"429 with neither", Fault::status(429).retry_after("later"), PortalError::Kind::Throttled, std::nullopt},
        {"503 in seconds", Fault::status(503).retry_after("120"), PortalError::Kind::Http, 120.0},
        {"503 without one", Fault::status(503), PortalError::Kind::Http, std::nullopt},
        {"500 is asked to wait for nothing", Fault::status(500).retry_after("120"), PortalError::Kind::Http,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each search uses up the one fault scripted for it, so a single client and portal can
        // serve all the cases.
        portal.script("/sharing/rest/search", {c.fault});
        try {
            gis.search("owner:alice", 1, 10);
            // Unlike FAIL, this records the failure and goes on, so the remaining cases still run.
            ADD_FAILURE() << "a failed answer was taken as a result";
        } catch (const PortalError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.retry_after(), c.retry_after);
        }
    }
}

struct ExpiryCase {
    const char* name;
    // Takes the token as an argument because one of the ways ends that token alone.
    std::function<void(FakePortal&, const std::string& token)> expire;
    // 498 is the answer to a token that is no longer valid, 499 the answer that a token is
    // required. is_invalid_token() has to be true for both.
    int code;
};
void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }

class PortalTokenExpiry : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(PortalTokenExpiry, ExpiredTokenSurfacesAsInvalidTokenNotAsMissingObject) {
    FakePortal portal(small_org());
    PortalClient gis(portal.base_url(), "admin", kAdminPassword, options_for(portal));
    // Comes after the sign-in, so the client already holds a token it takes for valid and learns
    // of the change only from the next answer.
    GetParam().expire(portal, gis.token());
    try {
        // A lookup answers "not found" for missing objects; a dead token must not look like one.
        (void)gis.get_item("a0000000000000000000000000000001");
        FAIL() << "an expired token went unnoticed";
    } catch (const PortalError& e) {
        EXPECT_TRUE(e.is_invalid_token()) << e.what();
        EXPECT_EQ(e.code(), GetParam().code);
        EXPECT_EQ(std::string(e.what()).find(gis.token()), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PortalTokenExpiry,
    ::testing::Values(ExpiryCase{"expire_all", [](FakePortal& p, const std::string&) { p.expire_all_tokens(); }, 498},
                      ExpiryCase{"expire_this", [](FakePortal& p, const std::string& t) { p.expire_token(t); }, 498},
                      ExpiryCase{"scripted_499",
                                 [](FakePortal& p, const std::string&) {
                                     // The path is a pattern, so the fault meets a lookup of
                                     // whichever item is asked for.
                                     p.script("/sharing/rest/content/items/.*", {Fault::token_required()});
                                 },
                                 499}),
    [](const auto& info) { return std::string(info.param.name); });

// Decided by the portal's token clock, moved on by hand: the client asks for a day's token, the
// portal grants five minutes, and the client's token ends with the portal's grant.
TEST(PortalClient, TokenLifetimeIsBoundedByThePortal) {
    FakePortal portal(small_org());
    // Must precede the sign-in, which is when the token is issued and its grant applies.
    portal.set_token_expiry(std::chrono::minutes(5));
    PortalClient gis(portal.base_url(), "admin", kAdminPassword, options_for(portal));
    EXPECT_TRUE(portal.token_valid(gis.token()));
    // The two moves add up: after 4 minutes the grant of 5 still holds, and after 4 + 2 = 6 it has
    // ended.
    portal.advance_token_clock(std::chrono::minutes(4));
    EXPECT_NO_THROW(gis.search("*", 1, 1)) << "still inside the portal's grant";
    portal.advance_token_clock(std::chrono::minutes(2));
    EXPECT_FALSE(portal.token_valid(gis.token()));
    try {
        // The client does not sign in again on its own when the token has run out; the 498 reaches
        // the caller.
        gis.search("*", 1, 1);
        FAIL() << "a token past its lifetime was accepted";
    } catch (const PortalError& e) {
        EXPECT_EQ(e.code(), 498);
    }
}

// ---- reading -----------------------------------------------------------------------------------

TEST(PortalClient, SearchPagesThroughNextStartWithParametersInOrder) {
    FakePortal portal(small_org(25));
    PortalClient gis(portal.base_url(), "admin", kAdminPassword, options_for(portal));

    std::vector<std::string> ids;
    int start = 1;
    int pages = 0;
    // The bound on pages turns a listing that never ends into a failed count instead of a test
    // that hangs.
    while (start > 0 && pages < 10) {
        auto page = gis.search("owner:alice", start, 10);
        EXPECT_EQ(page.value("total", 0), 25);
        for (const auto& r : page["results"]) ids.push_back(r["id"]);
        // Starts count from 1, so -1 ends the loop, and it also takes the place of a missing
        // nextStart. With 25 items in pages of 10 the starts are 1, 11 and 21.
        start = page.value("nextStart", -1);
        ++pages;
    }
    EXPECT_EQ(pages, 3);
    ASSERT_EQ(ids.size(), 25u);
    EXPECT_EQ(ids.front(), "b0000000000000000000000000000000");
    EXPECT_EQ(ids.back(), "b0000000000000000000000000000024");

    const auto calls = portal.requests("/sharing/rest/search");
    ASSERT_EQ(calls.size(), 3u);
    std::vector<std::string> starts;
    for (const auto& c : calls) {
        EXPECT_EQ(names(c.params), (std::vector<std::string>{"q", "start", "num", "f", "token"}));
        EXPECT_EQ(c.token, gis.token());
        starts.push_back(c.param_or("start", ""));
    }
    EXPECT_EQ(starts, (std::vector<std::string>{"1", "11", "21"}));
}

// A page that would have the pager read the same page again (until the listing's cap) or stop
// short of what the portal says it holds ends the listing with an error after that one request.
TEST(PortalClient, ItemPagingThatWouldRepeatOrStopShortIsRefused) {
    struct Case {
        const char* name;
        nlohmann::json page;  // every search answer
        std::string error;    // how the error text ends
    };
    const nlohmann::json one_record = nlohmann::json::array(
        {{{"id", "b0000000000000000000000000000000"}, {"title", "Alice map 0"}, {"type", "Web Map"}, {"owner", "alice"}}});
    const Case cases[] = {
        {"a first page that points at itself",
         {{"total", 5}, {"start", 1}, {"num", 20}, {"nextStart", 1}, {"results", one_record}},
         "answered a search page at start=1 that points back to start=1; paging does not advance"},
        {"an empty page that points on",
         {{"total", 5}, {"start", 1}, {"num", 20}, {"nextStart", 21}, {"results", nlohmann::json::array()}},
         "answered an empty search page at start=1 that points to start=21; the listing would be cut short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePortal portal(small_org());
        PortalClient gis(portal.base_url(), "admin", kAdminPassword, options_for(portal));
        // Takes the place of the fake's own search, so each request gets the same page. The
        // handler keeps its own copy of that page.
        portal.add_route("GET", "/sharing/rest/search",
                         [page = c.page](const FakeRequest&) { return FakeResponse::json(page); });
        std::string error;
        try {
            // content_search follows the pages itself, while search returns one page and leaves
            // the next start to its caller. The check on paging therefore has to sit inside this
            // call.
            const auto items = gis.content_search("owner:alice", {}, 20);
            ADD_FAILURE() << "the listing ended with " << items.size() << " item(s)";
        } catch (const PortalError& e) {
            EXPECT_EQ(e.kind(), PortalError::Kind::BadAnswer);
            error = e.what();
        }
        EXPECT_TRUE(error.ends_with(c.error)) << error;
        EXPECT_EQ(portal.requests("/sharing/rest/search").size(), 1u);
    }
}

// The plain lookups answer a missing object and a hidden one alike, with nothing. Two clients on
// one portal show that the answer depends on who asks.
TEST(PortalClient, LookupsAnswerNothingForMissingOrHiddenObjects) {
    FakePortal portal(small_org());
    PortalClient admin(portal.base_url(), "admin", kAdminPassword, options_for(portal));
    PortalClient alice(portal.base_url(), "alice", "alice-pw-7", options_for(portal));

    auto item = admin.get_item("b0000000000000000000000000000001");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->title, "Alice map 1");
    EXPECT_EQ(item->owner, "alice");
    EXPECT_EQ(item->tags, std::vector<std::string>{"field"});
    EXPECT_FALSE(admin.get_item("ffffffffffffffffffffffffffffffff"));
    EXPECT_FALSE(alice.get_item("a0000000000000000000000000000001")) << "a private item of another owner";

    auto user = admin.get_user("alice");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->fullName, "Alice");
    EXPECT_EQ(user->role, "org_user");
    EXPECT_FALSE(admin.get_user("nobody"));

    // value_or puts an empty group in place of a missing one, so a failed lookup shows as a wrong
    // title and not as undefined access.
    EXPECT_EQ(alice.get_group("g-crew").value_or(PortalGroup{}).title, "Crew");
    EXPECT_FALSE(admin.get_group("g-none"));

    auto folders = admin.user_folders("admin");
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[1].id, "f-admin-2");
    EXPECT_EQ(folders[1].title, "Archive");
    // The result is a list, and an empty one would read as a member without folders, so a refusal
    // has to be thrown.
    EXPECT_THROW(alice.user_folders("admin"), PortalError) << "another member's folders are not a missing object";
}

// For this lookup, nothing means that the item does not exist. A refusal is thrown instead, so a
// caller cannot mistake an item it may not read for one that is gone.
TEST(PortalClient, StrictLookupAnswersNothingOnlyForAnItemThatDoesNotExist) {
    FakePortal portal(small_org());
    PortalClient alice(portal.base_url(), "alice", "alice-pw-7", options_for(portal));
    EXPECT_TRUE(alice.get_item_strict("b0000000000000000000000000000001"));
    EXPECT_FALSE(alice.get_item_strict("ffffffffffffffffffffffffffffffff"));
    // This is an item of alice's own, which she could otherwise read; the refusal comes from the
    // scripted answer alone.
    portal.script("/sharing/rest/content/items/b0000000000000000000000000000000",
                  {Fault::envelope(403, "You do not have permissions to access this resource or perform this operation.")});
    try {
        alice.get_item_strict("b0000000000000000000000000000000");
        FAIL() << "a refusal passed for a missing item";
    } catch (const PortalError& e) {
        EXPECT_EQ(e.code(), 403);
    }
}

TEST(PortalClient, ProtectionTogglesThroughTheOwnersItemPath) {
    FakePortal portal(small_org());
    // Adds the protect and unprotect routes to the fake, so it has to run before the first call
    // that uses them.
    testing::add_protect_endpoints(portal);
    PortalClient admin(portal.base_url(), "admin", kAdminPassword, options_for(portal));
    PortalClient alice(portal.base_url(), "alice", "alice-pw-7", options_for(portal));
    const std::string id = "b0000000000000000000000000000001";
    alice.set_item_protection("alice", id, true);
    // The default is the opposite of the expected value, here and in the next check, so an item
    // without the member fails instead of passing by luck.
    EXPECT_EQ(admin.get_item(id)->raw.value("protected", false), true);
    admin.set_item_protection("alice", id, false);
    EXPECT_EQ(admin.get_item(id)->raw.value("protected", true), false);
    // The pattern matches both endpoints, and the log keeps the order of the calls. Both paths
    // name alice, although the second call was the admin's: the path follows the item's owner, not
    // the signed-in user. The log is read before the refused call below, which would otherwise
    // change the count.
    auto posts = portal.requests("/items/" + id + "/(un)?protect$");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].rest_path, "/sharing/rest/content/users/alice/items/" + id + "/protect");
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[1].rest_path, "/sharing/rest/content/users/alice/items/" + id + "/unprotect");
    EXPECT_THROW(alice.set_item_protection("admin", "a0000000000000000000000000000001", true), PortalError)
        << "a member may not protect another owner's item";
}

TEST(ConnectionCheck, OnlyAMissingAnswerCountsAsLost) {
    // Without kept connections each check opens a new one. On a reused connection curl would
    // repeat a request that closed unanswered, and the single drop scripted below would then be
    // followed by a good answer.
    FakePortal portal(small_org(), {.keep_alive = false});
    auto session = session_for(portal);
    EXPECT_TRUE(check_connection(session.get(), portal.base_url()));
    portal.script("/sharing/rest", {Fault::status(503)});
    // The address ends in a slash this time, and the request still counts among the three found
    // below.
    EXPECT_TRUE(check_connection(session.get(), portal.base_url() + "/")) << "an error status is an answer";
    portal.script("/sharing/rest", {Fault::drop()});
    EXPECT_FALSE(check_connection(session.get(), portal.base_url()));
    auto checks = portal.requests("/sharing/rest$");
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[0].param_or("f", ""), "json");
}

TEST(PortalClient, TokenSignInAndRoutesAddedByTests) {
    FakePortal portal(small_org());
    // Atomic because the handler runs on a thread of the fake while this one waits for the answer.
    std::atomic<int> handled{0};
    // The group in the pattern arrives as matches[0], without the whole match before it: for
    // content/items/abc123/resources it is abc123. The answer echoes the item, the user and the
    // parameter, so one comparison shows that all three came through.
    portal.add_route("GET", R"(/sharing/rest/content/items/([^/]+)/resources)", [&](const FakeRequest& r) {
        ++handled;
        return FakeResponse::json({{"item", r.matches.at(0)}, {"user", r.user}, {"num", r.param_or("num", "")}});
    });

    auto gis = PortalClient::from_token(portal.base_url(), portal.issue_token("alice"), options_for(portal));
    EXPECT_EQ(gis->me().username, "alice");
    auto answer = gis->rest_get("content/items/abc123/resources", {{"num", "5"}});
    EXPECT_EQ(answer, (nlohmann::json{{"item", "abc123"}, {"user", "alice"}, {"num", "5"}}));

    portal.expire_all_tokens();
    try {
        gis->rest_get("content/items/abc123/resources");
        FAIL() << "an added route accepted an expired token";
    } catch (const PortalError& e) {
        EXPECT_EQ(e.code(), 498);
    }
    EXPECT_EQ(handled.load(), 1) << "the token is checked before the handler runs";

    try {
        // The token is tried while the client is being made, so an unknown one fails here and not
        // at some later call.
        PortalClient::from_token(portal.base_url(), "not-a-token", options_for(portal));
        FAIL() << "an unknown token opened a connection";
    } catch (const PortalError& e) {
        EXPECT_TRUE(e.is_invalid_token()) << e.what();
    }
}

TEST(PortalClient, OAuthRefreshGrantGivesUsableTokenAndRotates) {
    auto org = small_org();
    // The refresh token belongs to one user and one client, alice and app-1; the grants below
    // succeed only when token and client go together.
    org.refresh_tokens.push_back({"rt-first", "alice", "app-1"});
    FakePortal portal(std::move(org));
    // With rotation on, each grant returns a new refresh token and uses up the one it was given.
    portal.set_refresh_token_rotation(true);
    auto session = session_for(portal);
    const auto endpoint = portal.base_url() + "/sharing/rest/oauth2/token";
    // Uses the bare session, because a refresh grant comes before there is an access token to
    // build a client from.
    auto grant = [&](const std::string& refresh, const std::string& client) {
        return session->post(endpoint, {{"client_id", client},
                                        {"grant_type", "refresh_token"},
                                        {"refresh_token", refresh},
                                        {"redirect_uri", "urn:ietf:wg:oauth:2.0:oob"}});
    };

    auto first = grant("rt-first", "app-1");
    ASSERT_EQ(first.status, 200) << first.body;
    const auto body = first.json();
    EXPECT_GT(body.value("expires_in", 0), 0);
    const std::string rotated = body.value("refresh_token", "");
    EXPECT_FALSE(rotated.empty());
    auto gis = PortalClient::from_token(portal.base_url(), body.value("access_token", ""), options_for(portal));
    EXPECT_EQ(gis->me().username, "alice");

    // Two different reasons to refuse: the first token is used up though its client is right, and
    // the rotated one is still good but comes from the wrong client. Both pairs must have one type
    // for the list, hence c_str(), and rotated has to outlive the loop.
    for (const auto& [refresh, client] : {std::pair{"rt-first", "app-1"}, std::pair{rotated.c_str(), "app-2"}}) {
        auto refused = grant(refresh, client);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.json().value("error", ""), "invalid_grant") << refresh;
    }
    // A refusal for the wrong client must not use up the token: its own client can still redeem
    // it.
    EXPECT_EQ(grant(rotated, "app-1").status, 200);
}

// ---- where the token may go --------------------------------------------------------------------

TEST(PortalClient, RefusesToSendCredentialsInTheClearOrAlongRedirects) {
    FakePortal portal(small_org());
    // Addresses the password and token must not go to: refused before anything is sent.
    const auto port = std::to_string(portal.port());
    // In turn: plain HTTP to a host that is not loopback, a host name that merely begins like the
    // loopback address, another scheme, a user and password inside the address, and no scheme at
    // all. A check of just the start of the host would let the second one through.
    for (const auto& url : {portal.base_url(kOrgHost), "http://127.0.0.1.nip.test:" + port + "/portal",
                            "ftp://127.0.0.1:" + port + "/portal", "https://admin:pw@" + std::string(kOrgHost) + ":" + port,
                            std::string("127.0.0.1:") + port + "/portal"}) {
        try {
            PortalClient gis(url, "admin", kAdminPassword, options_for(portal));
            ADD_FAILURE() << "signed in at " << url;
        } catch (const PortalError& e) {
            EXPECT_EQ(e.kind(), PortalError::Kind::Refused) << url;
        }
    }
    // Has to be read here, before the redirect case, which does send requests.
    EXPECT_TRUE(portal.requests().empty());

    // A redirect from the portal is not followed with the token.
    portal.add_route("GET", "/sharing/rest/portals/self", [](const FakeRequest&) {
        FakeResponse r;
        r.status = 302;
        r.headers = {{"Location", "https://elsewhere.test/collect"}};
        return r;
    });
    try {
        PortalClient gis(portal.base_url(), "admin", kAdminPassword, options_for(portal));
        FAIL() << "a redirect was followed";
    } catch (const PortalError& e) {
        // Kind Http shows that the client stopped at the 302 itself. Had it gone on to the other
        // host, the outcome would depend on that host and not on the portal's answer.
        EXPECT_EQ(e.kind(), PortalError::Kind::Http);
        EXPECT_NE(std::string(e.what()).find("redirect"), std::string::npos) << e.what();
    }
}

// ---- the demo organization ---------------------------------------------------------------------

TEST(SampleOrganization, DemoAdminSeesEveryItemAndMembersSeeLess) {
    auto org = FakeOrg::load(testing::source_dir() / "examples" / "sample-org.json");
    // The count and the password are taken out first, because org is moved into the portal below
    // and must not be relied on afterwards.
    const auto total = org.items.size();
    // Read from the organization's data instead of repeated here. The account is picked by role
    // while the sign-in names demo_admin, so the two have to be the same account; with several
    // administrators the last one's password would be used.
    std::string admin_password;
    for (const auto& u : org.users)
        if (u.role == "org_admin") admin_password = u.password;
    FakePortal portal(std::move(org));

    PortalClient admin(portal.base_url(), "demo_admin", admin_password, options_for(portal));
    EXPECT_GE(total, 12u);
    // total counts the matches in the whole organization, not the records on one page. The
    // unsigned default makes value() return an unsigned number, which compares with the item count
    // without mixing signs.
    EXPECT_EQ(admin.search("*", 1, 100).value("total", 0u), total);
    EXPECT_EQ(admin.me().role, "org_admin");

    // A bare session sends no token, so the fake answers as it would an anonymous visitor. The two
    // bounds belong together: fewer than all shows that private items are held back, and more than
    // none shows that the search did answer.
    auto anonymous_public = nlohmann::json::parse(session_for(portal)->get(portal.base_url() + "/sharing/rest/search",
                                                                           {{"q", "*"}, {"f", "json"}}).body);
    EXPECT_LT(anonymous_public.value("total", 0u), total);
    EXPECT_GT(anonymous_public.value("total", 0u), 0u);
}

}  // namespace
}  // namespace vellumir
