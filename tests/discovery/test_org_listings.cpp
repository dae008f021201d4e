// The organization user and group listings against the fake portal over HTTP: the per-try case
// table, whole-listing retries, the page cap, system users, a token that expires mid-listing
// and a large organization.

#include "discovery_fixture.hpp"

#include "companions/runtime/errors.hpp"

#include <fmt/format.h>

#include <chrono>

namespace vellumir::testing {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

const char* const kUsersPath = "/sharing/rest/portals/self/users";
const char* const kGroupsPath = "/sharing/rest/community/groups";

// Collects the phases shown while a listing waits. The mutex guards the writing side; the tests
// read phases directly, after the listing has returned.
struct StatusRecorder : StatusWriter {
    std::mutex mutex;
    std::vector<std::string> phases;
    void set_backup_dir(const std::string&, const std::string&) override {}
    void set_username(const std::string&) override {}
    void update(const std::optional<std::string>& phase, const std::optional<std::string>&,
                const std::optional<std::string>&) override {
        std::lock_guard lock(mutex);
        phases.push_back(phase.value_or(""));
    }
};

// Shared setup of a signed-in state against a local portal with 150 users and 150 groups, which
// makes two pages of 100 and 50. The members are public because run_try_cases is a free function
// that works on them.
class ListingTest : public ::testing::Test {
public:
    void SetUp() override {
        fakes.set_users(RecordSource::generated(150, OrgListingFakes::user_record));
        fakes.set_groups(RecordSource::generated(150, OrgListingFakes::group_record));
        state = signed_in_state(portal);
        state->org_id = "Org0123456789abc";
        console = std::make_unique<Console>(*state);
        status = std::make_shared<StatusRecorder>();
        state->status_writer = status;
        // The tunables are shared by the whole process. The copy is put back in TearDown, so a
        // test may change them without affecting the next one.
        saved = dd::tunables();
    }
    void TearDown() override { dd::tunables() = saved; }

    // Runs one full listing and gives back its length; whatever the listing throws passes through
    // to the test.
    std::size_t list(bool users) {
        return users ? dd::_list_org_users_via_rest(state).size() : dd::_list_org_groups_via_rest(state).size();
    }

    ScopedFakeClock clock;
    ScopedLogCapture logs;
    // Fresh connections only: how often a dropped answer counts must not depend on reuse.
    FakePortal portal{admin_org(), FakePortal::Options{.keep_alive = false}};
    // Built from the portal, so it has to stay declared after it: members are constructed in the
    // order of their declaration.
    OrgListingFakes fakes{portal};
    std::shared_ptr<BackupState> state;
    // Declared after state and so destroyed before it, which matters because it is built on
    // *state.
    std::unique_ptr<Console> console;
    std::shared_ptr<StatusRecorder> status;
    dd::Tunables saved;
};

// What one scripted start of page 1 leads to, for each listing.
struct TryCase {
    const char* name;
    // Served one per request, in order. Once they are used up the portal answers normally, which
    // is how the cases can still end with a complete list.
    std::vector<Fault> faults;
    double user_wait;       // fake seconds slept in all (the 2 s pause and the 60 s outer wait included)
    // Differs from user_wait in one case only: a body that is not JSON is tried again after 5
    // seconds for users, but fails the whole group enumeration.
    double group_wait;
    // How many new tokens the case should ask for. Only error envelopes with a token or permission
    // code lead to one; the same codes as an HTTP status do not.
    std::size_t renewals;
    std::string user_failure;   // the summary of a failed first enumeration; empty: none failed
    std::string group_failure;
    // The page limit of the case that waits one out; the others keep the full limit, which no
    // answer reaches on a loaded machine.
    double page_timeout = 0;
};

// The waits of 503 fit a back-off that starts at 10 and doubles up to a cap of 300:
// 10+20+40+80+160 is 310, and a sixth wait of 300 makes 610. So there is a wait after the last try
// too, before the 60 of the outer loop. A longer Retry-After replaces the back-off and a shorter
// one does not, while for 429 a value of 900 is cut to 300 and 0 becomes 1.
std::vector<TryCase> try_cases() {
    auto six = [](Fault f) { return std::vector<Fault>(6, f); };
    // The token error comes on the sixth and last try: the token is renewed, yet no try is left to
    // use it, so the page still fails. The waits are 310, then 2 instead of 300.
    std::vector<Fault> late_renewal(5, Fault::status(503));
    late_renewal.push_back(Fault::invalid_token());
    // The renewal uses up one of the six tries. The five that follow wait 20+40+80+160+300, which
    // is 600, after the 2 second pause.
    std::vector<Fault> early_renewal{Fault::invalid_token()};
    early_renewal.insert(early_renewal.end(), 5, Fault::status(503));
    const std::string gave_up = "page 1: gave up after 6 attempts";
    return {
        {"429 Retry-After 0", {Fault::status(429).retry_after("0")}, 1, 1, 0, "", ""},
        {"429 Retry-After 900", {Fault::status(429).retry_after("900")}, 300, 300, 0, "", ""},
        {"429 Retry-After date", {Fault::status(429).retry_after("Wed, 21 Oct 2015 07:28:00 GMT")}, 60, 60, 0, "", ""},
        // A date still ahead is waited for, up to the cap.
        {"429 Retry-After date ahead", {Fault::status(429).retry_after("Fri, 01 Jan 2100 00:00:00 GMT")}, 300, 300, 0, "",
         ""},
        {"503 Retry-After longer than the back-off", {Fault::status(503).retry_after("120")}, 120, 120, 0, "", ""},
        {"503 Retry-After shorter than the back-off", {Fault::status(503).retry_after("3")}, 10, 10, 0, "", ""},
        {"429 without Retry-After", {Fault::status(429)}, 60, 60, 0, "", ""},
        {"500", {Fault::status(500)}, 10, 10, 0, "", ""},
        {"503", {Fault::status(503)}, 10, 10, 0, "", ""},
        {"404", {Fault::status(404)}, 5, 5, 0, "", ""},
        {"HTTP 401 is not renewed", {Fault::status(401)}, 5, 5, 0, "", ""},
        {"HTTP 403 is not renewed", {Fault::status(403)}, 5, 5, 0, "", ""},
        {"body not JSON", {Fault::malformed_json()}, 5, 60, 0, "", "page 1: non-JSON response; " + gave_up},
        {"envelope 498", {Fault::invalid_token()}, 2, 2, 1, "", ""},
        {"envelope 499", {Fault::token_required()}, 2, 2, 1, "", ""},
        {"envelope 401", {Fault::envelope(401, "Unauthorized")}, 2, 2, 1, "", ""},
        {"envelope 403", {Fault::envelope(403, "Forbidden")}, 2, 2, 1, "", ""},
        {"embedded rate limit", {Fault::envelope(429, "Too Many Requests")}, 10, 10, 0, "", ""},
        {"embedded rate limit in mixed case", {Fault::envelope(0, "tOo MaNy ReQuEsTs")}, 10, 10, 0, "", ""},
        {"other envelope", {Fault::envelope(400, "Invalid query")}, 60, 60, 0, "page 1: Invalid query; " + gave_up,
         "page 1: Invalid query; " + gave_up},
        {"other envelope without message", {Fault::envelope(400, "")}, 60, 60, 0, "page 1: code 400; " + gave_up,
         "page 1: code 400; " + gave_up},
        {"JSON null body", {Fault::status(200).body("null")}, 60, 60, 0, gave_up, gave_up},
        {"time-out", {Fault::delay(20000ms)}, 10, 10, 0, "", "", 2.0},
        {"network error", {Fault::drop()}, 10, 10, 0, "", ""},
        {"503 on all six tries", six(Fault::status(503)), 610 + 60, 610 + 60, 0, gave_up, gave_up},
        {"401 on all six tries", six(Fault::status(401)), 75 + 60, 75 + 60, 0, gave_up, gave_up},
        {"498 on the sixth try", late_renewal, 310 + 2 + 60, 310 + 2 + 60, 1, gave_up, gave_up},
        {"498 then five 503", early_renewal, 2 + 600 + 60, 2 + 600 + 60, 1, gave_up, gave_up},
    };
}

// The cases share one fixture, whose clock and console keep growing, so each case looks only at
// what was added since its start.
void run_try_cases(ListingTest& t, FakePortal& portal, bool users) {
    const std::string path = users ? kUsersPath : kGroupsPath;
    const std::string noun = users ? "User" : "Group";
    for (const auto& c : try_cases()) {
        SCOPED_TRACE(std::string(users ? "users: " : "groups: ") + c.name);
        // Created anew for each case, so that sources() and issued() begin empty and index 0 is
        // this case's first renewal.
        ScopedTokenRenewer renewer(portal);
        portal.clear_requests();
        portal.script(path, c.faults);
        // Marks where this case's sleeps begin; slept_since adds up those after it.
        const std::size_t before = t.clock->sleeps().size();
        const std::size_t lines_before = t.console->lines().size();
        // Shortened for the time-out case alone. The old limit returns straight after the listing,
        // so a failed check further down cannot leave it short.
        const double full_limit = dd::tunables().listing_page_timeout;
        if (c.page_timeout > 0) dd::tunables().listing_page_timeout = c.page_timeout;

        // The count is the same for each case: after a failed first enumeration the second one
        // starts from page 1 and must bring the full list without leftovers.
        EXPECT_EQ(t.list(users), 150u);
        dd::tunables().listing_page_timeout = full_limit;
        EXPECT_DOUBLE_EQ(slept_since(*t.clock, before), users ? c.user_wait : c.group_wait);

        EXPECT_EQ(renewer.sources().size(), c.renewals);
        if (c.renewals) {
            const std::string label = renewer.sources()[0];
            // The label reads like "users page 1 498 retry". The code differs between cases, so
            // only the start and the last six characters are compared.
            EXPECT_EQ(label.rfind(std::string(users ? "users" : "groups") + " page 1 ", 0), 0u) << label;
            EXPECT_EQ(label.substr(label.size() - 6), " retry");
            // The state must hold the newest token, or the next request would go out with the
            // rejected one.
            EXPECT_EQ(t.state->global_token.get(), renewer.issued().back());
            // The try after the renewal carries the new token.
            const auto calls = portal.requests(path);
            bool sent = false;
            for (const auto& r : calls) sent = sent || r.token == renewer.issued()[0];
            EXPECT_TRUE(sent);
        }
        const std::string& failure = users ? c.user_failure : c.group_failure;
        const auto lines = t.console->lines();
        // Begins as true when no failure is expected, so the search below matters only for cases
        // that carry a failure text.
        bool found = failure.empty();
        // Starts at the lines of this case; an earlier case may have printed the very same
        // summary.
        for (std::size_t i = lines_before; i < lines.size(); ++i)
            if (!failure.empty() && lines[i].find(noun + " enumeration failed on outer attempt 1/5 (loaded 0 " +
                                                  (users ? "users" : "groups") + " in 1 pages before failure: " + failure +
                                                  "). Waiting 60s before retrying the entire enumeration from page 1.") !=
                                        std::string::npos)
                found = true;
        EXPECT_TRUE(found) << "expected the failure summary: " << failure;
        // Removes faults the listing did not use up, which would otherwise hit the next case's
        // first page.
        portal.clear_scripts();
    }
}

TEST_F(ListingTest, UserPerTryCases) { run_try_cases(*this, portal, true); }
TEST_F(ListingTest, GroupPerTryCases) { run_try_cases(*this, portal, false); }

TEST_F(ListingTest, RenewalLabelsNameThePageAndCode) {
    ScopedTokenRenewer renewer(portal);
    // The leading ok lets page 1 through, so the token error falls on page 2 and the label has to
    // name that page.
    portal.script(kUsersPath, {Fault::ok(), Fault::token_required()});
    portal.script(kGroupsPath, {Fault::envelope(403, "no")});
    dd::_list_org_users_via_rest(state);
    dd::_list_org_groups_via_rest(state);
    EXPECT_EQ(renewer.sources(), (std::vector<std::string>{"users page 2 499 retry", "groups page 1 403 retry"}));
    EXPECT_TRUE(logs->has("users page 2: token issue (code 499), refreshing and retrying", logging::WARNING));
    EXPECT_TRUE(logs->has("groups page 1: token issue (code 403), refreshing", logging::WARNING));
}

// 150 users at 100 a page take two requests, starting at 1 and 101. The first one's parameters are
// compared as a whole, so an extra or missing one fails too.
TEST_F(ListingTest, FirstPageParameters) {
    dd::_list_org_users_via_rest(state);
    const auto users = portal.requests(kUsersPath);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].params, (ParamList{{"start", "1"}, {"num", "100"}, {"f", "json"}, {"token", state->global_token.get()}}));
    EXPECT_EQ(users[1].param_or("start", ""), "101");
    EXPECT_TRUE(logs->has("users.search via REST: loaded 150 users in 2 pages (", logging::INFO));

    struct Case {
        std::string org_id, query, expected_q;
    };
    // A query given by the caller is sent unchanged, even with an org id set. Without one the org
    // id forms the filter, and with neither the search is "*".
    for (const auto& c : {Case{"Org0123456789abc", "", "orgid:Org0123456789abc"}, Case{"", "", "*"},
                          Case{"Org0123456789abc", "title:x", "title:x"}}) {
        portal.clear_requests();
        state->org_id = c.org_id;
        dd::_list_org_groups_via_rest(state, c.query);
        EXPECT_EQ(portal.requests(kGroupsPath).at(0).param_or("q", ""), c.expected_q);
    }
}

TEST_F(ListingTest, SystemAccountsAndNames) {
    // Eight records: three with the system prefix in different case, one padded with spaces, three
    // without a usable name, and alice.
    fakes.set_users(RecordSource::of({OrgListingFakes::named_user("esri_nav"), OrgListingFakes::named_user("ESRI_Boost"),
                                      OrgListingFakes::named_user("Esri_Mixed"), OrgListingFakes::named_user("  padded  "),
                                      OrgListingFakes::named_user(std::nullopt), OrgListingFakes::named_user(nullptr),
                                      OrgListingFakes::named_user("   "), OrgListingFakes::named_user("alice")}));
    auto owners = dd::_list_org_users_via_rest(state, "", true);
    const auto& raw = state->complete_user_dicts;
    std::vector<std::string> names;
    for (const auto& o : owners) names.push_back(o.username);
    // The prefix is matched without regard to case, and names are trimmed before they reach the
    // owner list.
    EXPECT_EQ(names, (std::vector<std::string>{"padded", "alice"}));
    // The raw list is filtered less than the owner list: it keeps the three system accounts, then
    // the padded record at index 3 and alice. Only the three records without a usable name are
    // left out.
    ASSERT_EQ(raw.size(), 5u);
    EXPECT_EQ(raw[3]["username"], "  padded  ");  // raw records stay as received

    // With false as the third argument the system accounts stay in the owner list, while nameless
    // records are still dropped.
    owners = dd::_list_org_users_via_rest(state, "", false);
    names.clear();
    for (const auto& o : owners) names.push_back(o.username);
    EXPECT_EQ(names, (std::vector<std::string>{"esri_nav", "ESRI_Boost", "Esri_Mixed", "padded", "alice"}));
}

// 350 users make four pages, starting at 1, 101, 201 and 301. The token dies as page 3 is asked
// for, that page is still delivered, and page 4 is the first to be refused.
TEST_F(ListingTest, TokenExpiringMidListingIsRenewedOnce) {
    fakes.set_users(RecordSource::generated(350, OrgListingFakes::user_record));
    FakePortal* p = &portal;
    fakes.on_request([p](const FakeRequest& req) {
        if (req.param_or("start", "") == "201") p->expire_token(req.token);
    });
    ScopedTokenRenewer renewer(portal);
    EXPECT_EQ(dd::_list_org_users_via_rest(state, "", true).size(), 350u);
    // The raw list must match as well: a restart from page 1 that kept the old records would leave
    // more than 350.
    EXPECT_EQ(state->complete_user_dicts.size(), 350u);
    EXPECT_EQ(renewer.sources(), std::vector<std::string>{"users page 4 498 retry"});
    const auto calls = portal.requests(kUsersPath);
    // Four pages and one repeat. Requests 3 and 4, counted from 0, both ask for page 4, the second
    // with the new token; pages 1 to 3 are not fetched again.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3].param_or("start", ""), "301");
    EXPECT_EQ(calls[4].token, renewer.issued()[0]);
    EXPECT_EQ(state->global_token.get(), renewer.issued()[0]);
}

// An envelope with code 400 ends an enumeration without a further try of the page, so five faults
// use up the five outer attempts. The numbered messages show that the error quotes the last one.
TEST_F(ListingTest, FiveFailedUserEnumerationsStopTheRun) {
    std::vector<Fault> faults;
    for (int n = 1; n <= 5; ++n) faults.push_back(Fault::envelope(400, "bad " + std::to_string(n)));
    portal.script(kUsersPath, faults);
    try {
        dd::_list_org_users_via_rest(state);
        FAIL() << "expected the run to stop";
    } catch (const ConfigurationError& e) {
        EXPECT_EQ(e.message(),
                  "Could not enumerate the org's users after 5 attempts (last error: page 1: bad 5; page 1: gave up after "
                  "6 attempts). A deep scan needs the complete user list; a partial one would miss items, so the backup "
                  "was stopped. Re-run the backup; if it keeps failing, the portal may have an outage (check Esri's "
                  "status page) or contact us for support.");
    }
    // Four notices for five attempts: after the fifth there is nothing left to wait for.
    EXPECT_EQ(status->phases, (std::vector<std::string>{"Retrying user enumeration (1/5, 1m wait)",
                                                        "Retrying user enumeration (2/5, 3m wait)",
                                                        "Retrying user enumeration (3/5, 10m wait)",
                                                        "Retrying user enumeration (4/5, 20m wait)"}));
    // One, three, ten and twenty minutes, 2040 seconds in all, with no wait for single pages among
    // them.
    EXPECT_DOUBLE_EQ(clock->total_slept(), 60 + 180 + 600 + 1200);
}

// Unlike users, groups only decide folder placement, so five failures end in a warning and a
// partial list instead of an exception. In each attempt page 1 succeeds and page 2 fails.
TEST_F(ListingTest, FiveFailedGroupEnumerationsKeepTheLastPartialList) {
    std::vector<Fault> faults;
    for (int n = 1; n <= 5; ++n) {
        faults.push_back(Fault::ok());
        faults.push_back(Fault::envelope(400, "bad " + std::to_string(n)));
    }
    portal.script(kGroupsPath, faults);
    const auto groups = dd::_list_org_groups_via_rest(state);
    // The 100 groups of the last attempt alone. Keeping those of earlier attempts would give 500,
    // with each group five times.
    EXPECT_EQ(groups.size(), 100u);
    const std::string expected =
        "Could not fully load the org's group list after 5 attempts (last error: page 2: bad 5; page 2: gave up after 6 "
        "attempts). Some items may be placed in the No Group folder instead of their group folder. This affects only "
        "the Group-Item Type folder sort; no items are missing from the backup.";
    EXPECT_EQ(state->discovery_warnings, std::vector<std::string>{expected});
    // The final warning is stored on the state and not printed, while the notices between attempts
    // do go to the console.
    EXPECT_FALSE(console->has(expected));
    EXPECT_EQ(status->phases.back(), "Retrying group enumeration (4/5, 20m wait)");
    EXPECT_TRUE(console->has("Group enumeration failed on outer attempt 1/5 (loaded 100 groups in 2 pages before failure: "
                             "page 2: bad 1; page 2: gave up after 6 attempts). Waiting 60s before retrying the entire "
                             "enumeration from page 1."));
}

// The cap stops a listing only when the portal still reports more. 500 users on 500 pages end
// exactly at the cap and count as complete.
TEST_F(ListingTest, PageCap) {
    // One record per page: 500 pages are cheap.
    fakes.update_quirks("users", [](PagingQuirks& q) { q.page_size = 1; });
    fakes.set_users(RecordSource::generated(500, OrgListingFakes::user_record));
    EXPECT_EQ(dd::_list_org_users_via_rest(state).size(), 500u);  // ends on page 500 with no further page

    portal.clear_requests();
    fakes.set_users(RecordSource::endless(OrgListingFakes::user_record));
    try {
        dd::_list_org_users_via_rest(state);
        FAIL() << "expected the run to stop";
    } catch (const ConfigurationError& e) {
        EXPECT_EQ(e.message(),
                  "User enumeration did not finish after 50,000 users (500 pages); the portal kept reporting more. No "
                  "org has that many users, so this is almost certainly a server-side pagination problem. A deep scan "
                  "needs the complete user list, so the backup was stopped rather than run with a partial one. Re-run "
                  "the backup; if it persists, contact us for support.");
    }
    // Reaching the cap is not treated as a failed attempt, since a second pass would run into the
    // same endless paging.
    EXPECT_EQ(portal.requests(kUsersPath).size(), 500u) << "no second enumeration";

    // Only 150 groups exist, so a result of 300 must contain repeats: three pages of 100, ended by
    // the page limit of 3 passed here. For groups the cap leads to a warning, not to an exception.
    fakes.update_quirks("groups", [](PagingQuirks& q) { q.repeat_start_at.insert(1); });
    EXPECT_EQ(dd::_list_org_groups_via_rest(state, "", 3).size(), 300u);
    EXPECT_EQ(state->discovery_warnings.back(),
              "Group list did not finish loading after 300 groups (3 pages); the portal kept reporting more, which "
              "points to a server-side pagination problem. Some items may be placed in the No Group folder instead of "
              "their group folder. This affects only the Group-Item Type folder sort; no items are missing from the "
              "backup.");
}

TEST_F(ListingTest, EmptyPageWithAPositiveNextStartEndsTheListing) {
    // Page 2 comes back without records. The listing has to stop there with the 100 users of page
    // 1, or a portal that keeps naming a next start could hold it in a loop.
    fakes.update_quirks("users", [](PagingQuirks& q) { q.empty_page_at.insert(101); });
    EXPECT_EQ(dd::_list_org_users_via_rest(state).size(), 100u);
    // Without a next start in the answer, page 1 counts as the last page, and the list is returned
    // as it stands.
    fakes.update_quirks("groups", [](PagingQuirks& q) { q.omit_next_start.insert(1); });
    EXPECT_EQ(dd::_list_org_groups_via_rest(state).size(), 100u);
}

TEST_F(ListingTest, CancellationDuringAWaitRaises) {
    for (bool users : {true, false}) {
        state->cancel_check = [] { return true; };
        // One 503 is enough to bring the listing into a wait, where the cancel check is asked and
        // answers true.
        portal.script(users ? kUsersPath : kGroupsPath, {Fault::status(503)});
        try {
            list(users);
            FAIL();
        } catch (const CancelledInterrupt& c) {
            // A cancelled wait must surface as CancelledInterrupt with the name of the listing,
            // not be counted as one more failed attempt.
            EXPECT_EQ(c.message(), users ? "Cancelled during user enumeration" : "Cancelled during group enumeration");
        }
        state->cancel_check = nullptr;
    }
}

TEST_F(ListingTest, UsersGetWithRetry) {
    // Put in front of the fixture's clock, so that the totals below count only this test's waits.
    ScopedFakeClock local_clock;
    const char* user_path = "/sharing/rest/community/users/.*";
    auto user = dd::_users_get_with_retry(state, "admin");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->username, "admin");
    // An unknown user gives an empty result and no exception, the same as a request that failed.
    EXPECT_FALSE(dd::_users_get_with_retry(state, "nobody"));

    // Five tries have four waits between them, 10, 20, 40 and 60 seconds, and none after the last.
    portal.script(user_path, std::vector<Fault>(5, Fault::status(429)));
    EXPECT_FALSE(dd::_users_get_with_retry(state, "admin"));
    EXPECT_DOUBLE_EQ(local_clock->total_slept(), 10 + 20 + 40 + 60);
    EXPECT_TRUE(logs->has("users.get(admin): rate limit persisted after 5 retries", logging::WARNING));

    // Only rate limits are tried again. A 500 gives up after one request, so the total slept stays
    // at 130.
    portal.script(user_path, {Fault::status(500)});
    EXPECT_FALSE(dd::_users_get_with_retry(state, "admin"));
    EXPECT_DOUBLE_EQ(local_clock->total_slept(), 130) << "no wait after another failure";
    EXPECT_TRUE(logs->has("users.get(admin) failed (non-rate-limit): ", logging::WARNING));

    state->_cancelled = true;
    portal.clear_requests();
    EXPECT_FALSE(dd::_users_get_with_retry(state, "admin"));
    // On a cancelled run the function returns before it sends anything.
    EXPECT_TRUE(portal.requests(user_path).empty());
}

TEST_F(ListingTest, GroupShimContent) {
    // Three items in one group, so that content(2) below has something to cut off.
    portal.with_org([](FakeOrg& org) {
        org.groups.push_back(FakeGroup{"g1", "Team", "admin", "org", {"admin"}, nlohmann::json::object()});
        for (int i = 0; i < 3; ++i) {
            FakeItem item;
            item.id = "item" + std::to_string(i);
            item.title = "Item " + std::to_string(i);
            item.type = "Web Map";
            item.owner = "admin";
            item.groups = {"g1"};
            org.items.push_back(item);
        }
    });
    // The shim keeps the whole record it was given, including fields it has no use for, such as
    // extra.
    const dd::RestGroupShim shim(ordered_json{{"id", "g1"}, {"title", "Team"}, {"owner", "admin"}, {"extra", 1}}, state);
    EXPECT_EQ(shim.raw()["extra"], 1);
    EXPECT_EQ(shim.content().size(), 3u);
    EXPECT_EQ(shim.content(2).size(), 2u);

    // No group with this id exists on the portal. Reading it gives an empty list and a warning, so
    // that sorting into folders can go on.
    const dd::RestGroupShim gone(ordered_json{{"id", "deleted"}, {"title", "Old"}}, state);
    EXPECT_TRUE(gone.content().empty());
    EXPECT_EQ(state->discovery_warnings.back(),
              "Could not read group 'Old' (deleted) for folder sorting, so its items go to the No Group folder instead "
              "of a group folder. No items are missing from the backup.");
    // The same shim read three items a moment ago and now finds none: it looks at the state's
    // connection on each call instead of keeping one from its construction.
    state->gis.set(nullptr);
    EXPECT_TRUE(shim.content().empty());
    // The text after the last parenthesis is the underlying reason, whose wording is left open, so
    // only the part before it is compared.
    EXPECT_NE(state->discovery_warnings.back().find("Could not read group 'Team' (g1) for folder sorting ("),
              std::string::npos);
}

// 120000 users at 100 a page are 1200 pages, which fit under the limit of 1300 set here; TearDown
// brings the ordinary limit back.
TEST_F(ListingTest, LargeOrganizationInPagesOfOneHundred) {
    constexpr std::int64_t kUsers = 120000;
    // Beyond the 500-page cap of an ordinary enumeration.
    dd::tunables().user_max_pages = 1300;
    // Small records: this is about paging and completeness; the benchmark uses full ones.
    fakes.set_users(RecordSource::generated(kUsers, [](std::int64_t i) {
        // The index starts at 0 and is padded to six digits, which makes the last name user119999.
        return ordered_json{{"username", fmt::format("user{:06d}", i)}, {"id", i}};
    }));
    const auto owners = dd::_list_org_users_via_rest(state, "", true);
    ASSERT_EQ(owners.size(), static_cast<std::size_t>(kUsers));
    EXPECT_EQ(owners.back().username, "user119999");
    EXPECT_EQ(state->complete_user_dicts.size(), owners.size());
    const auto calls = portal.requests(kUsersPath);
    // Exactly 1200: no page is fetched twice, and no extra request follows the last full page.
    ASSERT_EQ(calls.size(), 1200u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        ASSERT_EQ(calls[i].param_or("num", ""), "100");
        // Request i, counted from 0, starts at 1 + 100 * i, so the last one asks for 119901. The
        // assertion ends the test at the first wrong page instead of reporting hundreds.
        ASSERT_EQ(calls[i].param_or("start", ""), std::to_string(1 + 100 * i));
    }
}

}  // namespace
}  // namespace vellumir::testing
