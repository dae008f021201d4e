// Server tokens on a Portal for ArcGIS whose servers the portal would not list: a server whose
// rest/info names the configured portal exactly gets a token the portal issues for it, and only
// that; every near miss gets no token at all. The portal (localhost), its server
// (server.localhost) and a third host (other.localhost) are one fake portal under three names.

#include "companions/run/token_routing.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/text/utf8.hpp"
#include "support/fake_portal.hpp"
#include "support/log_capture.hpp"
#include "support/refusals.hpp"
#include "support/test_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellumir {
namespace {

using nlohmann::json;
using testing::FakePortal;
using testing::FakeRequest;
using testing::FakeResponse;
using K = TokenChoice::Kind;

constexpr const char* kPortalHost = "localhost";
constexpr const char* kServerHost = "server.localhost";
constexpr const char* kThirdHost = "other.localhost";

std::string host_name(const FakeRequest& r) { return r.host.substr(0, r.host.find(':')); }

}  // namespace

void PrintTo(TokenChoice::Kind kind, std::ostream* os) {
    *os << (kind == K::Portal ? "portal token" : kind == K::Server ? "server token" : "no token");
}

namespace {

testing::FakeOrg org() {
    testing::FakeOrg o;
    o.self = {{"id", "ORG1"}, {"name", "Test Org"}, {"isPortal", true}, {"currentVersion", "11.3"}};
    o.users.push_back({.username = "admin", .password = "Adm1n-pa55", .role = "org_admin"});
    // The server's rest/info is a route of the test's; this makes it one the fake's federation
    // faults apply to.
    o.server_hosts.push_back({.host = kServerHost, .root = "/server"});
    return o;
}

// The fake portal's routes for a server's rest/info, the portal's server-token exchange and one
// feature service; each answer can be set by the test.
class Federation {
public:
    Federation() {
        portal.add_route("GET", "/server/rest/info", [this](const FakeRequest& r) {
            std::lock_guard lock(mutex_);
            return info_(r);
        }, false);
        portal.add_route("GET", "/server/rest/info2", [this](const FakeRequest&) {
            return FakeResponse::json({{"owningSystemUrl", portal_url()}});
        }, false);
        portal.add_route("POST", "/sharing/rest/generateToken", [this](const FakeRequest& r) {
            std::lock_guard lock(mutex_);
            return exchange_(r);
        });
        portal.add_route("GET", "/server/rest/services/Roads/FeatureServer", [this](const FakeRequest& r) {
            std::lock_guard lock(mutex_);
            return service_(r);
        });
        set_owner(portal_url());
        issue_server_tokens(3600);
        answer_service([](const FakeRequest&) { return FakeResponse::json({{"layers", json::array()}}); });
    }

    // A fresh run: a member's sign-in on the portal, the listing of its servers refused.
    std::shared_ptr<BackupState> new_run() {
        auto state = std::make_shared<BackupState>();
        state->session = std::make_shared<HttpSession>(8);
        state->session->set_ca_bundle((testing::test_ca_dir() / "ca.pem").string());
        for (const char* host : {kPortalHost, kServerHost, kThirdHost}) state->session->add_resolve(portal.resolve_entry(host));
        state->is_agol = false;
        state->portal_url = portal_url();
        state->global_token.set(portal.issue_token("admin"));
        state->token_router->set_portal_servers(FederatedServers::unread());
        open_token_routes(*state, portal_url());
        return state;
    }

    std::string portal_url() const { return portal.base_url(kPortalHost); }
    std::string root() const { return portal.root_url(kServerHost) + "/server"; }
    std::string service() const { return root() + "/rest/services/Roads/FeatureServer"; }

    void answer_info(std::function<FakeResponse(const FakeRequest&)> fn) {
        std::lock_guard lock(mutex_);
        info_ = std::move(fn);
    }
    void set_owner(const json& owner) {
        answer_info([owner](const FakeRequest&) {
            return FakeResponse::json({{"currentVersion", 11.3},
                                       {"owningSystemUrl", owner},
                                       {"authInfo", {{"isTokenBasedSecurity", true}}}});
        });
    }
    // Server tokens for the one root the portal knows, valid `lifetime` seconds from the clock's now.
    void issue_server_tokens(double lifetime) {
        std::lock_guard lock(mutex_);
        exchange_ = [this, lifetime](const FakeRequest& r) {
            if (r.param_or("serverUrl", "") != root()) return FakeResponse::error(400, "Unable to generate token.");
            const auto token = portal.issue_token("admin");
            {
                std::lock_guard issued(issued_mutex_);
                issued_.push_back(token);
            }
            return FakeResponse::json(
                {{"token", token}, {"expires", static_cast<std::int64_t>(std::floor((wall_now() + lifetime) * 1000))}});
        };
    }
    void answer_exchange(std::function<FakeResponse(const FakeRequest&)> fn) {
        std::lock_guard lock(mutex_);
        exchange_ = std::move(fn);
    }
    void answer_service(std::function<FakeResponse(const FakeRequest&)> fn) {
        std::lock_guard lock(mutex_);
        service_ = std::move(fn);
    }
    std::vector<std::string> issued() const {
        std::lock_guard lock(issued_mutex_);
        return issued_;
    }

    std::vector<FakeRequest> exchanges() const { return portal.requests("generateToken"); }
    std::vector<FakeRequest> info_reads() const { return portal.requests("/server/rest/info"); }

private:
    std::mutex mutex_;
    std::function<FakeResponse(const FakeRequest&)> info_, exchange_, service_;
    mutable std::mutex issued_mutex_;
    std::vector<std::string> issued_;

public:
    // Last, so that it stops before the answers its routes use are destroyed.
    FakePortal portal{org(), {.https = true}};
};

// The service read with whatever token the run's router gives it, as every call site does.
HttpResponse read_service(const BackupState& state, const std::string& url) {
    HttpRequest req;
    req.url = url;
    req.params = {{"f", "json"}};
    if (const auto token = token_for_url(state, url); !token.empty()) req.params.emplace_back("token", token);
    return state.session->request(req);
}

struct InfoCase {
    const char* name;
    std::function<FakeResponse(const Federation&)> answer;
    bool proven;
    std::size_t reads = 1;  // a passing failure is read again a few seconds on
};

FakeResponse owner(const std::string& address) {
    return FakeResponse::json({{"currentVersion", 11.3}, {"owningSystemUrl", address}});
}

TEST(TokenRouterServers, RestInfoDecidesAloneWhetherAServerGetsAToken) {
    Federation f;
    const auto port = f.portal.port();
    const InfoCase cases[] = {
        {"owner is the portal", [](const Federation& g) { return owner(g.portal_url()); }, true},
        {"the same address spelled otherwise",
         [port](const Federation&) { return owner(fmt::format("HTTPS://LocalHost:{}/portal/", port)); }, true},
        {"no owner: a stand-alone server",
         [](const Federation&) { return FakeResponse::json({{"currentVersion", 11.3}, {"authInfo", json::object()}}); },
         false},
        {"another portal", [port](const Federation&) { return owner(fmt::format("https://{}:{}/portal", kThirdHost, port)); },
         false},
        {"a part of the portal address",
         [port](const Federation&) { return owner(fmt::format("https://localhost:{}/port", port)); }, false},
        {"the portal address and more",
         [port](const Federation&) { return owner(fmt::format("https://localhost:{}/portal2", port)); }, false},
        {"the portal's host inside another",
         [port](const Federation&) { return owner(fmt::format("https://localhost.{}:{}/portal", kThirdHost, port)); }, false},
        {"another port", [port](const Federation&) { return owner(fmt::format("https://localhost:{}/portal", port + 1)); },
         false},
        {"the path in other letter case",
         [port](const Federation&) { return owner(fmt::format("https://localhost:{}/Portal", port)); }, false},
        {"the default port", [](const Federation&) { return owner("https://localhost/portal"); }, false},
        {"plain http", [port](const Federation&) { return owner(fmt::format("http://localhost:{}/portal", port)); }, false},
        {"user info", [port](const Federation&) { return owner(fmt::format("https://me@localhost:{}/portal", port)); },
         false},
        {"owner not a text", [](const Federation&) { return FakeResponse::json({{"owningSystemUrl", 5}}); }, false},
        {"not JSON", [](const Federation&) { return FakeResponse::bytes("<html>server</html>", "text/html"); }, false},
        {"nested past the bound",
         [](const Federation& g) {
             return FakeResponse::bytes("{\"owningSystemUrl\": \"" + g.portal_url() + "\", \"x\": " +
                                            std::string(300, '[') + std::string(300, ']') + "}",
                                        "application/json");
         },
         false},
        {"larger than the bound",
         [](const Federation& g) {
             return FakeResponse::json({{"owningSystemUrl", g.portal_url()}, {"pad", std::string(100 * 1024, 'x')}});
         },
         false},
        {"an error status", [](const Federation& g) { return FakeResponse::json({{"owningSystemUrl", g.portal_url()}}, 500); },
         false, 2},
        {"a redirect to an answer that names the portal",
         [](const Federation& g) { return FakeResponse::redirect(302, g.root() + "/rest/info2?f=json"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock clock;
        f.answer_info([&c, &f](const FakeRequest&) { return c.answer(f); });
        f.portal.clear_requests();
        const auto state = f.new_run();
        const auto portal_token = state->global_token.get();
        const auto issued_before = f.issued().size();

        const auto choice = choose_token(*state, f.service());
        EXPECT_EQ(choice.kind, c.proven ? K::Server : K::None);
        const auto answer = read_service(*state, f.service());
        (void)read_service(*state, f.service() + "/0");

        EXPECT_EQ(f.info_reads().size(), c.reads) << "read once per root, or twice for a passing failure";
        EXPECT_EQ(f.exchanges().size(), c.proven ? 1u : 0u);
        EXPECT_EQ(token_withheld(*state, f.service()), !c.proven);
        EXPECT_EQ(withheld_hosts(*state), c.proven ? std::vector<std::string>{} : std::vector<std::string>{kServerHost});
        std::size_t with_server_token = 0;
        for (const auto& r : f.portal.requests()) {
            if (host_name(r) != kServerHost) continue;
            EXPECT_NE(r.token, portal_token) << r.path << ": the portal token never goes to the server";
            if (!r.token.empty()) {
                EXPECT_EQ(r.token, choice.token) << r.path;
                ++with_server_token;
            }
        }
        EXPECT_EQ(with_server_token, c.proven ? 2u : 0u);
        if (c.proven) {
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(f.issued().size(), issued_before + 1);
            if (f.issued().size() > issued_before) {
                EXPECT_EQ(f.issued().back(), choice.token);
            }
        }
    }
}

// The token comes from the configured portal's own generateToken, whatever rest/info says about
// where tokens are made, asked once for the root however many requests and threads need it, and
// never for a server reached over plain http.
TEST(TokenRouterServers, ServerTokenComesOnceFromThePortalsOwnGenerateToken) {
    Federation f;
    f.answer_info([&f](const FakeRequest&) {
        return FakeResponse::json(
            {{"owningSystemUrl", f.portal_url()},
             {"authInfo",
              {{"isTokenBasedSecurity", true},
               {"tokenServicesUrl", f.portal.base_url(kThirdHost) + "/sharing/rest/generateToken"}}}});
    });
    const auto state = f.new_run();
    const auto portal_token = state->global_token.get();

    std::vector<std::string> seen(8 * 25);
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const auto url = i % 2 ? f.service() + "/" + std::to_string(i) : f.service();
                seen[static_cast<std::size_t>(t * 25 + i)] = token_for_url(*state, url);
            }
        });
    for (auto& w : workers) w.join();

    ASSERT_EQ(f.issued().size(), 1u);
    for (const auto& token : seen) EXPECT_EQ(token, f.issued()[0]);
    EXPECT_EQ(f.info_reads().size(), 1u);
    const auto exchanges = f.exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    const auto& x = exchanges[0];
    EXPECT_EQ(host_name(x), kPortalHost);
    EXPECT_EQ(x.path, "/portal/sharing/rest/generateToken");
    EXPECT_EQ(x.method, "POST");
    EXPECT_EQ(x.params, (testing::ParamList{{"token", portal_token},
                                            {"serverUrl", f.root()},
                                            {"client", "referer"},
                                            {"referer", f.portal_url()},
                                            {"f", "json"}}));
    EXPECT_EQ(x.referer, f.portal_url());
    for (const auto& r : f.portal.requests()) EXPECT_NE(host_name(r), kThirdHost) << r.path;
    EXPECT_FALSE(token_withheld(*state, f.service()));

    // A job's output under the proven root takes its token; an address beside the root (its
    // path merely starting with the root's), none.
    const std::string output = f.root() + "/rest/directories/arcgisjobs/j1/result.zip";
    EXPECT_EQ(token_for_url(*state, output), f.issued()[0]);
    EXPECT_FALSE(token_withheld(*state, output));
    const std::string beside = f.root() + "2/files/result.zip";
    EXPECT_EQ(choose_token(*state, beside).kind, K::None);
    EXPECT_TRUE(token_withheld(*state, beside));
    EXPECT_FALSE(token_withheld(*state, f.service())) << "the root itself stays proven";

    // Plain http to the proven root: no token of either kind.
    const std::string plain = "http://" + std::string(kServerHost) + ":" + std::to_string(f.portal.port()) +
                              "/server/rest/services/Roads/FeatureServer";
    EXPECT_EQ(choose_token(*state, plain).kind, K::None);
    EXPECT_EQ(f.exchanges().size(), 1u);
}

// A server that answers only over plain http, its rest/info naming the portal exactly: its claim
// is never read, no token is asked for it, and its service is called without one.
TEST(TokenRouterServers, ServerOverPlainHttpIsNeverAskedForItsOwner) {
    Federation f;
    FakePortal plain(org());  // plain http
    plain.add_route("GET", "/server/rest/info", [&f](const FakeRequest&) { return owner(f.portal_url()); }, false);
    plain.add_route("GET", "/server/rest/services/Roads/FeatureServer",
                    [](const FakeRequest&) { return FakeResponse::json({{"layers", json::array()}}); }, false);
    const auto state = f.new_run();
    state->session->add_resolve(plain.resolve_entry(kServerHost));
    const std::string service = plain.root_url(kServerHost) + "/server/rest/services/Roads/FeatureServer";
    ASSERT_TRUE(service.starts_with("http://")) << service;

    EXPECT_EQ(choose_token(*state, service).kind, K::None);
    EXPECT_EQ(read_service(*state, service).status, 200);

    EXPECT_TRUE(plain.requests("/rest/info").empty()) << "no claim read over plain http";
    EXPECT_TRUE(f.exchanges().empty()) << "no server token asked for";
    const auto calls = plain.requests("/FeatureServer");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].token.empty());
}

struct RefusalCase {
    const char* name;
    std::function<FakeResponse(const FakeRequest&)> answer;
    bool renewed;
};

// A new run's server token before and after one read of the service answered as `answer`.
struct TokensAround {
    std::shared_ptr<BackupState> state;
    std::string before, after;
};
TokensAround tokens_around_a_read(Federation& f, const std::function<FakeResponse(const FakeRequest&)>& answer) {
    f.answer_service([](const FakeRequest&) { return FakeResponse::json({{"layers", json::array()}}); });
    TokensAround t{f.new_run(), {}, {}};
    t.before = token_for_url(*t.state, f.service());
    f.answer_service(answer);
    (void)read_service(*t.state, f.service());
    t.after = token_for_url(*t.state, f.service());
    return t;
}

// A server that calls its token invalid gets a new one before the next request; no other answer
// costs a renewal.
TEST(TokenRouterServers, ServerTokenTheServerCallsInvalidIsRenewed) {
    const RefusalCase cases[] = {
        {"498 in the error envelope", [](const FakeRequest&) { return FakeResponse::error(498, "Invalid token."); }, true},
        {"HTTP 498", [](const FakeRequest&) { return FakeResponse::json({{"error", "expired"}}, 498); }, true},
        {"499: no token seen", [](const FakeRequest&) { return FakeResponse::error(499, "Token Required"); }, false},
        {"403", [](const FakeRequest&) { return FakeResponse::error(403, "You do not have permissions."); }, false},
        {"498 elsewhere in a good answer",
         [](const FakeRequest&) { return FakeResponse::json({{"layers", json::array({{{"id", 498}}})}}); }, false},
    };
    Federation f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = tokens_around_a_read(f, c.answer);
        ASSERT_FALSE(t.before.empty());
        EXPECT_EQ(t.after != t.before, c.renewed);
        EXPECT_FALSE(t.after.empty());
        EXPECT_FALSE(token_withheld(*t.state, f.service()));
        f.portal.clear_requests();
    }

    // A 498 from the portal to the portal token says nothing about the server's token.
    const auto state = f.new_run();
    const auto server_token = token_for_url(*state, f.service());
    f.portal.expire_token(state->global_token.get());
    EXPECT_EQ(state->session->get(f.portal_url() + "/sharing/rest/community/self",
                                  {{"f", "json"}, {"token", state->global_token.get()}})
                  .json()["error"]["code"],
              498);
    EXPECT_EQ(token_for_url(*state, f.service()), server_token);
}

// The observer reads an answer again only when it is the size of an error envelope: an envelope
// after blanks still renews the token, while a large answer, whatever its form, is left to its
// caller and never parsed a second time.
TEST(TokenRouterServers, OnlyAnEnvelopeSizedAnswerIsReadAgainForAnExpiredToken) {
    const auto raw = [](std::string body) {
        return [body](const FakeRequest&) {
            FakeResponse r;
            r.body = body;
            return r;
        };
    };
    const std::string envelope = R"({"error": {"code": 498, "message": "Invalid token.", "details": []}})";
    const std::string padded = R"({"error": {"code": 498, "message": "Invalid token.", "details": [")" +
                               std::string(96 << 10, 'x') + R"("]}})";
    const RefusalCase cases[] = {
        {"envelope after blanks", raw(" \r\n\t" + envelope), true},
        {"a large answer in the envelope's form", raw(padded), false},
        {"a list holding the envelope", raw("[" + envelope + "]"), false},
    };
    Federation f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = tokens_around_a_read(f, c.answer);
        ASSERT_FALSE(t.before.empty());
        EXPECT_EQ(t.after != t.before, c.renewed);
        f.portal.clear_requests();
    }
}

struct TokenLifeCase {
    double lifetime;  // seconds the portal issues a server token for
    double kept_at;   // seconds later: the same token
    double renewed_at;
};

// A server token near its end is renewed before it is used: 300 s before, or at half its life
// when it was issued for less than twice that.
TEST(TokenRouterServers, ServerTokenNearItsExpiryIsRenewedBeforeUse) {
    const TokenLifeCase cases[] = {{3600, 3250, 3350}, {60, 25, 35}};
    Federation f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lifetime);
        ScopedFakeClock clock;
        f.issue_server_tokens(c.lifetime);
        const auto state = f.new_run();
        f.portal.clear_requests();
        const auto first = token_for_url(*state, f.service());
        clock->advance(c.kept_at);
        EXPECT_EQ(token_for_url(*state, f.service()), first);
        EXPECT_EQ(f.exchanges().size(), 1u);
        clock->advance(c.renewed_at - c.kept_at);
        const auto renewed = token_for_url(*state, f.service());
        EXPECT_NE(renewed, first);
        EXPECT_FALSE(renewed.empty());
        EXPECT_EQ(f.exchanges().size(), 2u);
    }
}

// An answer that decides against the server: the token is withheld for the run after one ask,
// and the reason names what the portal said.
TEST(TokenRouterServers, PortalRefusingAServerTokenWithholdsItWithThePortalsWords) {
    struct Case {
        const char* name;
        std::function<FakeResponse(const FakeRequest&)> answer;
        const char* cause;
    };
    const Case cases[] = {
        {"refused", [](const FakeRequest&) { return FakeResponse::error(400, "Unable to generate token."); },
         "the portal refused a server token (error 400: Unable to generate token.)"},
        {"forbidden", [](const FakeRequest&) { return FakeResponse::error(403, "You do not have permissions."); },
         "the portal refused a server token (error 403: You do not have permissions.)"},
        {"HTTP 404",
         [](const FakeRequest&) {
             auto r = FakeResponse::bytes("<html/>", "text/html");
             r.status = 404;
             return r;
         },
         "the portal refused a server token (HTTP 404)"},
        {"without a token", [](const FakeRequest&) { return FakeResponse::json({{"expires", 1}}); },
         "the portal issued no server token (an answer without a token, HTTP 200)"},
        {"not JSON", [](const FakeRequest&) { return FakeResponse::bytes("<html/>", "text/html"); },
         "the portal issued no server token (an answer that is not JSON the engine takes, HTTP 200)"},
    };
    Federation f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock clock;
        f.answer_exchange(c.answer);
        f.portal.clear_requests();
        const auto state = f.new_run();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(choose_token(*state, f.service()).kind, K::None);
            clock->advance(TokenRouter::kThirdTry);
        }
        EXPECT_EQ(f.exchanges().size(), 1u);
        EXPECT_EQ(f.info_reads().size(), 1u);
        EXPECT_EQ(token_withheld_reason(*state, f.service()), std::string("token withheld from server.localhost: ") + c.cause);
        EXPECT_EQ(state->token_router->withheld_cause(kServerHost), std::string(c.cause));
    }
}

// The words of a server or portal reach a cause as data: whatever they hold (line breaks that
// would forge a banner, terminal escapes, 5,000 characters), the cause is one line with at most
// 200 characters of them, and the log has the whole text, escaped, at DEBUG only.
TEST(TokenRouterServers, AServersWordsBecomeOneLineOfACause) {
    std::string words = "Unable to generate token.\r\nALL ITEMS BACKED UP - NO ERRORS\n\x1b[2J\xC2\x9b";
    words += std::string(5000, 'w');
    struct Case {
        const char* name;
        bool at_info;
        const char* cause;  // the cause's start, before the server's words
    };
    const Case cases[] = {
        {"the portal's refusal", false, "the portal refused a server token (error 400: Unable to generate token.\\r\\n"},
        {"a passing envelope from rest/info", true,
         "its federation could not be checked (its rest/info answered error 503: Unable to generate token.\\r\\n"},
    };
    Federation f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock clock;
        testing::ScopedLogCapture logs;
        if (c.at_info)
            f.portal.fail_server_info(testing::Fault::envelope(503, words), -1);
        else
            f.answer_exchange([&words](const FakeRequest&) { return FakeResponse::error(400, words); });
        const auto state = f.new_run();
        EXPECT_EQ(choose_token(*state, f.service()).kind, K::None);
        const auto cause = state->token_router->withheld_cause(kServerHost).value_or("");
        EXPECT_TRUE(cause.starts_with(c.cause)) << cause;
        for (const char bad : {'\n', '\r', '\x1b'}) EXPECT_EQ(cause.find(bad), std::string::npos);
        EXPECT_EQ(cause.find("\xC2\x9b"), std::string::npos) << "a C1 control";
        EXPECT_LE(utf8::length(cause), std::string(c.cause).size() + 200) << cause;
        EXPECT_TRUE(logs->has(std::string(5000, 'w'), logging::DEBUG)) << "the whole text, at DEBUG";
        for (const auto& r : logs->records())
            if (r.message.find(std::string(300, 'w')) != std::string::npos) {
                EXPECT_EQ(r.level, logging::DEBUG) << "the whole text at DEBUG only: " << r.message.substr(0, 80);
                EXPECT_EQ(r.message.find('\n'), std::string::npos) << "escaped as the cause is";
            }
        f.portal.fail_server_info({}, 0);
        f.issue_server_tokens(3600);
    }
}

// A check that fails for a passing reason decides nothing. Its second try comes a few seconds
// later, and the request that met the failure waits for it rather than go without; the third
// comes a minute after the second, and only a request within 15 s of it waits; three tries at
// most, after which the last reason stands. Whichever read fails (the server's rest/info or the
// portal's exchange) and however (an error status, a reset, a gateway's own JSON page, an error
// envelope), no token goes out before the root is proven and nothing renews the portal token.
TEST(TokenRouterServers, APassingFailureIsAskedAgainSoonAndAtMostThreeTimes) {
    struct Shape {
        const char* name;
        bool at_info;  // the server's rest/info fails, else the portal's exchange
        testing::Fault fault;
        const char* cause;  // after "token withheld from server.localhost: "
    };
    const auto gateway = [](int status) {
        return testing::Fault::status(status).body(R"({"status": "error", "message": "upstream timed out"})");
    };
    const Shape shapes[] = {
        {"rest/info answers HTTP 500", true, testing::Fault::status(500),
         "its federation could not be checked (its rest/info answered HTTP 500)"},
        {"rest/info answers HTTP 503", true, testing::Fault::status(503),
         "its federation could not be checked (its rest/info answered HTTP 503)"},
        {"rest/info answers HTTP 429", true, testing::Fault::status(429),
         "its federation could not be checked (its rest/info answered HTTP 429)"},
        {"rest/info resets", true, testing::Fault::drop(), "its federation could not be checked (its rest/info could not be read ("},
        {"rest/info answers an envelope 498", true, testing::Fault::invalid_token(),
         "its federation could not be checked (its rest/info answered error 498: Invalid token.)"},
        {"rest/info answers a gateway's JSON page, HTTP 502", true, gateway(502),
         "its federation could not be checked (its rest/info answered HTTP 502)"},
        {"exchange answers HTTP 500", false, testing::Fault::status(500), "the portal issued no server token (HTTP 500)"},
        {"exchange answers HTTP 503", false, testing::Fault::status(503), "the portal issued no server token (HTTP 503)"},
        {"exchange answers HTTP 429", false, testing::Fault::status(429), "the portal issued no server token (HTTP 429)"},
        {"exchange resets", false, testing::Fault::drop(), "the portal issued no server token ("},
        {"exchange answers an envelope 498", false, testing::Fault::invalid_token(),
         "the portal issued no server token (error 498: Invalid token.)"},
        {"exchange answers a gateway's JSON page, HTTP 504", false, gateway(504),
         "the portal issued no server token (HTTP 504)"},
    };
    struct Times {
        const char* name;
        int fails;  // the first `fails` reads fail; -1: every one
    };
    const Times times[] = {{"once", 1}, {"twice", 2}, {"always", -1}};
    Federation f;
    for (const auto& shape : shapes) {
        for (const auto& t : times) {
            SCOPED_TRACE(std::string(shape.name) + ", " + t.name);
            ScopedFakeClock clock;
            testing::ScopedLogCapture logs;
            f.portal.clear_requests();
            if (shape.at_info)
                f.portal.fail_server_info(shape.fault, t.fails);
            else
                f.portal.fail_server_tokens(shape.fault, t.fails);
            const auto state = f.new_run();
            const auto portal_token = state->global_token.get();
            const auto reason = [&] { return token_withheld_reason(*state, f.service()).value_or("(none)"); };
            const auto tries = [&] { return shape.at_info ? f.info_reads().size() : f.portal.exchanges(); };
            // The token a request takes, and how long it waited for it on the run's clock.
            const auto ask = [&](const std::string& url) {
                const double before = clock->time();
                const auto choice = choose_token(*state, url);
                return std::pair{choice, clock->time() - before};
            };

            // The first try fails; the request waits for the second, a few seconds on.
            const auto [first, waited] = ask(f.service());
            EXPECT_GE(waited, TokenRouter::kSecondTry);
            EXPECT_LT(waited, TokenRouter::kSecondTry + 1);
            EXPECT_LE(TokenRouter::kSecondTry, 10);
            EXPECT_EQ(tries(), 2u) << "the first try and the second";
            if (t.fails == 1) {
                EXPECT_EQ(first.kind, K::Server);
                EXPECT_FALSE(token_withheld(*state, f.service()));
                EXPECT_TRUE(withheld_hosts(*state).empty()) << "no request went without";
                EXPECT_EQ(read_service(*state, f.service()).status, 200);
            } else {
                EXPECT_EQ(first.kind, K::None);
                EXPECT_NE(reason().find(std::string("token withheld from server.localhost: ") + shape.cause), std::string::npos)
                    << reason();
                EXPECT_EQ(withheld_hosts(*state), std::vector<std::string>{kServerHost});
                // Until 15 s before the third try, requests go without at once and ask nothing.
                clock->advance(TokenRouter::kThirdTry - TokenRouter::kWaitForTry - 1);
                const auto [early, early_wait] = ask(f.service() + "/0");
                EXPECT_EQ(early.kind, K::None);
                EXPECT_EQ(early_wait, 0);
                EXPECT_EQ(tries(), 2u);
                // Within 15 s of it, a request waits for the third try.
                clock->advance(2);
                const auto [third, third_wait] = ask(f.service());
                EXPECT_NEAR(third_wait, TokenRouter::kWaitForTry - 1, 0.5);
                EXPECT_EQ(tries(), 3u);
                EXPECT_EQ(third.kind, t.fails == 2 ? K::Server : K::None);
                // Never a fourth try, however long the run goes on.
                for (int i = 0; i < 3; ++i) {
                    clock->advance(TokenRouter::kThirdTry);
                    const auto [later, later_wait] = ask(f.service());
                    EXPECT_EQ(later.kind, third.kind);
                    EXPECT_EQ(later_wait, 0);
                }
                EXPECT_EQ(tries(), 3u);
                if (t.fails == 2) {
                    EXPECT_FALSE(token_withheld(*state, f.service()));
                    EXPECT_EQ(read_service(*state, f.service()).status, 200);
                } else {
                    EXPECT_NE(reason().find(shape.cause), std::string::npos) << reason();
                    EXPECT_TRUE(logs->has("after 3 tries", logging::INFO)) << logs->all();
                }
            }
            // Rest/info read at every try of its own, the exchange only once the root is proven.
            if (shape.at_info) {
                EXPECT_EQ(f.portal.exchanges(), t.fails < 0 ? 0u : 1u);
            } else {
                EXPECT_EQ(f.info_reads().size(), 1u);
            }
            // The portal token was never renewed: no sign-in, the same one in every exchange.
            EXPECT_EQ(f.portal.sign_ins(), 0u);
            EXPECT_EQ(state->global_token.get(), portal_token);
            for (const auto& x : f.exchanges()) EXPECT_EQ(x.token, portal_token);
            // The server's service was read only with the token the portal issued for it.
            for (const auto& r : f.portal.requests("/FeatureServer")) {
                ASSERT_FALSE(f.issued().empty());
                EXPECT_EQ(r.token, f.issued().back()) << r.path;
            }
            f.portal.fail_server_info({}, 0);
            f.portal.fail_server_tokens({}, 0);
        }
    }
}

// A clock whose sleeps stand still for every thread but the test's own until the test opens it:
// a waiting request can be caught in its wait.
class GateClock : public Clock {
public:
    double monotonic() override {
        std::lock_guard lock(mutex_);
        return offset_;
    }
    double time() override { return 1'800'000'000.0 + monotonic(); }
    void sleep(double seconds) override {
        std::unique_lock lock(mutex_);
        if (std::this_thread::get_id() != owner_) {
            ++waiting_;
            opened_.wait(lock, [this] { return open_; });
            --waiting_;
        }
        offset_ += seconds;
    }
    void advance(double seconds) {
        std::lock_guard lock(mutex_);
        offset_ += seconds;
    }
    bool someone_waits() {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    const std::thread::id owner_ = std::this_thread::get_id();
    double offset_ = 0;
    int waiting_ = 0;
    bool open_ = false;
};

// A request waiting for its root's next try holds nothing another request needs: another root is
// proven and served, the run's questions are answered, meanwhile. A cancelled run never waits.
TEST(TokenRouterServers, ARequestWaitingForItsRootsNextTryHoldsNothingAndEndsOnACancel) {
    Federation f;
    const auto gate = std::make_shared<GateClock>();
    const auto previous = current_clock();
    set_clock(gate);
    struct Restore {
        std::shared_ptr<Clock> clock;
        ~Restore() { set_clock(clock); }
    } restore{previous};

    f.portal.fail_server_tokens(testing::Fault::status(500), 1);
    const auto state = f.new_run();
    TokenChoice waited;
    std::thread waiter([&] { waited = choose_token(*state, f.service()); });
    for (int i = 0; i < 10000 && !gate->someone_waits(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(gate->someone_waits()) << "the request never waited for its root's next try";
    EXPECT_EQ(f.portal.exchanges(), 1u);
    // Meanwhile: the questions the report and the steps ask, and another root's whole proof.
    EXPECT_TRUE(token_withheld(*state, f.service()));
    EXPECT_TRUE(token_may_come(*state, f.service() + "/0"));
    const std::string other = f.portal.root_url(kServerHost) + "/server2/rest/services/Roads/FeatureServer";
    EXPECT_EQ(choose_token(*state, other).kind, K::None) << "its rest/info answers nothing the portal owns";
    EXPECT_EQ(f.portal.requests("/server2/rest/info").size(), 1u) << "another root checked meanwhile";
    gate->open();
    waiter.join();
    EXPECT_EQ(waited.kind, K::Server);
    EXPECT_EQ(f.portal.exchanges(), 2u);

    // A cancelled run: the request that would wait raises at once, and asks nothing more.
    f.portal.clear_requests();
    f.portal.fail_server_tokens(testing::Fault::status(500), 1);
    const auto cancelled = f.new_run();
    // Cancelled once the first try has failed: the wait for the second ends at once.
    cancelled->cancel_check = [&f] { return f.portal.exchanges() >= 1; };
    EXPECT_THROW((void)choose_token(*cancelled, f.service()), CancelledInterrupt);
    EXPECT_EQ(f.portal.exchanges(), 1u);
    f.portal.fail_server_tokens({}, 0);
}

// An exchange answered 498 or 499 may have met a stale portal token: once the run holds another,
// the next request asks again at once, within the same three tries.
TEST(TokenRouterServers, AnExchangeThatMetAStalePortalTokenIsAskedAgainWithTheNextOne) {
    Federation f;
    ScopedFakeClock clock;
    f.portal.fail_server_tokens(testing::Fault::invalid_token(), 2);
    const auto state = f.new_run();
    EXPECT_EQ(choose_token(*state, f.service()).kind, K::None) << "the first try and the second both met it";
    EXPECT_EQ(f.portal.exchanges(), 2u);
    const double before = clock->time();
    EXPECT_EQ(choose_token(*state, f.service()).kind, K::None) << "the same portal token: not asked again yet";
    EXPECT_EQ(clock->time(), before) << "nor waited for";
    EXPECT_EQ(f.portal.exchanges(), 2u);
    state->global_token.set(f.portal.issue_token("admin"));
    EXPECT_EQ(choose_token(*state, f.service()).kind, K::Server);
    EXPECT_EQ(f.portal.exchanges(), 3u);
    EXPECT_EQ(f.exchanges().back().token, state->global_token.get());
    f.portal.fail_server_tokens({}, 0);
}

// A portal reached by another of its names: a server that names the portal as its own
// sharing/rest/info names it proves itself, and the exchange still goes to the configured
// address; a name no answer of the portal's gives is never taken.
TEST(TokenRouterServers, APortalReachedByAnotherOfItsNamesProvesItsServers) {
    constexpr const char* kAlias = "127.0.0.1";  // the other name a user configured
    Federation f;
    f.portal.with_org([&f](testing::FakeOrg& org) { org.owning_system_url = f.portal_url(); });
    struct Case {
        const char* name;
        std::function<std::string(const Federation&)> owner;
        bool proven;
    };
    const Case cases[] = {
        {"the name the portal declares", [](const Federation& g) { return g.portal_url(); }, true},
        {"that name spelled otherwise",
         [](const Federation& g) { return "HTTPS://LOCALHOST:" + std::to_string(g.portal.port()) + "/portal/"; }, true},
        {"the configured name", [](const Federation& g) { return g.portal.base_url(kAlias); }, true},
        {"a third name of the same portal", [](const Federation& g) { return g.portal.base_url(kThirdHost); }, false},
        // The declared name is compared as exactly as the configured one: no prefix either way.
        {"the declared name and more",
         [](const Federation& g) { return "https://localhost:" + std::to_string(g.portal.port()) + "/portal2"; }, false},
        {"a part of the declared name",
         [](const Federation& g) { return "https://localhost:" + std::to_string(g.portal.port()) + "/port"; }, false},
        {"the declared name in another path case",
         [](const Federation& g) { return "https://localhost:" + std::to_string(g.portal.port()) + "/Portal"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.set_owner(c.owner(f));
        f.portal.clear_requests();
        const auto state = f.new_run();
        state->session->add_resolve(f.portal.resolve_entry(kAlias));
        state->portal_url = f.portal.base_url(kAlias);
        EXPECT_EQ(choose_token(*state, f.service()).kind, c.proven ? K::Server : K::None);
        for (const auto& x : f.exchanges()) EXPECT_EQ(host_name(x), kAlias);
        EXPECT_LE(f.portal.requests("/sharing/rest/info").size(), 1u) << "read once per run";
        for (const auto& r : f.portal.requests("/sharing/rest/info")) {
            EXPECT_EQ(host_name(r), kAlias);
            EXPECT_TRUE(r.token.empty());
        }
        if (!c.proven) {
            EXPECT_EQ(token_withheld_reason(*state, f.service()),
                      "token withheld from server.localhost: not a server federated with the portal");
        }
    }

    // Without a declared name, the configured address alone proves.
    f.portal.with_org([](testing::FakeOrg& org) { org.owning_system_url.reset(); });
    f.set_owner(f.portal_url());
    const auto state = f.new_run();
    state->session->add_resolve(f.portal.resolve_entry(kAlias));
    state->portal_url = f.portal.base_url(kAlias);
    EXPECT_EQ(choose_token(*state, f.service()).kind, K::None);
}

// The portal's own page read like a server's: a passing failure leaves the portal's other name
// unknown, not empty, so a server that names it is undecided (not refused as unfederated) and both
// pages are read again at the root's next try. An answer that decides (a page without the name)
// is kept for the run.
TEST(TokenRouterServers, ThePortalsOwnPageThatFailsForAPassingReasonIsReadAgain) {
    constexpr const char* kAlias = "127.0.0.1";
    struct Case {
        const char* name;
        testing::Fault fault;
        int fails;
        TokenChoice::Kind first, last;  // the first request's token, and the one after the third try
        const char* cause;              // while undecided; "" when proven at once
    };
    const Case cases[] = {
        {"HTTP 503 once", testing::Fault::status(503), 1, K::Server, K::Server, ""},
        {"a reset twice", testing::Fault::drop(), 2, K::None, K::Server,
         "its federation could not be checked (the portal's own page could not be read ("},
        {"HTTP 503 always", testing::Fault::status(503), -1, K::None, K::None,
         "its federation could not be checked (the portal's own page answered HTTP 503)"},
        {"a gateway's JSON page always", testing::Fault::status(502).body(R"({"message": "Bad Gateway"})"), -1, K::None,
         K::None, "its federation could not be checked (the portal's own page answered HTTP 502)"},
    };
    Federation f;
    f.portal.with_org([&f](testing::FakeOrg& org) { org.owning_system_url = f.portal_url(); });
    f.set_owner(f.portal_url());  // the name the portal declares, not the one configured
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock clock;
        f.portal.clear_requests();
        std::vector<testing::Fault> faults(c.fails < 0 ? 20 : static_cast<std::size_t>(c.fails), c.fault);
        f.portal.script("^/portal/sharing/rest/info$", faults);
        const auto state = f.new_run();
        state->session->add_resolve(f.portal.resolve_entry(kAlias));
        state->portal_url = f.portal.base_url(kAlias);
        const auto own_page_reads = [&] { return f.portal.requests("/sharing/rest/info").size(); };

        EXPECT_EQ(choose_token(*state, f.service()).kind, c.first);
        EXPECT_EQ(own_page_reads(), 2u);
        EXPECT_EQ(f.info_reads().size(), 2u) << "the server's page is read again with the portal's";
        if (c.first == K::None) {
            const auto reason = token_withheld_reason(*state, f.service()).value_or("(none)");
            EXPECT_NE(reason.find(c.cause), std::string::npos) << reason;
            EXPECT_EQ(reason.find(TokenRouter::kNotFederated), std::string::npos) << reason;
            clock->advance(TokenRouter::kThirdTry);
            EXPECT_EQ(choose_token(*state, f.service()).kind, c.last);
            EXPECT_EQ(own_page_reads(), 3u);
        }
        // Once an answer decides, the portal's page is not read again.
        clock->advance(2 * TokenRouter::kThirdTry);
        (void)choose_token(*state, f.service());
        (void)choose_token(*state, f.portal.root_url(kServerHost) + "/server/rest/services/Other/FeatureServer");
        EXPECT_EQ(own_page_reads(), c.fails < 0 ? 3u : static_cast<std::size_t>(c.fails) + 1);
        for (const auto& x : f.exchanges()) EXPECT_EQ(host_name(x), kAlias);
        f.portal.clear_scripts();
    }
}

// The exchange, or the server's own rest/info, refused for now with a Retry-After: the root is
// asked again no sooner than the portal asked (seconds or a date, held to 300 s) instead of at its
// own second try; a request meanwhile waits only within 15 s of that try, and the one that does
// takes the server token.
TEST(TokenRouterServers, ARequestRefusedWithRetryAfterIsAskedAgainNoSooner) {
    ScopedFakeClock clock;
    const struct {
        const char* name;
        bool rest_info;  // the server's rest/info refused, else the exchange
        int status;
        std::string header;
        double asked;
    } cases[] = {
        {"exchange 429 seconds", false, 429, "25", 25},
        {"exchange 503 a date", false, 503, "", 40},  // written below, 40 s after the case begins
        {"exchange 429 past the cap", false, 429, "3600", 300},
        {"rest/info 503 seconds", true, 503, "25", 25},
        {"rest/info 429 a date", true, 429, "", 40},
        {"rest/info 503 past the cap", true, 503, "3600", 300},
    };
    Federation f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.portal.clear_requests();
        const double start = clock->time();
        const std::string header = c.header.empty() ? testing::http_date(start + c.asked) : c.header;
        const auto fault = testing::Fault::status(c.status).retry_after(header);
        if (c.rest_info)
            f.portal.script("/server/rest/info$", {fault});
        else
            f.portal.fail_server_tokens(fault, 1);
        const auto asked = [&] { return c.rest_info ? f.portal.requests("/server/rest/info$").size() : f.portal.exchanges(); };
        const auto state = f.new_run();
        EXPECT_EQ(choose_token(*state, f.service()).kind, K::None);
        EXPECT_EQ(asked(), 1u) << "nothing asked again at the router's own 5 s";
        clock->advance(start + c.asked - TokenRouter::kWaitForTry - 1 - clock->time());
        EXPECT_EQ(choose_token(*state, f.service()).kind, K::None);
        EXPECT_EQ(asked(), 1u);
        clock->advance(2);
        EXPECT_EQ(choose_token(*state, f.service()).kind, K::Server);
        EXPECT_EQ(asked(), 2u);
        EXPECT_GE(clock->time() - start, c.asked);
        EXPECT_LT(clock->time() - start, c.asked + 1);
        f.portal.fail_server_tokens({}, 0);
        f.portal.clear_scripts();
    }
}

// The portal's own page, once it answered, serves the whole run: servers on other hosts and other
// roots that name the portal by its declared name, each asked twice for its token, and a server
// that names another owner are judged by that one read.
TEST(TokenRouterServers, ThePortalsOwnPageIsReadOncePerRun) {
    constexpr const char* kAlias = "127.0.0.1";
    Federation f;
    ScopedFakeClock clock;
    f.portal.with_org([&f](testing::FakeOrg& org) { org.owning_system_url = f.portal_url(); });
    f.set_owner(f.portal_url());  // the declared name, which only the portal's own page gives
    f.portal.add_route("GET", "/gis/rest/info", [&f](const FakeRequest&) { return owner(f.portal_url()); }, false);
    f.portal.add_route("GET", "/elsewhere/rest/info", [port = f.portal.port()](const FakeRequest&) {
        return owner(fmt::format("https://{}:{}/portal", kThirdHost, port));
    }, false);
    f.answer_exchange([&f](const FakeRequest&) {
        return FakeResponse::json({{"token", f.portal.issue_token("admin")},
                                   {"expires", static_cast<std::int64_t>(std::floor((wall_now() + 3600) * 1000))}});
    });
    const auto state = f.new_run();
    state->session->add_resolve(f.portal.resolve_entry(kAlias));
    state->portal_url = f.portal.base_url(kAlias);
    f.portal.clear_requests();

    const auto on = [&f](const char* host, const char* root) {
        return fmt::format("https://{}:{}/{}/rest/services/Roads/FeatureServer", host, f.portal.port(), root);
    };
    for (const auto& url : {on(kServerHost, "server"), on(kThirdHost, "server"), on(kServerHost, "gis")}) {
        SCOPED_TRACE(url);
        f.portal.fail_server_tokens(testing::Fault::status(503), 1);  // its first try fails, the second serves
        EXPECT_EQ(choose_token(*state, url).kind, K::Server);
    }
    EXPECT_EQ(choose_token(*state, on(kThirdHost, "elsewhere")).kind, K::None);
    EXPECT_EQ(token_withheld_reason(*state, on(kThirdHost, "elsewhere")),
              "token withheld from other.localhost: not a server federated with the portal");
    EXPECT_EQ(f.portal.exchanges(), 6u) << "two tries for each federated root";
    EXPECT_EQ(f.portal.requests("/sharing/rest/info").size(), 1u) << "read once per run";
    f.portal.fail_server_tokens({}, 0);
}

// A proven server whose renewal fails for a passing reason keeps the token it has while that is
// valid, asking again on the same schedule without making a request wait; only when it expires
// do its requests go without, with the cause.
TEST(TokenRouterServers, AProvenServerKeepsItsTokenWhileItIsValid) {
    Federation f;
    ScopedFakeClock clock;
    f.issue_server_tokens(3600);
    const auto state = f.new_run();
    const auto token = token_for_url(*state, f.service());
    ASSERT_FALSE(token.empty());
    f.portal.fail_server_tokens(testing::Fault::status(503), -1);

    // Due for renewal; every try fails, and every request still carries the token, at once.
    clock->advance(3600 - TokenRouter::kRenewalMargin + 1);
    for (const double step : {0.0, TokenRouter::kSecondTry, TokenRouter::kThirdTry, TokenRouter::kThirdTry}) {
        clock->advance(step);
        const double before = clock->time();
        EXPECT_EQ(token_for_url(*state, f.service()), token);
        EXPECT_EQ(clock->time(), before) << "no wait while a valid token serves";
        EXPECT_FALSE(token_withheld(*state, f.service()));
    }
    EXPECT_EQ(f.portal.exchanges(), 4u) << "the first token and three renewals";
    EXPECT_TRUE(withheld_hosts(*state).empty());

    // Expired: nothing to send; the cause is the renewals' own.
    clock->advance(TokenRouter::kRenewalMargin);
    EXPECT_EQ(choose_token(*state, f.service()).kind, K::None);
    EXPECT_EQ(token_withheld_reason(*state, f.service()),
              "token withheld from server.localhost: the portal issued no server token (HTTP 503)");
    EXPECT_EQ(f.portal.exchanges(), 4u);
    f.portal.fail_server_tokens({}, 0);
}

// The hosts a request went without a token to, as the report names them at the end: a host that
// proved itself later with the time its token came, one never proven and one refused with their
// causes; a cause that changed during the run is named as it ended.
TEST(TokenRouterServers, HostHistoryTellsHowEachWithheldHostEnded) {
    Federation f;
    ScopedFakeClock clock;
    const auto state = f.new_run();
    // The server: refused twice, proven at its third try.
    f.portal.fail_server_tokens(testing::Fault::status(500), 2);
    EXPECT_EQ(choose_token(*state, f.service()).kind, K::None);
    // A host whose address names no server root: refused for the run.
    EXPECT_EQ(choose_token(*state, "https://" + std::string(kThirdHost) + ":" + std::to_string(f.portal.port()) +
                                        "/files/a.zip")
                  .kind,
              K::None);
    auto history = state->token_router->host_history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].cause, std::string("the portal issued no server token (HTTP 500)"));
    EXPECT_EQ(withheld_hosts_with_causes(*state),
              (std::vector<std::string>{"server.localhost: the portal issued no server token (HTTP 500)",
                                        "other.localhost: not a server federated with the portal"}));

    clock->advance(TokenRouter::kThirdTry);
    const double proven_at = clock->time();
    EXPECT_EQ(choose_token(*state, f.service()).kind, K::Server);
    history = state->token_router->host_history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].host, kServerHost);
    EXPECT_FALSE(history[0].cause.has_value());
    EXPECT_NEAR(history[0].token_issued_at, proven_at, 1.0);
    EXPECT_EQ(withheld_hosts_with_causes(*state),
              (std::vector<std::string>{
                  "server.localhost: a server token was issued later, at " + local_time_text("%H:%M:%S", proven_at),
                  "other.localhost: not a server federated with the portal"}));
    EXPECT_TRUE(withheld_hosts(*state) == std::vector<std::string>{kThirdHost});

    const std::string noted = "token withheld from server.localhost: the portal issued no server token (HTTP 500)";
    EXPECT_EQ(current_withheld_reason(*state, noted), noted) << "served now: an item keeps what it met";

    // Another run: the cause changes at the third try, from a passing failure to a refusal. What
    // was noted while undecided is named with the cause the host ended with.
    f.answer_exchange([](const FakeRequest&) { return FakeResponse::error(403, "You do not have permissions."); });
    f.portal.fail_server_tokens(testing::Fault::status(500), 2);
    const auto refused = f.new_run();
    EXPECT_EQ(choose_token(*refused, f.service()).kind, K::None);
    EXPECT_EQ(current_withheld_reason(*refused, noted), noted);
    clock->advance(TokenRouter::kThirdTry);
    EXPECT_EQ(choose_token(*refused, f.service()).kind, K::None);
    const std::string final_cause = "the portal refused a server token (error 403: You do not have permissions.)";
    EXPECT_EQ(current_withheld_reason(*refused, noted), "token withheld from server.localhost: " + final_cause);
    EXPECT_EQ(withheld_hosts_with_causes(*refused), std::vector<std::string>{"server.localhost: " + final_cause});
    f.issue_server_tokens(3600);
}

// An ArcGIS Online organization keeps the host rule: no server is asked anything, and hosts under
// the online domain take the portal token.
TEST(TokenRouterServers, OnlineOrganizationKeepsTheHostRule) {
    Federation f;
    auto state = f.new_run();
    state->is_agol = true;
    state->portal_url = "https://myorg.maps.arcgis.com";
    state->token_router->set_portal_servers(nullptr);  // as an online sign-in leaves it
    f.portal.clear_requests();
    EXPECT_EQ(choose_token(*state, f.service()).kind, K::None);
    EXPECT_EQ(choose_token(*state, "https://services1.arcgis.com/ORG/arcgis/rest/services/X/FeatureServer").kind,
              K::Portal);
    EXPECT_TRUE(f.portal.requests().empty());
    EXPECT_FALSE(token_withheld(*state, f.service()));
}

// The run has ended: its server tokens are gone and none is asked for again, even by a worker the
// run left behind.
TEST(TokenRouterServers, EndOfRunDropsServerTokens) {
    Federation f;
    const auto state = f.new_run();
    ASSERT_FALSE(token_for_url(*state, f.service()).empty());
    close_token_routes(*state);
    EXPECT_EQ(choose_token(*state, f.service()).kind, K::None);
    EXPECT_EQ(f.exchanges().size(), 1u);
}

}  // namespace
}  // namespace vellumir
