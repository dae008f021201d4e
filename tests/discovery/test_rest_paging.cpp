// Direct REST calls against the fake portal: the single GET with one renewal and the
// soft-failing pager with its shared repeat budget, renewals, envelopes, anomalies and cap.

#include "discovery_fixture.hpp"

#include "companions/runtime/errors.hpp"
#include "support/test_env.hpp"

namespace vellumir::testing {
namespace {

using nlohmann::ordered_json;

// The portal id is left open in the pattern, so scripted faults and recorded requests cover the
// listing whichever id the URL carries.
const char* const kUsersPattern = "/sharing/rest/portals/[^/]+/users";

// The default listing has 250 users, served as pages of 100, 100 and 50. A result of 250 therefore
// means complete, while 0, 100 or 200 shows after which page the pager gave up. The pager returns
// what it has gathered instead of throwing, so the tests read failures from the state's warnings
// and the log.
class PagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakes.set_users(RecordSource::generated(250, OrgListingFakes::user_record));
        state = signed_in_state(portal);
        url = portal.base_url() + "/sharing/rest/portals/Org0123456789abc/users";
    }
    std::vector<FakeRequest> pages() { return portal.requests(kUsersPattern); }
    // Builds the complete warning, so a test that compares against it pins every word. Only the
    // URL, the reason and the number of records kept vary, and that number must equal the size of
    // the returned list.
    std::string sentence(const std::string& reason, std::size_t n) {
        return "Metadata export incomplete: pagination of " + url + " stopped early (" + reason + ") after " +
               std::to_string(n) +
               " record(s), so users.json / groups.json may be truncated. Re-run the backup; if it persists, contact "
               "us for support.";
    }

    // Members are built in this order and destroyed in reverse. The fake clock is in place before
    // the portal exists and outlives it, and the listing fakes need the portal they are bound to.
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    FakePortal portal{admin_org()};
    OrgListingFakes fakes{portal};
    std::shared_ptr<BackupState> state;
    std::string url;
};

TEST_F(PagerTest, RetryAfterZeroAbcAndNineHundredWaitOneSixtyAndThreeHundred) {
    Console console(*state);
    // A value of 0 is raised to 1 s, unreadable text falls back to 60 s and 900 is cut to 300 s,
    // 361 s in all. The three repeats fall on the same page, so the console counts them 1 to 3 out
    // of 5.
    portal.script(kUsersPattern, {Fault::status(429).retry_after("0"), Fault::status(429).retry_after("abc"),
                                  Fault::status(429).retry_after("900")});
    const auto records = dd::_paginate_rest(state, url, "users");
    EXPECT_EQ(records.size(), 250u);
    EXPECT_DOUBLE_EQ(clock->total_slept(), 1 + 60 + 300);
    for (auto [n, wait] : {std::pair{1, 1}, {2, 60}, {3, 300}})
        EXPECT_TRUE(console.has("Portal rate-limited on org metadata fetch (" + url + ", retry " + std::to_string(n) +
                                "/5); waiting " + std::to_string(wait) + "s per Retry-After."));
    EXPECT_TRUE(state->discovery_warnings.empty());
}

TEST_F(PagerTest, RateLimitsAndServerErrorsShareFiveRepeatsPerPage) {
    Console console(*state);
    // The 429 has no Retry-After, so it waits the default 60 s and uses repeat 1. The first 503 is
    // then already repeat 2 and waits 20 s, the next is repeat 3 and waits 40 s: the server-error
    // wait follows the shared count, not the number of server errors.
    portal.script(kUsersPattern, {Fault::status(429), Fault::status(503), Fault::status(503)});
    EXPECT_EQ(dd::_paginate_rest(state, url, "users").size(), 250u);
    EXPECT_TRUE(console.has("Portal returned HTTP 503 on " + url + " (retry 2/5); backing off 20s."));
    EXPECT_TRUE(console.has("Portal returned HTTP 503 on " + url + " (retry 3/5); backing off 40s."));
    EXPECT_DOUBLE_EQ(clock->total_slept(), 60 + 20 + 40);
}

TEST_F(PagerTest, HowAListingEnds) {
    const std::string html404 = "404 Client Error for url: " + url;
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        std::size_t records;
        std::string reason;  // empty: complete, no sentence
        std::size_t renewals;
    };
    auto repeat = [](Fault f, int n) { return std::vector<Fault>(static_cast<std::size_t>(n), f); };
    // Puts one good answer in front, so page 1 is delivered and the faults strike page 2. The 100
    // records already gathered must then survive the failure.
    auto first_ok_then = [](std::vector<Fault> later) {
        later.insert(later.begin(), Fault::ok());
        return later;
    };
    // Fifteen server errors in one listing are tolerated because the repeat budget starts afresh
    // on each page: five failures and a good answer, three times over.
    std::vector<Fault> five_each;
    for (int page = 0; page < 3; ++page) {
        auto r = repeat(Fault::status(503), 5);
        five_each.insert(five_each.end(), r.begin(), r.end());
        five_each.push_back(Fault::ok());
    }
    // Five repeats are allowed, so it takes six equal faults on one page to end the listing.
    // Refused tokens have their own limit: two renewals, then the third refusal ends it. The
    // envelope with code 0 shows that a rate limit is also recognised by its message alone, in any
    // case. Other envelope codes, other HTTP statuses and a body that is not JSON end the listing
    // at once, without a repeat.
    const std::vector<Case> cases = {
        {"five repeats on every page", five_each, 250, "", 0},
        {"sixth server error on page 2", first_ok_then(repeat(Fault::status(503), 6)), 100,
         "HTTP 503 after retries exhausted", 0},
        {"sixth rate limit", repeat(Fault::status(429), 6), 0, "HTTP 429 after rate-limit retries exhausted", 0},
        {"sixth embedded rate limit", repeat(Fault::envelope(429, "Too Many Requests"), 6), 0,
         "embedded rate limit after retries exhausted", 0},
        {"embedded rate limit in capitals, then fine", {Fault::envelope(0, "TOO MANY REQUESTS")}, 250, "", 0},
        {"401 after two renewals", repeat(Fault::status(401), 3), 0, "HTTP 401 after token refresh", 2},
        {"498 after two renewals", repeat(Fault::invalid_token(), 3), 0, "ArcGIS error code=498: Invalid token.", 2},
        {"one 499 renewed", {Fault::token_required()}, 250, "", 1},
        {"other envelope code", {Fault::envelope(400, "Unable to perform query.")}, 0,
         "ArcGIS error code=400: Unable to perform query.", 0},
        {"other HTTP status", {Fault::status(404)}, 0, "HTTP error: " + html404, 0},
        {"body not JSON", first_ok_then({Fault::malformed_json()}), 100, "non-JSON response", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new renewer for each case starts its list of renewals at zero, so the count compared
        // below belongs to this case alone.
        ScopedTokenRenewer renewer(portal);
        state->discovery_warnings.clear();
        portal.script(kUsersPattern, c.faults);
        const auto records = dd::_paginate_rest(state, url, "users");
        EXPECT_EQ(records.size(), c.records);
        // An empty reason demands that no warning at all is left. Otherwise the vector must hold
        // exactly one sentence, so a second warning for the same listing would fail too.
        if (c.reason.empty())
            EXPECT_TRUE(state->discovery_warnings.empty());
        else
            EXPECT_EQ(state->discovery_warnings, std::vector<std::string>{sentence(c.reason, c.records)});
        EXPECT_EQ(renewer.sources().size(), c.renewals);
        // Faults that a case did not use up would otherwise hit the first page of the next one.
        portal.clear_scripts();
    }
    // The log collects over all cases, so this can be checked after the loop. The line quotes the
    // start of the body that failed to parse, which lets a maintainer see what the portal really
    // sent.
    EXPECT_TRUE(logs->has("Non-JSON response from " + url + ": {\"results\": [{\"id\"", logging::ERROR));
    EXPECT_TRUE(logs->has("HTTP failure [paginate_rest:non_json]"));
}

TEST_F(PagerTest, NetworkErrorEndsTheListing) {
    portal.script(kUsersPattern, {Fault::drop(), Fault::drop()});
    EXPECT_TRUE(dd::_paginate_rest(state, url, "users").empty());
    ASSERT_EQ(state->discovery_warnings.size(), 1u);
    // Only the fixed start of the reason is matched; the network error's own text after it is not
    // pinned.
    EXPECT_NE(state->discovery_warnings[0].find("stopped early (HTTP error: "), std::string::npos);
    EXPECT_TRUE(logs->has("Org metadata request failed: ", logging::WARNING));
}

// A listing URL is shown in the log and in the run's warning through the full redactor: signed
// query values never appear, whatever their name.
TEST_F(PagerTest, SignedQueryValuesNeverReachTheLogOrTheWarning) {
    const std::vector<std::string> secrets = {"c2ezhqW9vTXhV5JIXvGZ", "EXAMPLECREDENTIAL", "77aa88bb99cc"};
    // The URL brings its own query string with three signed values under different names. One of
    // them is followed by a percent-encoded tail, so the redactor has to cope with a value that is
    // more than a plain word.
    const std::string signed_url = url + "?sig=" + secrets[0] + "&X-Amz-Credential=" + secrets[1] +
                                   "%2F20240101&X-Amz-Signature=" + secrets[2];
    // Six server errors use up the repeats, which makes the pager write the URL both to the log
    // and to the warning.
    portal.script(kUsersPattern, std::vector<Fault>(6, Fault::status(503)));
    EXPECT_TRUE(dd::_paginate_rest(state, signed_url, "users").empty());
    ASSERT_EQ(state->discovery_warnings.size(), 1u);
    // The parameter name stays readable and only its value is replaced, so the line still tells
    // which URL failed.
    EXPECT_TRUE(logs->has("Server-error retries exhausted on " + url + "?sig=<redacted>", logging::WARNING))
        << logs->all();
    // The search covers all captured log text, since a value could also slip out through one of
    // the retry lines.
    for (const auto& secret : secrets) {
        EXPECT_FALSE(logs->any_contains(secret)) << secret << "\n" << logs->all();
        EXPECT_EQ(state->discovery_warnings[0].find(secret), std::string::npos) << state->discovery_warnings[0];
    }
}

TEST_F(PagerTest, RenewedTokenIsUsedAndKept) {
    ScopedTokenRenewer renewer(portal);
    // A 403 is treated like a 401: the token is renewed once and the same page is asked for again,
    // so no record is lost.
    portal.script(kUsersPattern, {Fault::status(403)});
    EXPECT_EQ(dd::_paginate_rest(state, url, "users").size(), 250u);
    ASSERT_EQ(renewer.issued().size(), 1u);
    EXPECT_EQ(renewer.sources(), std::vector<std::string>{"paginate_rest 401/403 retry"});
    const auto calls = pages();
    ASSERT_GE(calls.size(), 2u);
    // The repeated request has to carry the new token, and the state has to keep it. If only the
    // request changed, later calls would go on with the refused token and need another renewal.
    EXPECT_EQ(calls[1].token, renewer.issued()[0]);
    EXPECT_EQ(state->global_token.get(), renewer.issued()[0]);
    EXPECT_TRUE(logs->has("HTTP 403 on " + url + "; refreshing token and retrying (attempt 1/2)", logging::WARNING));
    // The only sleep is the 2 s pause before the repeat; renewing does not go through the
    // rate-limit or server-error waits.
    EXPECT_EQ(clock->sleeps(), std::vector<double>{2});
}

TEST_F(PagerTest, ParametersInOrderWithExtrasReplacing) {
    // An extra with a known name replaces the default in its place, so num stays fourth with the
    // value 50. An unknown name, here q, is added at the end. The list is compared with its order.
    dd::_paginate_rest(state, url, "users", Params{{"num", "50"}, {"q", "orgid:x"}});
    const auto calls = pages();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].params, (ParamList{{"f", "json"}, {"token", state->global_token.get()}, {"start", "1"},
                                          {"num", "50"}, {"q", "orgid:x"}}));
    EXPECT_EQ(calls.size(), 5u);  // 250 records in pages of 50
}

TEST_F(PagerTest, PagingAnomalies) {
    // A page without a next start counts as the last one. The listing ends after the first 100 of
    // 250 records and is taken as complete, without a warning.
    fakes.update_quirks("users", [](PagingQuirks& q) { q.omit_next_start.insert(1); });
    EXPECT_EQ(dd::_paginate_rest(state, url, "users").size(), 100u);
    fakes.update_quirks("users", [](PagingQuirks& q) {
        // The first quirk has to go, or the listing would again end on page 1 and never reach the
        // empty page at 101.
        q.omit_next_start.clear();
        q.empty_page_at.insert(101);
    });
    EXPECT_EQ(dd::_paginate_rest(state, url, "users").size(), 100u);
    // Neither way of ending leaves a warning, unlike the pages in the next test that contradict
    // themselves.
    EXPECT_TRUE(state->discovery_warnings.empty());
}

// A portal whose pages point back or run on past its own total ends the listing with the
// incomplete-export warning instead of growing it until the time cap.
TEST_F(PagerTest, PagesThatDoNotAdvanceOrPassTheTotalEndTheListing) {
    struct Case {
        const char* name;
        RecordSource source;
        PagingQuirks quirks;
        std::size_t records;
        std::size_t requests;
        std::string reason;  // empty: complete, no sentence
    };
    const auto users = [](std::int64_t n) { return RecordSource::generated(n, OrgListingFakes::user_record); };
    // Every page costs ten seconds, so that a pager that never stops ends at its time cap.
    FakeClock* fake = &*clock;
    fakes.on_request([fake](const FakeRequest&) { fake->advance(10); });
    // A next start must be greater than the start just requested, and the page that breaks this is
    // still kept: start 201 pointing to 101 yields all 250 records plus a warning. For the total,
    // a last page may overshoot. With a total of 250, 300 records are 50 over and pass, while 400
    // are 150 over and stop. Against a total of 0 the first 100 records already stop it.
    const std::vector<Case> cases = {
        {"next start repeats the first page", users(250), {.next_start_at = {{1, 1}}}, 100, 1,
         "nextStart 1 does not advance past start 1"},
        {"next start points back", users(250), {.next_start_at = {{201, 101}}}, 250, 3,
         "nextStart 101 does not advance past start 201"},
        {"the same page again later", users(250), {.repeat_start_at = {101}}, 200, 2,
         "nextStart 101 does not advance past start 101"},
        {"endless past a total of 250", RecordSource::endless(OrgListingFakes::user_record), {.total = 250}, 400, 4,
         "400 records passed the reported total of 250"},
        {"an empty listing answering a total of 0", users(250), {.total = 0}, 100, 1,
         "100 records passed the reported total of 0"},
        {"exactly the total, then the end", users(200), {.total = 200}, 200, 2, ""},
        {"one page more than the total is still taken", users(300), {.total = 250}, 300, 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.set_users(c.source);
        // Assigning the whole set drops the quirks of the case before, so each row describes the
        // listing's behaviour completely.
        fakes.update_quirks("users", [&](PagingQuirks& q) { q = c.quirks; });
        state->discovery_warnings.clear();
        portal.clear_requests();
        const auto records = dd::_paginate_rest(state, url, "users");
        EXPECT_EQ(records.size(), c.records);
        // The number of requests shows that the pager stopped on the offending page itself and did
        // not fetch another one first.
        EXPECT_EQ(pages().size(), c.requests);
        if (c.reason.empty())
            EXPECT_TRUE(state->discovery_warnings.empty());
        else
            EXPECT_EQ(state->discovery_warnings, std::vector<std::string>{sentence(c.reason, c.records)});
    }
}

TEST_F(PagerTest, StopsAtTheWallClockCap) {
    fakes.set_users(RecordSource::endless(OrgListingFakes::user_record));
    FakeClock* fake = &*clock;
    // Each page costs 100 s. After 18 pages exactly 1800 s have passed, which does not exceed the
    // cap, so page 19 is still fetched. At 1900 s the loop stops with 19 x 100 = 1900 records.
    fakes.on_request([fake](const FakeRequest&) { fake->advance(100); });
    const auto records = dd::_paginate_rest(state, url, "users");
    EXPECT_EQ(records.size(), 1900u);
    EXPECT_EQ(state->discovery_warnings, std::vector<std::string>{sentence("pagination loop exceeded 1800s", 1900)});
    EXPECT_TRUE(logs->has("Pagination timed out after 1800s for " + url, logging::WARNING));
}

TEST_F(PagerTest, CancellationReturnsWhatWasGatheredWithoutWarning) {
    // With the flag set beforehand the pager must not send even its first request.
    state->_cancelled = true;
    EXPECT_TRUE(dd::_paginate_rest(state, url, "users").empty());
    EXPECT_TRUE(pages().empty());
    // The flag is taken back so that the second half depends on the callback alone.
    state->_cancelled = false;
    int checks = 0;
    state->cancel_check = [&checks] { return ++checks > 2; };  // cancelled during the 60 s wait
    portal.script(kUsersPattern, {Fault::ok(), Fault::status(429)});
    // Page 1 was complete before the cancellation, so its 100 records are returned. The list is
    // partial, but the user chose to stop, and so no incomplete-export warning is left.
    EXPECT_EQ(dd::_paginate_rest(state, url, "users").size(), 100u);
    EXPECT_TRUE(state->discovery_warnings.empty());
}

class RestGetTest : public PagerTest {
protected:
    void SetUp() override {
        // The base set-up signs in the state that each test here passes on; skipping it would
        // leave that pointer empty.
        PagerTest::SetUp();
        portal.add_route("GET", "/sharing/rest/layer", [](const FakeRequest&) { return FakeResponse::json({{"ok", true}}); });
        layer = portal.base_url() + "/sharing/rest/layer";
    }
    std::string layer;
};

TEST_F(RestGetTest, SendsTheConnectionTokenAndLeavesParamsAlone) {
    // The caller's own token is there to be overridden: the request must carry the connection's
    // token, while the caller's list stays unchanged and can be used again.
    const Params params{{"f", "json"}, {"token", "caller-token"}};
    const auto resp = dd::_rest_get(state, layer, params);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(params[1].second, "caller-token");
    EXPECT_EQ(portal.requests("/sharing/rest/layer").at(0).token, state->gis.get()->token());
}

TEST_F(RestGetTest, RenewsOnceOnARefusedToken) {
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        ScopedTokenRenewer::Mode mode;
        std::size_t requests;
        int final_status;
        bool renewed_token_sent;
    };
    // Only a refused token leads to a second request, and only once. A fresh renewal sends the new
    // token; an empty one repeats with the old token, and the second 403 goes back to the caller.
    // If the renewal throws, there is no repeat and the original 401 is returned instead of the
    // exception. All else is handed over as received, including a 200 whose body cannot be
    // searched for an error envelope.
    const Case cases[] = {
        {"envelope 498 then fine", {Fault::invalid_token()}, ScopedTokenRenewer::Mode::Fresh, 2, 200, true},
        {"403 and an empty renewal", {Fault::status(403), Fault::status(403)}, ScopedTokenRenewer::Mode::Empty, 2, 403, false},
        {"401 and a failed renewal", {Fault::status(401)}, ScopedTokenRenewer::Mode::Throw, 1, 401, false},
        {"404 is the caller's", {Fault::status(404)}, ScopedTokenRenewer::Mode::Fresh, 1, 404, false},
        {"429 is the caller's", {Fault::status(429)}, ScopedTokenRenewer::Mode::Fresh, 1, 429, false},
        {"200 that is not JSON", {Fault::status(200).body("<html>")}, ScopedTokenRenewer::Mode::Fresh, 1, 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        portal.clear_requests();
        ScopedTokenRenewer renewer(portal, c.mode);
        portal.script("/sharing/rest/layer", c.faults);
        const auto resp = dd::_rest_get(state, layer, {{"f", "json"}}, 15);
        EXPECT_EQ(resp.status, c.final_status);
        const auto calls = portal.requests("/sharing/rest/layer");
        ASSERT_EQ(calls.size(), c.requests);
        // Two requests mean a renewal was tried. Comparing with the first call's token proves that
        // an empty renewal neither blanks nor changes what is sent.
        if (c.requests == 2) {
            EXPECT_EQ(renewer.sources(), std::vector<std::string>{"_get_with_token_refresh auth retry"});
            EXPECT_EQ(calls[1].token, c.renewed_token_sent ? renewer.issued().at(0) : calls[0].token);
        }
        portal.clear_scripts();
    }
}

// Where discovery's direct REST calls send the run's token: only where the trusted-host rule
// allows, judged against the run's portal address. Three servers stand for the run's portal
// (plain http on 127.0.0.1, as in every test), another loopback service, and an https host that
// is a third party under one name (the certificate's "localhost") and, in the last cases, the
// run's https portal under that name with "127.0.0.1" as the third party.
class TokenTravel : public ::testing::Test {
protected:
    void SetUp() override {
        // One-off sessions (_rest_get's) and the run's session both trust the test CA and know
        // the test host names.
        set_default_ca_bundle((test_ca_dir() / "ca.pem").string());
        add_default_resolve(tls.resolve_entry("localhost"));
        // All three servers answer the same path with an empty, finished listing that suits both
        // the single GET and the pager. It has to succeed without a token as well, because the
        // cases that send none still expect status 200.
        for (auto* p : {&portal, &other, &tls})
            p->add_route("GET", "/sharing/rest/probe", [](const FakeRequest&) {
                return FakeResponse::json({{"results", ordered_json::array()}, {"nextStart", -1}});
            }, false);
    }
    // The token each of the two calls sent to `url` with the run's portal at `portal_url`.
    std::vector<std::string> tokens_sent(FakePortal& server, const std::string& portal_url, const std::string& url) {
        auto state = std::make_shared<BackupState>();
        state->session = std::make_shared<HttpSession>(2);
        state->global_token.set(token);
        PortalClientOptions options;
        options.session = state->session;
        // The client stays connected to the plain test portal in every case while portal_url
        // changes. The outcome therefore depends on portal_url, not on the address the client was
        // made with.
        state->gis.set(PortalClient::from_token(portal.base_url(), token, options));
        state->portal_url = portal_url;
        server.clear_requests();
        EXPECT_EQ(dd::_rest_get(state, url, {{"f", "json"}}, 15).status, 200);
        EXPECT_TRUE(dd::_paginate_rest(state, url, "results").empty());
        std::vector<std::string> sent;
        for (const auto& r : server.requests("/sharing/rest/probe")) sent.push_back(r.token);
        return sent;
    }

    ScopedFakeClock clock;
    FakePortal portal{admin_org()};
    FakePortal other{admin_org()};
    FakePortal tls{admin_org(), FakePortal::Options{.https = true}};
    // The token is issued by the portal member, so it must be declared after it.
    const std::string token = portal.issue_token("admin");
};

TEST_F(TokenTravel, OnlyThePortalsOwnHostGetsTheToken) {
    struct Case {
        const char* name;
        FakePortal* server;
        std::string portal_url;  // the run's portal
        std::string url;         // the call's target
        bool token_sent;
    };
    const std::string probe = "/sharing/rest/probe";
    // Host, scheme and port all count. Another port on the same loopback address gets nothing, nor
    // does plain http beside an https portal. In the fifth case the https server is the same one
    // as in the fourth, reached under its other name, and it gets no token: the name in the URL
    // decides, not the machine behind it.
    const Case cases[] = {
        {"the loopback test portal itself", &portal, portal.base_url(), portal.base_url() + probe, true},
        {"a third-party https host", &tls, portal.base_url(), tls.base_url("localhost") + probe, false},
        {"another port on loopback", &other, portal.base_url(), other.base_url() + probe, false},
        {"an https portal's own host", &tls, tls.base_url("localhost"), tls.base_url("localhost") + probe, true},
        {"a third party beside an https portal", &tls, tls.base_url("localhost"), tls.base_url() + probe, false},
        {"plain http beside an https portal", &portal, tls.base_url("localhost"), portal.base_url() + probe, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = tokens_sent(*c.server, c.portal_url, c.url);
        ASSERT_EQ(sent.size(), 2u);
        // An empty string means the request carried no token. The size check above matters here,
        // since with no recorded requests this loop would pass without testing anything.
        for (const auto& t : sent) EXPECT_EQ(t, c.token_sent ? token : std::string());
    }
}

TEST(RetryAfter, WholeSecondsClamped) {
    // Whole numbers, with spaces around them allowed, are held between 1 and 300, so -3 becomes 1
    // and 900 becomes 300. A missing, empty or fractional value gives 60. A date does too, unlike
    // in the quick scan, which works out the seconds left until it.
    const std::pair<std::optional<std::string>, int> cases[] = {
        {std::nullopt, 60}, {"0", 1}, {"abc", 60}, {"900", 300}, {" 5 ", 5},
        {"-3", 1}, {"1.5", 60}, {"Wed, 21 Oct 2015 07:28:00 GMT", 60}, {"", 60},
    };
    for (const auto& [header, wait] : cases) EXPECT_EQ(dd::retry_after_wait(header), wait) << header.value_or("<none>");
}

}  // namespace
}  // namespace vellumir::testing
