// The final fallback route: its entry checks, refreshes, dispatch and outer handler, the
// feature-service ladder, and the last attempt for views and other item types.

#include "harvest/outcomes/outcomes.hpp"
#include "support/small_drive.hpp"
#include "harvest/fallback/test_fallback_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vellumir::harvest::testing {
namespace {

using Outcome = FallbackExports::Outcome;
using Submission = FallbackExports::Submission;

// Drives the last-resort export route against a scripted portal and checks what a run leaves
// behind: the answer, the formats started, the item registry, the inventory text, the console and
// the trace log. A test builds its run, changes state or scripts faults, makes the call and then
// reads those places. An answer of true means that the route dealt with the item, even where the
// item ends as failed or skipped; nullopt comes back from calls turned away at entry and from an
// unexpected exception. Tests that need a fixed answer from an item's own route install stubs,
// whose captured variables must outlive the call.
std::vector<std::string> formats_tried(const FallbackRun& f) {
    std::vector<std::string> out;
    for (const auto& e : f.fallback.exports()) out.push_back(e.format);
    return out;
}

// The short form hands over no writer and file, which is how a test runs the route without an
// inventory. The item goes in as a pointer to the caller's object, so fields changed on a local
// copy beforehand are what the route receives.
FallbackAnswer call(FallbackRun& f, const PortalItem& item, bool with_inventory = true) {
    return with_inventory ? try_shp_or_csv_route(f.run.state, f.config, &item, f.writer, f.file)
                          : try_shp_or_csv_route(f.run.state, f.config, &item);
}

TEST(FallbackRoute, TurnsAwayMissingProcessedAndDiskStoppedItems) {
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    FallbackRun f;
    const auto item = f.roads();
    // A null item has no id to trace by, so this case is checked through the log text and the two
    // below through the item's own trace.
    EXPECT_EQ(try_shp_or_csv_route(f.run.state, f.config, nullptr), std::nullopt);
    EXPECT_TRUE(logs->any_contains("try_shp_or_csv called with None item"));

    f.run.state->disk_stop = true;
    EXPECT_EQ(call(f, item), std::nullopt);
    EXPECT_EQ(last_trace(*logs, "fs1", "SKIP_TRY_SHP_CSV"), "disk_stop");
    // Cleared before the next case, so that the processed check has to turn the call away by
    // itself.
    f.run.state->disk_stop = false;

    _mark_item_success(f.run.state, item);
    EXPECT_EQ(call(f, item), std::nullopt);
    EXPECT_EQ(last_trace(*logs, "fs1", "SKIP_TRY_SHP_CSV"), "already_processed");
    EXPECT_EQ(last_trace(*logs, "fs1", "ENTER_TRY_SHP_CSV"), "<none>");
    EXPECT_TRUE(f.fallback.exports().empty());
    EXPECT_FALSE(f.listed(&BackupState::run_through_try_shp_csv, "fs1"));
}

TEST(FallbackRoute, GeoPackageFailingThenShapefileSucceedingNeverTriesCsv) {
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    FallbackRun f;
    const auto item = f.roads();
    // The export job is accepted and then reports a failed status, so the failure shows up while
    // polling and not at submission. Shapefile has no script and therefore succeeds.
    f.fallback.script("fs1", "GeoPackage", {.statuses = {{{"status", "failed"}}}});
    EXPECT_EQ(call(f, item), FallbackAnswer(true));
    // Comparing the whole list proves the order as well as the absence of CSV, which a search for
    // single names would not.
    EXPECT_EQ(formats_tried(f), (std::vector<std::string>{"GeoPackage", "Shapefile"}));
    EXPECT_TRUE(std::filesystem::exists(f.backup() / "SHP ONLY/Roads_fs1.zip"));
    EXPECT_NE(f.inventory().find("SHP Only"), std::string::npos);
    EXPECT_TRUE(logs->any_contains("GeoPackage export attempt for Roads did not succeed; falling back to Shapefile. "
                                   "Exception: GeoPackage export failed for Roads"));
    EXPECT_FALSE(console_has(f.run, "as CSV"));
    // The route's own bookkeeping is gone: a processed item leaves no listing, its pair no entry.
    EXPECT_FALSE(f.listed(&BackupState::run_through_try_shp_csv, "fs1"));
    EXPECT_EQ(f.run.state->timeout_info.count("fs1"), 0u);
}

// Both cases refuse the same three exports. What differs is whether the portal root still answers,
// and that alone decides between a backup error and a lost connection.
struct FinalCase {
    const char* name;
    bool portal_down;
    const char* console;
    const char* reason;
    // Used twice: as the tail of the exit trace, giving for example "outcome=final_failure:Lost
    // connection", and as text expected in the inventory.
    const char* row;
    bool conn_warning;
};

TEST(FallbackRoute, AllRungsFailingIsAFinalFailureTellingALostConnectionApart) {
    const FinalCase cases[] = {
        {"portal up", false, "could not be accessed. (item 1 of 0) [826] ",
         "Item could not be retrieved from server after all attempts", "Backup error", false},
        {"portal down", true, "failed because no connection is available. (item 1 of 0) [296] ",
         "Network connection lost during SHP/CSV export", "Lost connection", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clock, log capture and run are built anew for each case, so the first case's warnings
        // and log lines cannot satisfy the second.
        ScopedFakeClock clock;
        ScopedLogCapture logs;
        FallbackRun f;
        const auto item = f.roads();
        for (const char* fmt : {"GeoPackage", "Shapefile", "CSV"})
            f.fallback.script("fs1", fmt, {.submission = Submission::Unsupported});
        // The pattern ends right after the REST root, so a path such as
        // /sharing/rest/content/items/fs1 does not match and item reads are not dropped by it.
        // Several drops are queued so that a repeated probe still finds the portal down.
        if (c.portal_down) f.run->script(R"(/sharing/rest/?$)", std::vector<Fault>(5, Fault::drop()));
        EXPECT_EQ(call(f, item), FallbackAnswer(true));
        EXPECT_EQ(formats_tried(f), (std::vector<std::string>{"GeoPackage", "Shapefile", "CSV"}));
        EXPECT_TRUE(console_has(f.run, c.console));
        const auto record = f.run.state->item_registry->get("fs1");
        EXPECT_TRUE(f.run.state->item_registry->is_failed("fs1"));
        EXPECT_EQ(record->error_message(), c.reason);
        EXPECT_EQ(last_trace(*logs, "fs1", "EXIT_TRY_SHP_CSV"), "outcome=final_failure:" + std::string(c.row));
        EXPECT_NE(f.inventory().find(c.row), std::string::npos);
        // Comparing two booleans checks both directions: the warning must be present when the
        // connection was lost and absent when the portal was up.
        EXPECT_EQ(f.run.state->item_registry->warning_ids("conn_failure_warning").count("fs1") == 1, c.conn_warning);
        // Each failed rung names its HTTP answer.
        EXPECT_TRUE(logs->any_contains("gpkg_export:Roads:fs1"));
        EXPECT_TRUE(logs->any_contains("csv_export_poll:Roads:fs1"));
    }
}

TEST(FallbackRoute, ARealForbiddenReadRenewsTheTokenOnceAndThenGivesUp) {
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    FallbackRun f;
    const auto item = f.roads();
    // The pattern is anchored at the item's id, so reads of longer paths below the item are not
    // forbidden by it. Four refusals leave the read failing after the renewal too; a single one
    // would let the route recover and start exporting.
    f.run->script(R"(/sharing/rest/content/items/fs1$)", std::vector<Fault>(4, Fault::envelope(403, "Forbidden")));
    f.run->clear_requests();
    EXPECT_EQ(call(f, item), FallbackAnswer(true));
    EXPECT_TRUE(f.fallback.exports().empty()) << "no rung starts after the refresh gave up";
    EXPECT_EQ(f.run.state->item_registry->get("fs1")->error_message(),
              "Item could not be accessed after 403 error and GIS reinstantiation");
    // This outcome differs from the final failure reached after the ladder: the route ends at the
    // item read, before the first format, though the inventory still gets a "Backup error" row.
    EXPECT_EQ(last_trace(*logs, "fs1", "EXIT_TRY_SHP_CSV"), "outcome=403_gpkg_inaccessible");
    EXPECT_NE(f.inventory().find("Backup error"), std::string::npos);
    EXPECT_TRUE(console_has(f.run, "[4481] "));
    EXPECT_TRUE(logs->any_contains("try_shp_or_csv 403 (GPKG)"));
}

TEST(FallbackRoute, A404WhoseTextHolds403ForcesNoRenewal) {
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    FallbackRun f;
    const auto item = f.roads();
    // The error code is 404 while its message contains the digits 403. A check that searched the
    // text for "403" would take this for a refused token, so the test holds the route to the code
    // itself. After the two scripted faults the export goes ahead and GeoPackage succeeds.
    f.run->script(R"(/sharing/rest/content/items/fs1$)",
                  {Fault::envelope(404, "Item 403abc not found"), Fault::envelope(404, "Item 403abc not found")});
    EXPECT_EQ(call(f, item), FallbackAnswer(true));
    EXPECT_FALSE(logs->any_contains("try_shp_or_csv 403"));
    EXPECT_EQ(formats_tried(f), std::vector<std::string>{"GeoPackage"});
    EXPECT_TRUE(std::filesystem::exists(f.backup() / "GPKG ONLY/Roads_fs1.gpkg"));
}

// The flag tells whether a failed refresh during a full scan ends the item there. For the three
// tolerated types the console line still appears, but the route does not exit with the full-scan
// outcome.
struct ScanCase {
    const char* type;
    bool recorded;
};

TEST(FallbackRoute, TheFullScanRefreshToleratesThreeTypes) {
    const ScanCase cases[] = {{"Application", false}, {"Operation View", false}, {"Service Definition", false},
                              {"Web Map", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ScopedFakeClock clock;
        ScopedLogCapture logs;
        FallbackRun f;
        const auto item = f.run.add_item({.id = "a1", .title = "Thing", .type = c.type, .owner = "admin"});
        f.run.state->full_scan = true;
        // Answering every refresh attempt with status 500 is what makes the item look
        // inaccessible; the queue is long enough to cover repeated reads.
        f.run->script(R"(/sharing/rest/content/items/a1$)", std::vector<Fault>(6, Fault::status(500)));
        Routes table;
        std::vector<std::string> called;
        // Builds a stub for a route of whatever signature: the inner lambda accepts any arguments,
        // records its name and answers nullopt. The name is captured by value because it is a
        // parameter that is gone once note returns, while the shared list is captured by
        // reference.
        const auto note = [&called](const char* name) {
            return [&called, name](auto&&...) -> RouteAnswer {
                called.push_back(name);
                return std::nullopt;
            };
        };
        table.download_static = note("static");
        table.download_json_with_resources = note("json");
        ScopedRoutes scoped(table);
        EXPECT_EQ(call(f, item), FallbackAnswer(true));
        EXPECT_TRUE(console_has(f.run, "[!] Thing (" + std::string(c.type) + ") could not be accessed. (item 1 of 0). [4487] "));
        // Both sides are booleans, so a tolerated type that exits as inaccessible fails the test
        // just as a Web Map that does not.
        EXPECT_EQ(last_trace(*logs, "a1", "EXIT_TRY_SHP_CSV") == "outcome=inaccessible_full_scan", c.recorded);
        if (c.recorded) {
            // For a recorded item the route must stop at the refresh, before the item's own
            // download is called.
            EXPECT_TRUE(called.empty());
            EXPECT_NE(f.inventory().find("Backup error: corrupt or inaccessible item"), std::string::npos);
        }
    }
}

// A row pairs the answer of the item's own route with what must follow. A non-empty answer counts
// as handled and becomes the inventory row itself, even "timeout"; an empty string and nullopt
// both end as non_fs_retry_failed, and the row and reason then depend on the type.
struct RetryCase {
    const char* type;
    RouteAnswer answer;     // what the item's own route answers
    const char* route;      // the route called, "" for none
    const char* row;
    const char* trace;
    const char* reason;     // "" when the step records nothing
};

TEST(FallbackRoute, OtherTypesGetOneMoreCallOfTheirOwnRoute) {
    const RetryCase cases[] = {
        {"PDF", std::string("Success"), "download_static:2", "Success", "outcome=non_fs_retry_success:Success", ""},
        {"Web Map", std::string("timeout"), "download_json_with_resources:2", "timeout",
         "outcome=non_fs_retry_success:timeout", ""},
        {"Map Service", std::string(""), "export_tiles", "Backup error: corrupt or inaccessible item",
         "outcome=non_fs_retry_failed",
         "Item could not be retrieved from server during static export (corrupt or inaccessible)"},
        {"Application", std::nullopt, "", "Skipped (not exportable)", "outcome=non_fs_retry_failed", "Not exportable"},
        {"Service Definition", std::nullopt, "download_static:2", "Backup error", "outcome=non_fs_retry_failed",
         "Service Definition could not be exported"},
        {"Mystery Type", std::nullopt, "", "Backup error: corrupt or inaccessible item", "outcome=non_fs_retry_failed",
         "Item could not be retrieved from server during static export (corrupt or inaccessible)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ScopedFakeClock clock;
        ScopedLogCapture logs;
        FallbackRun f;
        const auto item = f.run.add_item({.id = "o1", .title = "Other", .type = c.type, .owner = "admin"});
        // The three stubs write to one list, so a single comparison shows which route ran, that it
        // ran once and that no other did. The download routes also log their turn number, which
        // must be 2 here; export_tiles takes no turn.
        std::vector<std::string> called;
        Routes table;
        table.download_static = [&](const StatePtr&, const ConfigPtr&, const PortalItem&, const std::string&, int turn) {
            called.push_back("download_static:" + std::to_string(turn));
            return c.answer;
        };
        table.download_json_with_resources = [&](const StatePtr&, const ConfigPtr&, const PortalItem&,
                                                 const std::string&, int turn) {
            called.push_back("download_json_with_resources:" + std::to_string(turn));
            return c.answer;
        };
        table.export_tiles = [&](const StatePtr&, const ConfigPtr&, const PortalItem&, const std::string&) {
            called.push_back("export_tiles");
            return c.answer;
        };
        ScopedRoutes scoped(table);
        EXPECT_EQ(call(f, item), FallbackAnswer(true));
        // An empty route name means an empty call list, as for Application and the unknown type,
        // which must fail without calling a stub.
        EXPECT_EQ(called, std::string(c.route).empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{c.route});
        EXPECT_NE(f.inventory().find(c.row), std::string::npos) << f.inventory();
        EXPECT_EQ(last_trace(*logs, "o1", "EXIT_TRY_SHP_CSV"), c.trace);
        const auto record = f.run.state->item_registry->get("o1");
        // Handled items must have an empty message, so this also proves that the last attempt
        // recorded no failure for them.
        EXPECT_EQ(record->error_message(), c.reason);
    }
}

TEST(FallbackRoute, ServiceDefinitionsExcludedByConfigurationAreSkippedWithoutARow) {
    // The type as the portal spells it, and in another letter case: the same type.
    for (const std::string type : {"Service Definition", "service definition"}) {
        SCOPED_TRACE(type);
        ScopedFakeClock clock;
        ScopedLogCapture logs;
        FallbackRun f;
        const auto item = f.run.add_item({.id = "sd1", .title = "Pack", .type = type, .owner = "admin"});
        // With this setting off, the item is registered as skipped and the route still answers
        // true, so the caller sees it as dealt with. The inventory stays without a mention of it.
        f.config->get_service_definitions = false;
        EXPECT_EQ(call(f, item), FallbackAnswer(true));
        EXPECT_TRUE(f.run.state->item_registry->is_skipped("sd1"));
        EXPECT_EQ(last_trace(*logs, "sd1", "EXIT_TRY_SHP_CSV"), "outcome=sd_excluded");
        EXPECT_EQ(f.inventory().find("sd1"), std::string::npos);
        // The message is the same for both spellings: the console shows the standard type name
        // even when the item carries the lower-case one.
        EXPECT_TRUE(console_has(f.run, "[SKIP] Pack (Service Definition) skipped because you opted to exclude"));
    }
}

// The last two rows expect the same result on purpose: a definition read that throws must end like
// one that answers false, and not reach the handler for unexpected errors, whose trace would read
// "outcome=exception: ".
struct ViewCase {
    const char* name;
    int definition;  // 1 saved, 0 not saved, -1 raises
    const char* row;
    const char* trace;
};

TEST(FallbackRoute, AViewIsSavedAsItsConfigurationOrFailed) {
    const ViewCase cases[] = {
        {"saved", 1, "Hosted Feature Layer View (JSON config backed up)", "outcome=view_service_json"},
        {"not saved", 0, "Backup error", "outcome=view_service_def_failed"},
        {"raises", -1, "Backup error", "outcome=view_service_def_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock clock;
        ScopedLogCapture logs;
        FallbackRun f;
        auto item = f.roads("v1", "Roads view");
        // These keywords turn the feature service into a view. They are set on the local copy,
        // which is why item is not const here.
        item.typeKeywords = {"View Service", "Hosted Service"};
        Routes table;
        table._get_definitions = [&](auto&&...) -> std::optional<bool> {
            if (c.definition < 0) throw std::runtime_error("definition read failed");
            return c.definition == 1;
        };
        ScopedRoutes scoped(table);
        EXPECT_EQ(call(f, item), FallbackAnswer(true));
        EXPECT_TRUE(f.fallback.exports().empty()) << "a view is never exported";
        EXPECT_NE(f.inventory().find(c.row), std::string::npos);
        EXPECT_EQ(last_trace(*logs, "v1", "EXIT_TRY_SHP_CSV"), c.trace);
        // The view is listed only when its definition was saved; a failed one must not appear
        // among the view items.
        EXPECT_EQ(f.listed(&BackupState::view_items, "v1"), c.definition == 1);
        if (c.definition != 1) {
            EXPECT_TRUE(console_has(f.run, "[!] Roads view (HFLV) - could not retrieve definition (1 of 0) "));
            EXPECT_EQ(f.run.state->item_registry->get("v1")->error_message(), "Could not retrieve HFLV definition");
        }
    }
}

TEST(FallbackRoute, AnUnexpectedErrorIsRecordedRedactedAndCut) {
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    FallbackRun f;
    const auto item = f.run.add_item({.id = "p1", .title = "Plan", .type = "PDF", .owner = "admin"});
    const std::string secret = "s3cr3tvalue";
    // The text is 168 characters long: 18 up to and including the space, then 150 of filler. The
    // sensitive value lies within the first 100, so cutting alone would leave it in place and
    // redaction has to remove it. The filler keeps the text longer than the limit whatever
    // replaces the value.
    const std::string text = "token=" + secret + " " + std::string(150, 'x');
    Routes table;
    table.download_static = [&](auto&&...) -> RouteAnswer { throw std::runtime_error(text); };
    ScopedRoutes scoped(table);
    // An unexpected exception answers nullopt and not true, although the item is still recorded as
    // failed and gets an inventory row.
    EXPECT_EQ(call(f, item), std::nullopt);
    const std::string reason = f.run.state->item_registry->get("p1")->error_message();
    EXPECT_TRUE(reason.starts_with("Exception in fallback export: ")) << reason;
    EXPECT_EQ(reason.find(secret), std::string::npos) << reason;
    // The limit applies to the error text after the fixed prefix, so the 30-character prefix gives
    // 130 in total. The trace below has its own limit of 80, giving 99. Lengths are counted in
    // characters, not bytes.
    EXPECT_EQ(utf8::length(reason), std::string("Exception in fallback export: ").size() + 100);
    const std::string trace = last_trace(*logs, "p1", "EXIT_TRY_SHP_CSV");
    EXPECT_TRUE(trace.starts_with("outcome=exception: ")) << trace;
    EXPECT_EQ(utf8::length(trace), std::string("outcome=exception: ").size() + 80);
    EXPECT_NE(f.inventory().find("Backup error"), std::string::npos);
}

// While it works on an item, the route keeps an entry for it in timeout_info. The second turn
// overwrites that entry in the middle of the call, as another worker might, and clean-up must then
// leave the newer one alone.
TEST(FallbackRoute, OnlyTheCallsOwnTimeBudgetEntryIsRemoved) {
    for (const bool replaced : {false, true}) {
        ScopedFakeClock clock;
        FallbackRun f;
        const auto item = f.run.add_item({.id = "p1", .title = "Plan", .type = "PDF", .owner = "admin"});
        Routes table;
        table.download_static = [&](auto&&...) -> RouteAnswer {
            if (replaced) {
                // The map is shared state, so the stub takes the lock before it writes.
                std::lock_guard lock(f.run.state->threadLock);
                f.run.state->timeout_info["p1"] = TimeoutInfo{1.0, 60};
            }
            return std::nullopt;  // queued elsewhere: the step then fails the item
        };
        ScopedRoutes scoped(table);
        call(f, item);
        // Expected counts are 0 when the entry is still the call's own and 1 when it was replaced.
        // Removing by item id alone would fail the second turn.
        EXPECT_EQ(f.run.state->timeout_info.count("p1"), replaced ? 1u : 0u);
    }
}

TEST(FallbackRoute, NoInventoryRowWithoutAWriterPair) {
    ScopedFakeClock clock;
    FallbackRun f;
    const auto item = f.roads();
    // The missing writer changes neither the answer nor the registry; it only keeps the item out
    // of the inventory.
    EXPECT_EQ(call(f, item, false), FallbackAnswer(true));
    EXPECT_TRUE(f.run.state->item_registry->is_success("fs1"));
    EXPECT_EQ(f.inventory().find("fs1"), std::string::npos);
}

TEST(FallbackRoute, ANonOwnerInNonAdminModeIsRefusedBeforeAnyExport) {
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    FallbackRun f;
    const auto item = f.add("fs2", "Theirs", one_layer_service(2), "alice");
    // Both settings matter together: the run is in non-admin mode and its user, bob, is not the
    // owner, alice. They must be in place before the call.
    f.run.state->nonadmin_version = true;
    f.run.state->username = "bob";
    EXPECT_EQ(call(f, item), FallbackAnswer(true));
    EXPECT_TRUE(f.fallback.exports().empty());
    EXPECT_EQ(last_trace(*logs, "fs2", "EXIT_TRY_SHP_CSV"), "outcome=item_export_not_authorized");
    EXPECT_NE(f.inventory().find("Backup error: Item Export not authorized"), std::string::npos);
}

TEST(FallbackRoute, ADiskFullFirstRungStartsNoFurtherExport) {
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    FallbackRun f;
    // Declared after the run, so the small drive is torn down before it. At 8k the drive is meant
    // to fill up during the first export.
    SmallDrive drive(f.backup().parent_path() / "small", "8k");
    if (!drive.mounted()) GTEST_SKIP() << "mounting a small drive needs root";
    // The output folder is moved to the small drive before the item and the context are made, so
    // that what they derive from it points there.
    f.run.state->dirName = (drive.path() / "backup").string();
    std::filesystem::create_directories(f.run.state->dirName);
    const auto item = f.roads();
    FallbackContext ctx = f.context(item);
    // Calls the feature-service ladder directly, without the route's entry checks. Shapefile is
    // cancelled because the first rung raised disk_stop, so the exports list holds GeoPackage
    // alone.
    EXPECT_EQ(_handle_fs_shp_csv_fallback(ctx), FallbackAnswer(true));
    EXPECT_EQ(formats_tried(f), std::vector<std::string>{"GeoPackage"});
    EXPECT_TRUE(f.run.state->disk_stop.load());
    EXPECT_TRUE(logs->any_contains("Shapefile export cancelled for Roads"));
    EXPECT_TRUE(f.run.state->item_registry->is_failed("fs1"));
}

}  // namespace
}  // namespace vellumir::harvest::testing
