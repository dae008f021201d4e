// Temporary export items: the inline deletion with its retries, the stale clean-up's three
// phases, and the end-of-run deletion; nothing of another type or without the marker is ever
// deleted, and every delete goes where the run's kind of portal says.
#include "export/export_fixture.hpp"

#include <thread>

#include "companions/runtime/clock.hpp"
#include "support/refusals.hpp"
#include "conductor/results/results.hpp"
#include "conductor/services.hpp"
#include "support/gate.hpp"
#include "tally/report.hpp"

namespace vellumir::export_::testing {
namespace {

// The marker makes a title a temporary export's, and the stamp after it ties it to this run. A
// title with the marker and another stamp belongs to another run, which the inline and end-of-run
// deletions leave alone and the stale clean-up takes only when it is old enough.
const std::string kOurs = std::string("_TEMP_FOR_BACKUP_") + kStamp;
constexpr std::int64_t kDay = 86400;
// The user part matches any owner, so a delete sent to the wrong owner's address is still counted.
// A fault scripted on this path meets the next delete, whichever item it is for.
const std::string kDeletePath = R"(/sharing/rest/content/users/[^/]+/items/[^/]+/delete)";

// Gives a stamp relative to the run's own, which is 1800000000: -259200, three days back, gives
// "1799740800". The ages in these tests are counted from the run's stamp and so do not depend on
// the day the tests run.
std::string stamp_plus(std::int64_t seconds) { return std::to_string(1'800'000'000 + seconds); }

// Takes the text between "/items/" and the last slash: ".../users/carol/items/t1/delete" gives
// "t1". It is meant for delete requests, whose paths have both parts. An item asked for twice is
// in the set once, so tests that care for the number count the requests themselves.
std::set<std::string> ids_of(const std::vector<FakeRequest>& requests) {
    std::set<std::string> out;
    for (const auto& r : requests) {
        const auto at = r.rest_path.find("/items/");
        out.insert(r.rest_path.substr(at + 7, r.rest_path.rfind('/') - at - 7));
    }
    return out;
}

// The id goes into a pattern as it is, so it must hold no characters special to regular
// expressions; the ids used here are letters, digits and underscores.
std::size_t posts_for(ExportRun& run, const std::string& id) {
    return run.posts("/sharing/rest/content/users/[^/]+/items/" + id + "/delete").size();
}

// A global token of its own that has expired, while the portal connection keeps a valid one:
// every delete then meets 498.
void expire_run_token(ExportRun& run) {
    const auto token = run.online->issue_token("admin");
    run.state->global_token.set(token);
    run.online->expire_token(token);
}

// ---------------------------------------------------------------- inline

struct InlineCase {
    const char* name;
    std::vector<FakeItem> items;
    std::string argument;
    std::vector<std::string> listed = {};  // ids already in failed_deletes
    std::string recorded_owner = "";       // the owner the run's list records for the argument, if any
    std::vector<Fault> delete_faults = {};
    // Expectations.
    std::set<std::string> deleted = {};
    // Counts all delete requests together: the first delete, its repeats after a 429 or 503, and
    // the retry of the items in `failed_deletes`.
    std::size_t delete_posts = 0;
    std::vector<std::string> failed_after = {};
    std::vector<std::string> searches = {};  // item types searched by title, in order
    std::string log_line = "";               // a line (any level) that begins so
};
void PrintTo(const InlineCase& c, std::ostream* os) { *os << c.name; }

// Created one second after the run's stamp, so by its age the item can be this run's own. Cases
// about older items change that with `created_at`.
FakeItem item(std::string id, std::string type, std::string title, std::string owner = "admin") {
    FakeItem i;
    i.id = std::move(id);
    i.type = std::move(type);
    i.title = std::move(title);
    i.owner = std::move(owner);
    i.created = kStampMs + 1000;
    return i;
}

FakeItem created_at(FakeItem i, std::int64_t created) {
    i.created = created;
    return i;
}

const std::string kTitle = "Parcels" + kOurs;

class InlineClean : public ::testing::TestWithParam<InlineCase> {};

// The inline clean-up does two things in one call: it deletes the item named by the argument, an
// id or a title, and then tries again what stands in `failed_deletes`. An item that fails in the
// first part is therefore asked for a second time in the same call, and it leaves the list when
// that works.
TEST_P(InlineClean, DeletesOnlyThisRunsTemporaryItemAndRetriesEarlierFailures) {
    const auto& c = GetParam();
    ExportRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    for (const auto& i : c.items) run.add_item(i);
    {
        std::lock_guard lock(run.state->threadLock);
        // An id goes on the list with the title, type and owner of the case's item. One that
        // matches none of the case's items would be dropped silently, so a case must list ids of
        // its own items.
        for (const auto& id : c.listed)
            for (const auto& i : c.items)
                if (i.id == id)
                    run.state->failed_deletes.push_back(
                        PortalItem{.id = i.id, .title = i.title, .type = i.type, .owner = i.owner});
    }
    if (!c.recorded_owner.empty())
        note_temp_item_left(*run.state, PortalItem::from_json(
                                            {{"id", c.argument}, {"title", kTitle}, {"owner", c.recorded_owner}}));
    if (!c.delete_faults.empty()) run.online->script(kDeletePath, c.delete_faults);

    detail::_inline_clean(run.state, c.argument);

    std::set<std::string> gone;
    for (const auto& i : c.items)
        if (!run.caps.has_item(i.id)) gone.insert(i.id);
    EXPECT_EQ(gone, c.deleted);
    EXPECT_EQ(run.posts(kDeletePath).size(), c.delete_posts);
    EXPECT_EQ(run.failed_delete_ids(), c.failed_after);
    std::vector<std::string> searched;
    for (const auto& r : run.online->requests("/sharing/rest/search")) {
        const auto q = r.param_or("q", "");
        EXPECT_EQ(q.rfind("title:" + c.argument + " type:\"", 0), 0u) << q;
        EXPECT_EQ(r.param("num"), "1");
        // Cuts the type out of the query: the 6 characters of `type:"` go at the front and the
        // closing quote at the end. For a query ending in `type:"CSV"`, 10 characters are left
        // from the match on, and 10 - 7 = 3 is the length of CSV. The query must end with that
        // quote.
        searched.push_back(q.substr(q.find("type:\"") + 6, q.size() - q.find("type:\"") - 7));
    }
    EXPECT_EQ(searched, c.searches);
    if (c.argument.empty()) {
        EXPECT_TRUE(run.online->requests("/sharing/rest/content/items/.*").empty());
    }
    if (!c.log_line.empty()) {
        EXPECT_TRUE(logs->any_contains(c.log_line)) << logs->all();
    }
    // Answers and failures of the delete are logged in these cases, and whatever happens the token
    // must not get into the log. It is read after the call, so where the token was renewed it is
    // the new one that is looked for.
    EXPECT_FALSE(logs->any_contains(run.state->global_token.get()));
}

// The counts follow from the two parts of the call. Refused within HTTP 200, the item is asked for
// twice and listed once. Throttled, each part makes three tries, so six refusals give 6 posts and
// a failure, while three give 3 + 1 = 4 posts and a deleted item. The title search goes through
// the types in a fixed order and stops at the first that finds something: the CSV goes, and the
// GeoPackage of the same title is neither searched for nor deleted.
INSTANTIATE_TEST_SUITE_P(
    Cases, InlineClean,
    ::testing::Values(InlineCase{.name = "by_id",
                                 .items = {item("t1", "File Geodatabase", kTitle)},
                                 .argument = "t1",
                                 .deleted = {"t1"},
                                 .delete_posts = 1,
                                 .log_line = "Inline delete " + kTitle +
                                             " results: {\"itemId\": \"t1\", \"success\": true}"},
                      // An id comes from an export answer: only this run's export in the content the
                      // export named (the recorded owner, else the signed-in user's) is deleted.
                      InlineCase{.name = "by_id_in_the_recorded_owners_content",
                                 .items = {item("t1", "CSV", kTitle, "carol")},
                                 .argument = "t1",
                                 .recorded_owner = "carol",
                                 .deleted = {"t1"},
                                 .delete_posts = 1},
                      InlineCase{.name = "by_id_not_in_the_recorded_owners_content",
                                 .items = {item("t1", "CSV", kTitle)},
                                 .argument = "t1",
                                 .recorded_owner = "carol"},
                      InlineCase{.name = "by_id_unrecorded_in_another_users_content",
                                 .items = {item("t1", "CSV", kTitle, "carol")},
                                 .argument = "t1"},
                      InlineCase{.name = "by_id_created_before_the_run",
                                 .items = {created_at(item("t1", "CSV", kTitle), kStampMs)},
                                 .argument = "t1"},
                      InlineCase{.name = "empty_argument_only_retries",
                                 .items = {item("t1", "CSV", kTitle)},
                                 .argument = "",
                                 .listed = {"t1"},
                                 .deleted = {"t1"},
                                 .delete_posts = 1},
                      InlineCase{.name = "feature_service_by_id_is_left",
                                 .items = {item("fs1", "Feature Service", kTitle)},
                                 .argument = "fs1"},
                      InlineCase{.name = "another_runs_item_is_left",
                                 .items = {item("t1", "File Geodatabase", "Parcels_TEMP_FOR_BACKUP_1799999999")},
                                 .argument = "t1"},
                      InlineCase{.name = "title_searched_type_by_type",
                                 .items = {item("t1", "CSV", kTitle), item("t2", "GeoPackage", kTitle)},
                                 .argument = kTitle,
                                 .deleted = {"t1"},
                                 .delete_posts = 1,
                                 .searches = {"File Geodatabase", "Shapefile", "CSV"}},
                      InlineCase{.name = "refusal_in_http_200_is_retried_once_and_listed_once",
                                 .items = {item("t1", "Shapefile", kTitle)},
                                 .argument = "t1",
                                 .delete_faults = {Fault::envelope(400, "Unable to delete item."),
                                                   Fault::envelope(400, "Unable to delete item.")},
                                 .delete_posts = 2,
                                 .failed_after = {"t1"}},
                      InlineCase{.name = "html_answer_is_reported_listed_and_retried",
                                 .items = {item("t1", "GeoPackage", kTitle)},
                                 .argument = "t1",
                                 .delete_faults = {Fault::status(502)},
                                 .deleted = {"t1"},
                                 .delete_posts = 2,
                                 .log_line = "HTTP failure [inline_clean:non_json:t1]"},
                      InlineCase{.name = "expired_token_as_http_498_is_renewed",
                                 .items = {item("t1", "File Geodatabase", kTitle)},
                                 .argument = "t1",
                                 .delete_faults = {Fault::status(498)},
                                 .deleted = {"t1"},
                                 .delete_posts = 2,
                                 .log_line = "Create token called from source 'inline_clean 498 retry'"},
                      // A refusal for now is asked again after its wait; one that outlasts the
                      // request's three tries fails the delete, and the retry of earlier failures
                      // deletes the item.
                      InlineCase{.name = "throttled_once_then_deleted",
                                 .items = {item("t1", "CSV Collection", kTitle)},
                                 .argument = "t1",
                                 .delete_faults = {Fault::status(503).retry_after("25")},
                                 .deleted = {"t1"},
                                 .delete_posts = 2,
                                 .log_line = "the portal refused with HTTP 503 and asked to wait 25 s; asking again in 25 s."},
                      InlineCase{.name = "throttled_on_every_try_is_listed",
                                 .items = {item("t1", "CSV Collection", kTitle)},
                                 .argument = "t1",
                                 .delete_faults = std::vector<Fault>(6, Fault::status(503).retry_after("25")),
                                 .delete_posts = 6,
                                 .failed_after = {"t1"}},
                      InlineCase{.name = "throttled_then_deleted_by_the_retry",
                                 .items = {item("t1", "CSV Collection", kTitle)},
                                 .argument = "t1",
                                 .delete_faults = std::vector<Fault>(3, Fault::status(429).retry_after("1")),
                                 .deleted = {"t1"},
                                 .delete_posts = 4,
                                 .log_line = "Inline clean exception on " + kTitle + " (CSV Collection): "}),
    [](const auto& info) { return std::string(info.param.name); });

// The inline delete refused twice for now (429 or 503, Retry-After in each form): asked again after
// the wait the portal asked (at least 5 s), and the item deleted.
class InlineCleanRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(InlineCleanRefusals, TheDeleteIsAskedAgainAfterTheWaitAndTheItemDeleted) {
    ExportRun run;
    ScopedFakeClock clock;
    run.add_item(item("t1", "File Geodatabase", kTitle));
    const double start = wall_now();
    auto arrivals = std::make_shared<Arrivals>();
    run.online->script(kDeletePath, refused(GetParam(), 2, arrivals));

    detail::_inline_clean(run.state, "t1");

    EXPECT_FALSE(run.caps.has_item("t1"));
    EXPECT_TRUE(run.failed_delete_ids().empty());
    // Two refusals and the delete that works make three arrivals. Asserted, since the waits are
    // checked from the times between them.
    ASSERT_EQ(arrivals->times().size(), 3u);
    expect_waited(GetParam(), arrivals->times(), 5, start);
}

INSTANTIATE_TEST_SUITE_P(Cases, InlineCleanRefusals, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Each delete meets 498 and each renewal fails, since the run has no password left. Such an item
// is not put in `failed_deletes`, so the second part of the call has nothing to retry and the
// count of posts stays at 5.
TEST(InlineCleanRenewal, FiveExpiredAnswersWaitTenSecondsEachUnlessCancelled) {
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "running");
        ExportRun run;
        // Each renewal waits for its worker on this clock: real time enough for the worker to
        // fail on a busy machine before 300 fake seconds pass and the renewal counts as a time-out.
        ScopedFakeClock clock(0.02);
        ScopedLogCapture logs;
        run.add_item(item("t1", "CSV", kTitle));
        run.state->password = Secret();  // no way to sign in again: every renewal fails
        run.state->_cancelled.store(cancelled);
        expire_run_token(run);
        detail::_inline_clean(run.state, "t1");
        EXPECT_EQ(run.posts(kDeletePath).size(), 5u);
        // One pause for each expired answer, the fifth included, makes 5 x 10 = 50 s of waiting; a
        // cancelled run still asks five times but spends none of it.
        EXPECT_EQ(count_of(clock->sleeps(), 10.0), cancelled ? 0u : 5u);
        EXPECT_TRUE(run.failed_delete_ids().empty()) << "five expired answers are not a failure to retry";
        EXPECT_TRUE(logs->has_exact(logging::INFO, "Inline delete " + kTitle + " results: None"));
        EXPECT_TRUE(run.caps.has_item("t1"));
    }
}

// The clean-up sends a listed item's delete without holding `threadLock`, so another thread can
// empty the list meanwhile. Taking the entry out afterwards must then cope with its absence: it
// logs a debug line, and the item is deleted all the same.
TEST(InlineCleanConcurrency, AnEntryRemovedMeanwhileIsOnlyNoted) {
    ExportRun run;
    ScopedLogCapture logs;
    run.add_item(item("t1", "CSV", kTitle));
    {
        std::lock_guard lock(run.state->threadLock);
        run.state->failed_deletes.push_back(PortalItem{.id = "t1", .title = kTitle, .type = "CSV", .owner = "admin"});
    }
    // The delay keeps the delete unanswered for 300 ms of real time, in which the other thread,
    // looking every 5 ms, sees the request arrive and clears the list.
    run.online->script(kDeletePath, {Fault::delay(std::chrono::milliseconds(300))});
    std::thread other([&] {
        while (run.posts(kDeletePath).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard lock(run.state->threadLock);
        run.state->failed_deletes.clear();  // another inline clean-up got there first
    });
    detail::_inline_clean(run.state, "");
    other.join();
    EXPECT_TRUE(
        logs->has_exact(logging::DEBUG, "Could not remove " + kTitle + " from failed_deletes: no longer listed"));
    EXPECT_FALSE(run.caps.has_item("t1"));
}

// `inline_clean` puts a time limit around the work that the tests above call directly. When the
// limit passes the caller gets a time-out, but the work is not broken off: the delete it sent is
// completed later.
TEST(InlineCleanLimit, TheCallerGetsTimeoutWhileTheDeletionGoesOn) {
    ExportRun run;
    ScopedFakeClock clock;
    run.add_item(item("t1", "CSV", kTitle));
    // The portal deletes the item only once the caller has its answer: a real delay raced the fake
    // clock's limit and lost on a loaded machine.
    const auto answered = std::make_shared<Gate>();
    auto& portal = run.online;
    // The route takes the place of the fake's own delete, so it must remove the item itself. It
    // can still be running after the caller has its answer, and it refers to the run's portal; the
    // loop at the end of the test keeps the run alive until the item is gone.
    portal->add_route("POST", kDeletePath, [&portal, answered](const FakeRequest&) {
        answered->wait_for(std::chrono::seconds(60));
        portal->with_org([](FakeOrg& org) { std::erase_if(org.items, [](const FakeItem& i) { return i.id == "t1"; }); });
        return FakeResponse::json({{"success", true}, {"itemId", "t1"}});
    });
    const auto result = inline_clean(run.state, "t1");
    EXPECT_TRUE(result.timed_out());
    EXPECT_TRUE(run.caps.has_item("t1"));
    answered->release();
    for (int i = 0; i < 2000 && run.caps.has_item("t1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(run.caps.has_item("t1"));
}

// ---------------------------------------------------------------- addresses

TEST(DeleteAddress, OnlineRunsDeletePermanentlyOnThePublicHost) {
    // All three clean-ups run on the same portal, once for each kind. The title of t3 is four days
    // old, so that the stale clean-up has something of its own to delete. The items belong to
    // carol, so the address has to name the item's owner, not the signed-in user.
    for (const bool agol : {true, false}) {
        SCOPED_TRACE(agol ? "ArcGIS Online" : "Portal for ArcGIS");
        ExportRun run(agol);
        run.add_item(item("t1", "File Geodatabase", kTitle, "carol"));
        run.add_item(item("t2", "Shapefile", kTitle, "carol"));
        run.add_item(item("t3", "CSV", "Roads_TEMP_FOR_BACKUP_" + stamp_plus(-4 * kDay), "carol"));
        detail::_inline_clean(run.state, "t1");
        detail::_final_cleanup(run.state);
        detail::_cleanup_agol(run.state);
        const auto posts = run.posts(kDeletePath);
        ASSERT_EQ(ids_of(posts), (std::set<std::string>{"t1", "t2", "t3"}));
        for (const auto& p : posts) {
            EXPECT_EQ(p.host.rfind(agol ? kPublicHost : "127.0.0.1", 0), 0u) << p.host;
            EXPECT_EQ(
                p.path.rfind(
                    agol ? "/sharing/rest/content/users/carol/items/" : "/portal/sharing/rest/content/users/carol/", 0),
                0u)
                << p.path;
            // On an own portal the parameter must be missing altogether, not "false": `param`
            // gives no value for an absent one.
            EXPECT_EQ(p.param("permanentDelete"), agol ? std::optional<std::string>("true") : std::nullopt);
            EXPECT_EQ(p.param("f"), "json");
            EXPECT_TRUE(p.body.empty()) << "everything travels in the address";
        }
    }
}

// ---------------------------------------------------------------- stale items

struct StaleItem {
    const char* id;
    std::string type;
    std::string title;
    std::vector<std::string> tags;
    bool deleted;
    std::string owner = "admin";
};

// Three phases, each searching the five item types: this run's tag, the tag with an old stamp, and
// titles with an old stamp. Three days are 259200 s, and the limit is strict: at exactly 259200 s
// an item stays, at 259201 s it goes. A tag or title whose tail is not a number has no age and is
// left.
TEST(StaleCleanup, DeletesThisRunsTaggedItemsAndWhatIsOlderThanThreeDays) {
    ExportRun run;
    ScopedLogCapture logs;
    const std::string tag = "___tempexport___";
    // The rows that stay show that one match is not enough. A Feature Service with an old title
    // and this run's tag is left for its type, and "Roads ..." with this run's tag is left because
    // its title has no marker. In `two_old_tags` the tag ending in "abc" does not keep the item
    // from being deleted for the old stamps beside it, and two of those still make one delete.
    const std::vector<StaleItem> items = {
        {"tagged_this_run", "File Geodatabase", "A" + kOurs, {tag + kStamp}, true},
        {"tag_exactly_3_days", "CSV", "B" + kOurs, {tag + stamp_plus(-259200)}, false},
        {"tag_3_days_and_1s", "CSV", "C" + kOurs, {tag + stamp_plus(-259201)}, true},
        {"two_old_tags",
         "Shapefile",
         "D" + kOurs,
         {tag + "abc", tag + stamp_plus(-5 * kDay), tag + stamp_plus(-6 * kDay)},
         true},
        {"letters_tag_only", "Shapefile", "E" + kOurs, {tag + "abc"}, false},
        {"title_exactly_3_days", "GeoPackage", "F_TEMP_FOR_BACKUP_" + stamp_plus(-259200), {}, false},
        {"title_3_days_and_1s", "GeoPackage", "G_TEMP_FOR_BACKUP_" + stamp_plus(-259201), {}, true},
        {"other_owner_old_title", "CSV Collection", "H_TEMP_FOR_BACKUP_" + stamp_plus(-4 * kDay), {}, true, "carol"},
        {"title_tail_not_a_number", "CSV", "I_TEMP_FOR_BACKUP_yesterday!", {tag + "old"}, false},
        {"feature_service", "Feature Service", "J_TEMP_FOR_BACKUP_" + stamp_plus(-4 * kDay), {tag + kStamp}, false},
        {"no_marker", "File Geodatabase", "Roads " + stamp_plus(-4 * kDay), {tag + kStamp}, false},
    };
    for (const auto& i : items) {
        auto fake = item(i.id, i.type, i.title, i.owner);
        fake.tags = i.tags;
        run.add_item(fake);
    }

    detail::_cleanup_agol(run.state);

    for (const auto& i : items) {
        EXPECT_EQ(!run.caps.has_item(i.id), i.deleted) << i.id;
        EXPECT_EQ(posts_for(run, i.id), i.deleted ? 1u : 0u) << i.id;
    }
    // The delete goes to carol's content; `posts_for` accepts any owner and would not notice one
    // sent to admin's.
    EXPECT_EQ(run.posts("/sharing/rest/content/users/carol/items/other_owner_old_title/delete").size(), 1u);
    EXPECT_TRUE(logs->has_exact(logging::INFO, "SECONDARY CLEANUP CALLED"));
    // The leading "| " is part of the message in the phase for this run's tag: A is found there,
    // while C, found by its old tag, is announced without it.
    EXPECT_TRUE(logs->has_exact(logging::INFO, "| Attempting to delete temp export A" + kOurs));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Attempting to delete temp export C" + kOurs));
    for (const auto& r : run.online->requests("/sharing/rest/search")) {
        const auto q = r.param_or("q", "");
        // The first form asks for the tag with this run's stamp. The other two ask for the bare
        // tag and the bare title marker, so the age is no part of the query and has to be judged
        // from what comes back.
        EXPECT_TRUE(q.rfind("tags:'" + tag + kStamp + "' type:\"", 0) == 0 ||
                    q.rfind("tags:'" + tag + "' type:\"", 0) == 0 ||
                    q.rfind("title:'_TEMP_FOR_BACKUP_' type:\"", 0) == 0)
            << q;
        EXPECT_EQ(r.param("num"), "100");
    }
    // Three phases of five types each make 15 searches: a type is searched once in a phase, also
    // when nothing is found for it.
    EXPECT_EQ(run.online->requests("/sharing/rest/search").size(), 15u);
}

TEST(StaleCleanup, NothingFoundLogsOnlyThatItRan) {
    ExportRun run;
    ScopedLogCapture logs;
    detail::_cleanup_agol(run.state);
    std::vector<std::string> lines;
    for (const auto& r : logs->records())
        if (r.level >= logging::INFO) lines.push_back(r.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"SECONDARY CLEANUP CALLED"}));
}

// Results of several type searches can overlap, and a second delete of the same item would meet an
// item already gone.
TEST(StaleCleanup, AnItemFoundUnderTwoTypesIsDeletedOnce) {
    ExportRun run;
    auto csv = item("t1", "CSV", "A" + kOurs);
    csv.tags = {"___tempexport___" + stamp_plus(-5 * kDay)};
    run.add_item(csv);
    // The portal's type search is looser than the fake's: "CSV" also finds "CSV Collection" items
    // and the other way round.
    run.online->add_route("GET", "/sharing/rest/search", [&](const FakeRequest& r) {
        const auto q = r.param_or("q", "");
        const bool csv_search = contains(q, "type:\"CSV\"") || contains(q, "type:\"CSV Collection\"");
        json results = json::array();
        // Answers the old-tag phase alone: its query closes the quote right after the bare tag,
        // which the search for this run's tag does not. Once the item is deleted it is no longer
        // found, so a second delete could only come from results collected before the first.
        if (csv_search && contains(q, "tags:'___tempexport___'") && run.caps.has_item("t1"))
            results.push_back(
                {{"id", "t1"}, {"type", "CSV"}, {"title", "A" + kOurs}, {"owner", "admin"}, {"tags", csv.tags}});
        return FakeResponse::json({{"total", results.size()}, {"nextStart", -1}, {"results", results}});
    });
    detail::_cleanup_agol(run.state);
    EXPECT_FALSE(run.caps.has_item("t1"));
    EXPECT_EQ(posts_for(run, "t1"), 1u);
}

struct StaleFailureCase {
    const char* name;
    int phase;                  // the phase that finds the item
    std::vector<Fault> faults;  // on its delete
    bool result_line;           // "Delete <title> results: " is logged
};
void PrintTo(const StaleFailureCase& c, std::ostream* os) { *os << c.name; }

class StaleCleanupAnswers : public ::testing::TestWithParam<StaleFailureCase> {};

TEST_P(StaleCleanupAnswers, ABadRequestIsReportedExceptInThePhaseOfThisRun) {
    const auto& c = GetParam();
    ExportRun run;
    ScopedLogCapture logs;
    // The item is shaped so that just the phase under test finds it. For phase 3 it has an old
    // title and no tag; for phases 1 and 2 the title carries this run's stamp, too young for phase
    // 3, and the tag's stamp is this run's or four days old.
    auto t = item("t1", "File Geodatabase", c.phase == 3 ? "A_TEMP_FOR_BACKUP_" + stamp_plus(-4 * kDay) : "A" + kOurs);
    if (c.phase == 1) t.tags = {"___tempexport___" + std::string(kStamp)};
    if (c.phase == 2) t.tags = {"___tempexport___" + stamp_plus(-4 * kDay)};
    run.add_item(t);
    run.online->script(kDeletePath, c.faults);
    detail::_cleanup_agol(run.state);
    EXPECT_EQ(logs->has("Delete " + t.title + " results: "), c.result_line) << logs->all();
}

// For the same HTTP 400, phases 2 and 3 log the answer as a result and phase 1 logs none. The last
// case shows that phase 1 does log a result when the delete works, so its silence comes from the
// 400 and not from the phase.
INSTANTIATE_TEST_SUITE_P(Phases, StaleCleanupAnswers,
                         ::testing::Values(StaleFailureCase{"phase1_400", 1, {Fault::status(400).body("{}")}, false},
                                           StaleFailureCase{"phase2_400", 2, {Fault::status(400).body("{}")}, true},
                                           StaleFailureCase{"phase3_400", 3, {Fault::status(400).body("{}")}, true},
                                           StaleFailureCase{"phase1_ok", 1, {}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The phases guard their work differently: phase 1 catches a failure for each item and goes on,
// phase 2 catches it once around the whole phase. So p1a fails and p1b is still deleted, while the
// first failing p2 item leaves the other one without even a request.
TEST(StaleCleanup, AnAnswerThatIsNotJsonCostsAnItemInPhaseOneAndThePhaseInPhaseTwo) {
    ExportRun run;
    ScopedLogCapture logs;
    const std::string tag = "___tempexport___";
    for (const auto* id : {"p1a", "p1b"}) {
        auto t = item(id, "CSV", std::string(id) + kOurs);
        t.tags = {tag + kStamp};
        run.add_item(t);
    }
    for (const auto* id : {"p2a", "p2b"}) {
        auto t = item(id, "Shapefile", std::string(id) + kOurs);
        t.tags = {tag + stamp_plus(-4 * kDay)};
        run.add_item(t);
    }
    run.add_item(item("p3", "GeoPackage", "p3_TEMP_FOR_BACKUP_" + stamp_plus(-4 * kDay)));
    run.online->script(".*/items/p1a/delete", {Fault::status(502)});
    // One fault serves both items, so the test does not depend on which of them comes first: the
    // first takes it, and a delete of the other would succeed and show up in the count below.
    run.online->script(".*/items/p2[ab]/delete", {Fault::status(502)});

    detail::_cleanup_agol(run.state);

    EXPECT_TRUE(run.caps.has_item("p1a"));
    EXPECT_FALSE(run.caps.has_item("p1b")) << "phase 1 goes on with the next item";
    EXPECT_EQ(run.caps.has_item("p2a") + run.caps.has_item("p2b"), 2) << "phase 2 ends at its first failure";
    EXPECT_EQ(run.posts(".*/items/p2[ab]/delete").size(), 1u);
    EXPECT_FALSE(run.caps.has_item("p3")) << "phase 3 still runs";
    EXPECT_EQ(logs->find("HTTP failure [_delete_with_retry:non_json:").size(), 2u);
    EXPECT_EQ(starting_with(*logs, logging::WARNING, "Phase 1 cleanup: error deleting item p1a" + kOurs + ": ").size(),
              1u);
    EXPECT_EQ(starting_with(*logs, logging::WARNING, "Phase 2 cleanup (old tag timestamps) failed: ").size(), 1u);
}

TEST(StaleCleanup, AnExpiredTokenIsRenewedOnceForTheItem) {
    ExportRun run;
    ScopedLogCapture logs;
    auto t = item("t1", "CSV", "A" + kOurs);
    t.tags = {"___tempexport___" + std::string(kStamp)};
    run.add_item(t);
    expire_run_token(run);
    // Kept now, because the renewal replaces the run's token: afterwards the old value could no
    // longer be compared with the one the first request carried.
    const auto expired = run.state->global_token.get();
    detail::_cleanup_agol(run.state);
    const auto posts = run.posts(kDeletePath);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].token, expired);
    EXPECT_NE(posts[1].token, expired);
    // The renewed token is stored on the run as well, so a later request that takes its token from
    // there does not start with the expired one again.
    EXPECT_EQ(posts[1].token, run.state->global_token.get());
    EXPECT_FALSE(run.caps.has_item("t1"));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Create token called from source 'cleanup 498 retry'"));
    EXPECT_TRUE(logs->has("Delete A" + kOurs + " results: {\"itemId\": \"t1\", \"success\": true}"));
}

TEST(StaleCleanup, AnExpiredTokenAnsweredEitherWayIsRenewed) {
    // The portal can say that a token has expired in two ways: as error code 498 inside a JSON
    // answer, or as the HTTP status. The clean-up has to recognise both, and each costs one
    // further delete request.
    const std::pair<const char*, Fault> forms[] = {{"error code 498", Fault::invalid_token()},
                                                   {"HTTP 498", Fault::status(498)}};
    for (const auto& [name, fault] : forms) {
        SCOPED_TRACE(name);
        ExportRun run;
        ScopedLogCapture logs;
        auto t = item("t1", "CSV", "A" + kOurs);
        t.tags = {"___tempexport___" + std::string(kStamp)};
        run.add_item(t);
        run.online->script(kDeletePath, {fault});
        detail::_cleanup_agol(run.state);
        EXPECT_EQ(run.posts(kDeletePath).size(), 2u);
        EXPECT_FALSE(run.caps.has_item("t1"));
        EXPECT_TRUE(logs->has_exact(logging::INFO, "Create token called from source 'cleanup 498 retry'"));
    }
}

// The protection may be lifted only for the sake of the deletion. If the second delete fails, the
// item would stay behind open to deletion, so the clean-up puts the protection back; the order of
// the requests shows that it does so last.
TEST(StaleCleanup, AProtectedItemIsUnprotectedAndDeletedAndProtectedAgainWhenThatFails) {
    for (const bool second_delete_fails : {false, true}) {
        SCOPED_TRACE(second_delete_fails ? "second delete fails" : "second delete succeeds");
        ExportRun run;
        ScopedLogCapture logs;
        auto t = item("t1", "File Geodatabase", "A_TEMP_FOR_BACKUP_" + stamp_plus(-4 * kDay));
        run.add_item(t);
        run.caps.set_protected("t1", true);
        // `Fault::ok()` lets the first delete through to the fake portal, which refuses it because
        // of the protection; the HTTP 500 then meets the second delete. Without the first entry
        // the 500 would hit the first delete, before the protection came into play.
        if (second_delete_fails) run.online->script(kDeletePath, {Fault::ok(), Fault::status(500)});
        detail::_cleanup_agol(run.state);
        std::vector<std::string> actions;
        for (const auto& r : run.posts(".*/items/t1/(delete|unprotect|protect)"))
            actions.push_back(r.rest_path.substr(r.rest_path.rfind('/') + 1));
        EXPECT_TRUE(logs->has_exact(logging::INFO,
                                    "Lifted delete protection on temp export " + t.title + "; retrying delete."));
        if (second_delete_fails) {
            EXPECT_EQ(actions, (std::vector<std::string>{"delete", "unprotect", "delete", "protect"}));
            EXPECT_TRUE(run.caps.is_protected("t1"));
            EXPECT_TRUE(run.caps.has_item("t1"));
            EXPECT_EQ(starting_with(*logs, logging::WARNING,
                                    "Delete of temp export " + t.title +
                                        " failed after its delete "
                                        "protection was lifted; the protection was restored.")
                          .size(),
                      1u);
        } else {
            EXPECT_EQ(actions, (std::vector<std::string>{"delete", "unprotect", "delete"}));
            EXPECT_FALSE(run.caps.has_item("t1"));
        }
    }
}

// ---------------------------------------------------------------- end of run

struct FinalItem {
    const char* id;
    std::string type;
    std::string title;
    std::int64_t created;
    bool deleted;
    std::string owner = "admin";
};

// Deletion here needs a temporary type, the marker with this run's stamp, and a creation time
// after the stamp. The last is strict to the millisecond: an item created at exactly `kStampMs`
// stays, one made 1 ms later goes. The owner does not protect an item: carol's GeoPackage goes as
// well.
TEST(FinalCleanup, DeletesThisRunsItemsOnlyAndReportsOnTheConsole) {
    ExportRun run;
    ScopedLogCapture logs;
    run.state->verbose = true;
    const std::vector<FinalItem> items = {
        {"created_at_stamp", "File Geodatabase", "A" + kOurs, kStampMs, false},
        {"created_1ms_later", "File Geodatabase", "B" + kOurs, kStampMs + 1, true},
        {"other_run", "CSV", "C_TEMP_FOR_BACKUP_1799999999", kStampMs + 5000, false},
        {"no_marker", "CSV", "Parcels export", kStampMs + 5000, false},
        {"empty_title", "CSV", "", kStampMs + 5000, false},
        {"feature_service", "Feature Service", "D" + kOurs, kStampMs + 5000, false},
        {"source_owners_item", "GeoPackage", "E" + kOurs, kStampMs + 5000, true, "carol"},
    };
    for (const auto& i : items) {
        FakeItem made = item(i.id, i.type, i.title, i.owner);
        made.created = i.created;
        run.add_item(std::move(made));
    }

    detail::_final_cleanup(run.state);

    for (const auto& i : items) {
        EXPECT_EQ(!run.caps.has_item(i.id), i.deleted) << i.id;
        EXPECT_EQ(posts_for(run, i.id), i.deleted ? 1u : 0u) << i.id << ": found by two searches, deleted once";
    }
    const std::vector<std::string> expected = {
        "Cleanup timestamp: 1800000000\n",
        "Cleanup: Searching for temp File Geodatabase items (1/5)...\n",
        "Cleanup: Searching for temp Shapefile items (2/5)...\n",
        "Cleanup: Searching for temp CSV items (3/5)...\n",
        "Cleanup: Searching for temp CSV Collection items (4/5)...\n",
        "Cleanup: Searching for temp GeoPackage items (5/5)...\n",
        "Cleanup: Deleting 2 temporary item(s)...\n",
        "Cleanup: Deleting temp item 1/2: B" + kOurs + "\n",
        "  Deleted B" + kOurs + "\n",
        "Cleanup: Deleting temp item 2/2: E" + kOurs + "\n",
        "  Deleted E" + kOurs + "\n",
        "Cleanup: 2 deleted, 0 failed out of 2 temp item(s).\n",
    };
    EXPECT_EQ(run.console(), expected);
    EXPECT_TRUE(logs->has_exact(logging::INFO, "FC CALLED"));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Deleted temp export B" + kOurs));
}

TEST(FinalCleanup, NothingToDeleteSaysSo) {
    ExportRun run;
    detail::_final_cleanup(run.state);
    const auto console = run.console();
    // Six lines: one for each of the five types searched and the closing one. The timestamp line
    // of the test above is not among them; there the run is verbose.
    ASSERT_EQ(console.size(), 6u);
    EXPECT_EQ(console.back(), "Cleanup: No temporary items to delete.\n");
}

struct AttemptCase {
    const char* name;
    std::vector<Fault> faults;  // on the item's delete
    bool deleted;               // counted as deleted
    std::size_t posts;
    std::vector<double> pauses;
    std::string log_line = "";  // a line (any level) that contains this
    bool lookup_finds_nothing = false;
};
void PrintTo(const AttemptCase& c, std::ostream* os) { *os << c.name; }

class FinalCleanupAttempts : public ::testing::TestWithParam<AttemptCase> {};

TEST_P(FinalCleanupAttempts, CountsEachAnswerAsTheRulesSay) {
    const auto& c = GetParam();
    ExportRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    run.add_item(item("t1", "CSV", "A" + kOurs));
    run.online->script(kDeletePath, c.faults);
    // Makes the lookup say that the item is not there, although the fake still holds it. The
    // delete's HTTP 400 then counts as "already gone" because of the lookup alone, and the item is
    // counted as deleted after one request.
    if (c.lookup_finds_nothing)
        run.online->add_route("GET", "/sharing/rest/content/items/t1", [](const FakeRequest&) {
            return FakeResponse::error(400, "Item does not exist or is inaccessible.");
        });
    detail::_final_cleanup(run.state);
    EXPECT_EQ(run.posts(kDeletePath).size(), c.posts);
    std::vector<double> pauses;
    // Sleeps under 5 s are left out, so that short waits recorded on the same clock do not mix
    // with the pauses between attempts.
    for (double s : clock->sleeps())
        if (s >= 5.0) pauses.push_back(s);
    EXPECT_EQ(pauses, c.pauses);
    // What stays on the portal is kept for the later clean-ups and the report.
    EXPECT_EQ(run.left_ids(), c.deleted ? std::vector<std::string>{} : std::vector<std::string>{"t1"});
    const auto console = run.console();
    ASSERT_FALSE(console.empty());
    EXPECT_EQ(console.back(), c.deleted ? "Cleanup: 1 deleted, 0 failed out of 1 temp item(s).\n"
                                        : "Cleanup: 0 deleted, 1 failed out of 1 temp item(s).\n");
    if (!c.log_line.empty()) {
        EXPECT_TRUE(logs->any_contains(c.log_line)) << logs->all();
    }
}

// The answer for an item that no longer exists, used with HTTP 400 and with HTTP 200. In both, the
// aim of the deletion is already reached, so it counts as deleted after one request.
const std::string kGone = R"({"error": {"code": 400, "messageCode": "CONT_0001", "message": "Item does not exist."}})";

// A lost connection is tried three times with 5 s between, so three failures give two pauses and
// none after the last. Expired tokens go by a count of their own: after three the fourth request
// deletes, six end it, and no pause of 5 s or more is made. A throttled answer waits as long as
// asked, up to 300 s: 45 stays 45, while 900 and a date in 2100 become 300. A plain "success":
// false is final after one request.
INSTANTIATE_TEST_SUITE_P(
    Answers, FinalCleanupAttempts,
    ::testing::Values(AttemptCase{"success", {}, true, 1, {}},
                      AttemptCase{"http_400_item_gone", {Fault::status(400).body(kGone)}, true, 1, {}},
                      AttemptCase{"http_400_lookup_finds_nothing", {Fault::status(400)}, true, 1, {}, "", true},
                      AttemptCase{"http_400_item_still_there", {Fault::status(400)}, true, 2, {5.0}},
                      AttemptCase{"success_false_is_not_retried",
                                  {Fault::status(200).body(R"({"success": false})")},
                                  false,
                                  1,
                                  {},
                                  "Delete A" + kOurs + " returned success=false: {\"success\": false}"},
                      AttemptCase{"cont_0001_counts_as_deleted", {Fault::status(200).body(kGone)}, true, 1, {}},
                      AttemptCase{"three_expired_answers_then_the_renewed_token_deletes",
                                  {Fault::invalid_token(), Fault::invalid_token(), Fault::invalid_token()},
                                  true,
                                  4,
                                  {},
                                  "Create token called from source 'final cleanup 498 retry'"},
                      AttemptCase{"expired_as_http_498_is_renewed",
                                  {Fault::status(498)},
                                  true,
                                  2,
                                  {},
                                  "Create token called from source 'final cleanup 498 retry'"},
                      AttemptCase{"expired_past_every_renewal",
                                  std::vector<Fault>(6, Fault::invalid_token()),
                                  false,
                                  6,
                                  {}},
                      AttemptCase{"throttled_waits_as_long_as_asked",
                                  {Fault::status(429).retry_after("45"), Fault::status(429).retry_after("45")},
                                  true,
                                  3,
                                  {45.0, 45.0}},
                      AttemptCase{"throttled_wait_is_capped",
                                  {Fault::status(429).retry_after("900")},
                                  true,
                                  2,
                                  {300.0}},
                      AttemptCase{"throttled_until_a_date",
                                  {Fault::status(429).retry_after("Fri, 01 Jan 2100 00:00:00 GMT")},
                                  true,
                                  2,
                                  {300.0}},
                      AttemptCase{"connection_lost_every_time",
                                  {Fault::drop(), Fault::drop(), Fault::drop()},
                                  false,
                                  3,
                                  {5.0, 5.0},
                                  "Delete A" + kOurs + " failed after 3 attempts: "},
                      AttemptCase{"html_then_success",
                                  {Fault::status(200).body("<html>busy</html>")},
                                  true,
                                  2,
                                  {5.0},
                                  "HTTP failure [final_cleanup_delete:non_json:t1:attempt_1]"}),
    [](const auto& info) { return std::string(info.param.name); });

// A deletion throttled for longer than the end-of-run deletion may wait is left to the secondary
// clean-up of the same run, which tries it again; what that cannot delete either stays named.
TEST(FinalCleanup, AThrottledItemIsLeftToTheSecondaryCleanupWhichTriesItAgain) {
    struct Case {
        const char* name;
        Fault secondary;  // the secondary clean-up's first answer
        bool deleted;
    };
    const Case cases[] = {{"secondary deletes it", Fault::ok(), true},
                          {"secondary is refused too", Fault::status(200).body(R"({"success": false})"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportRun run;
        ScopedFakeClock clock;
        ScopedLogCapture logs;
        run.add_item(item("t1", "File Geodatabase", "A" + kOurs));  // untagged: the tag search misses it
        // The first two answers go to the end-of-run deletion and the third to the secondary
        // clean-up, so the order of the two calls below decides who meets what. The first 900 is
        // cut to a wait of 300 s; the second ends the attempts.
        run.online->script(kDeletePath, {Fault::status(429).retry_after("900"), Fault::status(429).retry_after("900"),
                                         c.secondary});
        detail::_final_cleanup(run.state);
        EXPECT_EQ(run.posts(kDeletePath).size(), 2u) << "a second wait of 300 s would pass the limit of 600 s";
        EXPECT_TRUE(run.caps.has_item("t1"));
        EXPECT_EQ(run.left_ids(), std::vector<std::string>{"t1"});
        EXPECT_TRUE(logs->any_contains("its next attempt is left to a later clean-up")) << logs->all();

        detail::_cleanup_agol(run.state);
        // The item has no tag and its title is too young for the age rule, so no search of the
        // secondary clean-up selects it. It is known from the list of items left, and asked for
        // once.
        EXPECT_EQ(run.posts(kDeletePath).size(), 3u);
        EXPECT_EQ(!run.caps.has_item("t1"), c.deleted);
        EXPECT_EQ(run.left_ids(), c.deleted ? std::vector<std::string>{} : std::vector<std::string>{"t1"});
    }
}

// An item an export recorded that the end-of-run deletion deletes leaves the list at once: a run
// that ends there does not name it as left on the portal, and the secondary clean-up does not
// ask for it again.
TEST(FinalCleanup, AListedItemItDeletesLeavesTheListAndIsNotAskedForAgain) {
    ExportRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    const FakeItem made = run.add_item(item("t1", "File Geodatabase", "A" + kOurs));
    note_temp_item_left(*run.state,
                        PortalItem::from_json({{"id", made.id}, {"title", made.title}, {"owner", made.owner},
                                               {"type", made.type}}));
    ASSERT_EQ(run.left_ids(), std::vector<std::string>{"t1"});

    detail::_final_cleanup(run.state);
    EXPECT_FALSE(run.caps.has_item("t1"));
    EXPECT_TRUE(run.left_ids().empty());

    detail::_cleanup_agol(run.state);
    // The one post is the end-of-run deletion's. Had the id stayed on the list, the secondary
    // clean-up would have dealt with it again, as it does for the listed item in the test above.
    EXPECT_EQ(posts_for(run, "t1"), 1u);
    EXPECT_FALSE(logs->any_contains("Retrying delete")) << logs->all();
    EXPECT_TRUE(run.left_ids().empty());
}

// An export answer names the item it made; the secondary clean-up deletes a listed item only when
// the portal shows it as this run's temporary export item, never another item an answer named.
TEST(FinalCleanup, TheSecondaryCleanupDeletesOnlyListedItemsThatAreThisRunsTemporaryOnes) {
    struct Case {
        const char* name;
        FakeItem on_portal;
        bool deleted;
    };
    const Case cases[] = {
        {"this run's temporary item", item("t1", "GeoPackage", "Roads" + kOurs), true},
        {"the exported service itself", item("t1", "Feature Service", "Roads"), false},
        // An hour older: not yet stale, so no other phase takes it either.
        {"another run's temporary item",
         item("t1", "GeoPackage", "Roads_TEMP_FOR_BACKUP_" + std::to_string(std::stoll(kStamp) - 3600)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportRun run;
        ScopedFakeClock clock;
        run.add_item(c.on_portal);
        // The record says the same in each case, this run's title and owner. What differs is the
        // item on the portal, so a clean-up that believed the record would delete all three.
        note_temp_item_left(*run.state, PortalItem::from_json({{"id", "t1"}, {"title", "Roads" + kOurs}, {"owner", "admin"}}));
        detail::_cleanup_agol(run.state);
        EXPECT_EQ(run.posts(kDeletePath).size(), c.deleted ? 1u : 0u);
        EXPECT_EQ(run.caps.has_item("t1"), !c.deleted);
        // The list is empty in each case: an item leaves it when it is deleted and also when the
        // portal shows it to be something else, so that it is not named as a temporary item left
        // behind.
        EXPECT_TRUE(run.left_ids().empty());
    }
}

// An export answer may name any item, a real one of the owner's among them. The secondary clean-up
// deletes a listed id only after a lookup that succeeded shows this run's temporary export there;
// a failed or refused lookup deletes nothing, and the report and the console name the item as not
// confirmed, apart from the temporary items left. (The secondary clean-up alone: the end-of-run
// search would delete this run's temporary item by its own rule first.)
struct NamedCase {
    const char* name;
    std::optional<FakeItem> on_portal;  // what the answer's id is on the portal; none: no such item
    std::vector<Fault> lookup = {};     // the clean-up's lookup of the id
    bool short_read_timeout = false;
    // Expectations.
    bool deleted = false;
    bool unconfirmed = false;
    // What an unconfirmed item's line says the portal showed.
    const char* why = "the portal lookup failed";
};
void PrintTo(const NamedCase& c, std::ostream* os) { *os << c.name; }

// The owner's own geodatabase, made long before the run.
const FakeItem kRealItem = created_at(item("x1", "File Geodatabase", "Parcels 2024"), kStampMs - 90 * kDay * 1000);

class FinalCleanupNamedItem : public ::testing::TestWithParam<NamedCase> {};

// The lookup has three possible results. It shows this run's export, and the item is deleted; it
// fails, or shows this run's marker with a wrong owner or creation time, and the item is named as
// unconfirmed; or it shows something plainly different, or nothing, and the id is dropped without
// being named. The requests, the lists, the report and the console must all agree on the same one.
TEST_P(FinalCleanupNamedItem, IsDeletedOnlyWhenALookupShowsThisRunsTemporaryExport) {
    const auto& c = GetParam();
    ExportRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    if (c.on_portal) run.add_item(*c.on_portal);
    {
        TempItemCreation creation{*run.state, "Roads" + kOurs, "admin", "GeoPackage", "src1"};
        ASSERT_TRUE(creation.begun());
        // The answer names x1 in all cases, and its type, like the title given above, is that of
        // an export, whatever x1 is on the portal. After it x1 is on the list of items left, which
        // the clean-up below starts from.
        creation.answered(R"({"type": "GeoPackage", "exportItemId": "x1", "jobId": "j1"})");
    }
    ASSERT_EQ(run.left_ids(), std::vector<std::string>{"x1"});
    // The delay runs in real time, which the fake clock does not shorten, so the client is
    // replaced by one that gives up reading after 0.3 s, well before the 3 s the portal takes to
    // answer the lookup.
    if (c.short_read_timeout) {
        PortalClientOptions options;
        options.session = run.state->session;
        options.read_timeout = 0.3;
        run.state->gis.set(std::make_shared<PortalClient>(run.online.portal_url(), "admin", kAdminPassword, options));
    }
    run.online->script("/sharing/rest/content/items/x1", c.lookup);

    detail::_cleanup_agol(run.state);

    EXPECT_EQ(run.posts(kDeletePath).size(), c.deleted ? 1u : 0u);
    EXPECT_EQ(run.caps.has_item("x1"), c.on_portal && !c.deleted);
    EXPECT_TRUE(run.left_ids().empty());
    EXPECT_EQ(ExportRun::ids_of_list(temp_items_unconfirmed(*run.state)),
              c.unconfirmed ? std::vector<std::string>{"x1"} : std::vector<std::string>{});

    // Results.txt: a section of its own, by id alone (the recorded title is only what the export asked for).
    BackupConfig config;
    // Just the two sections about temporary items are written, picked by name from the report's
    // writers, so an empty report below means that neither had anything to say. Both are needed:
    // an unconfirmed item must not turn up in the list of items left either.
    for (const auto& writer : tally::report_writers()) {
        const std::string_view name = writer.name;
        if (name == "_append_results_temp_items_left" || name == "_append_results_temp_items_unconfirmed")
            writer.write(*run.state, config, tally::ReportFigures{});
    }
    std::string report;
    for (const auto& chunk : run.results_log()) report += chunk;
    // Expected word for word in the report and again on the console further down; only the reason
    // in brackets changes with the case.
    const std::string line =
        std::string("  ID: x1 - no title shown (") + c.why + "); check this item before deleting it\n";
    if (c.unconfirmed) {
        EXPECT_TRUE(contains(report, "\nITEMS NOT CONFIRMED AS TEMPORARY (NOT DELETED)\n")) << report;
        EXPECT_TRUE(contains(report, line)) << report;
        EXPECT_FALSE(contains(report, "TEMPORARY ITEMS LEFT")) << report;
        EXPECT_FALSE(contains(report, "Roads" + kOurs)) << report;
    } else {
        EXPECT_EQ(report, "");
    }

    // The console's end-of-run summary.
    conductor::RunServices services;
    // Gives the summary no advisory to print, which keeps a text that could depend on the machine
    // out of the console output.
    services.host_advisory = [] { return std::optional<std::string>(); };
    conductor::ScopedRunServices scoped(services);
    conductor::_print_console_summary(*run.state, "start", "now", "0m 1s", "0.0 MB", 0, {}, {}, {}, 0, 0, 0, 0, 0, {},
                                      0);
    const std::string console = run.console_text();
    EXPECT_EQ(contains(console, "ITEMS NOT CONFIRMED AS TEMPORARY (NOT DELETED):\n" + line), c.unconfirmed) << console;
    // An unconfirmed item has to take back the message of full success: exactly one of the two
    // texts appears.
    EXPECT_EQ(contains(console, "All items exported successfully!"), !c.unconfirmed) << console;
    EXPECT_FALSE(contains(console, "TEMPORARY ITEMS LEFT")) << console;
}

// The failed lookups come as HTTP 504, as a time-out, as a refusal inside a JSON answer and as an
// answer that is not JSON; all leave x1 in place and name it. A creation time of exactly
// `kStampMs` counts as before the run, like one an hour earlier, while the same title, type and
// owner with the 1000 ms more that `item` sets is deleted. Type and marker decide between naming
// an item and dropping it.
INSTANTIATE_TEST_SUITE_P(
    Lookups, FinalCleanupNamedItem,
    ::testing::Values(
        NamedCase{.name = "lookup_answers_http_504", .on_portal = kRealItem, .lookup = {Fault::status(504)},
                  .unconfirmed = true},
        NamedCase{.name = "lookup_times_out",
                  .on_portal = kRealItem,
                  // The portal stops waiting when the test ends.
                  .lookup = {Fault::delay(std::chrono::milliseconds(3000))},
                  .short_read_timeout = true,
                  .unconfirmed = true},
        NamedCase{.name = "lookup_refused_with_a_403_envelope",
                  .on_portal = kRealItem,
                  .lookup = {Fault::envelope(403, "You do not have permissions to access this resource or perform "
                                                  "this operation.")},
                  .unconfirmed = true},
        NamedCase{.name = "lookup_answers_no_json", .on_portal = kRealItem, .lookup = {Fault::malformed_json()},
                  .unconfirmed = true},
        NamedCase{.name = "this_runs_temporary_export", .on_portal = item("x1", "GeoPackage", "Roads" + kOurs),
                  .deleted = true},
        // This run's marker on a temporary type, but not all the rest: named, never deleted.
        NamedCase{.name = "another_owners_item", .on_portal = item("x1", "GeoPackage", "Roads" + kOurs, "carol"),
                  .unconfirmed = true,
                  .why = "the portal shows it in another user's content"},
        // The portal compares user names without regard to letter case: the same owner.
        NamedCase{.name = "the_owner_in_other_letter_case",
                  .on_portal = item("x1", "GeoPackage", "Roads" + kOurs, "Admin"),
                  .deleted = true},
        NamedCase{.name = "created_before_the_run",  // the portal's clock behind this machine's
                  .on_portal = created_at(item("x1", "GeoPackage", "Roads" + kOurs), kStampMs),
                  .unconfirmed = true,
                  .why = "the portal shows it created before this backup began"},
        NamedCase{.name = "created_long_before_the_run",
                  .on_portal = created_at(item("x1", "GeoPackage", "Roads" + kOurs), kStampMs - 3600 * 1000),
                  .unconfirmed = true,
                  .why = "the portal shows it created before this backup began"},
        // Plainly another item: it leaves the lists unnamed.
        NamedCase{.name = "not_a_temporary_type", .on_portal = item("x1", "Feature Service", "Roads" + kOurs)},
        NamedCase{.name = "no_marker_in_the_title", .on_portal = item("x1", "GeoPackage", "Roads")},
        NamedCase{.name = "the_real_item_answered", .on_portal = kRealItem},
        NamedCase{.name = "no_such_item", .on_portal = std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The stamp is turned into a number before anything is searched: without it there is no creation
// limit, and no item could be tied to this run. The error has to reach the caller in both forms,
// from the deletion itself and through the wrapper that runs it under a time limit, where it must
// not be taken for a time-out.
TEST(FinalCleanup, AStampThatIsNotANumberIsRaisedBeforeAnySearch) {
    ExportRun run;
    run.state->cleanup_time = "soon";
    EXPECT_THROW(detail::_final_cleanup(run.state), std::invalid_argument);
    EXPECT_THROW(final_cleanup(run.state), std::invalid_argument) << "the limit wrapper passes the error on";
    EXPECT_TRUE(run.online->requests("/sharing/rest/search").empty());
}

}  // namespace
}  // namespace vellumir::export_::testing
