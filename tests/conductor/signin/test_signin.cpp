// Phase 2 against the fake portal: the password way (retries, the public-portal fallback, the
// explained refusal, the version probe), the OAuth way, the account capabilities and the
// run-scope decision.
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/config.hpp"
#include "companions/secrets/credential_store.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/secrets/schedule_store.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/run/state.hpp"
#include "conductor/signin/signin.hpp"
#include "discovery/portal_access_detail.hpp"
#include "support/auth_fakes.hpp"
#include "support/console_capture.hpp"
#include "support/held_clock.hpp"
#include "support/refusals.hpp"
#include "support/test_env.hpp"

#include <chrono>
#include <map>
#include <random>
#include <thread>

namespace vellumir::conductor {
namespace {

using nlohmann::json;
using vellumir::testing::Fault;
using vellumir::testing::FakeRequest;
using vellumir::testing::FakeResponse;
using vellumir::testing::LogCapture;
using vellumir::testing::ScopedLogCapture;
using vellumir::testing::OnlinePortal;

// Wires one sign-in run: fake clock, fake portal, configuration, run state and console capture.
// Tests change config or script portal answers, call the sign-in, then look at state, printed
// lines and recorded requests. Members are destroyed in reverse order, so the portal and the
// clock, declared first, outlast this object's hold on the state. The destructor body runs before
// that and ends the refresh thread while everything it uses is still there.
struct SignInRun {
    // The refresh thread that a successful sign-in starts sleeps on this clock, so it ends at
    // once when the run is cancelled below.
    ScopedFakeClock run_clock;
    // Records the requests it receives and answers from scripted faults first; once those are used
    // up its normal answers return. That is why a test that scripts one fault sees the second
    // request succeed.
    OnlinePortal online;
    std::shared_ptr<BackupState> state;
    ConfigPtr config = std::make_shared<BackupConfig>();
    std::shared_ptr<vellumir::testing::ConsoleCapture> console;
    // Texts reported through bc(), in the order they came, so a test can compare the whole
    // sequence of connection attempts at once.
    std::vector<std::string> breadcrumbs;

    // The configuration holds the fake portal's real administrator password, so an unchanged run
    // signs in. Tests of failure or of OAuth overwrite the fields they need after construction and
    // before the sign-in call.
    explicit SignInRun(bool is_agol = true) {
        config->username = "admin";
        config->password = Secret(vellumir::testing::kAdminPassword);
        config->org_name = "Test Org";
        config->is_agol = is_agol;
        // The organization address differs from the public portal's address, which gives the
        // fallback a second place to go. The other kind of portal has one address, so its sign-in
        // can be repeated only there.
        config->portal_url = is_agol ? online.org_url() : online.portal_url();
        state = online.make_state(is_agol);
        state->portal_url = config->portal_url;
        // Shared with the run state: the refresh thread may print after the test.
        console = vellumir::testing::ConsoleCapture::attach(*state);
    }
    // Runs also when an ASSERT or an exception leaves the test early, so no test has to cancel the
    // run itself. Tests that call stop_refreshing() beforehand make this the second call, which
    // must therefore stay harmless.
    ~SignInRun() { stop_refreshing(); }
    // Cancels the run and waits for the refresh thread: it asks the portal on its own, on the
    // same clock. The thread must be gone before the state: a thread that held the last
    // reference would destroy its own holder.
    void stop_refreshing() {
        // Set before the wait below; the other way round the loop would wait for a thread that
        // nobody has told to stop.
        state->_cancelled.store(true);
        // Null when the sign-in failed, was stopped, or was never called, as in the tests that use
        // only the role check.
        if (!state->_refresh_thread) return;
        // Measured on the real steady clock, since fake time says nothing about whether a real
        // thread has ended. The limit of one second keeps a stuck thread from hanging the whole
        // test program.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!state->_refresh_thread->finished() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state->_refresh_thread->join_for(1);
    }
    // The callback holds a pointer to this object, so it must not be called after the SignInRun is
    // gone.
    Breadcrumb bc() {
        return [this](const std::string& text) { breadcrumbs.push_back(text); };
    }
    std::vector<std::string> lines() { return console->trimmed_lines(); }
    // Compares whole trimmed lines, not parts of them: a line that merely contains the text does
    // not count.
    bool printed(const std::string& line) {
        const auto l = lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    // Joins console lines, log messages and the exception text of log records, one per line, so a
    // single search for a secret covers all three ways it could leak out. A record without
    // exception text adds an empty line.
    std::string everything_said(const LogCapture& logs) {
        std::string all;
        for (const auto& l : lines()) all += l + "\n";
        for (const auto& r : logs.records()) all += r.message + "\n" + r.exc_text.value_or("") + "\n";
        return all;
    }
};

// The dropped connection counts as transient, so the same address is tried again after a wait and
// the second request succeeds. The three breadcrumbs show the path: attempt 0, attempt 1, then the
// return of the connection.
TEST(SignInPassword, TransientFailureIsRetriedOnceAtTheSameAddress) {
    SignInRun run(false);
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    run.online->script(".*/generateToken", {Fault::drop()});
    signin::_rb_phase2_authenticate(run.config, run.state, run.bc());

    EXPECT_EQ(run.breadcrumbs, (std::vector<std::string>{"Before GIS() constructor: url=" + run.online.portal_url() + ", retry=0",
                                                         "Before GIS() constructor: url=" + run.online.portal_url() + ", retry=1",
                                                         "GIS() constructor returned"}));
    // One wait of 10 s, in the half-second slices that look for a stop.
    const auto sleeps = clock->sleeps();
    // 20 slices of 0.5 s make the 10 s wait. Comparing doubles for equality works here because 0.5
    // is represented exactly.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 0.5), 20);
    EXPECT_TRUE(run.printed("Retrying in 10 seconds..."));
    EXPECT_TRUE(run.printed("Authenticated as: admin"));
    EXPECT_TRUE(run.printed("Authentication successful."));
    EXPECT_TRUE(run.printed("Running as: admin (Admin)"));
    EXPECT_EQ(run.state->current_phase.get(), std::optional<std::string>("Authenticating"));
    ASSERT_TRUE(run.state->gis.get());
    // The run state and the portal client must hold the same token; requests made through the
    // state's session would otherwise carry another one than the client's.
    EXPECT_EQ(run.state->global_token.get(), run.state->gis.get()->token());
    EXPECT_EQ(run.state->server_version.get(), "11.3") << "a Portal for ArcGIS portal reports its version";
    ASSERT_TRUE(run.state->_refresh_thread);
    EXPECT_EQ(run.online->requests("generateToken").size(), 2u);
}

// A stop while the sign-in waits before its second attempt, or one that came before the wait,
// ends the sign-in as a stop: the wait ends, no second attempt is made, and the run takes its
// cancellation path instead of failing as a refused sign-in.
TEST(SignInStop, AStopAtTheWaitBeforeTheSecondAttemptEndsTheSignInAsAStop) {
    // Each case crosses the way of signing in with the moment of the stop. The oauth flag also
    // picks the kind of portal, as it is passed straight to SignInRun.
    struct Case {
        const char* name;
        bool oauth;
        bool stopped_before;  // the stop came before the wait began
    };
    const Case cases[] = {
        {"password, stop during the wait", false, false},
        {"password, stop before the wait", false, true},
        {"OAuth, stop during the wait", true, false},
        {"OAuth, stop before the wait", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInRun run(c.oauth);  // a Portal for ArcGIS portal for the password way: one address
        ScopedFakeClock clock;
        // Used twice: as the end of the script pattern and as the pattern for counting the
        // requests, so the faults and the count concern the same endpoint.
        const std::string endpoint = c.oauth ? "oauth2/token" : "generateToken";
        // An empty password is what sends the sign-in down the OAuth way; the refresh token and
        // the client id then take its place.
        if (c.oauth) {
            run.config->password = Secret();
            run.config->oauth_refresh_token = Secret(vellumir::testing::kStoredRefreshToken);
            run.config->oauth_client_id = Secret(vellumir::testing::kClientId);
        }
        // Both attempts would fail as a network failure: without the stop, a refused sign-in.
        run.online->script(".*/" + endpoint, {Fault::drop(), Fault::drop()});
        // The two branches also use two different stop signals: the flag on the state, already set
        // when the sign-in begins, and the cancel_check callback, which turns true later.
        if (c.stopped_before) {
            run.state->_cancelled.store(true);
        } else {
            // The stop comes once the wait has begun.
            FakeClock* waited = &*clock;
            // Both conditions are needed. The printed line alone would allow a stop before the
            // first slice, and slept time alone could come from some other sleep. The lambda
            // refers to local objects of this loop pass, which is why it is cleared right after
            // the call.
            run.state->cancel_check = [&run, waited] {
                return run.printed("Retrying in 10 seconds...") && waited->total_slept() > 0;
            };
        }
        // The type is the point: a GeneralRuntimeError here would mean that the stop was reported
        // as a refused sign-in.
        EXPECT_THROW(signin::_rb_phase2_authenticate(run.config, run.state, run.bc()), CancelledInterrupt);
        // The clock is declared after run and so is destroyed first, while the state lives on into
        // run's destructor. Without this reset the state would keep a callback that points to a
        // clock already gone.
        run.state->cancel_check = nullptr;

        EXPECT_TRUE(run.printed("Retrying in 10 seconds..."));
        EXPECT_EQ(run.online->requests(endpoint).size(), 1u) << "no second attempt after the stop";
        // Stopped beforehand, not even one slice may be slept. Stopped during the wait, up to 1.0
        // s is allowed, which is two slices of 0.5 s out of the 20 that make a full wait.
        EXPECT_LE(clock->total_slept(), c.stopped_before ? 0.0 : 1.0) << "the wait ends on the stop";
        EXPECT_EQ(run.state->_refresh_thread, nullptr);
    }
}

// The refusal comes as an error answer and not as a lost connection, so waiting and asking again
// would not help. The sign-in goes straight to the public portal with the same credentials, and
// the fake accepts them there because the one scripted fault is used up.
TEST(SignInPassword, OrganizationAddressRefusingFallsBackToThePublicPortal) {
    SignInRun run(true);
    ScopedLogCapture logs;
    run.online->script(".*/generateToken",
                       {Fault::envelope(400, "Unable to generate token.", {"Invalid username or password."})});
    signin::_rb_phase2_authenticate(run.config, run.state, run.bc());

    const auto calls = run.online->requests("generateToken");
    ASSERT_EQ(calls.size(), 2u) << "no second attempt at the refusing address";
    // rfind with position 0 tests for a prefix, so a port after the host name does not disturb the
    // comparison.
    EXPECT_EQ(calls[0].host.rfind(vellumir::testing::kOrgHost, 0), 0u);
    EXPECT_EQ(calls[1].host.rfind(vellumir::testing::kPublicHost, 0), 0u);
    EXPECT_TRUE(run.printed("Authentication failed at " + run.config->portal_url + ", retrying via arcgis.com..."));
    EXPECT_TRUE(run.printed("Note: Connected via arcgis.com because the org-specific URL rejected built-in credentials "
                            "(common when enterprise logins are configured)."));
    // The client is bound to the address that accepted the sign-in, while the state's portal_url
    // keeps the configured one. Code that needs the connected address has to ask the client.
    EXPECT_EQ(run.state->gis.get()->url(), run.online.public_url());
    EXPECT_EQ(run.state->portal_url, run.config->portal_url) << "the configured address stays";
    // The $ limits the pattern to the bare service root. Without it the token requests, which lie
    // below the same root, would match as well.
    EXPECT_TRUE(run.online->requests("/sharing/rest$").empty()) << "no version probe on ArcGIS Online";
}

// No fault is scripted: the fake portal itself rejects the password at both addresses. A third
// token request then finds out why, and its finding becomes the message that is compared in full
// here.
TEST(SignInPassword, WrongPasswordIsExplainedAndNeverShown) {
    SignInRun run(true);
    ScopedLogCapture logs;
    // An unusual string that occurs nowhere else, so that finding it in the output could only mean
    // that the password was printed.
    const std::string wrong = "N0t-The-Pa55word";
    run.config->password = Secret(wrong);
    try {
        signin::_rb_phase2_authenticate(run.config, run.state, run.bc());
        FAIL() << "expected the sign-in to fail";
    } catch (const GeneralRuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Authentication failed for user 'admin'.\nThe username or password is incorrect.\n\nPlease verify:\n  - "
                  "Username is spelled correctly (case-sensitive)\n  - Password is current (if you recently changed it, "
                  "update it here and\n    in any scheduled backups that use this account)");
    }
    EXPECT_EQ(run.online->requests("generateToken").size(), 3u) << "organization, public portal, then the diagnosis";
    EXPECT_EQ(run.state->_refresh_thread, nullptr);
    // Covers console and log. The exception text needs no search of its own, as it was already
    // compared with a full text that does not hold the password.
    EXPECT_EQ(run.everything_said(*logs).find(wrong), std::string::npos);
}

TEST(SignInPassword, UnreachablePortalFailsWithTheRedactedLastError) {
    SignInRun run(false);
    ScopedFakeClock clock;
    // Two drops, one for each attempt. With a single one the second attempt would succeed and no
    // error would be raised.
    run.online->script(".*/generateToken", {Fault::drop(), Fault::drop()});
    try {
        signin::_rb_phase2_authenticate(run.config, run.state, run.bc());
        FAIL();
    } catch (const GeneralRuntimeError& e) {
        // Only the start is fixed; what follows is the last error of the connection and is printed
        // if the check fails.
        EXPECT_EQ(std::string(e.what()).rfind("Authentication failed: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(run.online->requests("generateToken").size(), 2u) << "a Portal for ArcGIS address has no fallback";
}

// The version is an extra: an error when reading it is logged at debug level and the sign-in still
// completes, leaving the empty string the state started with.
TEST(SignInPassword, VersionProbeErrorEnvelopeLeavesTheVersionAlone) {
    SignInRun run(false);
    ScopedLogCapture logs;
    // The pattern stops at the service root, so the fault meets the version probe and not the
    // token request that comes before it.
    run.online->script(".*/sharing/rest", {Fault::envelope(403, "No")});
    signin::_rb_phase2_authenticate(run.config, run.state, run.bc());
    EXPECT_EQ(run.state->server_version.get(), "");
    EXPECT_TRUE(logs->has_exact(logging::DEBUG, "Could not detect server version: embedded error reading portal info: code 403"));
}

// After sign-in on a Portal for ArcGIS the servers federated with it are read once, and their
// hosts (public and administrative) take the token; ArcGIS Online never asks. Every other host
// (all of them when the listing cannot be read) gets no portal token, and is named once; here none
// of them answers its rest/info, so none proves its federation either.
TEST(SignInFederatedServers, ListedHostsTakeTheTokenAfterSignIn) {
    // The public and the administrative address name different hosts. That the token is then
    // accepted for both shows that both fields of the entry are read.
    const json hosting = {{"id", "s1"}, {"name", "hosting"}, {"url", "{portal:server.localhost}/server"},
                          {"adminUrl", "https://admin.localhost:6443/arcgis"}, {"isHosted", true},
                          {"serverType", "ArcGIS"}, {"serverRole", "HOSTING_SERVER"}};
    // Also differs in having no role and isHosted false, yet the expected result is the same as
    // for the hosting server: being listed is what counts.
    const json older = {{"id", "s2"}, {"url", "https://server.localhost/server"},
                        {"adminURL", "https://admin.localhost:6443/arcgis"}, {"isHosted", false}};
    // The defaults let a case name just the fields in which it differs. In the ArcGIS Online case
    // warnings stays empty although no host takes the token: there it is withheld without a word.
    struct Case {
        std::string name;
        bool is_agol = false;
        json servers = json::array();
        std::vector<Fault> listing_faults;
        // Stays 1 in the cases where the listing is refused or unreadable: a failed read is not
        // repeated during the sign-in.
        std::size_t listing_reads = 1;
        std::vector<bool> taken;  // server.localhost, admin.localhost, other.localhost
        // Expected in the order in which the loop below asks for the hosts, since the comparison
        // is made on the whole vector.
        std::vector<std::string> warnings;
    } cases[] = {
        {.name = "hosting server listed", .servers = json::array({hosting}), .taken = {true, true, false},
         .warnings = {"Token withheld from other.localhost"}},
        {.name = "administrative address spelled adminURL", .servers = json::array({older}), .taken = {true, true, false},
         .warnings = {"Token withheld from other.localhost"}},
        {.name = "no servers", .taken = {false, false, false},
         .warnings = {"Token withheld from server.localhost", "Token withheld from admin.localhost",
                      "Token withheld from other.localhost"}},
        {.name = "listing refused", .servers = json::array({hosting}),
         .listing_faults = {Fault::envelope(403, "You do not have permissions to access this resource.")},
         .taken = {false, false, false},
         .warnings = {"Token withheld from server.localhost", "Token withheld from admin.localhost",
                      "Token withheld from other.localhost"}},
        {.name = "listing lost", .servers = json::array({hosting}), .listing_faults = {Fault::malformed_json()},
         .taken = {false, false, false},
         .warnings = {"Token withheld from server.localhost", "Token withheld from admin.localhost",
                      "Token withheld from other.localhost"}},
        {.name = "ArcGIS Online", .is_agol = true, .servers = json::array({hosting}), .listing_reads = 0,
         .taken = {false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInRun run(c.is_agol);
        run.online->with_org([&](vellumir::testing::FakeOrg& org) {
            org.self["isPortal"] = true;  // so that only the run's own setting tells ArcGIS Online apart
            org.servers = c.servers;
        });
        // An empty list of faults leaves the endpoint with its normal answer, so this line serves
        // the cases without a fault too.
        run.online->script(".*/portals/[^/]+/servers", c.listing_faults);
        ScopedLogCapture logs;
        signin::_rb_phase2_authenticate(run.config, run.state, run.bc());

        const auto reads = run.online->requests("/portals/[^/]+/servers");
        ASSERT_EQ(reads.size(), c.listing_reads);
        // ArcGIS Online makes no such read, so the first element must not be touched there.
        if (!reads.empty()) {
            EXPECT_EQ(reads[0].path, "/portal/sharing/rest/portals/ORG1/servers");
        }
        std::vector<bool> taken;
        // The order of the hosts must match the positions in Case::taken. The port changes between
        // the two https questions below, and the warning still comes once per host.
        for (const std::string host : {"server.localhost", "admin.localhost", "other.localhost"}) {
            // Asked twice: a host is named once however often it is refused.
            (void)token_for_url(*run.state, "https://" + host + ":6443/arcgis/rest/services?f=json");
            const auto choice = choose_token(*run.state, "https://" + host + "/server/rest/services");
            // Server would mean a token issued for that server alone, which needs proof of
            // federation. No host here gives one, so the choice can only be the portal's token or
            // none.
            EXPECT_NE(choice.kind, TokenChoice::Kind::Server);
            taken.push_back(choice.kind == TokenChoice::Kind::Portal);
            // Checked for every host, the listed ones included: being federated does not entitle a
            // host to the token over plain http.
            EXPECT_EQ(token_for_url(*run.state, "http://" + host + "/server/rest/services"), "");
        }
        EXPECT_EQ(taken, c.taken);
        // Each names its host's cause (here the read of rest/info that failed) after the host.
        std::vector<std::string> warned;
        // Cuts each warning at the first colon followed by a space, which leaves the fixed words
        // and the host. The cause after it depends on how the read failed and is not compared.
        for (const auto& w : logs->find("Token withheld from ", logging::WARNING)) warned.push_back(w.substr(0, w.find(": ")));
        EXPECT_EQ(warned, c.warnings);
        // Holds in the failing cases as well: without a listing fewer hosts get the token, but the
        // sign-in does not fail.
        EXPECT_TRUE(run.printed("Authentication successful."));
    }
}

// One referer per run, the one sign-in asked its token for: every generateToken request of the
// run (sign-in, renewal, a new connection, the diagnosis of a refused password and, on a Portal
// for ArcGIS, a federated server's token) asks for it with client=referer, and every request that
// carries a token names it in its Referer header: through the run's session (the token in the
// query, the URL or the form), a standalone discovery read, and a server's own token.
TEST(SignInReferer, EveryTokenOfTheRunIsAskedForAndSentWithTheSignInReferer) {
    struct Case {
        const char* name;
        bool is_agol;
        // Four are sign-in, renewal, new connection and diagnosis. On a Portal for ArcGIS the
        // federated server's own token makes the fifth.
        std::size_t token_requests;
    } cases[] = {{"ArcGIS Online", true, 4}, {"Portal for ArcGIS", false, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInRun run(c.is_agol);
        // Decided by the answers: no thread's sleep moves this clock, so no time limit of the
        // run's token calls passes while a loaded machine is slow to answer them. (On a plain
        // fake clock the refresh thread's slices alone run through a 300 s limit within a tenth
        // of a second of real time.)
        vellumir::testing::ScopedHeldWaiterClock clock;
        clock->hold_every_thread();
        auto& state = run.state;
        // The configured address exactly as written is the referer; the checks below compare it as
        // text, so a trailing slash or another spelling would already count as a difference.
        const std::string referer = run.config->portal_url;
        const std::string server_root = run.online->root_url("server.localhost") + "/server";
        if (!c.is_agol) {
            // The session has to reach the fake portal under the name server.localhost, which
            // stands for a host other than the portal's.
            state->session->add_resolve(run.online->resolve_entry("server.localhost"));
            run.online->with_org([](vellumir::testing::FakeOrg& org) { org.self["isPortal"] = true; });
            // With the listing refused, the host is not known as federated from sign-in on. The
            // server must prove it through its rest/info, and that leads to a token of its own
            // instead of the portal's.
            run.online->script(".*/portals/[^/]+/servers", {Fault::envelope(403, "You do not have permissions.")});
        }
        state->password = run.config->password;  // as phase 1 copies it, for the renewals
        signin::_rb_phase2_authenticate(run.config, state, run.bc());
        // From here on the token requests are provoked one after another: renewal, new connection,
        // diagnosis. Their number is what Case::token_requests counts, so another call added here
        // changes that number too.
        ASSERT_FALSE(auth::create_token(state, "test renewal", true, true).empty());
        ASSERT_TRUE(auth::reinstantiate_gis(state));
        // The wrong password differs from the configured one, so the recorded request can be told
        // apart as the diagnosis further down.
        EXPECT_TRUE(
            auth::diagnose_password_failure(run.config->portal_url, c.is_agol, "admin", "N0t-it", state->session).has_value());

        // Read after the renewal and the new connection, so that the requests below carry the
        // token the state holds now and not the first one.
        const auto token = state->global_token.get();
        const std::string self = run.config->portal_url + "/sharing/rest/community/self";
        // The token travels as a query parameter here, inside the address in the next call and in
        // the form of the post after that. The discovery read adds a fourth way, where the test
        // passes no token itself. These are the four reads that the count at the end expects as a
        // minimum.
        EXPECT_EQ(state->session->get(self, {{"f", "json"}, {"token", token}}).status, 200);
        EXPECT_EQ(state->session->get(self + "?f=json&token=" + url_encode(token)).status, 200);
        EXPECT_EQ(state->session->post(self, {{"f", "json"}, {"token", token}}).status, 200);
        EXPECT_EQ(discovery::detail::_rest_get(state, self, {{"f", "json"}}).status, 200);
        if (!c.is_agol) {
            // The server names the run's portal as its owner. That statement is what lets
            // token_for_url ask the portal for a server token instead of withholding one.
            run.online->add_route("GET", "/server/rest/info", [&](const FakeRequest&) {
                return FakeResponse::json({{"owningSystemUrl", run.config->portal_url}});
            }, false);
            // Added this late on purpose of order: the route refuses any token request that does
            // not name this server, so the sign-in, the renewal and the diagnosis must already be
            // over.
            run.online->add_route("POST", "/sharing/rest/generateToken", [&](const FakeRequest& r) {
                if (r.param_or("serverUrl", "") != server_root) return FakeResponse::error(400, "Unable to generate token.");
                return FakeResponse::json({{"token", run.online->issue_token("admin")}, {"expires", 0}});
            });
            run.online->add_route("GET", "/server/rest/services/Roads/FeatureServer", [](const FakeRequest&) {
                return FakeResponse::json({{"layers", json::array()}});
            });
            const std::string service = server_root + "/rest/services/Roads/FeatureServer";
            // The address of the service is enough: token_for_url works out the server root from
            // it, reads rest/info and asks the portal with serverUrl set to that root.
            const auto server_token = token_for_url(*state, service);
            ASSERT_FALSE(server_token.empty());
            EXPECT_EQ(state->session->get(service, {{"f", "json"}, {"token", server_token}}).status, 200);
        }

        std::vector<std::string> asked, carried;
        // Goes over every request the fake portal recorded, so requests that the test did not make
        // itself are held to the same rule.
        for (const auto& r : run.online->requests()) {
            const std::string what = r.method + " " + r.host + r.path;
            if (r.rest_path == "/sharing/rest/generateToken") {
                // The order of the questions matters: serverUrl marks a server token whatever else
                // is sent, then the wrong password marks the diagnosis, and the rest are requests
                // with the run's own password.
                asked.push_back(r.param("serverUrl") ? "server" : r.param_or("password", "") == "N0t-it" ? "diagnosis" : "password");
                EXPECT_EQ(r.param("client"), std::optional<std::string>("referer")) << what;
                EXPECT_EQ(r.param("referer"), std::optional<std::string>(referer)) << what;
            }
            // Requests without a token, such as the token requests, are not bound to the referer
            // by the check below.
            if (r.token.empty()) continue;
            carried.push_back(r.path);
            EXPECT_EQ(r.referer, referer) << what;
        }
        EXPECT_EQ(asked.size(), c.token_requests);
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "diagnosis"), 1);
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "server"), c.is_agol ? 0 : 1);
        // At least 4 and not exactly 4, because the sign-in and the new connection may read the
        // same address for themselves.
        EXPECT_GE(std::count_if(carried.begin(), carried.end(),
                                [](const std::string& path) { return path.ends_with("/sharing/rest/community/self"); }),
                  4);
        EXPECT_EQ(std::count(carried.begin(), carried.end(), "/server/rest/services/Roads/FeatureServer"), c.is_agol ? 0 : 1);
    }
}

TEST(SignInMissingCredentials, NeitherPasswordNorRefreshToken) {
    SignInRun run(true);
    // Without a password the sign-in takes the OAuth way, and there it finds no refresh token
    // either. This explains why the message speaks of OAuth although nothing in the configuration
    // asks for it.
    run.config->password = Secret();
    try {
        signin::_rb_phase2_authenticate(run.config, run.state, run.bc());
        FAIL();
    } catch (const GeneralRuntimeError& e) {
        EXPECT_STREQ(e.what(), "OAuth/SSO is enabled but no refresh token is available.\n\nFor GUI backups: Click "
                               "'Authorize...' to sign in before starting.\nFor scheduled backups: Re-authorize the "
                               "schedule in the GUI.");
    }
}

// ---- OAuth ----

TEST(SignInOAuth, RotatedRefreshTokenIsPersistedToTheSecretService) {
    VELLUMIR_REQUIRE_SECRET_SERVICE();
    SignInRun run(true);
    vellumir::testing::TempDir dir;
    set_schedules_path(dir / "schedules.json");
    // Puts the path back even when an ASSERT returns early. Declared after dir, it is destroyed
    // first, so the path no longer points into the temporary directory when that goes.
    struct Restore {
        ~Restore() { set_schedules_path({}); }
    } restore;
    // The secret service outlasts the test, so a fixed id could meet an entry left by another run.
    std::random_device rd;
    const auto schedule_id = "signin-" + std::to_string(rd());
    // The schedule has to exist before the sign-in, which writes the new token into its record;
    // the checks below read it back from there.
    ScheduleStore(get_schedules_path()).update(SavedSchedule{{"id", schedule_id}, {"name", "Nightly"}});

    run.config->password = Secret();
    run.config->oauth_refresh_token = Secret(vellumir::testing::kStoredRefreshToken);
    run.config->oauth_client_id = Secret(vellumir::testing::kClientId);
    run.config->schedule_id = schedule_id;
    // The portal now hands out a new refresh token when the old one is used. A run that kept only
    // the old one could not sign in the next time, hence the checks of both stores.
    run.online->set_refresh_token_rotation(true);
    ScopedLogCapture logs;
    signin::_rb_phase2_authenticate(run.config, run.state, run.bc());

    const auto rotated = run.state->refresh_token.get();
    // Guards the checks that follow: had the token not changed, finding it in the stores would not
    // show that a new one was saved.
    EXPECT_NE(rotated, vellumir::testing::kStoredRefreshToken);
    // The new token is kept twice, in the secret service under the schedule's id and encrypted in
    // the schedule file, and both must hold the same value.
    EXPECT_EQ(get_secret("Vellumir_OAuth_" + schedule_id, "refresh_token"), rotated);
    const auto saved = ScheduleStore(get_schedules_path()).get(schedule_id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(decrypt_credential(saved->at("encrypted_oauth_refresh_token").get<std::string>()), rotated);
    // The refresh token in this record must be the new one. With the old one in it, a later
    // renewal would present a token that has been replaced.
    EXPECT_EQ(run.state->init_token.get(), (json{{"client_id", vellumir::testing::kClientId},
                                                 {"refresh_token", rotated},
                                                 {"access_token", run.state->gis.get()->token()}}));
    // Compares the pointers: the state shares the run's configuration object and does not hold a
    // copy.
    EXPECT_EQ(run.state->_config, run.config);
    EXPECT_GT(run.state->expires_at.load(), 0.0);
    EXPECT_EQ(run.state->global_token.get(), run.state->gis.get()->token());
    ASSERT_TRUE(run.state->_refresh_thread);
    EXPECT_EQ(run.everything_said(*logs).find(rotated), std::string::npos);
    // Removes the entry that the sign-in wrote, as nothing else in the test would take it away.
    delete_secret("Vellumir_OAuth_" + schedule_id, "refresh_token");
}

// Runs the same sign-in twice: a lost connection is worth a second attempt, while a token the
// portal has judged invalid stays invalid, so asking again would only cost 10 s.
TEST(SignInOAuth, TransientFailureRetriesOnceAndARefusalDoesNot) {
    for (const bool transient : {true, false}) {
        SCOPED_TRACE(transient);
        SignInRun run(true);
        ScopedFakeClock clock;
        run.config->password = Secret();
        run.config->oauth_refresh_token = Secret(transient ? vellumir::testing::kStoredRefreshToken : "revoked");
        run.config->oauth_client_id = Secret(vellumir::testing::kClientId);
        if (transient) run.online->script(".*/oauth2/token", {Fault::drop()});
        if (transient) {
            signin::_rb_phase2_authenticate(run.config, run.state, run.bc());
            const auto grants = run.online->requests("oauth2/token");
            // Counts just the refresh_token grants, so a request with another grant type at the
            // same endpoint would not disturb the number: the dropped one and its repetition make
            // 2.
            EXPECT_EQ(std::count_if(grants.begin(), grants.end(),
                                    [](const FakeRequest& r) { return r.param_or("grant_type", "") == "refresh_token"; }),
                      2);
            EXPECT_TRUE(run.printed("Retrying in 10 seconds..."));
        } else {
            try {
                signin::_rb_phase2_authenticate(run.config, run.state, run.bc());
                FAIL();
            } catch (const GeneralRuntimeError& e) {
                EXPECT_EQ(std::string(e.what()).rfind("OAuth authentication failed: OAuth refresh token is expired or invalid.", 0), 0u)
                    << e.what();
                // The advice must come at the very end, after the portal's reason, which is
                // checked by its beginning above.
                EXPECT_TRUE(std::string(e.what()).ends_with(
                    "\n\nThe stored refresh token may have expired. Please re-authorize this schedule in the GUI."));
            }
            EXPECT_EQ(run.online->requests("oauth2/token").size(), 1u);
        }
    }
}

// One refusal (429 or 503) of the token request at sign-in: the second attempt comes after the
// longer of the usual 10 s and the wait the portal asked (held to 300 s), and the run signs in.
struct SignInRefusal {
    vellumir::testing::RefusalCase refusal;
    bool oauth;
};
// googletest finds this by argument type and prints the short name instead of the raw bytes of the
// struct when a case fails.
void PrintTo(const SignInRefusal& c, std::ostream* os) { *os << (c.oauth ? "oauth_" : "password_") << c.refusal.name; }

class SignInRefusals : public ::testing::TestWithParam<SignInRefusal> {};

TEST_P(SignInRefusals, OneRefusalIsWaitedOutAndTheRunSignsIn) {
    SignInRun run(true);
    ScopedFakeClock clock;
    // Read once the fake clock is installed and before any refusal, because expect_waited judges
    // the arrivals against this starting time.
    const double start = wall_now();
    // Shared, because the scripted faults keep using it when requests arrive, apart from this
    // function's own reading of it.
    auto arrivals = std::make_shared<vellumir::testing::Arrivals>();
    std::string endpoint = ".*/generateToken";
    if (GetParam().oauth) {
        run.config->password = Secret();
        run.config->oauth_refresh_token = Secret(vellumir::testing::kStoredRefreshToken);
        run.config->oauth_client_id = Secret(vellumir::testing::kClientId);
        endpoint = ".*/oauth2/token";
    }
    run.online->script(endpoint, vellumir::testing::refused(GetParam().refusal, 1, arrivals));
    signin::_rb_phase2_authenticate(run.config, run.state, run.bc());
    EXPECT_TRUE(run.printed("Authentication successful."));
    // One refused request and one accepted. A third would mean that a refusal was answered with
    // more than one new request.
    ASSERT_EQ(arrivals->times().size(), 2u);
    // 10 is the usual wait in seconds. A portal asking for 25 s is thus given 25 s, one asking for
    // 4 s still gets 10 s, and one asking for 900 s is cut to 300 s.
    vellumir::testing::expect_waited(GetParam().refusal, arrivals->times(), 10, start);
}

// Makes two parameters of each refusal, one for each way of signing in.
std::vector<SignInRefusal> sign_in_refusals() {
    std::vector<SignInRefusal> out;
    for (const auto& c : vellumir::testing::refusal_cases()) {
        out.push_back({c, false});
        out.push_back({c, true});
    }
    return out;
}

// googletest needs unique test names made of letters, digits and underscores. The prefix separates
// the two parameters that share a refusal name.
INSTANTIATE_TEST_SUITE_P(SignIn, SignInRefusals, ::testing::ValuesIn(sign_in_refusals()), [](const auto& info) {
    return std::string(info.param.oauth ? "oauth_" : "password_") + info.param.refusal.name;
});

// The issue's night: one 429 asking 25 s at the password sign-in is one wait of 25 s, within the
// first attempt. The waits are read from the requests' arrivals on the clock: the refresh thread
// the sign-in starts sleeps on the same clock.
TEST(SignInPassword, ATooManyRequestsAnswerIsOneWaitOfWhatItAsked) {
    SignInRun run(false);
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    auto arrivals = std::make_shared<vellumir::testing::Arrivals>();
    // The successful answer is scripted as well, for the sake of its callback: without it the
    // second arrival would not be noted and the gap could not be measured.
    run.online->script(".*/generateToken",
                       {Fault::status(429).retry_after("25").after([arrivals] { arrivals->note(); }),
                        Fault::ok().after([arrivals] { arrivals->note(); })});
    signin::_rb_phase2_authenticate(run.config, run.state, run.bc());
    // Ends the refresh thread before the arrivals are read, so it can neither add a request nor
    // move the clock during the checks.
    run.stop_refreshing();
    EXPECT_TRUE(run.printed("Authentication successful."));
    EXPECT_FALSE(run.printed("Connection failed"));
    const auto times = arrivals->times();
    ASSERT_EQ(times.size(), 2u);
    // A gap from 25 s up to but not including 26 s proves a single wait. With the second attempt's
    // own 10 s added it would be 35 s.
    EXPECT_GE(times[1] - times[0], 25);
    EXPECT_LT(times[1] - times[0], 26);  // one wait, not the second attempt's besides
    EXPECT_TRUE(logs->any_contains(
        "/sharing/rest/generateToken: the portal refused with HTTP 429 and asked to wait 25 s; asking again in 25 s."))
        << logs->all();
}

// A portal that refuses each request of the sign-in twice (429, then 503, each asking 25 s):
// every request is asked again after the wait within one attempt, and the run signs in.
TEST(SignInPassword, EachRequestRefusedTwiceIsRiddenOutWithinTheAttempt) {
    SignInRun run(false);
    ScopedFakeClock clock;
    // One list per endpoint, because the gaps only make sense between requests for the same thing.
    std::map<std::string, std::shared_ptr<vellumir::testing::Arrivals>> arrivals;
    for (const std::string endpoint : {"generateToken", "portals/self", "community/self"}) {
        // Map entry and local variable share one object. The lambda below copies the pointer, so
        // the faults can still use it after this pass of the loop has ended.
        auto noted = arrivals[endpoint] = std::make_shared<vellumir::testing::Arrivals>();
        const auto note = [noted] { noted->note(); };
        // Three scripted answers per endpoint: two refusals and a success. They give three
        // arrivals and two waits of 25 s, so 50 s for each endpoint.
        run.online->script(".*/" + endpoint, {Fault::status(429).retry_after("25").after(note),
                                              Fault::status(503).retry_after("25").after(note), Fault::ok().after(note)});
    }
    signin::_rb_phase2_authenticate(run.config, run.state, run.bc());
    run.stop_refreshing();
    EXPECT_TRUE(run.printed("Authentication successful."));
    EXPECT_FALSE(run.printed("Authentication failed"));
    for (const auto& [endpoint, noted] : arrivals) {
        SCOPED_TRACE(endpoint);
        const auto times = noted->times();
        ASSERT_EQ(times.size(), 3u);
        // Starts at 1 because each step looks back at the arrival before it: with three arrivals n
        // is 1 and then 2.
        for (std::size_t n = 1; n < times.size(); ++n) {
            EXPECT_GE(times[n] - times[n - 1], 25);
            EXPECT_LT(times[n] - times[n - 1], 26);
        }
    }
    // Signed in, the run's own calls judge a refusal by their own rules: raised at once.
    run.online->script(".*/community/self", {Fault::status(429).retry_after("25")});
    // Had the client waited and asked again, the single scripted refusal would have been used up,
    // the second answer would have been normal and nothing would be thrown.
    EXPECT_THROW(run.state->gis.get()->rest_get("community/self"), PortalError);
}

// ---- Account capabilities and run scope ----

// community/self answers `self` for every signed-in caller.
void answer_self(OnlinePortal& online, json self) {
    // The lambda keeps its own copy of the answer, as it is called long after this function
    // returns. The client's user object comes from the same address, so a test that wants the
    // fake's own user there must read it with me() first.
    online->add_route("GET", ".*/community/self", [self](const FakeRequest&) { return FakeResponse::json(self); });
}

// One answer about the signed-in account and the condensed result expected from it. The user
// object matters only where the answer itself cannot be used.
struct CapabilityCase {
    const char* name;
    json self;                 // the community/self answer; null: the read fails
    // A null pointer leaves the key out of the user object altogether, which is different from an
    // empty role.
    const char* api_role;      // the user object's role, for the fallback
    const char* api_role_id;
    std::optional<bool> is_default_admin;  // none: no role could be read
    // True only when the answer brought a real list of privileges. An administrator without a list
    // can do everything by role and still counts as not verified.
    bool privileges_verified;
    // Three states: yes, no, and none for not known. None must not be read as no, since nothing
    // was learned about the privilege.
    std::optional<bool> view_items, view_users, view_groups, update_items;
    bool can_run;
    // Filled only from a verified list. Where the privileges are unknown it stays empty even
    // though the backup cannot run, so an empty list alone does not mean that nothing is lacking.
    std::vector<std::string> missing;
};
void PrintTo(const CapabilityCase& c, std::ostream* os) { *os << c.name; }

// The order counts: missing privileges are reported in this order and compared as a vector, so an
// account without the second and the fourth is expected to lack viewUsers first and updateItems
// after it.
const std::vector<std::string> kAllFour = {"portal:admin:viewItems", "portal:admin:viewUsers", "portal:admin:viewGroups",
                                           "portal:admin:updateItems"};

class AccountCapabilitiesTable : public ::testing::TestWithParam<CapabilityCase> {};

// Calls the reading step directly, without a sign-in: the client is built from an issued token and
// the user object by hand, so answer and fallback can be chosen independently.
TEST_P(AccountCapabilitiesTable, CondensesTheAnswer) {
    const auto& c = GetParam();
    OnlinePortal online;
    auto state = online.make_state(false);
    PortalClientOptions options;
    options.session = state->session;
    state->gis.set(PortalClient::from_token(online.portal_url(), online->issue_token("admin"), options));
    // One failing answer is enough, because the read is not repeated after a 500; the result then
    // rests on the user object built below.
    if (c.self.is_null())
        online->script(".*/community/self", {Fault::status(500)});
    else
        answer_self(online, c.self);
    PortalUser user;
    user.username = "someone";
    user.raw = json::object();
    if (c.api_role) user.raw["role"] = c.api_role;
    if (c.api_role_id) user.raw["roleId"] = c.api_role_id;

    const auto caps = _read_account_capabilities(state, user);
    EXPECT_EQ(caps.is_default_admin, c.is_default_admin);
    EXPECT_EQ(caps.privileges_verified, c.privileges_verified);
    EXPECT_EQ(caps.can_view_all_org_items, c.view_items);
    EXPECT_EQ(caps.can_view_all_org_users, c.view_users);
    EXPECT_EQ(caps.can_view_all_org_groups, c.view_groups);
    EXPECT_EQ(caps.can_update_org_items, c.update_items);
    EXPECT_EQ(caps.can_run_org_backup, c.can_run);
    EXPECT_EQ(caps.missing_org_backup_privileges, c.missing);
    // A custom administrator can run the organization backup without being the built-in one. With
    // all four privileges and role id r1 that is true; for org_admin it is false. An unknown role
    // also passes the comparison with true, but there can_run is already false.
    EXPECT_EQ(caps.is_custom_admin(), c.can_run && c.is_default_admin != true);
}

using B = std::optional<bool>;
// The role id outranks the role: org_admin with id r1 is not the built-in administrator, and
// "Administrator" with id org_admin is. An empty id counts as none. List entries that are not
// text, such as 7 and null, are passed over, while a privileges value that is no list verifies
// nothing. An empty error member is ignored, but a filled one makes the whole answer unusable, so
// its org_admin gives way to the user object's org_user.
INSTANTIATE_TEST_SUITE_P(
    Answers, AccountCapabilitiesTable,
    ::testing::Values(
        CapabilityCase{"admin_without_list", json{{"role", "org_admin"}}, nullptr, nullptr, true, false, true, true, true,
                       true, true, {}},
        CapabilityCase{"admin_empty_list", json{{"role", "org_admin"}, {"roleId", "org_admin"}, {"privileges", json::array()}},
                       nullptr, nullptr, true, true, true, true, true, true, true, {}},
        CapabilityCase{"custom_role_all_four", json{{"role", "org_admin"}, {"roleId", "r1"}, {"privileges", kAllFour}},
                       nullptr, nullptr, false, true, true, true, true, true, true, {}},
        CapabilityCase{"custom_role_two_of_four",
                       json{{"role", "org_user"}, {"roleId", "r2"},
                            {"privileges", {"portal:admin:viewItems", "portal:admin:viewGroups", 7, nullptr}}},
                       nullptr, nullptr, false, true, true, false, true, false, false,
                       {"portal:admin:viewUsers", "portal:admin:updateItems"}},
        CapabilityCase{"privileges_as_text", json{{"role", "org_user"}, {"privileges", "portal:admin:viewItems"}}, nullptr,
                       nullptr, false, false, B{}, B{}, B{}, B{}, false, {}},
        CapabilityCase{"empty_role_id_counts_as_absent", json{{"role", "org_admin"}, {"roleId", ""}, {"error", {}}}, nullptr,
                       nullptr, true, false, true, true, true, true, true, {}},
        CapabilityCase{"true_error_member_falls_back", json{{"role", "org_admin"}, {"error", {{"code", 403}}}}, "org_user",
                       nullptr, false, false, B{}, B{}, B{}, B{}, false, {}},
        CapabilityCase{"read_fails_user_object_admin_by_id", json(nullptr), "Administrator", "org_admin", true, false, B{},
                       B{}, B{}, B{}, true, {}},
        CapabilityCase{"read_fails_custom_id", json(nullptr), "org_admin", "custom7", false, false, B{}, B{}, B{}, B{}, false,
                       {}},
        CapabilityCase{"read_fails_user_object_names_no_role", json(nullptr), nullptr, nullptr, B{}, false, B{}, B{}, B{},
                       B{}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A configuration and an account answer on one side, and on the other everything the role check
// changes or says: label, scope, console line, warning and advisory.
struct ScopeCase {
    const char* name;
    bool configured_nonadmin;
    bool include_group_shared;
    json self;  // null: the read fails (the user object says org_user)
    // Starts with a space, since it is appended directly to the user name on the console and in
    // the status.
    std::string label;
    // Means that the check itself narrowed the run. A run configured for own content from the
    // start has the same label but is not demoted, and its owner filter stays as it was.
    bool demoted;
    std::string detail_fragment;  // on the "[!]" line; empty: no such line
    // Set when the privileges could not be verified. A role known to lack privileges also demotes
    // the run, but as a settled fact it gets the console line without this warning.
    bool scope_warning;
    bool advisory;
};
void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.name; }

class RunScope : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(RunScope, DecidesAndLabelsTheRun) {
    const auto& c = GetParam();
    SignInRun run(false);
    run.config->nonadmin_version = c.configured_nonadmin;
    run.config->include_group_shared = c.include_group_shared;
    // Two names that are not the signed-in user, so both outcomes show: a demoted run must replace
    // them with alice, any other must leave them alone.
    run.config->owner_filter = "someone,else";
    PortalClientOptions options;
    options.session = run.state->session;
    auto gis = std::make_shared<PortalClient>(run.online.portal_url(), "alice", "alice-pw-7", options);
    run.state->gis.set(gis);
    gis->me();  // the user object: read before community/self is scripted below
    run.config->username = "alice";
    // Forgets the requests made by me() above, so that the last check of this test counts only
    // what the role check itself asked.
    run.online->clear_requests();
    if (c.self.is_null())
        run.online->script(".*/community/self", {Fault::status(500)});
    else
        answer_self(run.online, c.self);
    // Keeps the label passed to set_username and ignores the rest, so the name sent to the status
    // can be compared with the printed one.
    struct Writer : StatusWriter {
        std::string label;
        void set_backup_dir(const std::string&, const std::string&) override {}
        void set_username(const std::string& l) override { label = l; }
        void update(const std::optional<std::string>&, const std::optional<std::string>&,
                    const std::optional<std::string>&) override {}
    };
    auto writer = std::make_shared<Writer>();
    run.state->status_writer = writer;
    // Gives the results log a first entry, so the test can tell whether the warning was put in
    // front of it or merely appended.
    run.state->results_log.push_back("first chunk");

    _rb_check_admin_role(run.config, run.state);

    EXPECT_TRUE(run.printed("Running as: alice" + c.label));
    EXPECT_EQ(writer->label, "alice" + c.label);
    EXPECT_EQ(run.config->nonadmin_version, c.demoted || c.configured_nonadmin);
    EXPECT_EQ(run.config->owner_filter, c.demoted ? "alice" : "someone,else");
    const auto lines = run.lines();
    // The message begins with its own newline, which is part of the line as captured and so
    // belongs in the prefix searched for.
    const auto bang = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("\n[!] ", 0) == 0; });
    if (c.detail_fragment.empty()) {
        EXPECT_EQ(bang, lines.end());
    } else {
        // Must be an ASSERT: the lines after it dereference the iterator.
        ASSERT_NE(bang, lines.end());
        EXPECT_NE(bang->find(c.detail_fragment), std::string::npos) << *bang;
        EXPECT_NE(bang->find(c.include_group_shared ? " Items owned by this user and items shared with groups"
                                                    : " Only items owned by this user will be backed up."),
                  std::string::npos);
    }
    EXPECT_EQ(!run.state->scope_demotion_warning.get().empty(), c.scope_warning);
    // Without a warning the front entry is still the one put in above. With one, the warning
    // stands ahead of it, so a reader of the results meets it first.
    EXPECT_EQ(run.state->results_log.front().rfind("WARNING: ", 0) == 0, c.scope_warning);
    EXPECT_EQ(run.state->discovery_advisories.size(), c.advisory ? 1u : 0u);
    // When own content was configured the privileges make no difference, so no request is spent on
    // them and the capabilities stay unset.
    if (c.configured_nonadmin) {
        EXPECT_EQ(run.state->account_capabilities, nullptr);
        EXPECT_TRUE(run.online->requests("community/self").empty()) << "no lookup for an own-content run";
    }
}

// In missing_privileges the role has viewItems and viewGroups, so the line names the two others in
// words: organization members for viewUsers, organization content for updateItems. The custom
// administrator keeps the organization scope but gets an advisory, which the built-in one does
// not.
INSTANTIATE_TEST_SUITE_P(
    Decisions, RunScope,
    ::testing::Values(
        ScopeCase{"builtin_admin", false, false, json{{"role", "org_admin"}}, " (Admin)", false, "", false, false},
        ScopeCase{"custom_admin", false, false, json{{"role", "org_user"}, {"roleId", "r1"}, {"privileges", kAllFour}},
                  " (Custom Admin)", false, "", false, true},
        ScopeCase{"missing_privileges", false, false,
                  json{{"role", "org_user"}, {"privileges", {"portal:admin:viewItems", "portal:admin:viewGroups"}}},
                  " (Non-Admin)", true, " Its role is missing: View all organization members, Update organization content.",
                  false, false},
        ScopeCase{"unverified_with_groups", false, true, json{{"role", "org_user"}}, " (Non-Admin)", true,
                  " The Vellumir could not verify the role's organization-wide privileges.", true, false},
        ScopeCase{"read_fails_plain_member", false, false, json(nullptr), " (Non-Admin)", true,
                  " The Vellumir could not verify", true, false},
        ScopeCase{"configured_own_content", true, false, json{{"role", "org_admin"}}, " (Non-Admin)", false, "", false,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// The signed-in user's record refused twice (429 or 503, Retry-After in each form), whether it is
// the user object or the privilege read: asked again no sooner than the portal asked (or 5 s), and
// the run keeps its organization scope.
struct ScopeRefusal {
    vellumir::testing::RefusalCase refusal;
    bool user_object;  // the refusals meet the user object; else the privilege read after it
};
void PrintTo(const ScopeRefusal& c, std::ostream* os) { *os << (c.user_object ? "user_" : "privileges_") << c.refusal.name; }

class RunScopeRefusals : public ::testing::TestWithParam<ScopeRefusal> {};

// A refusal says nothing about the role. If it were taken for a failed read, the privileges would
// count as unverified and the run would shrink to alice's own items.
TEST_P(RunScopeRefusals, TheReadIsWaitedOutAndTheRunStaysOrganizationWide) {
    const auto& c = GetParam();
    SignInRun run(false);
    ScopedFakeClock clock;
    PortalClientOptions options;
    options.session = run.state->session;
    auto gis = std::make_shared<PortalClient>(run.online.portal_url(), "alice", "alice-pw-7", options);
    run.state->gis.set(gis);
    run.config->username = "alice";
    // Names the user too, because when the user object has not been read before, this one answer
    // serves both reads.
    answer_self(run.online, json{{"username", "alice"}, {"role", "org_user"}, {"roleId", "r1"}, {"privileges", kAllFour}});
    // Decides which read meets the refusals: with the user object already kept, the next request
    // to this address is the privilege read; otherwise it is the user object.
    if (!c.user_object) gis->me();  // the user object read and kept before the refusals
    const double start = wall_now();
    auto arrivals = std::make_shared<vellumir::testing::Arrivals>();
    run.online->script(".*/community/self", vellumir::testing::refused(c.refusal, 2, arrivals));
    _rb_check_admin_role(run.config, run.state);
    EXPECT_TRUE(run.printed("Running as: alice (Custom Admin)"));
    EXPECT_FALSE(run.config->nonadmin_version);
    ASSERT_NE(run.state->account_capabilities, nullptr);
    EXPECT_TRUE(run.state->account_capabilities->privileges_verified);
    // Two refusals and the answer that ends them. In the user object case the privilege read comes
    // later and is no longer scripted, so it is not noted.
    ASSERT_EQ(arrivals->times().size(), 3u);
    // The usual wait is 5 s here, against 10 s between attempts at the sign-in.
    vellumir::testing::expect_waited(c.refusal, arrivals->times(), 5, start);
}

std::vector<ScopeRefusal> scope_refusals() {
    std::vector<ScopeRefusal> out;
    for (const auto& c : vellumir::testing::refusal_cases()) {
        out.push_back({c, true});
        out.push_back({c, false});
    }
    return out;
}

// The prefix keeps the names unique, as each refusal appears once for either read.
INSTANTIATE_TEST_SUITE_P(SignIn, RunScopeRefusals, ::testing::ValuesIn(scope_refusals()), [](const auto& info) {
    return std::string(info.param.user_object ? "user_" : "privileges_") + info.param.refusal.name;
});

// The answer holds a role but no list of privileges, so they count as unverified and the run is
// demoted. The stored warning must name shared items as well, since include_group_shared widens
// what the demoted run still covers.
TEST(RunScopeWarning, UnverifiedDemotionNamesGroupSharing) {
    SignInRun run(false);
    run.config->include_group_shared = true;
    PortalClientOptions options;
    options.session = run.state->session;
    run.state->gis.set(std::make_shared<PortalClient>(run.online.portal_url(), "alice", "alice-pw-7", options));
    run.config->username = "alice";
    answer_self(run.online, json{{"role", "org_user"}});
    _rb_check_admin_role(run.config, run.state);
    EXPECT_EQ(run.state->scope_demotion_warning.get(),
              "Organization-wide privileges for alice could not be verified because the privilege check did not "
              "complete, so this run backed up only items owned by this user and items shared with groups they are a "
              "member of. If this account normally runs organization backups, this run covered less than usual.");
}

// Differs from unverified privileges, which demote the run: when not even the user can be read,
// the configured scope is kept and the doubt goes to the log, the results and the stored warning.
TEST(RunScopeWarning, FailedRoleCheckKeepsTheScopeButSaysSo) {
    SignInRun run(false);
    ScopedLogCapture logs;
    // No portal connection at all: the user object cannot be read.
    _rb_check_admin_role(run.config, run.state);
    EXPECT_FALSE(run.config->nonadmin_version);
    EXPECT_EQ(logs->at(logging::WARNING).size(), 1u);
    EXPECT_EQ(logs->at(logging::WARNING).at(0).rfind("Could not check user role: ", 0), 0u);
    // Must stop the test if the log is empty, because front() on an empty container is undefined.
    ASSERT_FALSE(run.state->results_log.empty());
    EXPECT_NE(run.state->results_log.front().find("could not be verified"), std::string::npos);
    EXPECT_FALSE(run.state->scope_demotion_warning.get().empty());
}

}  // namespace
}  // namespace vellumir::conductor
