// Tile export settings: the per-service restore's three answers with the requests each sends,
// the token rule for the stored address, and the batch's summary.
#include "export/export_fixture.hpp"

#include "companions/ledgers/tile_settings_left.hpp"
#include "companions/runtime/clock.hpp"
#include "support/held_clock.hpp"

namespace vellumir::export_::testing {
namespace {

// The tests put raised tile export settings back against a scripted portal, first for one service
// through _reset_one_tile_service, then for a whole table of entries through reset_tile_settings.
// A restore test seeds the portal with a service in its raised state, scripts faults on the
// service's edit address and hands over an entry with the earlier values. The batch takes its
// entries from reset_tile_settings_dict in the run state, which the tests write under
// capability_ledger_lock. Results are read from the requests the portal received, the settings it
// holds afterwards and the captured log. Faults are used up in request order, so they must be
// scripted before the restore is called, and their position decides which setting they hit.
constexpr const char* kTiles = "Hosted/Hillshade";

// One pattern serves both to script faults and to read back requests, so it must name the same
// service path as the edit_url in the entries. The leading wildcard leaves the host and root open.
std::string edit_path() { return std::string(".*/rest/admin/services/") + kTiles + "/MapServer/edit"; }

// One row of the table below. Trailing fields may be left out: a row that ends after `sent` has no
// faults, expects both settings restored and checks no log line.
struct TileCase {
    const char* name;
    json settings;  // the entry, with "edit_url" filled in unless given as null
    // Empty when the entry has no address to send to. True when nothing failed, even if nothing
    // had to be sent. False as soon as one setting could not be put back, although the other may
    // have been.
    std::optional<bool> result;
    std::vector<std::vector<std::pair<std::string, std::string>>> sent;  // the setting of each POST, in order
    // One fault is used per request, and requests after the last one are answered normally.
    // Fault::ok() only fills a place: {ok, drop} lets the first POST through and cuts the second.
    std::vector<Fault> faults = {};
    // Only the keys listed here are compared with the portal's settings, and a null value skips
    // the comparison altogether.
    json after = {{"exportTilesAllowed", false}, {"maxExportTilesCount", 100000}};
    std::string error_line = "";  // an ERROR line that begins so
    std::string warning_line = "";
};
void PrintTo(const TileCase& c, std::ostream* os) { *os << c.name; }

class TileRestore : public ::testing::TestWithParam<TileCase> {};

TEST_P(TileRestore, SendsWhatNeedsRestoringAndAnswersTriState) {
    const auto& c = GetParam();
    ExportRun run;
    ScopedLogCapture logs;
    // The export raised both settings; the entry holds what they were before.
    run.caps.add_tile_service(kTiles, {{"exportTilesAllowed", true}, {"maxExportTilesCount", 500000}});
    json settings = c.settings;
    // An edit_url given as "" or null counts as present and is left alone, so the rows about a
    // missing address reach the restore as written. The address filled in carries an outdated
    // token, which the checks below look for.
    if (!settings.contains("edit_url"))
        settings["edit_url"] = run.services_root() + "/server/rest/admin/services/" + kTiles +
                               "/MapServer/edit?token=STALE-TOKEN-1&f=json";
    if (!c.faults.empty()) run.online->script(edit_path(), c.faults);

    EXPECT_EQ(_reset_one_tile_service(run.state, "tiles1", settings), c.result);

    const auto posts = run.posts(edit_path());
    // This has to stop the test on a mismatch, because the loop uses the same index for the
    // expected list.
    ASSERT_EQ(posts.size(), c.sent.size());
    for (std::size_t i = 0; i < posts.size(); ++i) {
        // The fields are compared as an ordered list and not as a map, since "f" occurs twice:
        // once from the address and once from the form. For the limit the whole list is f=json,
        // the current token, maxExportTilesCount=100000, f=json.
        std::vector<std::pair<std::string, std::string>> fields(posts[i].params.begin(), posts[i].params.end());
        // The stored address keeps its "f=json"; the form carries the current token.
        std::vector<std::pair<std::string, std::string>> expected = {{"f", "json"},
                                                                     {"token", run.state->global_token.get()}};
        expected.insert(expected.end(), c.sent[i].begin(), c.sent[i].end());
        expected.emplace_back("f", "json");
        EXPECT_EQ(fields, expected) << "request " << i << ": the stale token is dropped, the current one in the body";
    }
    if (!c.after.is_null()) {
        auto after = run.caps.tile_settings(kTiles);
        for (auto it = c.after.begin(); it != c.after.end(); ++it) EXPECT_EQ(after[it.key()], it.value()) << it.key();
    }
    if (!c.error_line.empty()) {
        EXPECT_EQ(starting_with(*logs, logging::ERROR, c.error_line).size(), 1u) << logs->all();
    }
    if (!c.warning_line.empty()) {
        EXPECT_EQ(starting_with(*logs, logging::WARNING, c.warning_line).size(), 1u) << logs->all();
    }
    // Neither token may reach the log, and this holds for the failing rows too, where the restore
    // writes ERROR or WARNING lines.
    EXPECT_FALSE(logs->any_contains("STALE-TOKEN-1"));
    EXPECT_FALSE(logs->any_contains(run.state->global_token.get()));
}

// Equal to the values the portal is seeded with, so a row that expects it shows that no edit took
// effect.
const json kUnchanged = {{"exportTilesAllowed", true}, {"maxExportTilesCount", 500000}};
// An "error" member outweighs "success": true, so this answer counts as a refusal. The warning
// that quotes it starts with "error" because the JSON library orders object keys by name.
const auto kNotSuccess = R"({"success": true, "error": {"code": 400, "message": "Partly"}})";

// The two settings go out as separate POSTs, exportTilesAllowed first, and a failure of the first
// does not hold back the second. An entry asks for exportTilesAllowed only when its value is
// false; true and null send nothing. A limit of 500000, also written as 500000.0, sends nothing,
// while 0 is a real value and is sent. A refusal in a readable answer is logged as a WARNING, a
// lost connection or an answer that is not JSON as an ERROR. The row names become test names, so
// they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TileRestore,
    ::testing::Values(
        TileCase{"no_edit_url", {{"edit_url", ""}, {"exportTilesAllowed", false}}, std::nullopt, {}, {}, kUnchanged},
        TileCase{
            "missing_edit_url", {{"edit_url", nullptr}, {"maxExportTilesCount", 0}}, std::nullopt, {}, {}, kUnchanged},
        TileCase{"nothing_to_restore",
                 {{"exportTilesAllowed", true}, {"maxExportTilesCount", 500000}},
                 true,
                 {},
                 {},
                 kUnchanged},
        TileCase{"allowed_none_is_not_false",
                 {{"exportTilesAllowed", nullptr}, {"maxExportTilesCount", 500000.0}},
                 true,
                 {},
                 {},
                 kUnchanged},
        TileCase{"both_restored",
                 {{"exportTilesAllowed", false}, {"maxExportTilesCount", 100000}},
                 true,
                 {{{"exportTilesAllowed", "false"}}, {{"maxExportTilesCount", "100000"}}}},
        TileCase{"limit_zero_is_sent",
                 {{"exportTilesAllowed", true}, {"maxExportTilesCount", 0}},
                 true,
                 {{{"maxExportTilesCount", "0"}}},
                 {},
                 {{"exportTilesAllowed", true}, {"maxExportTilesCount", 0}}},
        TileCase{"step1_refused_step2_sent",
                 {{"exportTilesAllowed", false}, {"maxExportTilesCount", 100000}},
                 false,
                 {{{"exportTilesAllowed", "false"}}, {{"maxExportTilesCount", "100000"}}},
                 {Fault::status(200).body(kNotSuccess)},
                 {{"exportTilesAllowed", true}, {"maxExportTilesCount", 100000}},
                 "",
                 "Failed to reset exportTilesAllowed for tiles1: {\"error\": {\"code\": 400"},
        TileCase{"step1_html_step2_still_sent",
                 {{"exportTilesAllowed", false}, {"maxExportTilesCount", 100000}},
                 false,
                 {{{"exportTilesAllowed", "false"}}, {{"maxExportTilesCount", "100000"}}},
                 {Fault::status(502)},
                 {{"exportTilesAllowed", true}, {"maxExportTilesCount", 100000}},
                 "Failed to reset tile settings for tiles1: "},
        TileCase{"success_as_text_is_refused",
                 {{"exportTilesAllowed", true}, {"maxExportTilesCount", 100000}},
                 false,
                 {{{"maxExportTilesCount", "100000"}}},
                 {Fault::status(200).body(R"({"success": "true"})")},
                 kUnchanged,
                 "",
                 "Failed to reset maxExportTilesCount for tiles1: "},
        TileCase{"step2_connection_lost",
                 {{"exportTilesAllowed", false}, {"maxExportTilesCount", 100000}},
                 false,
                 {{{"exportTilesAllowed", "false"}}, {{"maxExportTilesCount", "100000"}}},
                 {Fault::ok(), Fault::drop()},
                 {{"exportTilesAllowed", false}, {"maxExportTilesCount", 500000}},
                 "Failed to reset tile settings for tiles1: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TileRestore, AnHtmlAnswerIsReportedOnceWithItsLabel) {
    ExportRun run;
    ScopedLogCapture logs;
    run.caps.add_tile_service(kTiles, {{"exportTilesAllowed", true}, {"maxExportTilesCount", 500000}});
    run.online->script(edit_path(), {Fault::status(502)});
    // Without maxExportTilesCount in the entry only one POST is made, so the single scripted 502
    // meets the permission step and gives the label its reset_tile_export_allowed part.
    const json settings = {
        {"edit_url", run.services_root() + "/server/rest/admin/services/" + kTiles + "/MapServer/edit"},
        {"exportTilesAllowed", false}};
    EXPECT_EQ(_reset_one_tile_service(run.state, "tiles1", settings), false);
    const auto reports = logs->find("HTTP failure [reset_tile_export_allowed:non_json:tiles1]: POST ");
    ASSERT_EQ(reports.size(), 1u) << logs->all();
    EXPECT_TRUE(contains(reports[0], "status=502"));
    // An entry that is not a JSON object is an error of the caller: it throws instead of giving
    // one of the three answers.
    EXPECT_THROW(_reset_one_tile_service(run.state, "tiles1", json("not a table")), std::invalid_argument);
}

TEST(TileSettingsBatch, CountsEachServiceAndKeepsEveryEntry) {
    ExportRun run;
    ScopedLogCapture logs;
    for (const char* name : {"Hosted/A", "Hosted/B"})
        run.caps.add_tile_service(name, {{"exportTilesAllowed", true}, {"maxExportTilesCount", 500000}});
    // The pattern names only Hosted/B, so Hosted/A is restored undisturbed in the same batch.
    run.online->script(".*/rest/admin/services/Hosted/B/MapServer/edit", {Fault::envelope(500, "Edit failed")});
    const auto edit = [&](const char* name) {
        return run.services_root() + "/server/rest/admin/services/" + name + "/MapServer/edit?token=OLD&f=json";
    };
    {
        std::lock_guard lock(run.state->capability_ledger_lock);
        run.state->reset_tile_settings_dict = {
            {"a", {{"edit_url", edit("Hosted/A")}, {"exportTilesAllowed", false}, {"maxExportTilesCount", 100000}}},
            {"b", {{"edit_url", edit("Hosted/B")}, {"maxExportTilesCount", 2000}}},
            {"c", {{"edit_url", ""}, {"exportTilesAllowed", false}}}};
    }
    const auto done = reset_tile_settings(run.state);
    EXPECT_FALSE(done.timed_out());
    // Three entries give a total of two: "a" succeeds, "b" is refused, and "c" has no address and
    // counts as neither.
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Tile settings reset: 1 succeeded, 1 failed"));
    EXPECT_EQ(run.caps.tile_settings("Hosted/A"),
              (json{{"exportTilesAllowed", false}, {"maxExportTilesCount", 100000}}));
    std::lock_guard lock(run.state->capability_ledger_lock);
    EXPECT_EQ(run.state->reset_tile_settings_dict.size(), 3u);
}

// The end of the run is the last chance to put a service back: a restore the portal did not act on
// (no answer, throttled, failing) is asked again after a pause, a refusal is not.
TEST(TileSettingsBatch, AnUnansweredRestoreIsAskedAgainARefusalIsNot) {
    struct Case {
        const char* name;
        std::vector<Fault> faults;  // on the service's edit calls, in order
        const char* summary;
        std::size_t edits;
        // The pauses follow the steps 5, 15, 30, 60 and 60 seconds. A longer Retry-After replaces
        // a step, up to 60: "7" turns the first 5 into 7 but leaves the following 15 alone, and
        // "120" gives 60.
        std::vector<double> pauses;
        bool restored;
    };
    // Each entry holds one setting, so the edits equal the rounds: one first attempt and at most
    // five repeats. Eight drops are therefore more than the batch can use up, while five throttled
    // answers leave the sixth attempt to succeed. An error envelope with code 500 is an answer and
    // ends the matter after one request, whereas an HTTP status of 503 is asked again.
    const std::vector<Case> cases = {
        {"cut answer", {Fault::malformed_json()}, "Tile settings reset: 1 succeeded, 0 failed", 2, {5}, true},
        {"dropped twice", {Fault::drop(), Fault::drop()}, "Tile settings reset: 1 succeeded, 0 failed", 3, {5, 15},
         true},
        {"dropped at every attempt of the retry window",
         std::vector<Fault>(8, Fault::drop()),
         "Tile settings reset: 0 succeeded, 1 failed",
         6,
         {5, 15, 30, 60, 60},
         false},
        {"throttled five times",
         std::vector<Fault>(5, Fault::status(429).retry_after("7")),
         "Tile settings reset: 1 succeeded, 0 failed",
         6,
         {7, 15, 30, 60, 60},
         true},
        {"throttled, then failing",
         {Fault::status(429).retry_after("120"), Fault::status(503)},
         "Tile settings reset: 1 succeeded, 0 failed",
         3,
         {60, 15},
         true},
        {"refused", {Fault::envelope(500, "Edit failed")}, "Tile settings reset: 0 succeeded, 1 failed", 1, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportRun run;
        // The batch's time limit is waited on this thread; held, so only the batch's own pauses
        // move time however slowly a loaded machine answers its requests.
        vellumir::testing::ScopedHeldWaiterClock clock;
        ScopedLogCapture logs;
        run.caps.add_tile_service(kTiles, {{"exportTilesAllowed", true}, {"maxExportTilesCount", 100000}});
        run.online->script(edit_path(), c.faults);
        {
            std::lock_guard lock(run.state->capability_ledger_lock);
            run.state->reset_tile_settings_dict = {
                {"tiles1",
                 {{"edit_url", run.services_root() + "/server/rest/admin/services/" + kTiles +
                                   "/MapServer/edit?token=OLD&f=json"},
                  {"exportTilesAllowed", false}}}};
        }
        // Running out of attempts is not a timeout: the row that ends with one failed service also
        // returns within the time limit.
        EXPECT_FALSE(reset_tile_settings(run.state).timed_out());
        EXPECT_TRUE(logs->has_exact(logging::INFO, c.summary));
        EXPECT_EQ(run.online->requests(edit_path()).size(), c.edits);
        std::vector<double> pauses;
        // The filter has to stay above the one-second polls and below the shortest real pause of 5
        // seconds.
        for (double s : clock->sleeps())
            if (s > 1.0) pauses.push_back(s);  // the time limit's wait polls each second
        EXPECT_EQ(pauses, c.pauses);
        // The service starts with export allowed, so the flag reads false exactly when the restore
        // got through.
        EXPECT_EQ(run.caps.tile_settings(kTiles)["exportTilesAllowed"], !c.restored);
    }
}

// The run raised both settings of the service: export allowed, and the limit from 100000.
void record_both_raised(ExportRun& run) {
    std::lock_guard lock(run.state->capability_ledger_lock);
    run.state->reset_tile_settings_dict = {
        {"tiles1",
         {{"edit_url", run.services_root() + "/server/rest/admin/services/" + kTiles + "/MapServer/edit?token=OLD&f=json"},
          {"exportTilesAllowed", false},
          {"maxExportTilesCount", 100000}}}};
}

// A throttled portal lets only a few calls through: both settings were raised, the limit is put
// back on the third round and is not sent again, and the batch keeps asking for the other one.
TEST(TileSettingsBatch, AThrottledServiceIsPutBackSettingBySetting) {
    ExportRun run;
    vellumir::testing::ScopedHeldWaiterClock clock;
    ScopedLogCapture logs;
    run.caps.add_tile_service(kTiles, {{"exportTilesAllowed", true}, {"maxExportTilesCount", 500000}});
    // The five throttled answers cover rounds one and two completely and the permission call of
    // round three. The limit call of round three is the sixth request and succeeds, which leaves
    // only the permission for round four, seven requests in all.
    run.online->script(edit_path(), std::vector<Fault>(5, Fault::status(429).retry_after("7")));
    record_both_raised(run);
    EXPECT_FALSE(reset_tile_settings(run.state).timed_out());
    std::vector<std::string> sent;
    // The requests also carry "f" and the token, so only the two setting names are kept, in the
    // order they were sent.
    for (const auto& r : run.online->requests(edit_path()))
        for (const auto& [name, value] : r.params)
            if (name == "exportTilesAllowed" || name == "maxExportTilesCount") sent.push_back(name + "=" + value);
    const std::vector<std::string> expected = {
        "exportTilesAllowed=false", "maxExportTilesCount=100000", "exportTilesAllowed=false",
        "maxExportTilesCount=100000", "exportTilesAllowed=false", "maxExportTilesCount=100000",
        "exportTilesAllowed=false"};
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(run.caps.tile_settings(kTiles), (json{{"exportTilesAllowed", false}, {"maxExportTilesCount", 100000}}));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Tile settings reset: 1 succeeded, 0 failed"));
}

// After the batch the run's table says what is still raised: the settings the portal put back
// are cleared in their entry, those it refused stay, and the report names only those.
TEST(TileSettingsBatch, TheTableKeepsOnlyWhatThePortalDidNotPutBack) {
    struct Case {
        const char* name;
        std::vector<Fault> faults;  // on the edit calls, in order: exportTilesAllowed first
        // The values are the earlier ones to go back to, as text, not the raised ones the portal
        // still holds.
        std::vector<std::pair<std::string, std::string>> left;
    };
    // The position of a fault picks the setting. One refusal hits exportTilesAllowed and the limit
    // still goes through; two refusals hit both. Refusals are not repeated within a batch, so each
    // list is used up by the first batch and the second one meets a portal that answers normally.
    const Case cases[] = {
        {"both put back", {}, {}},
        {"the permission refused", {Fault::envelope(500, "Edit failed")}, {{"exportTilesAllowed", "false"}}},
        {"both refused",
         {Fault::envelope(500, "Edit failed"), Fault::envelope(500, "Edit failed")},
         {{"exportTilesAllowed", "false"}, {"maxExportTilesCount", "100000"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportRun run;
        run.caps.add_tile_service(kTiles, {{"exportTilesAllowed", true}, {"maxExportTilesCount", 500000}});
        run.online->script(edit_path(), c.faults);
        record_both_raised(run);
        EXPECT_FALSE(reset_tile_settings(run.state).timed_out());
        const auto left = tile_settings_left(*run.state);
        if (c.left.empty()) {
            EXPECT_TRUE(left.empty());
        } else {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0].id, "tiles1");
            EXPECT_EQ(left[0].settings, c.left);
        }
        // A later restore (a stop's handler) sends only what is still raised.
        run.online->clear_requests();
        reset_tile_settings(run.state);
        EXPECT_EQ(run.online->requests(edit_path()).size(), c.left.size());
        // The second batch clears what it puts back, so the table reports nothing more even after
        // both settings were refused the first time.
        EXPECT_TRUE(tile_settings_left(*run.state).empty());
    }
}

// Two ways of having nothing to do are run one after the other: a table whose only entry has no
// address, then an empty table. In both the summary line is left out instead of reporting zero
// succeeded and zero failed.
TEST(TileSettingsBatch, NothingRecordedSendsAndLogsNothing) {
    ExportRun run;
    ScopedLogCapture logs;
    {
        std::lock_guard lock(run.state->capability_ledger_lock);
        run.state->reset_tile_settings_dict = {{"c", {{"edit_url", ""}, {"exportTilesAllowed", false}}}};
    }
    reset_tile_settings(run.state);
    {
        std::lock_guard lock(run.state->capability_ledger_lock);
        run.state->reset_tile_settings_dict = json::object();
    }
    reset_tile_settings(run.state);
    // No pattern is given, so this covers requests to any address and not just the edit calls.
    EXPECT_TRUE(run.online->requests().empty());
    EXPECT_TRUE(logs->find("Tile settings reset").empty());
}

}  // namespace
}  // namespace vellumir::export_::testing
