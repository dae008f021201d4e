// The Item Export route from end to end against the fake portal over HTTPS, on the fake clock:
// the driver's exits (cancelled entry, item facts missing, services of other owners, the
// in-place retry after a lost connection, the hand-over that deletes the temporary item), the
// paths step with an archive already there, and the pre-checks.

#include "harvest/item_export/test_item_export_fixture.hpp"

#include "companions/runtime/clock.hpp"
#include "download/download.hpp"
#include "support/gdb_zip.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace vellumir::harvest {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Follows one service through a whole Item Export and then checks the places the run leaves marks
// in: the archive on disk, the item's status, its closing trace, the portal's own items and the
// requests it received. The fake clock is installed before the call, so the route's waits cost no
// real time.
TEST(ItemExportRoute, ExportsTheServiceAndLeavesNoTemporaryItem) {
    ItemExportRun r;
    ScopedFakeClock clock;
    const auto item = r.add("ie1", "Water Mains", replica_service("Query"));
    ScopedLogCapture logs;

    EXPECT_EQ(r.call(item), RouteAnswer("Success"));

    // The saved archive is named by title and id. The temporary title belongs to the portal item
    // alone, so finding the file here also shows that the download was given its lasting name.
    const fs::path archive = r.export_folder() / "Water Mains_ie1.zip";
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_TRUE(download::validate_zip_file(archive.string()));
    std::vector<std::string> reasons;
    // The archive has to hold the data and not merely open as a zip. The check counts rows, 12 + 6
    // + 4 = 22 for this service, so an export that lost one of the three parts would give a
    // smaller number.
    EXPECT_EQ(download::check_fgdb_has_data(archive.string(), &reasons), 12 + 6 + 4);
    EXPECT_EQ(r.status("ie1"), ItemStatus::SUCCESS);
    EXPECT_TRUE(r.temp_items_after_cleanup().empty());
    EXPECT_EQ(exit_trace(*logs, "ie1"), "outcome=Success");
    EXPECT_FALSE(r.in_process("ie1"));
    // The export was asked for on the owner's content with the temporary title.
    const auto posts = r.run->requests("/sharing/rest/content/users/admin/export");
    // Asserted rather than expected, because the next lines read posts[0]. A second submission
    // would fail here too, since it would leave another temporary item on the portal.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].param_or("title", ""), "Water Mains_TEMP_FOR_BACKUP_1800000000");
    EXPECT_EQ(posts[0].param_or("exportFormat", ""), "File Geodatabase");
    EXPECT_TRUE(any_line(r.run.console(), R"(^\[\d\d:\d\d:\d\d\] Water Mains \(item export\) status: Pending)"));
}

// The cancel flag is set before the route is entered, so the route has to stop ahead of its first
// lasting step. An empty answer is not enough: a trace line, an entry in export_fs_tried or an
// export request would make an item that was not attempted look attempted.
TEST(ItemExportRoute, CancelledRunLeavesNoTrace) {
    ItemExportRun r;
    const auto item = r.add("ie2", "Parcels", replica_service("Query"));
    r.run.state->_cancelled.store(true);
    ScopedLogCapture logs;
    EXPECT_EQ(r.call(item), std::nullopt);
    EXPECT_FALSE(logs->has("ITEM_TRACE: ie2"));
    EXPECT_FALSE(r.run.state->export_fs_tried.contains("ie2"));
    EXPECT_TRUE(r.run->requests("/export").empty());
}

// The same failure ends in a different queue by turn. On turn 1 the item goes to
// right_back_through, for another go at this route, and on turn 2 it goes to send_to_replica. In
// both cases the answer is empty, so the queue, the reason and the trace are what tell the two
// apart.
TEST(ItemExportRoute, ItemFactsMissingTwiceQueueByTurn) {
    struct Case {
        int turn;
        bool to_rerun;
        const char* reason;
        const char* outcome;
    };
    const Case cases[] = {
        {1, true, "Could not retrieve item info", "outcome=item_info_failed_queued_retry"},
        {2, false, "Could not retrieve item info on retry", "outcome=item_info_failed_queued_replica"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.turn);
        ItemExportRun r;
        ScopedFakeClock clock;
        auto item = r.add("ie3", "Hydrants", replica_service("Query"));
        item.title.clear();  // the facts must come from the portal, which fails twice
        // Two faults are scripted because the route asks twice for the facts. With a single one
        // the second read would succeed and the case would not reach the exit under test.
        r.run->script("/sharing/rest/content/items/ie3", {Fault::status(500), Fault::status(500)});
        ScopedLogCapture logs;
        EXPECT_EQ(r.call(item, c.turn), std::nullopt);
        // One pause of 10 seconds lies between the two reads. A count of 2 would mean that the
        // route also waits after the last failure, when nothing is left to ask.
        EXPECT_EQ(std::ranges::count(clock->sleeps(), 10.0), 1);
        EXPECT_EQ(r.failure_reason("ie3"), c.reason);
        EXPECT_EQ(exit_trace(*logs, "ie3"), c.outcome);
        auto lock = r.run.state->lock();
        EXPECT_EQ(contains_item(r.run.state->right_back_through, "ie3"), c.to_rerun);
        EXPECT_EQ(contains_item(r.run.state->send_to_replica, "ie3"), !c.to_rerun);
        EXPECT_TRUE(any_line(r.run.console(), R"(\[!\] ie3 - could not retrieve item info\. Will retry\.)"));
    }
}

// The item belongs to alice while the run is marked nonadmin_version, so the first call hands it
// to the replica route without an export request. The second call, on turn 2, must not repeat that
// hand-over, or the item would pass back and forth between the two routes without an export being
// tried.
TEST(ItemExportRoute, ServiceOfAnotherOwnerGoesToReplicasOnceThenExports) {
    ItemExportRun r;
    ScopedFakeClock clock;
    r.run.state->nonadmin_version = true;  // the account may not export what it does not own
    const auto item = r.add("ie4", "Parcels", replica_service("Query"), "alice");
    ScopedLogCapture logs;

    EXPECT_EQ(r.call(item), std::nullopt);
    EXPECT_EQ(r.failure_reason("ie4"),
              "ArcGIS restricts Export Item for a non-owned service to the item owner or a member assigned the default "
              "Administrator role; routed to createReplica");
    EXPECT_EQ(exit_trace(*logs, "ie4"), "outcome=nonowner_custom_role_to_replica");
    EXPECT_TRUE(r.run->requests("/export").empty());
    EXPECT_TRUE(r.run.state->_nonowner_exportfs_routed.contains("ie4"));

    // The replica route has had it (and handed it back): now Item Export is tried after all,
    // and the queue still holds the item once.
    EXPECT_EQ(r.call(item, 2), RouteAnswer("Success"));
    EXPECT_TRUE(logs->has("createReplica already attempted; attempting Item Export despite the non-owner heuristic."));
    auto lock = r.run.state->lock();
    // The entry from the first call stays in the list and the second call adds none. Counting by
    // id catches a duplicate, which a plain test for presence would let through.
    EXPECT_EQ(std::ranges::count_if(r.run.state->send_to_replica, [](const PortalItem& i) { return i.id == "ie4"; }), 1);
}

// Covers the retry that happens inside one call: the first pass fails in the paths step, the
// connection test finds the portal gone, and after a wait of 30 seconds on the fake clock the
// chain runs again from its start. The caller sees a single Success, and the item must not be
// queued for replicas as well.
TEST(ItemExportRoute, LostConnectionRetriesTheWholeChainInPlaceOnce) {
    ItemExportRun r;
    ScopedFakeClock clock;
    const auto item = r.add("ie5", "Parcels", replica_service("Query"));
    // A file where the export folder belongs fails the paths step; the connection test finds the
    // portal gone and, as it goes, the obstacle is cleared, so the retry succeeds.
    const fs::path blocker = r.export_folder();
    // The unnamed stream closes at the end of the statement, so the file is on disk before the
    // route starts. As a plain file at the folder's path, it keeps the folder from being created.
    std::ofstream(blocker) << "in the way";
    r.run->add_route("GET", "/sharing/rest", [blocker](const FakeRequest&) {
        // The error_code form of remove does not throw. If the handler is reached again after the
        // retry, the path may be a folder with files in it, and the throwing form would then raise
        // an exception inside the fake portal.
        std::error_code ec;
        fs::remove(blocker, ec);
        return FakeResponse::dropped();
    }, false);
    ScopedLogCapture logs;

    EXPECT_EQ(r.call(item), RouteAnswer("Success"));
    EXPECT_TRUE(logs->has("Parcels lost connection during export_fs. Attempting in-place retry..."));
    EXPECT_EQ(last_trace(*logs, "ie5", "CONN_RETRY_IN_PLACE"), "export_fs - waiting 30s then retrying");
    // The outcome joins the marker of the in-place retry to the answer of the second pass, here
    // Success, so the trace still shows that the first pass failed.
    EXPECT_EQ(exit_trace(*logs, "ie5"), "outcome=conn_retry_ok:Success");
    EXPECT_EQ(r.status("ie5"), ItemStatus::SUCCESS);
    EXPECT_FALSE(r.queued_for_replica("ie5"));
}

// Once a job is submitted, a temporary item may exist on the portal, so even an error that no step
// expects has to pass through the clean-up before the item is handed to replicas. The item must
// also leave the in-process set, or it would go on counting as being worked on.
TEST(ItemExportRoute, UnexpectedErrorAfterSubmissionDeletesTheTemporaryItem) {
    ItemExportRun r;
    ScopedFakeClock clock;
    const auto item = r.add("ie6", "Parcels", replica_service("Query"));
    // The job is scripted to complete after one processing answer. Without the throwing console
    // the export would go through, so the exception is the sole cause of the failure seen below.
    r.exports.script_jobs({{{"status", "processing"}}, {{"status", "completed"}}});
    // The console fails while the job is followed: an error no step handles.
    r.run.state->_stdout_callback = [](const std::string& line) {
        // Throws for the one status line alone. Other console lines pass, including those written
        // while the exception is being handled, so the hand-over itself is not disturbed.
        if (line.find("Parcels status: Processing") != std::string::npos) throw std::runtime_error("console gone");
    };
    ScopedLogCapture logs;

    EXPECT_EQ(r.call(item), std::nullopt);
    EXPECT_EQ(r.exports.jobs().size(), 1u);
    EXPECT_TRUE(r.temp_items_after_cleanup().empty());
    EXPECT_EQ(exit_trace(*logs, "ie6"), "outcome=exception_crossover_to_replica");
    EXPECT_TRUE(r.queued_for_replica("ie6"));
    EXPECT_FALSE(r.in_process("ie6"));
    const auto errors = logs->find("Export exception for Parcels (Feature Service) ie6: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("console gone"), std::string::npos) << errors[0];
}

// ---- Paths and an archive already on disk ----

TEST(ItemExportPaths, ArchiveAtTheTemporaryNameIsAlreadyComplete) {
    // An archive under the temporary name counts as an export that was already finished. The zip
    // here holds just a.txt and no geodatabase, which shows that this step asks whether the file
    // is a whole zip and not whether it has rows. The item is still recorded as a success and
    // listed in fs_items, as if it had been exported now.
    ItemExportRun r;
    ScopedFakeClock clock;
    const auto item = r.add("ie7", "Parcels", replica_service("Query"));
    fs::create_directories(r.export_folder());
    std::ofstream(r.export_folder() / "Parcels_TEMP_FOR_BACKUP_1800000000.zip", std::ios::binary)
        << ZipWriter().add("a.txt", "x").bytes();

    EXPECT_EQ(r.call(item), RouteAnswer("Already complete"));
    EXPECT_TRUE(r.run->requests("/export").empty());
    EXPECT_EQ(r.status("ie7"), ItemStatus::SUCCESS);
    EXPECT_TRUE(any_line(r.run.console(), R"(^\[OK\] Parcels \(Feature Service\) already exported \(\d+ of \d+\))"));
    auto lock = r.run.state->lock();
    EXPECT_TRUE(contains_item(r.run.state->fs_items, "ie7"));
}

// Calls the paths step directly, to see the waits and the returned names without the export that
// would follow. The file might still be growing under another writer, so it is watched for three
// pauses of 15 seconds, 45 in all on the fake clock, before it is given up and removed.
TEST(ItemExportPaths, PartialFileIsWatchedUntilStableThenReplaced) {
    ItemExportRun r;
    ScopedFakeClock clock;
    const auto item = r.add("ie8", "Parcels", replica_service("Query"));
    auto ctx = r.context(item);
    fs::create_directories(r.export_folder());
    const fs::path partial = r.export_folder() / "Parcels_TEMP_FOR_BACKUP_1800000000.zip";
    // The content begins with the two letters a zip starts with but has no directory at its end,
    // so a test of the first bytes alone would take it for an archive.
    std::ofstream(partial, std::ios::binary) << "PK partial";

    const ExportPaths paths = _build_paths_and_check_existing(ctx);
    EXPECT_EQ(paths.temp_export_title, "Parcels_TEMP_FOR_BACKUP_1800000000");
    EXPECT_EQ(paths.temp_name, partial.string());
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{15, 15, 15}));
    EXPECT_FALSE(fs::exists(partial));  // never became an archive: removed, the export goes ahead
}

// ---- Pre-checks ----

TEST(ItemExportPrechecks, ItemsThatDoNotTakeItemExport) {
    // One row of the table below. The defaults describe an ordinary service with 12 rows on turn
    // 1, so a row names just what differs. An answer left out is nullopt, which here means that
    // the checks ended the route without a final result, as when the item goes to replicas.
    struct Case {
        const char* name;
        std::vector<std::string> keywords;
        bool backup_view_data = false;
        bool get_empty = true;
        std::int64_t rows = 12;
        int turn = 1;
        bool definition_written = true;
        RouteAnswer answer;
        bool to_replica = false;
        bool tracking = false;
    };
    // A missing view definition depends on the turn: on turn 1 the item goes to replicas, while on
    // turns 2 and 3 the rows expect a final answer saying the definition is unavailable. A
    // tracking view is treated as a view unless view data is wanted, in which case it is deferred
    // like a tracking service.
    const Case cases[] = {
        {.name = "view, definition saved", .keywords = {"Hosted Service", "View Service"},
         .answer = "Hosted Feature Layer View (JSON config backed up)"},
        {.name = "view, definition missing on turn 1", .keywords = {"Hosted Service", "View Service"},
         .definition_written = false, .to_replica = true},
        {.name = "view, definition missing later", .keywords = {"Hosted Service", "View Service"}, .turn = 3,
         .definition_written = false, .answer = "Hosted Feature Layer View - definition unavailable"},
        {.name = "tracking view, definition missing later",
         .keywords = {"Hosted Service", "View Service", "Location Tracking Service"}, .turn = 2,
         .definition_written = false, .answer = "Location Tracking View - definition unavailable"},
        {.name = "tracking service", .keywords = {"Hosted Service", "Location Tracking Service"},
         .answer = "Location Tracking Service (deferred)", .tracking = true},
        {.name = "tracking view with view data", .keywords = {"Hosted Service", "View Service", "Location Tracking Service"},
         .backup_view_data = true, .answer = "Location Tracking Service (deferred)", .tracking = true},
        {.name = "confirmed empty", .keywords = {"Hosted Service"}, .get_empty = false, .rows = 0,
         .answer = "Empty feature service (excluded)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ItemExportRun r;
        ScopedFakeClock clock;
        FakeService svc = one_layer_service(c.rows);
        auto item = r.add("ie9", "Parcels", svc);
        item.typeKeywords = c.keywords;
        r.run.state->backup_hflv_data = c.backup_view_data;
        r.config->get_empty = c.get_empty;
        const bool written = c.definition_written;
        Routes table = quiet_detail_routes();
        // Takes the place of the route that saves the definitions and reports the row's result, so
        // both outcomes can be had without making the portal fail. The flag is captured by value.
        table._get_definitions = [written](const StatePtr&, const BackupConfig&, const PortalItem&, const std::string&,
                                           const std::string&, const std::string&, const std::vector<std::string>&,
                                           const std::string&, std::vector<bool>*) { return std::optional(written); };
        ScopedRoutes scoped(table);
        auto ctx = r.context(item, c.turn);

        // The marker tells a normal return from an early one. Without it, checks that simply
        // returned would leave the answer at nullopt and pass for the row that expects nullopt.
        RouteAnswer answer = std::string("<returned>");
        try {
            _pre_export_checks(ctx);
        } catch (const EarlyReturn& e) {
            // Taking the value removes the outer layer of the result. What remains may still be
            // nullopt, as in the row that hands the view to replicas.
            answer = e.result.value();
        }
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(r.queued_for_replica("ie9"), c.to_replica);
        auto lock = r.run.state->lock();
        EXPECT_EQ(contains_item(r.run.state->tracking_services, "ie9"), c.tracking);
    }
}

// The counterpart of the table above: EarlyReturn is how these checks end the route, so throwing
// nothing means that the export may start. Zero rows are used to show that emptiness alone does
// not exclude a service, since the confirmed empty row above also needs get_empty to be false.
TEST(ItemExportPrechecks, AnOrdinaryServiceGoesOn) {
    ItemExportRun r;
    const auto item = r.add("ie10", "Parcels", one_layer_service(0));  // empty, but get_empty keeps it
    auto ctx = r.context(item);
    EXPECT_NO_THROW(_pre_export_checks(ctx));
}

}  // namespace
}  // namespace vellumir::harvest
