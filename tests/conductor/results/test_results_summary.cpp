// The run's end figures, the console summary, phase 6's results step and the partial report of
// a stopped run.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "companions/runtime/clock.hpp"
#include "conductor/results/results_fixture.hpp"
#include "companions/ledgers/temp_items_left.hpp"
#include "support/heap_counts.hpp"
// The heap is counted by this program's own operator new, except under the thread checker: there
// it would stand between the test servers' library and the allocator, where the checker's
// suppressions of that library (tests/tsan.supp) no longer see its calls.
#if !defined(__SANITIZE_THREAD__)
#include "support/live_blocks.hpp"
#endif
#include "support/log_capture.hpp"
#include "tally/report.hpp"

#include <fmt/format.h>

namespace vellumir::conductor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- figures

TEST(ResultsFigures, DurationsAndSizes) {
    const StartTime start = wall_clock_now();
    // Turns seconds, fractions and negatives included, into an end time on the run's own clock.
    // The cast drops what is finer than the clock's tick and does not round up.
    const auto after = [&](double seconds) {
        return start + std::chrono::duration_cast<StartTime::duration>(std::chrono::duration<double>(seconds));
    };
    // Part seconds are dropped: 3725.9 is one hour, two minutes and 5.9 seconds, shown as 5s.
    // Hours appear from 3600 seconds on and never turn into days, so 90061 reads 25h. An end
    // before the start, as when the clock is set back, reads as zero.
    const std::vector<std::pair<double, std::string>> durations = {
        {59, "0m 59s"}, {60, "1m 0s"}, {3600, "1h 0m 0s"}, {3725.9, "1h 2m 5s"}, {90061, "25h 1m 1s"}, {-5, "0m 0s"},
    };
    for (const auto& [seconds, text] : durations) EXPECT_EQ(_format_duration(start, after(seconds)), text) << seconds;

    // The units are decimal: 1 MB is 1,000,000 bytes. The unit is chosen after rounding to two
    // places: 999,994,999 bytes still round to 999.99 MB, while 999,995,000 would round to 1000.00
    // MB and so become 1.0 GB. A trailing zero is dropped, but one decimal stays.
    const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
        {0, "0.0 MB"},
        {1'500'000, "1.5 MB"},
        {999'994'999, "999.99 MB"},
        {999'995'000, "1.0 GB"},
        {1'234'567'890, "1.23 GB"},
        {25'000'000'000, "25.0 GB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(_format_size(bytes), text) << bytes;
}

TEST(ResultsFigures, ExcludedCountsLeaveDiscoverySkipsOutOfTheTotal) {
    ResultsFixture f;
    // A run without skips still gets a row for each category, with the total as the last row.
    // Callers can therefore look a key up without first asking whether it was counted.
    const auto all_zero = _compute_excluded_counts(*f.state);
    // A hard assertion, because front() and back() below are undefined on an empty list.
    ASSERT_EQ(all_zero.size(), 22u);
    EXPECT_EQ(all_zero.front().first, "type_excl");
    EXPECT_EQ(all_zero.back(), (std::pair<std::string, std::int64_t>{"subcategory_total", 0}));

    // Ten skips in four categories. Each category has to show its own count, yet the total is 5
    // and not 10, because some categories have a row without entering the sum.
    const std::vector<std::pair<SkipCategory, int>> skips = {
        {SkipCategory::EXCLUDED_TAG, 3}, {SkipCategory::EMPTY_ITEM, 2}, {SkipCategory::OFFLINE_RELIC, 4},
        {SkipCategory::NOT_AUTHORITATIVE, 1}};
    int n = 0;
    for (const auto& [category, count] : skips)
        for (int i = 0; i < count; ++i) {
            // The counter runs on across the categories, giving item1 to item10, so no skip
            // overwrites the record of an earlier one.
            const std::string id = "item" + std::to_string(++n);
            f.add(id, id, "PDF");
            f.skip(id, category);
        }
    const auto counts = _compute_excluded_counts(*f.state);
    // A missing key gives -1, which no real count can be, so a row that was renamed or dropped
    // fails the checks below instead of passing as a zero.
    const auto value = [&](const std::string& key) {
        for (const auto& [k, v] : counts)
            if (k == key) return v;
        return std::int64_t{-1};
    };
    EXPECT_EQ(value("tag_excl"), 3);
    EXPECT_EQ(value("empty_item"), 2);
    EXPECT_EQ(value("offline_relic"), 4);
    EXPECT_EQ(value("not_authoritative"), 1);
    EXPECT_EQ(value("subcategory_total"), 5);
}

TEST(ResultsFigures, TypeCountsKeepTheirPlaceAndSkipZeros) {
    ResultsFixture f;
    f.add("t1", "Tracker", "Feature Service");
    f.add("t2", "Tracker 2", "Feature Service");
    // Both trackers are listed here but only t1 is among the successes, which is why the tracking
    // row reads 1.
    f.state->tracking_services = {f.state->items[0], f.state->items[1]};
    f.state->confirmed_empty_services = {"e1", "e2"};
    // These lists are matched id by id against the successes. Web Map counts w1, w2 and w3 but not
    // w9. PDF names p1 twice and both entries count, giving 2. Form has no success, so its row is
    // left out.
    f.state->items_by_type = {{"Web Map", {"w1", "w2", "w3", "w9"}}, {"PDF", {"p1", "p1", "p2"}}, {"Form", {"x"}}};
    const IdSet successes = {"t1", "w1", "w2", "w3", "p1"};
    // The 5 passed here turns up in no expected row: Web Map reads 3, the number of its listed ids
    // that succeeded.
    const auto counts = _build_type_counts(*f.state, successes, 0, {}, {"s1"}, {}, 5, 0, 0, 0);
    // Web Map also comes from items_by_type, yet it keeps its place among the named rows, ahead of
    // the tracking and empty services. PDF, which has no such place, follows them.
    const tally::Counts expected = {
        {"Feature Service (SHP fallback)", 1}, {"Web Map", 3}, {"Location Tracking Service", 1},
        {"Empty Feature Service (schema only)", 2}, {"PDF", 2}};
    EXPECT_EQ(counts, expected);
}

// ---------------------------------------------------------------- console summary

struct ConsoleArgs {
    // The defaults describe a run that exported nothing, so a test sets just the figures it wants
    // to see.
    std::int64_t fs_count = 0;
    IdSet gpkg, shp, csv;
    std::int64_t webmaps = 0, webapps = 0, forms = 0, views = 0, failed = 0;
    IdSet successes;
    std::int64_t excluded = 0;
};

// Times, duration and size are fixed texts, so the printed summary does not depend on the clock or
// on the folder and can be compared with a golden file. The result tells whether the summary had
// issues to show.
bool print_summary(ResultsFixture& f, const ConsoleArgs& a) {
    return _print_console_summary(*f.state, "2025-03-05 14:07:09", "2025-03-05 15:10:11", "1h 3m 2s", "12.5 MB",
                                  a.fs_count, a.gpkg, a.shp, a.csv, a.webmaps, a.webapps, a.forms, a.views, a.failed,
                                  a.successes, a.excluded);
}

TEST(ConsoleSummary, WarningsCountsIssuesAndFailedItemsAsTheUserSeesThem) {
    ResultsFixture f;
    vellumir::testing::ScopedLogCapture logs;
    RunServices svc;
    // Gives the same text as the advisory already on the state below, so the summary has to notice
    // the repeat when it adds the host's advisory.
    svc.host_advisory = [] { return std::optional<std::string>("Large backup: 120,000 items."); };
    ScopedRunServices scoped(svc);

    f.state->overlap_warning = "Another backup of this organization was running at the same time.";
    // One cloud warning stands here twice, as two failed uploads could leave it; the golden file
    // fixes how the repeat is shown.
    f.state->cloud_warnings = {"Upload to S3 failed for 2 files.", "Upload to S3 failed for 2 files.",
                               "Azure container is nearly full."};
    f.state->discovery_warnings = {"Discovery step 'content.search' timed out."};
    f.state->discovery_advisories = {"Large backup: 120,000 items."};
    for (const char* id : {"fs1", "fs2", "fs3", "fs4"}) f.add(id, id, "Feature Service");
    f.add("wm1", "City Map", "Web Map");
    f.add("f1000000000000000000000000000001", "Form A", "Form");
    f.add("f2000000000000000000000000000002", "Form B", "Form");
    f.succeed("fs1");
    // fs2 and fs4 carry two flags and fs3 only one of them, so an item can belong to more than one
    // warning and the warnings cover different sets of items.
    f.succeed("fs2", {"gpkg_only", "timed_out_during_export"});
    f.succeed("fs3", {"gpkg_only"});
    f.succeed("fs4", {"gpkg_only", "timed_out_during_export"});
    f.succeed("wm1");
    // This reason is 81 characters long and the next one 80, so a cut at 80 characters would show
    // in the golden file for the first form and not for the second.
    f.fail("f1000000000000000000000000000001",
           "Export job failed: the server answered HTTP 500 while creating the replica file!!");
    f.fail("f2000000000000000000000000000002",
           "Export job failed: the server answered HTTP 500 while creating the replica file!");
    f.state->server_errors["f2000000000000000000000000000002"] = "";  // an empty server text gives way
    f.fail("broken-record");                                           // known only by its id
    f.state->items_by_type = {{"Feature Service", {"fs1", "fs2", "fs3", "fs4"}},
                              {"Form", {"f1000000000000000000000000000001", "f2000000000000000000000000000002"}},
                              {"Web Map", {"wm1"}}};
    ConsoleArgs a;
    // Only fs1 counts as a plain feature service. The other three succeeded through the GeoPackage
    // fallback and are passed in their own set, so that no service is counted twice.
    a.fs_count = 1;
    a.gpkg = {"fs2", "fs3", "fs4"};
    a.webmaps = 1;
    // The two forms and the record known only by its id.
    a.failed = 3;
    // Read after the outcomes are recorded, so the set holds the degraded successes as well as the
    // full ones.
    a.successes = f.state->item_registry->success_ids();
    a.excluded = 2;
    EXPECT_TRUE(print_summary(f, a));
    EXPECT_CONDUCTOR_GOLDEN(f.printed(), "console_issues.txt");
    EXPECT_EQ(f.state->discovery_advisories.size(), 1u) << "an advisory already listed is not added again";
    EXPECT_TRUE(logs->records().empty()) << "the summary is printed, never logged";
}

TEST(ConsoleSummary, VerdictFollowsIssuesFailuresAndStops) {
    struct Case {
        const char* name;
        std::function<void(ResultsFixture&, ConsoleArgs&)> setup;
        std::optional<std::string> verdict;  // none: the failed items end the summary
        bool issues;
    };
    // The cases fix which ending wins. Warnings soften the success line, failed items take its
    // place, a stop brings a verdict back even after failed items, and low disk space goes before
    // a cancel. A stop alone is not an issue: the last case expects false although the run ended
    // early.
    const std::vector<Case> cases = {
        {"clean", [](ResultsFixture&, ConsoleArgs&) {}, "All items exported successfully!", false},
        {"warnings only",
         [](ResultsFixture& f, ConsoleArgs&) { f.succeed("a", {"export_not_verified"}); },
         "All items exported with warnings (see above).", true},
        {"failed items", [](ResultsFixture& f, ConsoleArgs& a) { f.fail("a", "boom"); a.failed = 1; }, std::nullopt, true},
        {"cancelled with issues",
         [](ResultsFixture& f, ConsoleArgs& a) {
             f.fail("a", "boom");
             a.failed = 1;
             f.state->_cancelled.store(true);
         },
         "Backup stopped before completion (cancelled) - the counts above cover only the items reached. See Results.txt.",
         true},
        {"low disk wins over cancel",
         [](ResultsFixture& f, ConsoleArgs&) {
             // With both flags set, the verdict has to name the disk as the reason and leave the
             // cancel out.
             f.state->_cancelled.store(true);
             f.state->disk_stop.store(true);
         },
         "Backup stopped before completion (low disk space) - the counts above cover only the items reached. See "
         "Results.txt.",
         false},
    };
    for (const auto& c : cases) {
        // A new state for each case, since stop flags and recorded outcomes would otherwise carry
        // over into the next verdict.
        ResultsFixture f;
        ConsoleArgs a;
        f.add("a", "Alpha", "PDF");
        // The setup has to run before the success ids are read, or a success it records would be
        // missing from the figures.
        c.setup(f, a);
        a.successes = f.state->item_registry->success_ids();
        EXPECT_EQ(print_summary(f, a), c.issues) << c.name;
        const auto lines = lines_of(f.printed());
        // The checks below count back up to seven lines from the end. The size is unsigned, so a
        // shorter output would wrap round to a huge index; the assertion ends the test first.
        ASSERT_GE(lines.size(), 8u);
        // The footer: rule, pointer, support line, rule, empty line.
        EXPECT_EQ(lines[lines.size() - 4], "See Results.txt for full details.") << c.name;
        if (c.verdict) {
            // The footer takes the last five entries, the empty one after the final newline
            // included, so the verdict is the sixth from the end with a rule right above it.
            EXPECT_EQ(lines[lines.size() - 6], *c.verdict) << c.name;
            EXPECT_EQ(lines[lines.size() - 7], std::string(60, '-')) << c.name;
        } else {
            // Without a verdict, the reason of the last failed item stands directly above the
            // footer.
            EXPECT_EQ(lines[lines.size() - 6], "    Reason: boom") << c.name;
        }
    }
}

TEST(ConsoleSummary, StoppedRunsCallExclusionsNotReachedAndHostChecksMayFail) {
    ResultsFixture f;
    RunServices svc;
    // A host check that throws may cost only its own advisory. The summary is still printed and
    // the advisory found earlier stays.
    svc.host_advisory = []() -> std::optional<std::string> { throw std::runtime_error("no service manager"); };
    ScopedRunServices scoped(svc);
    f.state->discovery_advisories = {"Kept advisory"};
    // The cancel changes the meaning of the excluded count: an item without an outcome may simply
    // not have been reached, so the heading must say so.
    f.state->_cancelled.store(true);
    ConsoleArgs a;
    a.excluded = 12345;
    a.fs_count = 12345;
    print_summary(f, a);
    const std::string out = f.printed();
    EXPECT_TRUE(has_text(out, "\nKept advisory\n"));
    // A count is right-aligned in four places after an indent of two, so a single digit has five
    // spaces before it. The five digits of 12345 do not fit and push the text one place on,
    // without being cut.
    EXPECT_TRUE(has_text(out, "\n  12345 feature services\n")) << "a wide count widens its field";
    EXPECT_TRUE(has_text(out, "EXCLUDED OR NOT REACHED: 12345 items (run stopped early - see Results.txt for details)"));

    ResultsFixture g;
    RunServices added;
    added.host_advisory = [] { return std::optional<std::string>("This computer also runs Portal for ArcGIS."); };
    // Opened while the first replacement is still in force, so this summary asks the check that
    // answers and not the one that throws.
    ScopedRunServices scoped_added(added);
    print_summary(g, ConsoleArgs{});
    // The host's advisory is stored on the state as well as printed, so later readers of the state
    // find it too.
    EXPECT_EQ(g.state->discovery_advisories, std::vector<std::string>{"This computer also runs Portal for ArcGIS."});
    EXPECT_TRUE(has_text(g.printed(), "Discovery advisories (informational)"));
    // With an excluded count of zero the whole line is left out.
    EXPECT_FALSE(has_text(g.printed(), "EXCLUDED"));
    // An advisory is information and not an issue, so the run still counts as a full success.
    // Without any counts the verdict follows the heading's rule directly.
    EXPECT_TRUE(has_text(g.printed(), "EXPORTED ITEMS:\n" + std::string(60, '-') + "\nAll items exported successfully!"));
}

TEST(ConsoleSummary, NamesTheTemporaryItemsLeftOnThePortalWithWhatToDo) {
    ResultsFixture f;
    // Notes are kept on the state, and the summary prints them in the order they were made. The
    // type given here is not part of the printed block.
    note_temp_item_left(*f.state, PortalItem::from_json({{"id", "fbexp1"},
                                                         {"title", "Parcels_TEMP_FOR_BACKUP_1800000000"},
                                                         {"type", "File Geodatabase"}}));
    note_temp_item_left(*f.state, PortalItem::from_json({{"id", "csv7"},
                                                         {"title", "Roads_TEMP_FOR_BACKUP_1800000000"},
                                                         {"type", "CSV"}}));
    print_summary(f, ConsoleArgs{});
    const std::string rule(60, '-');
    // The text is matched from the rule above the block to the verdict below it, so a line slipped
    // in between, or a verdict of full success, fails the test. The advice comes once, after the
    // last item.
    EXPECT_TRUE(has_text(f.printed(), rule + "\nTEMPORARY ITEMS LEFT ON THE PORTAL:\n"
                                             "  Parcels_TEMP_FOR_BACKUP_1800000000\n    ID: fbexp1\n"
                                             "  Roads_TEMP_FOR_BACKUP_1800000000\n    ID: csv7\n"
                                             "  " + std::string(tally::kTempItemsLeftAdvice) + "\n" + rule +
                                             "\nAll items exported with warnings (see above).\n"))
        << f.printed();
    EXPECT_FALSE(has_text(f.printed(), "All items exported successfully!")) << "items left: no full success";

    // The notes belong to one state, so a second fixture starts without any.
    ResultsFixture none;
    print_summary(none, ConsoleArgs{});
    EXPECT_FALSE(has_text(none.printed(), "TEMPORARY ITEMS LEFT")) << "nothing left, nothing said";
}

// An item an export answer named that the clean-up could not confirm is named by its id in a
// block of its own, never under the advice to delete the temporary items left, and the run is
// then no full success.
TEST(ConsoleSummary, NamesTheUnconfirmedItemsApartWithWhatToDo) {
    ResultsFixture f;
    const auto named = PortalItem::from_json(
        {{"id", "real1"}, {"title", "Parcels_TEMP_FOR_BACKUP_1800000000"}, {"type", "GeoPackage"}});
    // The same item is first noted as left and then as unconfirmed. The second note has to take it
    // out of the first list, or it would also be printed under the advice to delete.
    note_temp_item_left(*f.state, named);
    note_temp_item_unconfirmed(*f.state, named);
    print_summary(f, ConsoleArgs{});
    const std::string rule(60, '-');
    EXPECT_TRUE(has_text(f.printed(), rule + "\nITEMS NOT CONFIRMED AS TEMPORARY (NOT DELETED):\n"
                                             "  ID: real1 - no title shown (the portal lookup failed); check this "
                                             "item before deleting it\n"
                                             "  " + std::string(tally::kTempItemsUnconfirmedAdvice) + "\n" + rule +
                                             "\nAll items exported with warnings (see above).\n"))
        << f.printed();
    EXPECT_FALSE(has_text(f.printed(), "TEMPORARY ITEMS LEFT")) << f.printed();
    EXPECT_FALSE(has_text(f.printed(), "Parcels")) << "the recorded title is not the portal's";
    EXPECT_FALSE(has_text(f.printed(), "All items exported successfully!")) << "an item to check: no full success";
}

// A tile setting the portal would not let the run put back is named with its service and the
// value to put back, and the run is then no full success; nothing left, nothing said.
TEST(ConsoleSummary, NamesTheTileSettingsLeftOnThePortalWithWhatToDo) {
    struct Case {
        const char* name;
        nlohmann::json entry;  // the service's entry in the tile settings table
        std::string named;     // the lines after the heading, before the advice; "" for none
    };
    // A null setting means there is nothing to put back and gets no line. False is a value like
    // any other: the third case must print it and not take it for an absent one.
    const Case cases[] = {
        {"nothing left", {{"edit_url", "e"}, {"exportTilesAllowed", nullptr}, {"maxExportTilesCount", nullptr}}, ""},
        {"one setting refused",
         {{"edit_url", "e"}, {"exportTilesAllowed", nullptr}, {"maxExportTilesCount", 2000}},
         "  Hillshade\n    ID: t1\n    maxExportTilesCount: put back to 2000\n"},
        {"both settings",
         {{"edit_url", "e"}, {"exportTilesAllowed", false}, {"maxExportTilesCount", 2000}},
         "  Hillshade\n    ID: t1\n    exportTilesAllowed: put back to false\n"
         "    maxExportTilesCount: put back to 2000\n"},
    };
    const std::string rule(60, '-');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResultsFixture f;
        f.add("t1", "Hillshade", "Map Service");
        // The service itself succeeds, so the tile settings are the one thing that can keep the
        // run from a full success.
        f.succeed("t1");
        f.state->reset_tile_settings_dict = {{"t1", c.entry}};
        print_summary(f, ConsoleArgs{});
        // An entry whose settings are all null stays in the table, so the heading must depend on
        // the values and not on whether the table is empty.
        if (c.named.empty()) {
            EXPECT_FALSE(has_text(f.printed(), "TILE SETTINGS LEFT")) << f.printed();
            EXPECT_TRUE(has_text(f.printed(), rule + "\nAll items exported successfully!\n")) << f.printed();
            continue;
        }
        EXPECT_TRUE(has_text(f.printed(), rule + "\nTILE SETTINGS LEFT ON THE PORTAL:\n" + c.named + "  " +
                                              std::string(tally::kTileSettingsLeftAdvice) + "\n" + rule +
                                              "\nAll items exported with warnings (see above).\n"))
            << f.printed();
        EXPECT_FALSE(has_text(f.printed(), "All items exported successfully!"));
    }
}

// ---------------------------------------------------------------- the summary as a whole

TEST(ResultsSummary, FiguresReachConsoleAndReportOnce) {
    ResultsFixture f;
    // A slow local backup: 1.5 MB in five minutes.
    write_file(f.dir / "Feature Service" / "data.zip", std::string(1'000'000, 'x'));
    // One file lies in a subfolder and one at the top; only both together give the expected 1.5
    // MB, from 1,000,000 and 500,000 bytes.
    write_file(f.dir / "top.bin", std::string(500'000, 'y'));
    f.state->_export_window_start = 100;
    f.state->_export_window_end = 400;
    f.state->_av_local = true;
    f.state->_av_status.set(nlohmann::json{{"files", 5}, {"avg_ms", 12.0}});
    for (const char* id : {"fs1", "fs2", "v1", "e1", "g1"}) f.add(id, id, "Feature Service");
    for (const char* id : {"fs1", "fs2", "v1", "e1", "g1"}) f.succeed(id);
    // A flag added after the success still counts, and moves g1 from the plain feature services to
    // the GeoPackage fallback row.
    f.flag("g1", {"gpkg_only"});
    const auto& items = f.state->items;
    const RecordText relisted("fs1");  // a text of its own: the entry seen last for its id is the one kept
    // Seven entries for five services, with fs1 at three places. The summary has to reduce the
    // list to one entry an id before it counts, or fs1 would be counted three times.
    f.state->fs_items = {items[0].id, items[1].id, items[0].id, items[2].id, items[3].id, items[4].id, relisted};
    // The view, the empty service and the fallback are all in fs_items too. Each gets a row of its
    // own, so the five services less these three leave the 2 plain ones expected below.
    f.state->view_items = {items[2].id};
    f.state->confirmed_empty_services = {"e1"};
    // Five items succeeded out of six counted, and the one left over shows up as EXCLUDED: 1
    // items.
    f.state->item_count.store(6);  // one item never reached an outcome

    // The start is put 90 seconds back, which must read 1m 30s. Part seconds are dropped, so the
    // short time the summary takes before it reads the clock does not show.
    _build_results_summary(f.state, f.config, wall_clock_now() - 90s);

    EXPECT_EQ(f.state->fs_items.size(), 5u) << "one entry per id";
    std::vector<std::string> listed;
    for (const auto& id : f.state->fs_items) listed.push_back(id);
    EXPECT_EQ(listed, (std::vector<std::string>{"fs1", "fs2", "v1", "e1", "g1"})) << "each at its first place";
    // The texts are equal, so only the address of the characters can tell which of the three fs1
    // entries was kept.
    EXPECT_EQ(f.state->fs_items[0].data(), relisted.data());
    const std::string console = f.printed();
    EXPECT_TRUE(has_text(console, "\n     2 feature services\n")) << console;
    EXPECT_TRUE(has_text(console, "\n     1 feature services (GeoPackage fallback)\n"));
    EXPECT_TRUE(has_text(console, "\n     1 hosted feature layer views (JSON config)\n"));
    EXPECT_TRUE(has_text(console, "\n     1 empty feature services (schema only)\n"));
    EXPECT_TRUE(has_text(console, "Duration: 1m 30s\nSize:     1.5 MB\n")) << console;
    EXPECT_TRUE(has_text(console, "EXCLUDED: 1 items"));
    const std::string report = f.report();
    EXPECT_TRUE(has_text(report, "Total Size:   1.5 MB\n")) << report;
    // 1.5 MB in five minutes is the portal's pace, not the disk's: no advisory.
    EXPECT_TRUE(f.state->discovery_advisories.empty());
    EXPECT_FALSE(has_text(report, "Slow backup"));
}

// The end of a large run counts its successes by kind against one list of them, each entry a
// view of the registry's own id. A tree of the ids took 48 bytes a success or more, the report's
// header built a second tree when some success was degraded, and the console's failed items and
// the items of a warning were looked for in a copy of every record's pointer.
TEST(ResultsSummary, HoldsAtMostOneViewOfEachSuccessAtATime) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the heap is not counted under the thread checker";
#endif
    ResultsFixture f;
    // Enough items that costs which do not grow with the run hardly weigh per success. The limit
    // below allows 24 times 4000, or 96,000 bytes, in all.
    constexpr int kItems = 4000;
    for (int i = 0; i < kItems; ++i) {
        // The id is 32 characters long, more than the usual standard strings hold without the
        // heap, so any copy of an id shows in the count.
        const std::string id = fmt::format("{:032x}", i);
        f.add(id, "Item " + std::to_string(i), i % 2 ? "PDF" : "Web Map");
        // One degraded success is enough to make the report count the degraded items, a step whose
        // memory has to stay within the limit as well.
        f.succeed(id, i == 7 ? std::initializer_list<const char*>{"exported_without_resources"}
                             : std::initializer_list<const char*>{});
    }
    // Taken after the records are built, so that what the registry itself holds is not charged to
    // the summary.
    const long long before = vellumir::testing::live_bytes;
    // The peak is brought down to the present level; otherwise a higher point reached while the
    // items were added would be measured instead.
    vellumir::testing::peak_bytes = before;

    _build_results_summary(f.state, f.config, wall_clock_now());

    const long long per_success = (vellumir::testing::peak_bytes - before) / kItems;
    // A pointer and a length take 16 bytes on a 64-bit platform, which leaves 8 for everything
    // else. A second list of the same kind, held at the same time, would need 32 and fail.
    EXPECT_LE(per_success, 24) << "bytes the summary held at its highest point, per success";
    // Shows that the report was really built with its degraded count; a summary that gave up early
    // would hold little memory too.
    EXPECT_TRUE(has_text(f.report(), "Exported in a degraded state: 1\n")) << f.report();
}

TEST(ResultsSummary, TheSlowBackupAdvisoryNeedsALargeBackupAndForALocalDiskSlowProbedWrites) {
    struct Case {
        const char* name;
        std::uint64_t bytes;
        bool network_share;
        nlohmann::json probe;
        std::string advisory;  // its first line; empty for none
    };
    // The export window is 1000 seconds long, so 2,000,000,000 bytes make 2.0 MB/s. The small
    // backups are far slower, at 0.007 MB/s, but too little data to judge by. On a local disk the
    // probe must also have measured slow writes, while a network share needs no probe.
    const std::vector<Case> cases = {
        {"local, slow probed writes", 2'000'000'000, false, {{"files", 5}, {"avg_ms", 90.0}},
         "Slow backup: 2.0 MB/s to a local disk"},
        {"local, fast probed writes", 2'000'000'000, false, {{"files", 5}, {"avg_ms", 3.0}}, ""},
        {"local, probe measured nothing", 2'000'000'000, false, nullptr, ""},
        {"local, small backup", 7'000'000, false, {{"files", 5}, {"avg_ms", 90.0}}, ""},
        {"network share", 2'000'000'000, true, nullptr, "Slow backup: 2.0 MB/s to a network share"},
        {"network share, small backup", 7'000'000, true, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResultsFixture f;
        {
            // The size counts what the folder's files say they hold: a sparse file is enough.
            write_file(f.dir / "Feature Service" / "data.zip", "");
            // resize_file works on an existing file only, hence the empty one written first.
            fs::resize_file(f.dir / "Feature Service" / "data.zip", c.bytes);
        }
        f.state->_export_window_start = 100;
        f.state->_export_window_end = 1100;
        f.state->_av_local = !c.network_share;
        f.state->_av_network_share = c.network_share;
        // The null case leaves the status as the fixture made it and does not store a null in it.
        if (!c.probe.is_null()) f.state->_av_status.set(c.probe);
        _build_results_summary(f.state, f.config, wall_clock_now());
        if (c.advisory.empty()) {
            EXPECT_TRUE(f.state->discovery_advisories.empty()) << ::testing::PrintToString(f.state->discovery_advisories);
        } else {
            ASSERT_EQ(f.state->discovery_advisories.size(), 1u);
            // One character more than the expected text is compared, so the first line has to end
            // exactly there and cannot carry further words.
            EXPECT_EQ(f.state->discovery_advisories[0].substr(0, c.advisory.size() + 1), c.advisory + "\n");
            EXPECT_TRUE(has_text(f.report(), c.advisory)) << "the header lists the advisory";
        }
    }
}

TEST(ResultsSummary, AnAbandonedSizeWalkReadsUnknownAndGivesNoAdvisory) {
    vellumir::testing::ScopedLogCapture logs;
    ResultsFixture f;
    // Two thousand files in twenty folders give the walk real work, so it is still under way when
    // it is given up.
    for (int d = 0; d < 20; ++d)
        for (int i = 0; i < 100; ++i) write_file(f.dir / ("d" + std::to_string(d)) / ("f" + std::to_string(i)), "x");
    f.state->_export_window_start = 100;
    f.state->_export_window_end = 400;
    f.state->_av_network_share = true;
    ResultsLimits limits = results_limits();
    // The limits hold for the whole process, so they are copied before the change and put back
    // right after the call. Left at zero, the budget would make later tests give up their size
    // walks as well.
    const ResultsLimits saved = limits;
    // With no time allowed the summary must not wait for the walk. It prints unknown and works out
    // no rate, since a rate needs a size.
    limits.size_walk_budget = 0;
    set_results_limits(limits);
    _build_results_summary(f.state, f.config, wall_clock_now());
    set_results_limits(saved);
    EXPECT_TRUE(has_text(f.printed(), "Size:     unknown\n"));
    EXPECT_TRUE(has_text(f.report(), "Total Size:   unknown\n"));
    EXPECT_TRUE(f.state->discovery_advisories.empty());
    // The abandoned walk goes on with walkers of its own; it must end before the process does,
    // or its finished but not yet joined walkers are reported as leaked threads.
    const std::string ended = "compute backup size: finished in the background after it was abandoned";
    // Looks every 2 ms, at most 30,000 times, so a walk that never ends fails the test after about
    // a minute and does not hang it.
    for (int i = 0; i < 30000 && !logs->has(ended); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(logs->has(ended));
}

// ---------------------------------------------------------------- phase 6's results step

TEST(ResultsStep, AFailedSummaryLeavesAShortOne) {
    struct Case {
        const char* name;
        bool registry;
        std::function<void(ResultsFixture&)> outcomes;
        std::vector<std::string> chunks;
    };
    // Makes the step that records a given mix of outcomes. The unverified ones are part of the
    // full ones and not added to them. The counts are captured by value, because the step runs
    // later, when these parameters are gone.
    const auto outcomes = [](int full, int unverified, int degraded, int failed) {
        return [=](ResultsFixture& f) {
            int n = 0;
            // One counter serves all three loops, so full, degraded and failed items never share
            // an id.
            const auto next = [&] {
                const std::string id = "i" + std::to_string(++n);
                f.add(id, id, "PDF");
                return id;
            };
            for (int i = 0; i < full; ++i) {
                const auto id = next();
                f.succeed(id);
                // The flag is added after the success, so the item stays a success whose contents
                // are not confirmed.
                if (i < unverified) f.flag(id, {"export_not_verified"});
            }
            for (int i = 0; i < degraded; ++i) f.succeed(next(), {"gpkg_only"});
            for (int i = 0; i < failed; ++i) f.fail(next(), "x");
        };
    };
    const std::string error = "https://host/x?token=abc123secret broke";
    // The expected text is built with the same function, so a token it let through would be
    // expected too. This check first makes sure that the token is taken out.
    ASSERT_FALSE(has_text(_sanitize_error(error), "abc123secret"));
    const std::string failure = "Backup completed but summary generation failed: " + _sanitize_error(error) + "\n";
    // Full-fidelity is the successes less the unverified and the degraded: 10 less 2 gives 8, and
    // 2 less 1 less 1 gives 0. The unverified and degraded lines appear only above zero, the
    // failed line always. The discovered count is the state's own 13, whatever was recorded.
    const std::vector<Case> cases = {
        {"10 full of which 2 unverified, 1 failure", true, outcomes(10, 2, 0, 1),
         {failure, "Items discovered: 13\n", "Successfully exported: 8 (full-fidelity)\n", "Contents not confirmed: 2\n",
          "Failed: 1\n"}},
        {"more unverified than full", true, outcomes(1, 1, 1, 0),
         {failure, "Items discovered: 13\n", "Successfully exported: 0 (full-fidelity)\n", "Contents not confirmed: 1\n",
          "Exported in a degraded state: 1\n", "Failed: 0\n"}},
        {"no registry", false, [](ResultsFixture&) {},
         {failure, "Items discovered: 13\n", "Successfully exported: 0 (full-fidelity)\n", "Failed: 0\n"}},
    };
    for (const auto& c : cases) {
        ResultsFixture f;
        vellumir::testing::ScopedLogCapture logs;
        c.outcomes(f);
        f.state->item_count.store(13);
        // Without a registry there are no outcomes to count, and the short report must still come
        // out, with zeros.
        if (!c.registry) f.state->item_registry.reset();
        RunServices svc;
        // Fails before adding any text to the report, which is the case that calls for the short
        // one. The error is captured by value.
        svc.build_results_summary = [error](const StatePtr&, const ConfigPtr&, StartTime) {
            throw std::runtime_error(error);
        };
        ScopedRunServices scoped(svc);
        _rb_build_results(f.state, f.config, wall_clock_now());
        EXPECT_EQ(f.state->results_log, c.chunks) << c.name;
        EXPECT_TRUE(logs->has("Results summary generation failed: ", logging::ERROR)) << c.name;
        // The raw error must not reach the log either; cleaning only the report would not be
        // enough.
        EXPECT_FALSE(logs->any_contains("abc123secret")) << c.name;
        EXPECT_TRUE(has_text(f.printed(), "\nResults summary generation failed: ")) << c.name;
        std::string joined;
        for (const auto& chunk : c.chunks) joined += chunk;
        // The pieces are written one after another with nothing between them, so each has to bring
        // its own line end.
        EXPECT_EQ(read_file(f.dir / "Results.txt"), joined) << c.name;
    }
}

TEST(ResultsStep, APartialReportIsKeptAndMarkedIncomplete) {
    ResultsFixture f;
    f.state->zip_validation_incomplete.store(true);
    // Text is already in the report when the summary fails. Unlike in the test above, the step
    // then keeps what is there and adds a warning, and writes no short report in its place.
    f.state->results_log = {"BACKUP RESULTS\n"};
    // One empty folder inside another: the outer one becomes empty only once the inner one is
    // gone, so the removal has to work from the inside out.
    fs::create_directories(f.dir / "empty" / "nested");
    RunServices svc;
    svc.build_results_summary = [](const StatePtr& state, const ConfigPtr&, StartTime) {
        state->results_log.push_back("SUMMARY\n");
        throw std::runtime_error("writer 3 broke");
    };
    ScopedRunServices scoped(svc);
    _rb_build_results(f.state, f.config, wall_clock_now());
    // The order matters as well: first the text kept, then the warning about the report, then the
    // one about the zip check.
    const std::vector<std::string> expected = {
        "BACKUP RESULTS\n", "SUMMARY\n",
        "\nWARNING: This report is incomplete: building the results summary failed (writer 3 broke). See "
        "Full_Log.log.\n",
        "\nWARNING: Backup integrity (zip) validation did not complete, so this backup is NOT verified as intact. "
        "Inspect the backup before relying on it.\n"};
    EXPECT_EQ(f.state->results_log, expected);
    EXPECT_FALSE(fs::exists(f.dir / "empty")) << "empty folders are removed";

    // The zip warning is not added twice, and never when the summary succeeds.
    ResultsFixture g;
    g.state->zip_validation_incomplete.store(true);
    // An earlier line already says that the zip validation did not complete, so the step must not
    // repeat it. The three entries are this line, the summary's text and the warning about the
    // incomplete report.
    g.state->results_log = {"Zip validation did not complete earlier\n"};
    ScopedRunServices again(svc);
    _rb_build_results(g.state, g.config, wall_clock_now());
    EXPECT_EQ(g.state->results_log.size(), 3u);
}

TEST(ResultsStep, AReportThatCannotBeWrittenIsSaidOnTheConsole) {
    ResultsFixture f;
    // A folder that is not empty stands under the report's name, so the file can be neither opened
    // nor replaced.
    fs::create_directories(f.dir / "Results.txt" / "in the way");
    RunServices svc;
    svc.build_results_summary = [](const StatePtr& state, const ConfigPtr&, StartTime) {
        state->results_log.push_back("text\n");
    };
    ScopedRunServices scoped(svc);
    // Gives the step an unfinished inventory to move to its final name, so the last check can see
    // that this happened although the report failed.
    write_file(f.temp_inventory(), "ID,Result\r\n");
    _rb_build_results(f.state, f.config, wall_clock_now());
    EXPECT_TRUE(has_text(f.printed(), "\nResults.txt could not be written. Exception: ")) << f.printed();
    EXPECT_TRUE(fs::exists(f.final_inventory())) << "the inventory was finalised first";
}

// ---------------------------------------------------------------- partial report of a stopped run

TEST(CancellationReport, BannersByteForByte) {
    ResultsFixture f;
    f.add("a", "A", "PDF");
    f.add("b", "B", "PDF");
    f.add("c", "C", "PDF");
    f.succeed("a");
    const std::string bangs(70, '!');
    // No phase is passed and none was recorded, so the banner falls back to startup. One of three
    // items succeeded, which leaves 2 not backed up.
    EXPECT_EQ(_cancellation_banner(*f.state, std::nullopt),
              bangs + "\nPARTIAL BACKUP - CANCELLED\n" + bangs +
                  "\nThis backup was CANCELLED during \"startup\" before it finished.\n"
                  "The totals below cover only what finished before it stopped.\n"
                  "Items discovered: 3\n"
                  "Not backed up (failed, or not reached before the stop): 2\n"
                  "Re-run the backup to capture the items that were not backed up.\n\n");
    // The disk flag changes three parts of the banner, the heading, the reason and the closing
    // advice, while the counts stay the same.
    f.state->disk_stop.store(true);
    EXPECT_EQ(_cancellation_banner(*f.state, std::string("Exporting items")),
              bangs + "\nPARTIAL BACKUP - STOPPED (LOW DISK SPACE)\n" + bangs +
                  "\nThis backup was STOPPED during \"Exporting items\" because the drive ran low on space.\n"
                  "The totals below cover only what finished before it stopped.\n"
                  "Items discovered: 3\n"
                  "Not backed up (failed, or not reached before the stop): 2\n"
                  "Free up space (or use a drive with more room) and re-run the backup.\n\n");
    // One success against no items would give -1, and the banner must show 0. The empty phase
    // passed below is treated like a missing one.
    f.state->item_count.store(0);  // more successes than items: never negative
    EXPECT_TRUE(has_text(_cancellation_banner(*f.state, std::string("")),
                         "during \"startup\" because the drive ran low on space.\nThe totals below cover only what "
                         "finished before it stopped.\nItems discovered: 0\nNot backed up (failed, or not reached "
                         "before the stop): 0\n"));
}

TEST(CancellationReport, WrittenOnceWithTheSummaryBehindTheBanner) {
    ResultsFixture f;
    vellumir::testing::ScopedLogCapture logs;
    f.add("a", "A", "PDF");
    f.state->results_log = {"Earlier notice\n"};
    // The phase noted at the cancel goes before the current one, which by now only says Cancelling
    // and would not tell the reader where the run stopped.
    f.state->_cancelled_phase.set(std::string("Retrying failed items"));
    f.state->current_phase.set(std::string("Cancelling"));
    RunServices svc;
    int summaries = 0;
    // The counter is captured by reference so that it shows how often the summary was really
    // built. The text is added before the throw, so a partial summary stands behind the banner.
    svc.build_results_summary = [&](const StatePtr& state, const ConfigPtr&, StartTime) {
        ++summaries;
        state->results_log.push_back("SUMMARY\n");
        throw std::runtime_error("writer broke");
    };
    ScopedRunServices scoped(svc);
    _write_cancellation_results(f.state, f.config, std::nullopt);
    // The second call finds the written flag set and does nothing; without that, the banner and
    // the summary would be added again.
    _write_cancellation_results(f.state, f.config, std::nullopt);
    EXPECT_EQ(summaries, 1);
    const std::string report = read_file(f.dir / "Results.txt");
    // A search from the back that may start only at position 0 succeeds just when the report
    // begins with this text.
    EXPECT_EQ(report.rfind(std::string(70, '!') + "\nPARTIAL BACKUP - CANCELLED\n", 0), 0u) << report;
    EXPECT_TRUE(has_text(report, "during \"Retrying failed items\" before it finished."));
    // The notice that was in the report before the cancel comes after the banner's closing empty
    // line and ahead of the summary, so the banner goes in at the front and earlier text is kept.
    EXPECT_TRUE(has_text(report, "\n\nEarlier notice\nSUMMARY\n\nWARNING: This report is incomplete: building the "
                                 "results summary failed (writer broke). See Full_Log.log.\n"))
        << report;
    EXPECT_TRUE(logs->has_exact(logging::ERROR, "Cancellation results summary failed: writer broke"));
    EXPECT_TRUE(f.state->_cancellation_results_written.load());

    ResultsFixture no_folder;
    // Without a folder there is nowhere to write, so the call must leave the flag unset.
    no_folder.state->dirName.clear();
    _write_cancellation_results(no_folder.state, no_folder.config, std::nullopt);
    EXPECT_FALSE(no_folder.state->_cancellation_results_written.load()) << "a later call may still write it";

    ResultsFixture unwritable;
    fs::create_directories(unwritable.dir / "Results.txt" / "x");
    // Replaces the failing summary by one that does nothing, so the write is the only thing that
    // can go wrong here.
    ScopedRunServices quiet(RunServices{.build_results_summary = [](const StatePtr&, const ConfigPtr&, StartTime) {}});
    _write_cancellation_results(unwritable.state, unwritable.config, std::nullopt);
    EXPECT_TRUE(logs->has("Results.txt could not be written on cancel: ", logging::ERROR));
    // Unlike a missing folder, a failed write counts as done: the error is logged once and a later
    // call does not try again.
    EXPECT_TRUE(unwritable.state->_cancellation_results_written.load());
}

}  // namespace
}  // namespace vellumir::conductor::testing
